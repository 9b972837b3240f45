#pragma once
// How sure the classifier is of a region's label, and the map that makes that number a
// probability of being right (calibration), with the measures that choose and check it.
//
// A region's raw confidence is the mean, over its windows, of each window's probability for the
// REGION's type. A window whose label the passes changed (end smoothing, gap filling) counts
// with its probability for the label it was given, so a region that the passes stretched over
// windows the classifier saw otherwise is less sure than one of windows that all agreed.
//
// A calibration with a region model replaces that mean: stumps, fitted on held-out regions, read
// a few numbers of the region's windows and of its neighbours (region_features) and give the
// probability of being right directly. The mean alone ranks regions less well: a region with one
// window the classifier is all but certain of is more often right than one of evenly middling
// windows with the same mean.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane {

// The place of `type` in REGION_TYPE_WORDS (0 fore, 1 back, 2 backfore); -1 for any other word.
int region_type_index(const std::string& type);

// In [0, 1]; 0 for no windows or a type that is none of the three.
double region_confidence(std::span<const std::array<double, 3>> window_probabilities, const std::string& type);

// A region's windows, and the windows just before and after it in its file (null at the
// file's ends), all with the classifier's probabilities.
struct RegionWindows {
    std::span<const std::array<double, 3>> windows;
    const std::array<double, 3>* before = nullptr;
    const std::array<double, 3>* after = nullptr;
};

// What the region model reads of a region of type t (region_type_index, 0 to 2), all of the
// window probabilities p_t of that type, so the numbers mean the same for files of any length:
// the mean, least, greatest and standard deviation of p_t over the region's windows; the mean
// lead of p_t over the best other label; the share of its windows whose top label is not t (the
// passes gave them t); p_t of the window before and after it (-1 at the file's ends); and 1 or 0
// for each of the three types.
inline constexpr std::size_t REGION_FEATURES = 11;
using RegionFeatures = std::array<double, REGION_FEATURES>;
// The names the calibration file gives them, in that order.
extern const char* const REGION_FEATURE_NAMES[REGION_FEATURES];
RegionFeatures region_features(const RegionWindows& region, int type);

// One step of the region model: `below` when the feature is at most the threshold, else `above`.
struct ConfidenceStump {
    int feature = 0;
    double threshold = 0.0;
    double below = 0.0;
    double above = 0.0;
    bool operator==(const ConfidenceStump&) const = default;
};

// Per region type, p = 1 / (1 + exp(-(slope * logit(raw) + offset))), raw kept inside
// [1e-6, 1 - 1e-6]. Slopes are above 0, so the order of regions of one type never changes.
// With stumps, the region model p = 1 / (1 + exp(-(bias + the stumps' values))) is used instead.
struct ConfidenceCalibration {
    std::array<double, 3> slope{1.0, 1.0, 1.0};
    std::array<double, 3> offset{0.0, 0.0, 0.0};
    double bias = 0.0;
    std::vector<ConfidenceStump> stumps;
    // The map of the raw mean; a type that is none of the three keeps its raw value.
    double apply(const std::string& type, double raw) const;
    // The region model's value of these features (stumps needed).
    double model(const RegionFeatures& features) const;
    // A region's calibrated confidence: the region model when there is one, else the map of
    // the mean. 0 for no windows or a type that is none of the three.
    double region(const RegionWindows& region, const std::string& type) const;
    bool operator==(const ConfidenceCalibration&) const = default;
};

// One window judged after the passes: the type of its region, that region's raw confidence,
// and whether the type is the window's true label.
struct ConfidenceSample {
    int type = 0;  // region_type_index
    double raw = 0.0;
    bool right = false;
    double own = 0.0;  // the window's own probability for that type
    RegionFeatures features{};  // of its region
};

// The slopes and offsets that best predict `right` from the raw confidence (logistic loss, a
// small pull towards the identity so a type with few or only right windows stays sane), and the
// region model (fit_region_model).
ConfidenceCalibration fit_calibration(std::span<const ConfidenceSample> samples);

// The region model of a calibration: boosted stumps on the samples' features, logistic loss,
// each window one sample. None (no stumps) below MIN_REGION_MODEL_WINDOWS samples: a handful of
// files would give most regions one value.
inline constexpr std::size_t MIN_REGION_MODEL_WINDOWS = 500;
void fit_region_model(std::span<const ConfidenceSample> samples, ConfidenceCalibration& calibration);

// Windows sorted by confidence into `bins` equal-width bins: the mean over windows of
// |share right in the bin - mean confidence in the bin|. 0 for no windows.
double expected_calibration_error(std::span<const double> confidence, const std::vector<bool>& right, int bins = 10);

// Share right among the `keep` share (0 to 1) of windows with the highest confidence, ties kept
// in the given order; 0 when that keeps none.
double kept_precision(std::span<const double> confidence, const std::vector<bool>& right, double keep);

// Calibrations fitted once for the shipped tables, kept beside them
// (datasets/calibration.tsv): lines "{classifier}\t{table md5}\t{type}\t{slope}\t{offset}",
// and for a region model "{classifier}\t{table md5}\tbias\t{bias}" and one line
// "{classifier}\t{table md5}\tstump\t{feature name}\t{threshold}\t{below}\t{above}" per stump.
// The one for `classifier` ("ridge", "boosted") and a table of digest `table_md5`, if the file
// holds it; a missing file holds none. Throws std::runtime_error naming the file and line for a
// line that is not of that form.
std::optional<ConfidenceCalibration> read_shipped_calibration(const std::string& path, const std::string& classifier,
                                                              const std::string& table_md5);
// The lines of that file for one classifier and table, in type order, then the region model's.
std::string shipped_calibration_lines(const std::string& classifier, const std::string& table_md5,
                                      const ConfidenceCalibration& calibration);

}  // namespace corvane
