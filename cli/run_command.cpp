/*
 * Holds the steps that surround a run: reporting usage problems, checking the form, tying a run's
 * events to the console and turning its totals into an exit status. console_callbacks makes the
 * basic callbacks, and run_callbacks adds what a planned run folder or a shard needs. They hold
 * the console by reference, so it must outlive them. After the run, run_status judges the totals
 * and unreadable_inputs_status can still turn a success into a failure.
 */
#include "cli/run_command.h"

#include <cstdio>
#include <exception>

#include "core/run_layout.h"
#include "runs/run_common.h"
#include "runs/run_messages.h"
#include "core/inputs.h"
#include "util/paths.h"
#include "util/text_format.h"
#include "util/stop_signals.h"
#include "features/feature_step.h"

namespace corvane::cli {

int usage_error(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "corvane-cli %s: %s\nTry 'corvane-cli %s --help'.\n", command.c_str(),
                 message.c_str(), command.c_str());
    return 2;
}

// Either an output folder or a run folder satisfies the check for a place to write. The split
// percentages go in as one sum, so 70, 20 and 10 are passed as 100; with splitting off nothing is
// passed and their values do not matter.
std::optional<std::string> form_problem(const std::vector<std::string>& files,
                                        const CommonRunSettings& settings, const RunFolderChoice& where,
                                        const std::optional<std::string>& mode_problem) {
    return corvane::form_problem(
        !files.empty(), where.output_dir || where.run_dir, mode_problem,
        settings.split_enabled ? std::optional(settings.train_pct + settings.val_pct + settings.test_pct)
                               : std::nullopt);
}

RunFolderLog folder_log(Console& console) {
    return {[&console](const std::string& text) { console.line(text); },
            [&console](const std::string& text) { console.error(text); }};
}

// No value means the run goes on. A prepared folder ends the command as a success without a run.
std::optional<int> opened_status(RunTargetOpened opened) {
    switch (opened) {
    case RunTargetOpened::ready: return std::nullopt;
    case RunTargetOpened::prepared: return 0;
    case RunTargetOpened::failed: break;
    }
    return 2;
}

// base_dir is called just for the exception it may throw, whose text becomes the message. A
// command that names a run folder skips this test.
std::optional<int> data_files_status(Console& console, const RunFolderChoice& where) {
    if (where.run_dir) return std::nullopt;
    try {
        base_dir();
    } catch (const std::exception& e) {
        console.error(e.what());
        return 2;
    }
    return std::nullopt;
}

RunCallbacks console_callbacks(Console& console) {
    RunCallbacks callbacks;
    callbacks.log = [&console](const std::string& text) { console.line(text); };
    callbacks.progress = [&console](int done, int total) { console.progress(done, total); };
    callbacks.file_share = [&console](double share) { console.file_share(share); };
    callbacks.error_details = [&console](const std::string& text) { console.error(text); };
    callbacks.feature_step = _write_feature_rows_if_requested;
    // The signal is looked up when the run asks, so a stop takes effect at the run's next check
    // and not in the middle of a step.
    callbacks.stop_requested = [] { return stop_signal_received() != 0; };
    // This changes state outside the callbacks, so building them is itself part of starting a run.
    set_run_stoppable(true);
    return callbacks;
}

RunCallbacks run_callbacks(Console& console, const std::optional<RunFolderPlan>& plan) {
    RunCallbacks callbacks = console_callbacks(console);
    if (plan) {
        // A plain pointer into the plan, which has to live until the run is over.
        callbacks.journal = plan->journal.get();
        if (plan->shard) {
            callbacks.shard_of_run = plan->run_dir;
            // Replaces the feature step set by console_callbacks, so a shard writes its rows
            // through its own function.
            callbacks.feature_step = write_shard_feature_rows;
            // The path and the marks are copied into the lambda, so it does not refer back to the
            // plan. A file index beyond the marks, or one that is not marked, gives nullopt.
            callbacks.own_names_corpus = [corpus = RunLayout(plan->run_dir).corpus(),
                                          own = plan->own_names](std::size_t file) -> std::optional<std::string> {
                if (file < own.size() && own[file]) return corpus;
                return std::nullopt;
            };
        }
    }
    return callbacks;
}

int run_status(Console& console, const RunTotals& totals, bool complete_shard) {
    // Comes before the totals are judged, so a stopped run ends by its signal even if the files it
    // finished all succeeded.
    if (int signo = stop_signal_received()) {
        console.error("corvane-cli: run stopped by " + signal_name(signo));
        end_by_signal(signo);
    }
    // A complete shard is excused for failed files and nothing else: a failed manifest, feature
    // step, report or label step, or a machine failure, still gives 1.
    return (totals.failed == 0 || complete_shard) && !totals.manifest_failed && !totals.feature_step_failed &&
                   totals.features_failed == 0 && !totals.report_failed && totals.machine_failure.empty() &&
                   !totals.labels_failed
               ? 0
               : 1;
}

int unreadable_inputs_status(Console& console, std::size_t count, int status, bool complete_shard) {
    if (count == 0) return status;
    console.line(std::to_string(count) + " input(s) skipped as unreadable.");
    // Changes 0 to 1 but leaves an earlier failure as it is. A complete shard keeps its 0 despite
    // the skipped inputs.
    return status == 0 && !complete_shard ? 1 : status;
}

}  // namespace corvane::cli
