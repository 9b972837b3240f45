#pragma once
// The region run, free of any window system: the GUI's BFClassifierWorker and
// `corvane-cli regions` both call run_regions.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runs/option_binding.h"
#include "runs/run_types.h"
#include "regions/bf_classifier.h"
#include "regions/bf_segment_extractor.h"

namespace corvane {

// The settings map of a region run; field names are the settings' keys.
struct RegionSettings : CommonRunSettings {
    double duration_sec = REGIONS_DURATION_OPTION.initial;
    std::set<std::string> include_types;  // never empty when a tab builds it
    // A saved models file to use instead of training (regions/model_file.h); absent: train.
    std::optional<std::string> models_file;
    std::optional<int> silence_thresh_dbfs;  // absent: no silence filter
    bool tile = false;  // every full-length excerpt of a region, not just its first
    // The window classifier to train, or that the models file must hold.
    ClassifierKind classifier = ClassifierKind::ridge;
    // The confidence column and filters; all off: the manifest as before.
    bool confidence_column = false;
    std::optional<double> min_confidence;
    std::optional<double> min_confidence_fore;
    std::optional<double> min_confidence_back;
    std::optional<double> min_confidence_backfore;
    std::optional<int> cap_per_type;
    // The same for region export.
    ConfidenceOptions confidence() const;
    // Every region of every file kept (report_data/) and written into labels/ at the end.
    bool write_labels = false;

    static constexpr const RunMode& mode = REGIONS_MODE;
    static const OptionBindings<RegionSettings>& bindings();
    // The run folder keeps the run's models (those of `models_file`, or trained for `classifier`),
    // so that every shard and resumed run predicts with them; `models_file` then names that copy.
    // Throws when the folder keeps others, or the file holds another classifier.
    static void set_up_run_folder(const RunFolderPlan& plan, RegionSettings& settings);
};

struct RegionRunTotals : RunTotals {
    long long total_confidence = 0;  // candidates the confidence filter dropped (also not in total_other)
};

// Whether the run filters by confidence, so that its lines count what the filter dropped.
inline bool filters_confidence(const RegionSettings& s) {
    const ConfidenceOptions c = s.confidence();
    return c.min_confidence || !c.type_min.empty() || c.cap_per_type;
}

using RegionRequest = RunRequest<RegionSettings>;

// Obtains the process-wide region classifier, then exports every file's regions into the run
// folder's corpus folder, writes manifest.csv, runs the feature step and returns the totals that
// the worker's `finished` carries. Never throws.
RegionRunTotals run_regions(const std::vector<std::string>& audio_files, const std::string& run_dir,
                            const RegionSettings& settings, const RunCallbacks& callbacks);

}  // namespace corvane
