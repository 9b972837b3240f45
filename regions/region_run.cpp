#include "regions/region_run.h"

#include <exception>
#include <optional>

#include "core/inputs.h"
#include "core/run_common.h"
#include "regions/bf_segment_extractor.h"

namespace corvane {

RegionRunTotals run_regions(const std::vector<std::string>& audio_files, const std::string& run_dir,
                            const RegionSettings& settings, const RunCallbacks& callbacks) {
    auto log = [&](const std::string& line) {
        if (callbacks.log) callbacks.log(line);
    };
    RegionRunTotals totals;
    const int total = static_cast<int>(audio_files.size());

    const RegionAnalyser* seg_engine = nullptr;
    try {
        seg_engine = &get_shared_segmenter(log);
    } catch (...) {
        auto error = std::current_exception();
        log("Could not initialize the BF classifier: " + error_text(error));
        report_details(callbacks, "Building the BF classifier failed (" + error_type(error) +
                                      "): " + error_text(error));
        totals.failed = total;
        return totals;
    }

    std::vector<SegmentRecord> all_records;
    std::optional<DedupRegistry> registry;
    if (settings.dedup) registry.emplace();
    const std::string corpus_dir = path_join(run_dir, "corpus");

    RegionExportOptions options;
    options.include_types = settings.include_types;
    options.output_format = settings.output_format;
    options.normalize_loudness = settings.normalize_loudness;
    options.normalize_headroom_db = settings.normalize_headroom_db;
    options.target_sample_rate = settings.target_sample_rate;
    options.force_mono = settings.force_mono;
    options.dedup_registry = registry ? &*registry : nullptr;
    options.pick_one_random = settings.pick_one_random;

    bool stopped = false;
    for (int i = 1; i <= total; ++i) {
        if (stop_before_file(callbacks, i, total)) {
            stopped = true;
            break;
        }
        const std::string& path = audio_files[i - 1];
        try {
            options.split_label = run_split_label(path, settings.split_enabled, settings.train_pct,
                                                  settings.val_pct, settings.test_pct);
            SegmentResult result = extract_bf_classifier_segments(
                *seg_engine, path, corpus_dir, settings.duration_sec, options);
            all_records.insert(all_records.end(), std::make_move_iterator(result.records.begin()),
                               std::make_move_iterator(result.records.end()));
            const long long skipped =
                result.segments_skipped_duplicate + result.segments_skipped_other;
            totals.total_written += result.segments_written;
            totals.total_other += skipped;
            ++totals.ok;
            log(base_name(path) + split_note(options.split_label) + ": wrote " +
                std::to_string(result.segments_written) + " region(s), skipped " +
                std::to_string(skipped) + " (too short / wrong type / duplicate / not selected)");
        } catch (...) {
            ++totals.failed;
            report_file_failure(callbacks, path, std::current_exception());
        }
        if (callbacks.progress) callbacks.progress(i, total);
    }

    WrapUp wrap_up = finish_run(all_records, run_dir, settings.save_features, stopped, callbacks);
    totals.manifest_failed = wrap_up.manifest_failed;
    totals.feature_step_failed = wrap_up.feature_step_failed;
    return totals;
}

}  // namespace corvane
