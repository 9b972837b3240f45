#include "runs/run_common.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/run_layout.h"
#include "util/byte_buffer.h"
#include "core/inputs.h"
#include "util/json.h"
#include "core/manifest.h"
#include "util/path_text.h"

namespace corvane {

void report_details(const RunCallbacks& callbacks, const std::string& text) {
    if (callbacks.error_details)
        callbacks.error_details(text);
    else
        std::cerr << text << std::endl;
}

std::optional<std::string> run_split_label(const std::string& path, bool split_enabled,
                                           int train_pct, int val_pct, int test_pct) {
    if (!split_enabled) return std::nullopt;
    return assign_split(path, train_pct, val_pct, test_pct);
}

std::string split_note(const std::optional<std::string>& split_label) {
    return split_label ? " [" + *split_label + "]" : "";
}

void report_file_failure(const RunCallbacks& callbacks, const std::string& path,
                         std::exception_ptr error) {
    report_file_failure(callbacks, path, error_text(error), error_type(error));
}

void report_file_failure(const RunCallbacks& callbacks, const std::string& path,
                         const std::string& error, const std::string& type) {
    if (callbacks.log) callbacks.log(base_name(path) + ": FAILED - " + error);
    report_details(callbacks, "Extraction failed for " + path + " (" + type + "): " + error);
}

bool stop_requested(const RunCallbacks& callbacks) {
    return callbacks.stop_requested && callbacks.stop_requested();
}

bool stop_before_file(const RunCallbacks& callbacks, int i, int total) {
    if (!stop_requested(callbacks)) return false;
    if (callbacks.log)
        callbacks.log("Stopped: " + std::to_string(i - 1) + " of " + std::to_string(total) +
                      " file(s) handled.");
    return true;
}

WrapUp finish_run(const std::vector<SegmentRecord>& all_records, const std::string& run_dir,
                  const CommonRunSettings& settings, bool stopped, const RunCallbacks& callbacks) {
    auto log = [&](const std::string& line) {
        if (callbacks.log) callbacks.log(line);
    };
    WrapUp outcome;
    if (!all_records.empty()) {
        const std::string manifest_path = RunLayout(run_dir).manifest();
        try {
            write_manifest(all_records, manifest_path);
            log("Wrote manifest: " + manifest_path);
        } catch (...) {
            auto error = std::current_exception();
            outcome.manifest_failed = true;
            log("Could not write manifest: " + error_text(error));
            report_details(callbacks, "Writing " + manifest_path + " failed: " + error_text(error));
        }
    }
    // A stopped run (the window is closing) skips the feature step, which can take long.
    if (callbacks.feature_step && !stopped) {
        try {
            FeatureStepOutcome features = callbacks.feature_step(
                all_records, run_dir, settings.save_features, log,
                {settings.jobs, [&callbacks] { return stop_requested(callbacks); }});
            outcome.features_failed = features.failed;
        } catch (...) {
            auto error = std::current_exception();
            outcome.feature_step_failed = true;
            log("Feature step failed: " + error_text(error));
            report_details(callbacks, "Feature step failed for " + run_dir + ": " + error_text(error));
        }
    }
    return outcome;
}

ExcerptOptions excerpt_options(const CommonRunSettings& settings) {
    ExcerptOptions options;
    options.output_format = settings.output_format;
    options.normalize_loudness = settings.normalize_loudness;
    options.normalize_headroom_db = settings.normalize_headroom_db;
    options.target_sample_rate = settings.target_sample_rate;
    options.force_mono = settings.force_mono;
    options.pick_one_random = settings.pick_one_random;
    options.write_audio = !settings.no_audio;
    return options;
}

void replay_registry(const FileOutcome& outcome, DedupRegistry& registry) {
    const SegmentResult& result = outcome.failure ? outcome.failure->partial : outcome.result;
    for (const auto& key : result.excerpts) {
        if (key.digest.empty()) continue;
        const SegmentRecord& r = result.records[key.record];
        // An indexed excerpt's entry is the path it would have had, as write_excerpts made it.
        const std::string first = r.status == STATUS_WRITTEN   ? r.output_path
                                  : r.status == STATUS_INDEXED ? path_join(result.output_dir, result.name_stem + key.name_tail)
                                                               : r.duplicate_of;
        registry.try_emplace(key.digest, first);
    }
    if (outcome.failure && !outcome.failure->failed_digest.empty())
        registry.try_emplace(outcome.failure->failed_digest, "");
}

void record_outcome(const FileLoopOutcome& outcome, RunTotals& totals) {
    totals.ok = outcome.ok;
    totals.failed = outcome.failed;
    totals.manifest_failed = outcome.wrap_up.manifest_failed;
    totals.feature_step_failed = outcome.wrap_up.feature_step_failed;
    totals.features_failed = outcome.wrap_up.features_failed;
    totals.report_path = outcome.report_path;
    totals.report_failed = outcome.report_failed;
    totals.machine_failure = outcome.machine_failure;
}

std::string machine_stop_line(int handled, int total) {
    return "Stopped by a failure of the machine, not of a file: " + std::to_string(handled) + " of " +
           std::to_string(total) + " file(s) handled. Fix the cause and start the run again.";
}

std::unique_ptr<RunReportRecorder> make_report_recorder(const CommonRunSettings& settings,
                                                        const std::string& run_dir,
                                                        const std::string& mode,
                                                        const std::string& settings_json,
                                                        const std::vector<std::string>& audio_files,
                                                        const RunCallbacks& callbacks,
                                                        bool keep_regions) {
    if (!settings.write_report && !keep_regions) return nullptr;
    auto recorder = std::make_unique<RunReportRecorder>(callbacks.shard_of_run.value_or(run_dir), mode,
                                                        settings_json, audio_files);
    recorder->set_page(settings.write_report);
    recorder->set_durable(keep_regions);
    if (callbacks.shard_of_run) recorder->set_shard();
    return recorder;
}

std::function<void(const SpooledAudio&)> report_clip_hook(const FileContext& file,
                                                       const std::string& path) {
    if (!file.report) return {};
    return [report = file.report, path](const SpooledAudio& audio) { report->clip_decoded(path, audio); };
}

FileLoopOutcome run_file_loop(
    const std::vector<std::string>& audio_files, const std::string& run_dir,
    const CommonRunSettings& settings, const RunCallbacks& given_callbacks,
    const std::function<SegmentResult(const std::string& path, const FileContext& file)>& extract,
    const std::function<std::string(const std::string& path, const FileContext& file,
                                    const SegmentResult& result)>& file_line,
    RunReportRecorder* report) {
    // The loop's lines name sources, excerpts and the run folder: each is logged as a whole in
    // the manifest's escaped form (a path inside an error's text included), so the log of the
    // window and of the terminal stays UTF-8 and a name reads as in manifest.csv.
    RunCallbacks callbacks = given_callbacks;
    if (given_callbacks.log)
        callbacks.log = [&log = given_callbacks.log](const std::string& line) { log(escape_path_text(line, PathTextField::log_line)); };
    FileLoopOutcome outcome;
    const int total = static_cast<int>(audio_files.size());
    std::vector<SegmentRecord> all_records;
    std::optional<DedupRegistry> registry;  // one for every file of the run
    if (settings.dedup) registry.emplace();
    FileContext file;
    const std::string corpus_dir = RunLayout(run_dir).corpus();
    file.dedup_registry = registry ? &*registry : nullptr;
    file.report = report;

    bool stopped = false;
    for (int i = 1; i <= total; ++i) {
        if (stop_before_file(callbacks, i, total)) {
            stopped = true;
            break;
        }
        const std::string& path = audio_files[i - 1];
        file.index = static_cast<std::size_t>(i - 1);
        auto own = callbacks.own_names_corpus ? callbacks.own_names_corpus(file.index) : std::nullopt;
        file.own_names = own.has_value();
        file.corpus_dir = own ? *own : corpus_dir;
        FileFailure failure;
        file.failure = &failure;
        auto fail = [&](const FileFailure& f) {
            ++outcome.failed;
            if (report) report->file_outcome(file.index, false, f.error);
            report_file_failure(callbacks, path, f.error, f.type);
        };
        try {
            file.split_label = run_split_label(path, settings.split_enabled, settings.train_pct,
                                               settings.val_pct, settings.test_pct);
            SegmentResult result;
            if (auto done = callbacks.journal ? callbacks.journal->finished(file.index) : std::nullopt) {
                if (registry) replay_registry(*done, *registry);
                if (done->failure) {
                    fail(*done->failure);
                    if (callbacks.progress) callbacks.progress(i, total);
                    continue;
                }
                result = std::move(done->result);
            } else {
                result = extract(path, file);
                if (callbacks.journal) {
                    FileOutcome done_now{std::move(result), std::nullopt};
                    try {
                        into_own_folder([&] { callbacks.journal->commit(file.index, done_now); });
                    } catch (...) {
                        // Its excerpts are written but no entry names them.
                        failure.partial = std::move(done_now.result);
                        throw;
                    }
                    result = std::move(done_now.result);
                }
            }
            all_records.insert(all_records.end(), std::make_move_iterator(result.records.begin()),
                               std::make_move_iterator(result.records.end()));
            ++outcome.ok;
            if (report) report->file_outcome(file.index, true, "");
            // Called with or without a log: it also adds the file to the caller's totals.
            const std::string line = file_line(path, file, result);
            if (callbacks.log) {
                callbacks.log(line);
                for (const auto& note : result.notes) callbacks.log(base_name(path) + ": " + note);
            }
        } catch (...) {
            // A failure that comes with a stop may be the stop's doing: as if the stop had come
            // just before this file, which a resumed run then does again.
            if (stop_before_file(callbacks, i, total)) {
                stopped = true;
                break;
            }
            const auto error = std::current_exception();
            const std::optional<std::string> machine = machine_failure(error);
            if (machine) {
                // Not the file's fault: it gets no entry and keeps nothing, and runs again when
                // the run is started again once the cause is fixed.
                for (const auto& r : failure.partial.records)
                    if (r.status == STATUS_WRITTEN) std::remove(r.output_path.c_str());
                if (callbacks.log) {
                    callbacks.log(base_name(path) + ": NOT DONE - " + *machine);
                    callbacks.log(machine_stop_line(i - 1, total));
                }
                report_details(callbacks, "Run stopped at " + path + " (" + error_type(error) + "): " + *machine);
                outcome.machine_failure = *machine;
                stopped = true;
                break;
            }
            failure.error = error_text(error);
            failure.type = error_type(error);
            if (failure.partial.source.empty()) failure.partial.source = path;
            fail(failure);
            if (callbacks.journal) {
                try {
                    callbacks.journal->commit(file.index, {SegmentResult{}, std::move(failure)});
                } catch (...) {
                    // Unjournaled, the file is simply tried again when the run is resumed.
                    report_details(callbacks, "Could not journal the failure of " + path + ": " +
                                                  error_text(std::current_exception()));
                }
            }
        }
        if (callbacks.progress) callbacks.progress(i, total);
    }
    release_cached_pages();  // no file is decoded from here on
    outcome.wrap_up = finish_run(all_records, run_dir, settings, stopped, callbacks);
    if (report) {
        try {
            outcome.report_path = report->finish(stopped);
            if (callbacks.log && !outcome.report_path.empty()) callbacks.log("Wrote report: " + outcome.report_path);
        } catch (...) {
            auto error = std::current_exception();
            outcome.report_failed = true;
            if (callbacks.log) callbacks.log("Could not write report: " + error_text(error));
            report_details(callbacks, "Writing the report of " + run_dir + " failed: " + error_text(error));
        }
    }
    return outcome;
}

}  // namespace corvane
