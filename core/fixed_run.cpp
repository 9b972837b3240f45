#include "core/fixed_run.h"

#include <cxxabi.h>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <typeinfo>

#include "core/inputs.h"
#include "core/manifest.h"
#include "core/segment_extractor.h"

namespace corvane {

std::string make_run_dir(const std::string& output_dir, const std::string& prefix,
                         const std::tm& local_time) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local_time);
    std::string run_dir = path_join(output_dir, prefix + "_" + stamp);
    std::filesystem::create_directories(path_join(run_dir, "corpus"));
    return run_dir;
}

std::string make_run_dir(const std::string& output_dir, const std::string& prefix) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return make_run_dir(output_dir, prefix, local);
}

namespace {

std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string error_type(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        int status = 0;
        char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        std::string text = status == 0 && name ? name : typeid(e).name();
        std::free(name);
        return text;
    } catch (...) {
        return "non-standard exception";
    }
}

}  // namespace

FixedRunTotals run_fixed_length(const std::vector<std::string>& audio_files,
                                const std::string& run_dir, const FixedSettings& settings,
                                const RunCallbacks& callbacks) {
    auto log = [&](const std::string& line) {
        if (callbacks.log) callbacks.log(line);
    };
    auto details = [&](const std::string& text) {
        if (callbacks.error_details)
            callbacks.error_details(text);
        else
            std::cerr << text << std::endl;
    };

    FixedRunTotals totals;
    const int total = static_cast<int>(audio_files.size());
    std::vector<SegmentRecord> all_records;
    std::optional<DedupRegistry> registry;
    if (settings.dedup) registry.emplace();
    const std::string corpus_dir = path_join(run_dir, "corpus");

    FixedLengthOptions options;
    options.hop_sec = settings.hop_sec;
    options.output_format = settings.output_format;
    if (settings.silence_thresh_dbfs) options.silence_thresh_dbfs = *settings.silence_thresh_dbfs;
    options.normalize_loudness = settings.normalize_loudness;
    options.normalize_headroom_db = settings.normalize_headroom_db;
    options.target_sample_rate = settings.target_sample_rate;
    options.force_mono = settings.force_mono;
    options.dedup_registry = registry ? &*registry : nullptr;
    options.pick_one_random = settings.pick_one_random;

    bool stopped = false;
    for (int i = 1; i <= total; ++i) {
        if (callbacks.stop_requested && callbacks.stop_requested()) {
            stopped = true;
            log("Stopped: " + std::to_string(i - 1) + " of " + std::to_string(total) +
                " file(s) handled.");
            break;
        }
        const std::string& path = audio_files[i - 1];
        const std::string file = base_name(path);
        try {
            options.split_label.reset();
            if (settings.split_enabled)
                options.split_label =
                    assign_split(path, settings.train_pct, settings.val_pct, settings.test_pct);
            SegmentResult result =
                extract_fixed_length_segments(path, corpus_dir, settings.duration_sec, options);
            all_records.insert(all_records.end(), std::make_move_iterator(result.records.begin()),
                               std::make_move_iterator(result.records.end()));
            totals.total_written += result.segments_written;
            totals.total_silent += result.segments_skipped_silent;
            totals.total_other += result.segments_skipped_duplicate + result.segments_skipped_other;
            ++totals.ok;
            std::string split_note = options.split_label ? " [" + *options.split_label + "]" : "";
            std::string tail_note =
                result.dropped_short_tail ? " (dropped short trailing remainder)" : "";
            log(file + split_note + ": wrote " + std::to_string(result.segments_written) +
                ", skipped " + std::to_string(result.segments_skipped_silent) + " silent, " +
                std::to_string(result.segments_skipped_duplicate) + " duplicate, " +
                std::to_string(result.segments_skipped_other) + " not selected" + tail_note);
        } catch (...) {
            auto error = std::current_exception();
            ++totals.failed;
            log(file + ": FAILED - " + error_text(error));
            details("Extraction failed for " + path + " (" + error_type(error) +
                    "): " + error_text(error));
        }
        if (callbacks.progress) callbacks.progress(i, total);
    }

    // A failure here must not escape: the front end waits for the totals to end the run.
    if (!all_records.empty()) {
        const std::string manifest_path = path_join(run_dir, "manifest.csv");
        try {
            write_manifest(all_records, manifest_path);
            log("Wrote manifest: " + manifest_path);
        } catch (...) {
            auto error = std::current_exception();
            totals.manifest_failed = true;
            log("Could not write manifest: " + error_text(error));
            details("Writing " + manifest_path + " failed: " + error_text(error));
        }
    }
    // A stopped run (the window is closing) skips the feature step, which can take long.
    if (callbacks.feature_step && !stopped) {
        try {
            callbacks.feature_step(all_records, run_dir, settings.save_features, log);
        } catch (...) {
            auto error = std::current_exception();
            totals.feature_step_failed = true;
            log("Feature step failed: " + error_text(error));
            details("Feature step failed for " + run_dir + ": " + error_text(error));
        }
    }
    return totals;
}

}  // namespace corvane
