#pragma once
// The parts of a headless run that the fixed-length and the region run share: the split label of
// a file, the failure line of a file, the stop check between files, and the wrap-up after the
// file loop (manifest, feature step). None of them throws.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/report_data.h"
#include "util/error_text.h"
#include "runs/run_types.h"
#include "core/segment_extractor.h"

namespace corvane {

// The details of a failure: to the run's error_details callback, else to standard error.
void report_details(const RunCallbacks& callbacks, const std::string& text);

// Absent when splitting is off; "train", "val" or "test" otherwise.
std::optional<std::string> run_split_label(const std::string& path, bool split_enabled,
                                           int train_pct, int val_pct, int test_pct);

// " [val]" after the file name when the file has a split label.
std::string split_note(const std::optional<std::string>& split_label);

// "{file}: FAILED - {error}" in the log, what failed and why in the details.
void report_file_failure(const RunCallbacks& callbacks, const std::string& path,
                         std::exception_ptr error);
// The same for a failure given as its text and type (one a journal kept).
void report_file_failure(const RunCallbacks& callbacks, const std::string& path,
                         const std::string& error, const std::string& type);

// Asked before file `i` (from 1): true when the caller asked the run to stop, after logging
// how far it got.
bool stop_before_file(const RunCallbacks& callbacks, int i, int total);

// True when the run has been asked to stop (asked on the run's thread).
bool stop_requested(const RunCallbacks& callbacks);

struct WrapUp {
    bool manifest_failed = false;
    bool feature_step_failed = false;
    long long features_failed = 0;
};

// After the file loop: manifest.csv in the run folder when there is any record ("Wrote manifest:
// {path}"), then the feature step (with the settings' save_features and jobs) unless the run was
// stopped. A failure of either is logged and flagged, never thrown: the front end waits for the
// totals to end the run.
WrapUp finish_run(const std::vector<SegmentRecord>& all_records, const std::string& run_dir,
                  const CommonRunSettings& settings, bool stopped, const RunCallbacks& callbacks);

// The extraction options a run's settings give every file (its split label and the run's
// registry come from the file loop).
ExcerptOptions excerpt_options(const CommonRunSettings& settings);

// What the extraction of one file gets from the run loop.
struct FileContext {
    std::size_t index = 0;  // the file's place in the run's list, from 0
    std::string corpus_dir;
    bool own_names = false;  // corpus_dir is RunCallbacks::own_names_corpus's
    std::optional<std::string> split_label;
    DedupRegistry* dedup_registry = nullptr;  // the run's registry; null when dedup is off
    RunReportRecorder* report = nullptr;      // null unless the report was asked for
    FileFailure* failure = nullptr;  // for ExcerptOptions::on_failure: the run journals it
    // For ExcerptOptions::on_progress (fixed mode): the excerpts done, as audio done for the
    // run's file_audio callback.
    std::function<void(std::size_t done, std::size_t total)> progress;
    // The file's length in seconds once its audio is decoded (audio_hook sets it).
    std::optional<double>* audio_sec = nullptr;
};

struct FileLoopOutcome {
    int ok = 0;
    int failed = 0;
    WrapUp wrap_up;
    std::string report_path;
    bool report_failed = false;
    std::string machine_failure;  // what stopped the run, when the machine failed
};

// The line after a failure of the machine stopped the run before all of its `total` files.
std::string machine_stop_line(int handled, int total);

// The registry entries a finished (or failed) file made, for a run that takes it from its journal.
void replay_registry(const FileOutcome& outcome, DedupRegistry& registry);

// The report's sidecar and page writer for a run whose settings ask for the report, or that
// keeps its regions for labels (`keep_regions`: report_data/ without the page), else null.
// `mode` is "fixed" or "regions"; `settings_json` the run's settings as a JSON object. A shard's
// recorder writes its sidecars into the whole run's folder and leaves the page to merge.
std::unique_ptr<RunReportRecorder> make_report_recorder(const CommonRunSettings& settings,
                                                        const std::string& run_dir,
                                                        const std::string& mode,
                                                        const std::string& settings_json,
                                                        const std::vector<std::string>& audio_files,
                                                        const RunCallbacks& callbacks,
                                                        bool keep_regions = false);

// For ExcerptOptions::on_audio: notes the file's length and hands its decoded clip to the
// report when there is one.
std::function<void(const SpooledAudio&)> audio_hook(const FileContext& file, const std::string& path);

// Points a mode's excerpt options at the run's per-file parts: the dedup registry, the split,
// the journal's failure, the corpus naming and audio_hook.
void use_file_context(ExcerptOptions& options, const FileContext& file, const std::string& path);

// The loop's file counts and wrap-up flags into a run's totals.
void record_outcome(const FileLoopOutcome& outcome, RunTotals& totals);

// The file loop both runs share: for each file in order, the stop check, its split label,
// `extract`, its records into the run's list, `file_line` (which adds the result to the caller's
// totals and gives the file's log line) or the failure line, and progress; then finish_run and,
// with a `report`, report.html ("Wrote report: {path}").
// This loop is the one place where a file's outcome is committed to the run, in input order,
// whatever analyses `extract` had running ahead. Every line it logs (those of finish_run and the
// feature step included) is in escape_path_text's form, so names that are not UTF-8 show as in
// the manifest. An `extract` that fails while the run is asked
// to stop ends the run as a stop before that file does (a signal may have ended its child
// processes): the file is neither counted nor journaled. So does a failure of the machine
// (machine_failure: a full disk, a program that cannot start), which also removes what the file
// wrote and is logged as "{file}: NOT DONE - {error}" and machine_stop_line.
FileLoopOutcome run_file_loop(
    const std::vector<std::string>& audio_files, const std::string& run_dir,
    const CommonRunSettings& settings, const RunCallbacks& callbacks,
    const std::function<SegmentResult(const std::string& path, const FileContext& file)>& extract,
    const std::function<std::string(const std::string& path, const FileContext& file,
                                    const SegmentResult& result)>& file_line,
    RunReportRecorder* report = nullptr);

}  // namespace corvane
