#include "regions/region_run.h"

#include <atomic>
#include <cstdint>
#include <vector>
#include <exception>
#include <future>
#include <memory>
#include <optional>

#include "core/inputs.h"
#include "util/ordered_ahead.h"
#include "util/path_text.h"
#include "core/run_layout.h"
#include "report/labels.h"
#include "runs/run_common.h"
#include "regions/bf_segment_extractor.h"
#include "regions/model_file.h"
#include "analysis/analysis_pool.h"
#include "analysis/analysis_types.h"

namespace corvane {

const OptionBindings<RegionSettings>& RegionSettings::bindings() {
    using S = RegionSettings;
    static_assert(CLASSIFIER_WORDS[static_cast<std::size_t>(ClassifierKind::boosted)] == "boosted");
    static const OptionBindings<S> table(
        {
            bind<S>(REGIONS_DURATION_OPTION, &S::duration_sec),
            bind<S>(TYPES_OPTION, &S::include_types),
            bind<S>(MODELS_OPTION, &S::models_file),
            bind<S>(CLASSIFIER_OPTION, &S::classifier),
            bind<S>(REGIONS_SILENCE_THRESH_OPTION, &S::silence_thresh_dbfs),
            bind<S>(TILE_OPTION, &S::tile),
            bind<S>(CONFIDENCE_OPTION, &S::confidence_column),
            bind<S>(MIN_CONFIDENCE_OPTION, &S::min_confidence),
            bind<S>(MIN_CONFIDENCE_FORE_OPTION, &S::min_confidence_fore),
            bind<S>(MIN_CONFIDENCE_BACK_OPTION, &S::min_confidence_back),
            bind<S>(MIN_CONFIDENCE_BACKFORE_OPTION, &S::min_confidence_backfore),
            bind<S>(CAP_PER_TYPE_OPTION, &S::cap_per_type),
            bind<S>(LABELS_OPTION, &S::write_labels),
        },
        common_bindings());
    return table;
}

ConfidenceOptions RegionSettings::confidence() const {
    ConfidenceOptions c;
    c.column = confidence_column;
    c.min_confidence = min_confidence;
    if (min_confidence_fore) c.type_min[TYPE_FORE] = *min_confidence_fore;
    if (min_confidence_back) c.type_min[TYPE_BACK] = *min_confidence_back;
    if (min_confidence_backfore) c.type_min[TYPE_BACKFORE] = *min_confidence_backfore;
    if (cap_per_type) c.cap_per_type = *cap_per_type;
    return c;
}

namespace {

// Windows analysed per file, written on the pool's threads and read on the run's while it waits.
// Shared with the pool: analyses of files a stopped run never reached may outlive the run.
struct AnalysedWindows {
    explicit AnalysedWindows(std::size_t files) : done(files), total(files) {}
    std::vector<std::atomic<std::uint64_t>> done, total;
};

bool decodes_to_samples(const std::string& path, const ExcerptOptions& options) {
    try {
        return load_excerpt_audio(path, options).frame_count() > 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void RegionSettings::set_up_run_folder(const RunFolderPlan& plan, RegionSettings& settings) {
    settings.models_file = keep_run_models(plan.run_dir, settings.models_file, settings.classifier);
}

RegionRunTotals run_regions(const std::vector<std::string>& audio_files, const std::string& run_dir,
                            const RegionSettings& settings, const RunCallbacks& callbacks) {
    // As the file loop's lines: a models file's path may not be UTF-8.
    auto log = [&](const std::string& line) {
        if (callbacks.log) callbacks.log(escape_path_text(line, PathTextField::log_line));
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
    options.confidence = settings.confidence();
    auto report = make_report_recorder(settings, run_dir, std::string(REGIONS_MODE.name), settings_json(settings),
                                       audio_files, callbacks, settings.write_labels);

    // Files are analysed ahead, `jobs` at once, in the analysis workers; everything after the
    // analysis (labels, passes, export, dedup, the log) happens in file order in the loop.
    // What is said of the jobs goes with the diagnostics: the log is the same for every --jobs.
    const int jobs = analysis::AnalysisPool::shared().reserve_jobs(
        settings.jobs, [&](const std::string& line) { report_details(callbacks, line); });
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto analysed = std::make_shared<AnalysedWindows>(audio_files.size());
    std::vector<std::uint64_t> told(audio_files.size(), 0);
    // The windows of the files under way, as audio, for a bar that moves while a long file is
    // analysed.
    auto tell_windows = [&](std::size_t first) {
        if (!callbacks.file_audio) return;
        for (std::size_t k = first; k < audio_files.size() && k < first + static_cast<std::size_t>(jobs); ++k) {
            const std::uint64_t total = analysed->total[k].load();
            const std::uint64_t done = std::min(analysed->done[k].load(), total > 0 ? total : UINT64_MAX);
            if (done == told[k]) continue;
            told[k] = done;
            callbacks.file_audio({k, window_time(static_cast<long long>(done)),
                                  total > 0 ? std::optional(window_time(static_cast<long long>(total))) : std::nullopt,
                                  false});
        }
    };
    OrderedAhead<analysis::FileWindows> ahead(
        audio_files.size(), static_cast<std::size_t>(jobs),
        [&](std::size_t i) {
            // A file a resumed run takes from its journal is not analysed again.
            if (callbacks.journal && callbacks.journal->is_finished(i)) {
                std::promise<analysis::FileWindows> done;
                done.set_value({});
                return done.get_future();
            }
            return seg_engine->start_analysis(audio_files[i], cancel,
                                              [analysed, i](std::uint64_t done, std::uint64_t total) {
                                                  analysed->total[i] = total;
                                                  analysed->done[i] = done;
                                              });
        });

    FileLoopOutcome outcome = run_file_loop(
        audio_files, run_dir, settings, callbacks,
        [&](const std::string& path, const FileContext& file) {
            use_file_context(options, file, path);
            options.on_regions = nullptr;
            if (file.report)
                options.on_regions = [&file, &path](const std::vector<RegionRecord>& regions) {
                    std::vector<ReportRegion> found;
                    found.reserve(regions.size());
                    for (const RegionRecord& r : regions)
                        found.push_back({r.type, r.start, r.end, r.arousal, r.valence, r.confidence});
                    file.report->regions_found(path, std::move(found));
                };
            analysis::FileWindows windows =
                ahead.take(file.index, [&] { return stop_requested(callbacks); },
                           [&] { cancel->store(true); }, [&] { tell_windows(file.index); });
            tell_windows(file.index);
            // A file of a few samples may give no analysis window, yet it holds audio: it gets no
            // region, as fixed mode drops a file shorter than its duration. One that decodes to
            // nothing keeps the analysis's error.
            const bool no_window = windows.vectors.empty();
            std::vector<RegionRecord> regions;
            try {
                regions = seg_engine->segment(path, std::move(windows)).regions;
            } catch (const std::runtime_error&) {
                if (!no_window || !decodes_to_samples(path, options)) throw;
            }
            return export_regions(regions, path, file.corpus_dir, settings.duration_sec, options);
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
    // Shards leave the labels to merge, which has the whole run's manifest.
    if (settings.write_labels && !callbacks.shard_of_run) {
        try {
            write_labels(run_dir);
            log("Wrote labels: " + RunLayout(run_dir).labels());
        } catch (...) {
            totals.labels_failed = true;
            log("Could not write labels: " + error_text(std::current_exception()));
            report_details(callbacks, "Writing the labels of " + run_dir + " failed: " +
                                          error_text(std::current_exception()));
        }
    }
    return totals;
}

}  // namespace corvane
