#pragma once
// The region classifier: window analysis of one file, then the passes that turn window labels
// into scored regions (end smoothing, gap filling, merging, scoring).
//
// The passes are free functions over window records so they can be driven by a test scorer,
// without models or audio; the Segmenter's operations of the same names forward to them.

#include <array>
#include <future>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analysis_types.h"
#include "core/run_words.h"
#include "regions/confidence.h"
#include "analysis/analysis_pool.h"
#include "regions/bf_classifier.h"

namespace corvane {

class BFClassifier;
class AffectPredict;

// An ordered name -> value map: the flattened descriptors of a window, in pool order.
using FeatureMap = std::vector<std::pair<std::string, double>>;

// The region types themselves are core/run_words.h's TYPE_FORE, TYPE_BACK and TYPE_BACKFORE.
// A window merged into the window after it; it yields no region.
inline constexpr const char* TYPE_NONE = "none";

struct WindowRecord {
    std::string type;
    double start = 0.0;
    double end = 0.0;
    FeatureMap features;
    std::vector<double> vector;
    long long count = 1;
    std::array<double, 3> probabilities{};
};

struct RegionRecord {
    std::string type;
    double duration = 0.0;
    double start = 0.0;
    double end = 0.0;
    FeatureMap features;
    double arousal = 0.0;
    double valence = 0.0;
    std::array<double, 3> probabilities{};
    // The probabilities of every window of the region, in window order.
    std::vector<std::array<double, 3>> window_probabilities;
    // How sure the classifier is of the type, in [0, 1] (regions/confidence.h): calibrated when
    // the models carry a calibration, raw otherwise.
    double confidence = 0.0;
};

// The regions of one file, with the path exactly as it was given.
struct RegionSegments {
    std::string afile;
    std::vector<RegionRecord> regions;
};

// What the analysis asks of the models: the window classifier per window, the affect models
// per region. Z holds the vector entries at the affect mask's positions, in mask order.
class WindowScorer {
public:
    virtual ~WindowScorer() = default;
    virtual int predict(const std::vector<double>& features) const = 0;
    virtual std::array<double, 3> predict_prob(const std::vector<double>& features) const = 0;
    virtual double predict_arousal(const std::vector<double>& Z) const = 0;
    virtual double predict_valence(const std::vector<double>& Z) const = 0;
    // A region's confidence from its windows and their neighbours (regions/confidence.h); by
    // default the raw value.
    virtual double calibrated_confidence(const RegionWindows& region, const std::string& type) const;
};

// The trained models: a BFClassifier, then an AffectPredict, built in that order.
class ModelScorer : public WindowScorer {
public:
    explicit ModelScorer(ClassifierKind kind = ClassifierKind::ridge);
    // Models trained before (a saved models file).
    ModelScorer(std::unique_ptr<BFClassifier> clf, std::unique_ptr<AffectPredict> afp);
    ~ModelScorer() override;
    int predict(const std::vector<double>& features) const override;
    std::array<double, 3> predict_prob(const std::vector<double>& features) const override;
    double predict_arousal(const std::vector<double>& Z) const override;
    double predict_valence(const std::vector<double>& Z) const override;
    // Through the classifier's calibration, when it has one.
    double calibrated_confidence(const RegionWindows& region, const std::string& type) const override;

