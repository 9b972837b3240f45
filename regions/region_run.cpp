#include "regions/region_run.h"

#include <exception>
#include <optional>

#include "core/inputs.h"
#include "core/json.h"
#include "core/run_common.h"
#include "regions/bf_segment_extractor.h"

namespace corvane {

std::string region_settings_json(const RegionSettings& s) {
    std::string types;
    for (const std::string& type : s.include_types) types += (types.empty() ? "" : ",") + json_string(type);
    return "{\"duration_sec\":" + json_number(s.duration_sec) + ",\"include_types\":[" + types +
           "]," + common_settings_json(s) + "}";
}

RegionRunTotals run_regions(const std::vector<std::string>& audio_files, const std::string& run_dir,
                            const RegionSettings& settings, const RunCallbacks& callbacks) {
    auto log = [&](const std::string& line) {
        if (callbacks.log) callbacks.log(line);
    };
    RegionRunTotals totals;
    const int total = static_cast<int>(audio_files.size());

    const RegionAnalyser* seg_engine = nullptr;
    try {
        seg_engine = settings.models_file ? &get_segmenter_with_models(*settings.models_file, log)
                                          : &get_shared_segmenter(log);
    } catch (...) {
        auto error = std::current_exception();
        log("Could not initialize the BF classifier: " + error_text(error));
        report_details(callbacks, "Building the BF classifier failed (" + error_type(error) +
                                      "): " + error_text(error));
        totals.failed = total;
        return totals;
    }

    RegionExportOptions options;
    static_cast<ExcerptOptions&>(options) = excerpt_options(settings);
    options.include_types = settings.include_types;
    auto report = make_report_recorder(settings, run_dir, "regions", region_settings_json(settings),
                                       audio_files);

    FileLoopOutcome outcome = run_file_loop(
        audio_files, run_dir, settings, callbacks,
        [&](const std::string& path, const FileContext& file) {
            options.dedup_registry = file.dedup_registry;
            options.split_label = file.split_label;
            options.on_clip = report_clip_hook(file, path);
            options.on_regions = nullptr;
            if (file.report)
                options.on_regions = [&file, &path](const std::vector<RegionRecord>& regions) {
                    std::vector<ReportRegion> found;
                    found.reserve(regions.size());
                    for (const RegionRecord& r : regions)
                        found.push_back({r.type, r.start, r.end, r.arousal, r.valence});
                    file.report->regions_found(path, std::move(found));
                };
            return extract_bf_classifier_segments(*seg_engine, path, file.corpus_dir,
                                                  settings.duration_sec, options);
        },
        [&](const std::string& path, const FileContext& file, const SegmentResult& result) {
            const long long skipped = result.segments_skipped_duplicate + result.segments_skipped_other;
            totals.total_written += result.segments_written;
            totals.total_other += skipped;
            return base_name(path) + split_note(file.split_label) + ": wrote " +
                   std::to_string(result.segments_written) + " region(s), skipped " +
                   std::to_string(skipped) + " (too short / wrong type / duplicate / not selected)";
        },
        report.get());
    record_outcome(outcome, totals);
    return totals;
}

}  // namespace corvane
