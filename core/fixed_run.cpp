/*
 * Runs a fixed-length extraction over a list of audio files and returns the run's totals. The
 * settings are copied once into an options object that is reused from file to file, with only the
 * split label set anew each time. Records gather in one list, in input order, and go to finish_run
 * after the loop, whether it ran to its end or was stopped. A file that throws is counted and
 * reported, and the loop goes on to the next.
 */
#include "core/fixed_run.h"

#include <exception>
#include <filesystem>
#include <optional>

#include "core/inputs.h"
#include "core/run_common.h"
#include "core/segment_extractor.h"

namespace corvane {

std::string make_run_dir(const std::string& output_dir, const std::string& prefix,
                         const std::tm& local_time) {
    // With a four-digit year the stamp takes 15 characters plus its terminator, so it fits the
    // buffer.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local_time);
    std::string run_dir = path_join(output_dir, prefix + "_" + stamp);
    // Makes the run folder, its corpus folder and missing parents in one call; run_fixed_length
    // passes the same corpus path to the extractor.
    std::filesystem::create_directories(path_join(run_dir, "corpus"));
    return run_dir;
}

std::string make_run_dir(const std::string& output_dir, const std::string& prefix) {
    std::time_t now = std::time(nullptr);
    // localtime_r fills this local struct, whereas localtime would return a static buffer shared
    // between threads.
    std::tm local{};
    localtime_r(&now, &local);
    return make_run_dir(output_dir, prefix, local);
}

FixedRunTotals run_fixed_length(const std::vector<std::string>& audio_files,
                                const std::string& run_dir, const FixedSettings& settings,
                                const RunCallbacks& callbacks) {
    auto log = [&](const std::string& line) {
        if (callbacks.log) callbacks.log(line);
    };

    FixedRunTotals totals;
    const int total = static_cast<int>(audio_files.size());
    std::vector<SegmentRecord> all_records;
    // One registry serves the whole run instead of one per file. It must outlive the loop, because
    // options holds a plain pointer to it.
    std::optional<DedupRegistry> registry;
    if (settings.dedup) registry.emplace();
    const std::string corpus_dir = path_join(run_dir, "corpus");

    FixedLengthOptions options;
    options.hop_sec = settings.hop_sec;
    options.output_format = settings.output_format;
    // An unset threshold leaves the default of FixedLengthOptions in place.
    if (settings.silence_thresh_dbfs) options.silence_thresh_dbfs = *settings.silence_thresh_dbfs;
    options.normalize_loudness = settings.normalize_loudness;
    options.normalize_headroom_db = settings.normalize_headroom_db;
    options.target_sample_rate = settings.target_sample_rate;
    options.force_mono = settings.force_mono;
    options.dedup_registry = registry ? &*registry : nullptr;
    options.pick_one_random = settings.pick_one_random;

    bool stopped = false;
    for (int i = 1; i <= total; ++i) {
        // The stop is asked for between files only, so a file once begun is finished and its
        // records are kept.
        if (stop_before_file(callbacks, i, total)) {
            stopped = true;
            break;
        }
        const std::string& path = audio_files[i - 1];
        try {
            options.split_label = run_split_label(path, settings.split_enabled, settings.train_pct,
                                                  settings.val_pct, settings.test_pct);
            SegmentResult result =
                extract_fixed_length_segments(path, corpus_dir, settings.duration_sec, options);
            // Moving empties the strings of result.records, but the counters read below are
            // separate fields and stay valid.
            all_records.insert(all_records.end(), std::make_move_iterator(result.records.begin()),
                               std::make_move_iterator(result.records.end()));
            totals.total_written += result.segments_written;
            totals.total_silent += result.segments_skipped_silent;
            totals.total_other += result.segments_skipped_duplicate + result.segments_skipped_other;
            ++totals.ok;
            std::string tail_note =
                result.dropped_short_tail ? " (dropped short trailing remainder)" : "";
            log(base_name(path) + split_note(options.split_label) + ": wrote " +
                std::to_string(result.segments_written) + ", skipped " +
                std::to_string(result.segments_skipped_silent) + " silent, " +
                std::to_string(result.segments_skipped_duplicate) + " duplicate, " +
                std::to_string(result.segments_skipped_other) + " not selected" + tail_note);
        } catch (...) {
            ++totals.failed;
            report_file_failure(callbacks, path, std::current_exception());
        }
        // Reached after a failed file as well, so progress still arrives at total; a stop leaves
        // the loop before this call.
        if (callbacks.progress) callbacks.progress(i, total);
    }

    WrapUp wrap_up = finish_run(all_records, run_dir, settings.save_features, stopped, callbacks);
    totals.manifest_failed = wrap_up.manifest_failed;
    totals.feature_step_failed = wrap_up.feature_step_failed;
    return totals;
}

}  // namespace corvane
