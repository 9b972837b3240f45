#include "regions/region_run.h"

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <optional>

#include "core/inputs.h"
#include "util/ordered_ahead.h"
#include "util/path_text.h"
#include "runs/run_common.h"
#include "regions/bf_segment_extractor.h"
#include "analysis/analysis_pool.h"

namespace corvane {

RunOptionValues region_option_values(const RegionSettings& s) {
    RunOptionValues v = common_option_values(s);
    v[std::string(REGIONS_DURATION_OPTION.name)] = {true, {s.duration_sec}, {}};
    v[std::string(TYPES_OPTION.name)] = {true, {}, {s.include_types.begin(), s.include_types.end()}};
    v[std::string(MODELS_OPTION.name)] =
        s.models_file ? OptionValue{true, {}, {*s.models_file}} : initial_value(MODELS_OPTION);
    v[std::string(REGIONS_SILENCE_THRESH_OPTION.name)] =
        s.silence_thresh_dbfs ? OptionValue{true, {double(*s.silence_thresh_dbfs)}, {}}
                              : initial_value(REGIONS_SILENCE_THRESH_OPTION);
    v[std::string(TILE_OPTION.name)] = {s.tile, {}, {}};
    v[std::string(CLASSIFIER_OPTION.name)] = {true, {}, {std::string(classifier_word(s.classifier))}};
    return v;
}

void apply_region_option_values(const RunOptionValues& values, RegionSettings& s) {
    apply_common_option_values(values, s);
    s.duration_sec = option_value(values, REGIONS_DURATION_OPTION).numbers.at(0);
    const OptionValue& types = option_value(values, TYPES_OPTION);
    s.include_types = {types.words.begin(), types.words.end()};
    const OptionValue& models = option_value(values, MODELS_OPTION);
    s.models_file.reset();
    if (models.on) s.models_file = models.words.at(0);
    const OptionValue& silence = option_value(values, REGIONS_SILENCE_THRESH_OPTION);
    s.silence_thresh_dbfs.reset();
    if (silence.on) s.silence_thresh_dbfs = static_cast<int>(silence.numbers.at(0));
    s.tile = option_value(values, TILE_OPTION).on;
    s.classifier = classifier_kind(option_value(values, CLASSIFIER_OPTION).words.at(0));
}

std::string region_settings_json(const RegionSettings& s) {
    return settings_json(REGIONS_MODE, region_option_values(s));
}

RegionRunTotals run_regions(const std::vector<std::string>& audio_files, const std::string& run_dir,
                            const RegionSettings& settings, const RunCallbacks& callbacks) {
    // As the file loop's lines: a models file's path may not be UTF-8.
    auto log = [&](const std::string& line) {
        if (callbacks.log) callbacks.log(escape_path_text(line));
    };
    RegionRunTotals totals;
    const int total = static_cast<int>(audio_files.size());

    const RegionAnalyser* seg_engine = nullptr;
    try {
        seg_engine = settings.models_file
                         ? &get_segmenter_with_models(*settings.models_file, log, settings.classifier)
                         : &get_shared_segmenter(log, settings.classifier, callbacks.training_progress);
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
    if (settings.silence_thresh_dbfs) options.silence_thresh_dbfs = *settings.silence_thresh_dbfs;
    options.tile = settings.tile;
    options.confidence = settings.confidence;
    auto report = make_report_recorder(settings, run_dir, std::string(REGIONS_MODE.name), region_settings_json(settings),
                                       audio_files, callbacks);

    // Files are analysed ahead, `jobs` at once, in the analysis workers; everything after the
    // analysis (labels, passes, export, dedup, the log) happens in file order in the loop.
    // What is said of the jobs goes with the diagnostics: the log is the same for every --jobs.
    const int jobs = workers::AnalysisPool::shared().reserve_jobs(
        settings.jobs, [&](const std::string& line) { report_details(callbacks, line); });
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    OrderedAhead<workers::FileWindows> ahead(
        audio_files.size(), static_cast<std::size_t>(jobs),
        [&](std::size_t i) {
            // A file a resumed run takes from its journal is not analysed again.
            if (callbacks.journal && callbacks.journal->is_finished(i)) {
                std::promise<workers::FileWindows> done;
                done.set_value({});
                return done.get_future();
            }
            return seg_engine->start_analysis(audio_files[i], cancel);
        });

    FileLoopOutcome outcome = run_file_loop(
        audio_files, run_dir, settings, callbacks,
        [&](const std::string& path, const FileContext& file) {
            options.dedup_registry = file.dedup_registry;
            options.split_label = file.split_label;
            options.on_failure = file.failure;
            options.own_names = file.own_names;
            options.on_audio = report_clip_hook(file, path);
            options.on_regions = nullptr;
            if (file.report)
                options.on_regions = [&file, &path](const std::vector<RegionRecord>& regions) {
                    std::vector<ReportRegion> found;
                    found.reserve(regions.size());
                    for (const RegionRecord& r : regions)
                        found.push_back({r.type, r.start, r.end, r.arousal, r.valence});
                    file.report->regions_found(path, std::move(found));
                };
            workers::FileWindows windows =
                ahead.take(file.index, [&] { return stop_requested(callbacks); },
                           [&] { cancel->store(true); });
            return export_regions(seg_engine->segment(path, std::move(windows)).regions, path,
                                  file.corpus_dir, settings.duration_sec, options);
        },
        [&](const std::string& path, const FileContext& file, const SegmentResult& result) {
            const long long dropped = confidence_skips(result);
            const long long skipped = result.segments_skipped_silent + result.segments_skipped_duplicate +
                                      result.segments_skipped_other - dropped;
            totals.total_written += result.segments_written;
            totals.total_other += skipped;
            totals.total_confidence += dropped;
            // Silent candidates exist only with the filter on; without it the line is as it was.
            return base_name(path) + split_note(file.split_label) + ": wrote " +
                   std::to_string(result.segments_written) + " region(s), skipped " +
                   std::to_string(skipped) +
                   (settings.silence_thresh_dbfs ? " (silent / too short / wrong type / duplicate / not selected)"
                                                 : " (too short / wrong type / duplicate / not selected)") +
                   (filters_confidence(settings)
                        ? ", dropped " + std::to_string(dropped) + " (low confidence / over the cap)"
                        : std::string());
        },
        report.get());
    cancel->store(true);  // analyses started for files a stopped run never reached
    record_outcome(outcome, totals);
    return totals;
}

}  // namespace corvane
