#pragma once
// Region export: the process-wide region classifier, and the export of one file's regions that
// pass the type and length filters, each trimmed to the requested duration from its start.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "runs/run_types.h"
#include "core/segment_extractor.h"
#include "regions/segmenter.h"

namespace corvane {

inline const std::set<std::string> ALL_REGION_TYPES = {TYPE_FORE, TYPE_BACK, TYPE_BACKFORE};

inline constexpr const char* SEGMENTER_INIT_LINE =
    "Initializing BF classifier (training models from CSV - one-time per session)...";

// The process-wide region classifier (one per classifier kind), built on the first call that
// succeeds and kept until the process ends. Only an actual build logs SEGMENTER_INIT_LINE (when a
// callback is given), just before it starts. A failed build keeps nothing and passes its error
// on, so the next call builds and logs again. Two threads asking at once get one classifier,
// built once. `progress` hears the steps of the trained classifier's build (none for a test's
// builder).
const RegionAnalyser& get_shared_segmenter(const LogCallback& log_cb = {},
                                           ClassifierKind kind = ClassifierKind::ridge,
                                           const TrainingProgressCallback& progress = {});

// The region classifier with the models of a saved models file (regions/model_file.h) instead of
// freshly trained ones; built once per file path and kept for the process like the shared one.
// Logs "Loading BF classifier models: {path}" when it builds. Throws std::runtime_error when the
// file holds a classifier other than `kind`.
const RegionAnalyser& get_segmenter_with_models(const std::string& models_file,
                                                const LogCallback& log_cb = {},
                                                ClassifierKind kind = ClassifierKind::ridge);

// What get_shared_segmenter builds; by default the trained Segmenter.
using SegmenterBuilder = std::function<std::unique_ptr<RegionAnalyser>()>;

// Tests: builds with `builder` from now on (empty: the trained Segmenter again) and forgets the
// classifier kept so far, which must no longer be in use.
void set_segmenter_builder(SegmenterBuilder builder);

// What a run asks of the region confidences. Off by default: no column, nothing dropped.
struct ConfidenceOptions {
    bool column = false;  // the manifest's confidence column, also without a filter
    std::optional<double> min_confidence;  // every type: candidates below it are dropped
    std::map<std::string, double> type_min;  // per type, in place of min_confidence
    std::optional<long long> cap_per_type;   // per file and type: the most confident, ties by position
    // Any of them gives every record its confidence.
    bool any() const { return column || min_confidence || !type_min.empty() || cap_per_type; }
};

// The records a confidence filter skipped, of either kind (their own count in the file's line).
long long confidence_skips(const SegmentResult& result);

struct RegionExportOptions : ExcerptOptions {
    std::optional<std::set<std::string>> include_types;  // absent or empty: ALL_REGION_TYPES
    // Shown every region the analysis found, of any type, before the file is decoded for export.
    std::function<void(const std::vector<RegionRecord>& regions)> on_regions;
    std::optional<double> silence_thresh_dbfs;  // absent: no silence filter
    // Every full-length excerpt of a region, back to back from its start, instead of its first.
    bool tile = false;
    ConfidenceOptions confidence;
};

// Analyses `input_path` with `seg_engine`, then writes every region of an included type that is
// at least `duration_sec` long as an excerpt of exactly that duration from its start (with
// `tile`, floor(length / duration) such excerpts back to back, those after the first only where
// the audio fills them, indexed 0, 1, ... over the file's records in order), skips those the
// silence filter finds silent, then those below their type's confidence threshold, then those
// past the cap of their type (the most confident kept, the earlier of equals), named
// "{stem}_{type}_seg{index:04d}.{format}", into `output_dir` (or its split subfolder). A region
// whose excerpt would run past the end of the decoded audio gives a shorter excerpt; its record
// keeps the requested bounds. Throws std::invalid_argument for a duration that is not above 0 or
// comes to 0 ms; errors of the analysis, decoding, the file system and encoding pass through.
SegmentResult extract_bf_classifier_segments(const RegionAnalyser& seg_engine,
                                             const std::string& input_path,
                                             const std::string& output_dir, double duration_sec,
                                             const RegionExportOptions& options = {});

// The same with the file's regions already found (a run that analyses ahead).
SegmentResult export_regions(const std::vector<RegionRecord>& regions, const std::string& input_path,
                             const std::string& output_dir, double duration_sec,
                             const RegionExportOptions& options = {});

}  // namespace corvane
