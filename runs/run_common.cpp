/*
 * Takes a run from its list of files to its manifest, feature step and report, whatever the mode:
 * the mode supplies one callback that extracts a file and one that makes its log line.
 * run_file_loop hands the work to a FileLoop, which for each file either replays the outcome in
 * the journal or extracts and commits it, then adds its records and counts. One FileContext and
 * one dedup registry serve the whole pass, so files must be taken in order. After the last file,
 * or a stop, finish_run writes the manifest and runs the feature step, and the report comes last.
 */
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
    // Without a details hook the text goes to standard error, flushed at once by std::endl.
    if (callbacks.error_details)
        callbacks.error_details(text);
    else
        std::cerr << text << std::endl;
}

std::optional<std::string> run_split_label(const std::string& path, bool split_enabled,
                                           int train_pct, int val_pct, int test_pct) {
    // Split off gives no label at all, which split_note in turn renders as no text.
    if (!split_enabled) return std::nullopt;
    return assign_split(path, train_pct, val_pct, test_pct);
}

std::string split_note(const std::optional<std::string>& split_label) {
    return split_label ? " [" + *split_label + "]" : "";
}

void report_file_failure(const RunCallbacks& callbacks, const std::string& path,
                         std::exception_ptr error) {
    // Reduces the exception to its text and type name, so a fresh failure and one read back from
    // the journal are reported by the same code.
    report_file_failure(callbacks, path, error_text(error), error_type(error));
}

void report_file_failure(const RunCallbacks& callbacks, const std::string& path,
                         const std::string& error, const std::string& type) {
    // The log gets the short form, by base name; the full path and the error's type go to the
    // details only.
    if (callbacks.log) callbacks.log(base_name(path) + ": FAILED - " + error);
    report_details(callbacks, "Extraction failed for " + path + " (" + type + "): " + error);
}

bool stop_requested(const RunCallbacks& callbacks) {
    // A run without the hook can't be stopped this way: the unset function reads as no.
    return callbacks.stop_requested && callbacks.stop_requested();
}

// `i` counts from 1 and file `i` itself is not handled, so a stop before file 4 of 10 logs "3 of
// 10". Each call that finds a stop logs the line again, so the caller must end the loop at the
// first true.
bool stop_before_file(const RunCallbacks& callbacks, int i, int total) {
    if (!stop_requested(callbacks)) return false;
    if (callbacks.log)
        callbacks.log("Stopped: " + std::to_string(i - 1) + " of " + std::to_string(total) +
                      " file(s) handled.");
    return true;
}