    std::unique_ptr<BFClassifier> clf;
    std::unique_ptr<AffectPredict> afp;
};

// Label 1, 2, 3 -> "fore", "back", "backfore"; any other label fails.
std::string region_type_name(int label);

// The record of window k: features named as the vector's entries, labelled by `predict`, then
// `predict_prob`; count 1.
WindowRecord make_window_record(long long k, WindowVector wv, const WindowScorer& scorer);

// The entries of `vector` at the mask's positions; fails when the vector is too short.
std::vector<double> masked_entries(const std::vector<double>& vector, std::span<const int> mask);

// The passes. Each changes `processed` in place; diagnostics go to `out`.
std::vector<WindowRecord>& margin_smoothing(std::vector<WindowRecord>& processed, std::ostream& out);
std::vector<WindowRecord>& kmeans_clustering(std::vector<WindowRecord>& processed, int k_depth,
                                             const std::string& category);
std::vector<RegionRecord> conjunction(std::vector<WindowRecord>& processed,
                                      const WindowScorer& scorer, std::ostream& out);
std::vector<RegionRecord> finalize_regions(const std::vector<WindowRecord>& processed,
                                           const WindowScorer& scorer);
FeatureMap sum_feature_dicts(const FeatureMap& Da, const FeatureMap& Db);
FeatureMap avg_dict_items(const FeatureMap& D, long long a);

// End smoothing, then gap filling for "fore" and "backfore" (depth 2): the passes that relabel
// windows, before any is merged.
void label_passes(std::vector<WindowRecord>& processed, std::ostream& out);

// Everything `segment` does after the window analysis: refuses an empty list, then smoothing,
// gap filling for "fore" and "backfore" (depth 2), merging and scoring.
RegionSegments segment_windows(const std::string& afile, std::vector<WindowRecord> processed,
                               const WindowScorer& scorer, std::ostream& out);

// What region export asks of the classifier: the regions of one file, in time order. Tests hand
// export regions built by hand through it.
//
// The work is in two parts so that a run can analyse several files at once and still commit
// them in order: start_analysis (Essentia, in an analysis worker) may run ahead for many files;
// segment(afile, windows) then prints the diagnostics, labels the windows and runs the passes,
// in file order.
class RegionAnalyser {
public:
    virtual ~RegionAnalyser() = default;
    // The window analysis of a file, under way once this returns; `cancel` ends it. By default
    // nothing: segment() alone does the work.
    virtual std::future<analysis::FileWindows> start_analysis(const std::string& afile,
                                                             const analysis::CancelFlag& cancel) const;
    virtual RegionSegments segment(const std::string& afile, analysis::FileWindows windows) const = 0;
    // Both parts, one after the other.
    RegionSegments segment(const std::string& afile) const;
};

// The region classifier. Its engine, the Essentia Extractor, lives in the analysis workers
// (analysis/analysis_pool.h): the Segmenter holds the models and runs the passes.
class Segmenter : public RegionAnalyser {
public:
    // Trains the models (prints "classifier initialized"), then makes sure an analysis worker
    // can load Essentia (prints "engine start"); throws analysis::AnalysisUnavailable with the
    // environment's text when it cannot.
    Segmenter();
    // The same with a given scorer in place of the trained models.
    explicit Segmenter(std::unique_ptr<WindowScorer> scorer);
    ~Segmenter() override;
    Segmenter(const Segmenter&) = delete;
    Segmenter& operator=(const Segmenter&) = delete;

    using RegionAnalyser::segment;
    std::future<analysis::FileWindows> start_analysis(const std::string& afile,
                                                     const analysis::CancelFlag& cancel) const override;
    RegionSegments segment(const std::string& afile, analysis::FileWindows windows) const override;
    // The window records of a file: its analysis, diagnostics printed, windows labelled.
    std::vector<WindowRecord> extract_regions(const std::string& afile) const;
    // The same from an analysis already done.
    std::vector<WindowRecord> window_records(analysis::FileWindows windows) const;

    std::vector<WindowRecord>& margin_smoothing(std::vector<WindowRecord>& processed) const;
    std::vector<WindowRecord>& kmeans_clustering(std::vector<WindowRecord>& processed, int k_depth,
                                                 const std::string& category) const;
    std::vector<RegionRecord> conjunction(std::vector<WindowRecord>& processed) const;
    std::vector<RegionRecord> finalize_regions(const std::vector<WindowRecord>& processed) const;
    static FeatureMap sum_feature_dicts(const FeatureMap& Da, const FeatureMap& Db);
    static FeatureMap avg_dict_items(const FeatureMap& D, long long a);

    // Where the per-file diagnostics go; standard output unless a caller redirects them.
    void set_diagnostics(std::ostream& out) { out_ = &out; }

    const WindowScorer& scorer() const { return *scorer_; }

private:
    std::unique_ptr<WindowScorer> scorer_;

public:
    const double window_duration = ANALYSIS_WINDOW_DURATION;
    const int sample_rate = ANALYSIS_SAMPLE_RATE;
    const int frame_size = ANALYSIS_FRAME_SIZE;
    const int hop_size = ANALYSIS_HOP_SIZE;
    const int window_size = static_cast<int>(sample_rate * window_duration);
    const int adjusted_window = (window_size / frame_size) * frame_size;

private:
    std::ostream* out_;
};

}  // namespace corvane
