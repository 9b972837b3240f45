#pragma once
// How sure the classifier is of a region's label, and the map that makes that number a
// probability of being right (calibration), with the measures that choose and check it.
//
// A region's raw confidence is the mean, over its windows, of each window's probability for the
// REGION's type. A window whose label the passes changed (end smoothing, gap filling) counts
// with its probability for the label it was given, so a region that the passes stretched over
// windows the classifier saw otherwise is less sure than one of windows that all agreed.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane {

// 0, 1, 2 for "fore", "back", "backfore"; -1 for any other word.
int region_type_index(const std::string& type);

// In [0, 1]; 0 for no windows or a type that is none of the three.
double region_confidence(std::span<const std::array<double, 3>> window_probabilities, const std::string& type);

// Per region type, p = 1 / (1 + exp(-(slope * logit(raw) + offset))), raw kept inside
// [1e-6, 1 - 1e-6]. Slopes are above 0, so the order of regions of one type never changes.
struct ConfidenceCalibration {
    std::array<double, 3> slope{1.0, 1.0, 1.0};
    std::array<double, 3> offset{0.0, 0.0, 0.0};
    // A type that is none of the three keeps its raw value.
    double apply(const std::string& type, double raw) const;
    bool operator==(const ConfidenceCalibration&) const = default;
};

// One window judged after the passes: the type of its region, that region's raw confidence,
// and whether the type is the window's true label.
struct ConfidenceSample {
    int type = 0;  // region_type_index
    double raw = 0.0;
    bool right = false;
    double own = 0.0;  // the window's own probability for that type
};

// The slopes and offsets that best predict `right` from the raw confidence (logistic loss, a
// small pull towards the identity so a type with few or only right windows stays sane).
ConfidenceCalibration fit_calibration(std::span<const ConfidenceSample> samples);

// Windows sorted by confidence into `bins` equal-width bins: the mean over windows of
// |share right in the bin - mean confidence in the bin|. 0 for no windows.
double expected_calibration_error(std::span<const double> confidence, const std::vector<bool>& right, int bins = 10);

// Share right among the `keep` share (0 to 1) of windows with the highest confidence, ties kept
// in the given order; 0 when that keeps none.
double kept_precision(std::span<const double> confidence, const std::vector<bool>& right, double keep);

// Calibrations fitted once for the shipped tables, kept beside them
// (datasets/calibration.tsv): lines "{classifier}\t{table md5}\t{type}\t{slope}\t{offset}".
// The one for `classifier` ("ridge", "boosted") and a table of digest `table_md5`, if the file
// holds it; a missing file holds none. Throws std::runtime_error naming the file and line for a
// line that is not of that form.
std::optional<ConfidenceCalibration> read_shipped_calibration(const std::string& path, const std::string& classifier,
                                                              const std::string& table_md5);
// The lines of that file for one classifier and table, in type order.
std::string shipped_calibration_lines(const std::string& classifier, const std::string& table_md5,
                                      const ConfidenceCalibration& calibration);

}  // namespace corvane