WrapUp finish_run(const std::vector<SegmentRecord>& all_records, const std::string& run_dir,
                  const CommonRunSettings& settings, bool stopped, const RunCallbacks& callbacks) {
    // Lets the steps below log without testing for a hook each time; it is also handed to the
    // feature step as its log.
    auto log = [&](const std::string& line) {
        if (callbacks.log) callbacks.log(line);
    };
    WrapUp outcome;
    // With no records, no manifest is written. A stopped run still gets one, for the files it did
    // finish.
    if (!all_records.empty()) {
        const std::string manifest_path = RunLayout(run_dir).manifest();
        // Each step has its own catch: a manifest that can't be written is flagged and logged, and
        // the feature step still runs, since it takes the records from memory.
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
            // The step is given a stop test of its own because a stop may come while it runs. The
            // lambda refers to `callbacks`, so the step must not keep it after returning.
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

// Carries over only what is the same for every file; use_file_context adds the rest before each
// extraction.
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

// Puts the digests of a file finished earlier back in the registry, so that later files meet the
// same duplicates although this one is not extracted again. A failed file's excerpts are in its
// partial result.
void replay_registry(const FileOutcome& outcome, DedupRegistry& registry) {
    const SegmentResult& result = outcome.failure ? outcome.failure->partial : outcome.result;
    for (const auto& key : result.excerpts) {
        if (key.digest.empty()) continue;
        // key.record is an index into this same result's records and is not checked, so the two
        // lists must stay together.
        const SegmentRecord& r = result.records[key.record];
        // An indexed excerpt's entry is the path it would have had, as write_excerpts made it.
        const std::string first = r.status == STATUS_WRITTEN   ? r.output_path
                                  : r.status == STATUS_INDEXED ? path_join(result.output_dir, result.name_stem + key.name_tail)
                                                               : r.duplicate_of;
        // try_emplace keeps an existing entry: a digest first met in an earlier file goes on
        // pointing to that file's excerpt.
        registry.try_emplace(key.digest, first);
    }
    // The digest a file failed on is entered after its excerpts, so it never replaces the path of
    // one of them.
    if (outcome.failure && !outcome.failure->failed_digest.empty())
        registry.try_emplace(outcome.failure->failed_digest, "");
}

// Copies the loop's side of the totals. Counts of excerpts are left alone: the mode's line
// callback adds them file by file.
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
    // A null recorder is a normal result: the loop and audio_hook test the pointer before using
    // it.
    if (!settings.write_report && !keep_regions) return nullptr;
    // A shard's recorder is given the whole run's folder, not the shard's own, so that the
    // sidecars of all shards end up together.
    auto recorder = std::make_unique<RunReportRecorder>(callbacks.shard_of_run.value_or(run_dir), mode,
                                                        settings_json, audio_files);
    // A recorder made only to keep regions collects its data but writes no page. With keep_regions
    // a sidecar that can't be written fails its file; otherwise it costs only that file's
    // waveform.
    recorder->set_page(settings.write_report);
    recorder->set_durable(keep_regions);
    if (callbacks.shard_of_run) recorder->set_shard();
    return recorder;
}

// The hook copies the two pointers and the path, not the FileContext, so it stays usable while the
// recorder and the loop's length field live.
std::function<void(const SpooledAudio&)> audio_hook(const FileContext& file, const std::string& path) {
    return [report = file.report, length = file.audio_sec, path](const SpooledAudio& audio) {
        // Set before the sidecar is written, so the length is known even if clip_decoded throws.
        // The cast comes before the division to keep the fraction: 2500 ms is 2.5 s.
        if (length) *length = static_cast<double>(audio.length_ms()) / 1000.0;
        if (report) report->clip_decoded(path, audio);
    };
}

// Call it anew for each file, before extracting: file.failure points to a local of handle_file, so
// a pointer left from the file before would dangle.
void use_file_context(ExcerptOptions& options, const FileContext& file, const std::string& path) {
    options.dedup_registry = file.dedup_registry;
    options.split_label = file.split_label;
    options.on_failure = file.failure;
    options.own_names = file.own_names;
    options.on_audio = audio_hook(file, path);
}

namespace {

using Extract = std::function<SegmentResult(const std::string& path, const FileContext& file)>;
using FileLine =
    std::function<std::string(const std::string& path, const FileContext& file, const SegmentResult& result)>;

// One pass over a run's files, in input order: each file's outcome is committed (journaled,
// added to the run's records, logged) before the next one starts.
class FileLoop {
public:
    // Most arguments are held by reference, so the loop must not outlive the call that made it.
    FileLoop(const std::vector<std::string>& audio_files, const std::string& run_dir,
             const CommonRunSettings& settings, const RunCallbacks& given_callbacks, const Extract& extract,
             const FileLine& file_line, RunReportRecorder* report)
        : audio_files_(audio_files),
          run_dir_(run_dir),
          settings_(settings),
          callbacks_(escaped_lines(given_callbacks)),
          extract_(extract),
          file_line_(file_line),
          report_(report),
          total_(static_cast<int>(audio_files.size())),
          corpus_dir_(RunLayout(run_dir).corpus()) {
        if (settings.dedup) registry_.emplace();
        // file_ points into this object, at the registry and the audio length, and the progress
        // lambda holds `this`: a copied or moved FileLoop would still refer to the old one.
        // Without dedup the pointer is null.
        file_.dedup_registry = registry_ ? &*registry_ : nullptr;
        file_.report = report;
        file_.audio_sec = &audio_sec_;
        if (callbacks_.file_audio)
            file_.progress = [this](std::size_t done, std::size_t total) {
                // Turns a share of the work into seconds of audio: 1 of 4 in a 120 s file is 30 s.
                // Before the file is decoded there is no length to scale, and a total of 0 would
                // divide by zero.
                if (total > 0 && audio_sec_)
                    callbacks_.file_audio({file_.index, *audio_sec_ * static_cast<double>(done) / static_cast<double>(total),
                                           audio_sec_, false});
            };
    }

    FileLoopOutcome run() && {
        started_ = unix_seconds();
        bool stopped = false;
        for (int i = 1; i <= total_ && !stopped; ++i) {
            // The stop is asked for first, so no new file is begun once it has come. handle_file
            // returns false for a stop or a machine failure, and both end the loop the same way.
            stopped = stop_before_file(callbacks_, i, total_) || !handle_file(i);
            // Leaves before the two calls below, so the file that was not handled is not reported
            // as done.
            if (stopped) break;
            // A file replayed from the journal was not decoded in this pass: it has no length and
            // reports 0 seconds.
            if (callbacks_.file_audio) callbacks_.file_audio({file_.index, audio_sec_.value_or(0), audio_sec_, true});
            if (callbacks_.progress) callbacks_.progress(i, total_);
        }
        release_cached_pages();  // no file is decoded from here on
        // A machine failure counts as stopped here too: the manifest covers the files done so far
        // and the feature step is skipped.
        outcome_.wrap_up = finish_run(all_records_, run_dir_, settings_, stopped, callbacks_);
        if (report_) finish_report(stopped);
        return std::move(outcome_);
    }

private:
    // The loop's lines name sources, excerpts and the run folder: each is logged as a whole in
    // the manifest's escaped form (a path inside an error's text included), so the log of the
    // window and of the terminal stays UTF-8 and a name reads as in manifest.csv.
    static RunCallbacks escaped_lines(const RunCallbacks& given) {
        // Only the log is wrapped; an unset log stays unset, so the tests for it still work. The
        // wrapper refers to the caller's own function, which must therefore outlive the loop.
        RunCallbacks callbacks = given;
        if (given.log)
            callbacks.log = [&log = given.log](const std::string& line) {
                log(escape_path_text(line, PathTextField::log_line));
            };
        return callbacks;
    }

    // File `i` (from 1): false when the run stops at it.
    bool handle_file(int i) {
        const std::string& path = audio_files_[i - 1];
        // `i` counts from 1, the index from 0: the journal, the recorder and the hooks all use the
        // index.
        file_.index = static_cast<std::size_t>(i - 1);
        // Cleared so that the length of the file before is not reported, or recorded as pace, for
        // this one.
        audio_sec_.reset();
        if (callbacks_.file_audio) callbacks_.file_audio({file_.index, 0, std::nullopt, false});
        auto own = callbacks_.own_names_corpus ? callbacks_.own_names_corpus(file_.index) : std::nullopt;
        // Written for every file, not only when the hook answers, since file_ still holds the
        // values of the file before.
        file_.own_names = own.has_value();
        file_.corpus_dir = own ? *own : corpus_dir_;
        FileFailure failure;
        file_.failure = &failure;
        try {
            file_.split_label = run_split_label(path, settings_.split_enabled, settings_.train_pct,
                                                settings_.val_pct, settings_.test_pct);
            // Without a journal nothing counts as finished, and every file is extracted.
            auto done = callbacks_.journal ? callbacks_.journal->finished(file_.index) : std::nullopt;
            if (done && done->failure) {
                // A failure in the journal is counted and logged again but the file is not
                // retried. What it registered before failing is restored first, for the files
                // after it.
                if (registry_) replay_registry(*done, *registry_);
                count_failure(path, *done->failure);
                return true;
            }
            // Must come before the next line, which moves the result out of `done`.
            if (done && registry_) replay_registry(*done, *registry_);
            SegmentResult result = done ? std::move(done->result) : extract_and_commit(path, failure);
            add_result(path, std::move(result));
            return true;
        } catch (...) {
            // Also reached when the split label, the journal or the adding of the result throws,
            // not only the extraction.
            return handle_failure(i, path, failure);
        }
    }

    // The file extracted now, and journaled once its excerpts are complete.
    SegmentResult extract_and_commit(const std::string& path, FileFailure& failure) {
        // The audio hook sets audio_sec_ during this call, through the pointer in file_.
        SegmentResult result = extract_(path, file_);
        if (!callbacks_.journal) return result;
        FileOutcome done_now{std::move(result), std::nullopt};
        try {
            // Committed before add_result counts the file, so one whose entry can't be written is
            // never counted as done.
            into_own_folder([&] { callbacks_.journal->commit(file_.index, done_now); });
        } catch (...) {
            // Its excerpts are written but no entry names them.
            failure.partial = std::move(done_now.result);
            // Goes to handle_failure by way of handle_file. With the partial result kept,
            // stop_for_machine can find the excerpts to delete.
            throw;
        }
        if (audio_sec_) {
            try {
                // started_ is when the loop began, not this file: the entry spans the pass up to
                // now.
                callbacks_.journal->record_pace(file_.index, {*audio_sec_, started_, unix_seconds()});
            } catch (...) {
                // Only `status` reads it: the file is done all the same.
                report_details(callbacks_, "Could not record the pace of " + path + ": " +
                                               error_text(std::current_exception()));
            }
        }
        return std::move(done_now.result);
    }

    void add_result(const std::string& path, SegmentResult result) {
        // Called with or without a log: it also adds the file to the caller's totals. Before the
        // records move on, since the line counts them by status.
        const std::string line = file_line_(path, file_, result);
        // Moves the records away; from here on only the notes of `result` may be used.
        all_records_.insert(all_records_.end(), std::make_move_iterator(result.records.begin()),
                            std::make_move_iterator(result.records.end()));
        ++outcome_.ok;
        if (report_) report_->file_outcome(file_.index, true, "");
        if (callbacks_.log) {
            callbacks_.log(line);
            for (const auto& note : result.notes) callbacks_.log(base_name(path) + ": " + note);
        }
    }

    // Needs failure.error and failure.type filled in: the journal's entries have them, and
    // handle_failure sets them first.
    void count_failure(const std::string& path, const FileFailure& failure) {
        ++outcome_.failed;
        if (report_) report_->file_outcome(file_.index, false, failure.error);
        report_file_failure(callbacks_, path, failure.error, failure.type);
    }

    // The current exception, raised by file `i`: false when it stops the run.
    bool handle_failure(int i, const std::string& path, FileFailure& failure) {
        // A failure that comes with a stop may be the stop's doing: as if the stop had come
        // just before this file, which a resumed run then does again.
        if (stop_before_file(callbacks_, i, total_)) return false;
        // Works only inside the catch block that called this; elsewhere there is no current
        // exception.
        const auto error = std::current_exception();
        if (const std::optional<std::string> machine = machine_failure(error)) {
            stop_for_machine(i, path, failure, error, *machine);
            return false;
        }
        failure.error = error_text(error);
        failure.type = error_type(error);
        // An extraction that threw early may have left the source blank; the journaled failure
        // should still name its file.
        if (failure.partial.source.empty()) failure.partial.source = path;
        // Before the commit, which moves `failure` away.
        count_failure(path, failure);
        if (callbacks_.journal) {
            try {
                callbacks_.journal->commit(file_.index, {SegmentResult{}, std::move(failure)});
            } catch (...) {
                // Unjournaled, the file is simply tried again when the run is resumed.
                report_details(callbacks_, "Could not journal the failure of " + path + ": " +
                                               error_text(std::current_exception()));
            }
        }
        // A failure of the file's own does not stop the run: the next file follows.
        return true;
    }

    // Not the file's fault: it gets no entry and keeps nothing, and runs again when the run is
    // started again once the cause is fixed.
    void stop_for_machine(int i, const std::string& path, const FileFailure& failure, std::exception_ptr error,
                          const std::string& machine) {
        // No journal entry will name these excerpts, so the files written for them are deleted and
        // made afresh when the file runs again. Records of another status, such as duplicates, are
        // passed over: a duplicate's audio belongs to an earlier excerpt.
        for (const auto& r : failure.partial.records)
            if (r.status == STATUS_WRITTEN) std::remove(r.output_path.c_str());
        if (callbacks_.log) {
            callbacks_.log(base_name(path) + ": NOT DONE - " + machine);
            // The file at fault is not counted: a failure at file 5 of 20 logs "4 of 20".
            callbacks_.log(machine_stop_line(i - 1, total_));
        }
        report_details(callbacks_, "Run stopped at " + path + " (" + error_type(error) + "): " + machine);
        outcome_.machine_failure = machine;
    }

    void finish_report(bool stopped) {
        // By now the manifest step is over, so a report that fails is only flagged and logged. An
        // empty path means that no page was due, and no line claims one.
        try {
            outcome_.report_path = report_->finish(stopped);
            if (callbacks_.log && !outcome_.report_path.empty()) callbacks_.log("Wrote report: " + outcome_.report_path);
        } catch (...) {
            auto error = std::current_exception();
            outcome_.report_failed = true;
            if (callbacks_.log) callbacks_.log("Could not write report: " + error_text(error));
            report_details(callbacks_, "Writing the report of " + run_dir_ + " failed: " + error_text(error));
        }
    }

    const std::vector<std::string>& audio_files_;
    const std::string& run_dir_;
    const CommonRunSettings& settings_;
    const RunCallbacks callbacks_;
    const Extract& extract_;
    const FileLine& file_line_;
    RunReportRecorder* const report_;
    const int total_;
    const std::string corpus_dir_;
    std::optional<DedupRegistry> registry_;  // one for every file of the run
    FileContext file_;
    std::optional<double> audio_sec_;  // the file under way's, once decoded
    double started_ = 0;               // when the loop began, for the pace record
    std::vector<SegmentRecord> all_records_;
    FileLoopOutcome outcome_;
};

}  // namespace

FileLoopOutcome run_file_loop(const std::vector<std::string>& audio_files, const std::string& run_dir,
                              const CommonRunSettings& settings, const RunCallbacks& callbacks,
                              const Extract& extract, const FileLine& file_line, RunReportRecorder* report) {
    // run() can be called only on a temporary like this one, because it moves the outcome out and
    // leaves the loop spent.
    return FileLoop(audio_files, run_dir, settings, callbacks, extract, file_line, report).run();
}

}  // namespace corvane
