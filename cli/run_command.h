#pragma once
// What the run commands do around their run: usage errors, the tabs' form checks in their order,
// the run folder and its first line, and the callbacks that print the run's log.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/options.h"
#include "runs/run_folder.h"
#include "runs/run_journal.h"
#include "runs/run_open.h"
#include "runs/run_types.h"

namespace corvane::cli {

// Prints "corvane-cli {command}: {message}" and the help hint to standard error; returns 2.
int usage_error(const std::string& command, const std::string& message);

// The first failing check of a tab, in its order: no files, no output folder, `mode_problem`
// (the region tab's type check), the split percentages.
std::optional<std::string> form_problem(const std::vector<std::string>& files,
                                        const CommonRunSettings& settings, const RunFolderChoice& where,
                                        const std::optional<std::string>& mode_problem = {});

// The run folder's lines: the log to standard output, errors to standard error.
RunFolderLog folder_log(Console& console);

// The command's exit status once corvane::open_run has ended in `opened`: 2 when there is no
// folder, 0 once --prepare-only has set the run folder up; nothing when the run goes on.
std::optional<int> opened_status(RunTargetOpened opened);
// 2 after printing why, when a new run folder is asked for and the data files' base directory is
// wrongly given ("CORVANE_RESOURCE_DIR names no folder: ..."): the CLI refuses such a run before
// it creates anything.
std::optional<int> data_files_status(Console& console, const RunFolderChoice& where);

// corvane::open_run, printing to `console`; returns the command's exit status when it ends here.
template <class Settings>
std::optional<int> open_run(Console& console, const RunRequest<Settings>& request,
                            const std::vector<std::string>& files, OpenedRun<Settings>& run) {
    if (auto status = data_files_status(console, request)) return status;
    run = corvane::open_run(folder_log(console), request, files);
    return opened_status(run.state);
}

// Log lines to standard output, progress to the bar, failure details to standard error, the
// feature step, and the stop flag that a stop signal (SIGINT, SIGTERM, SIGHUP) sets: from this
// call on such a signal stops the run after its current file instead of ending the process.
RunCallbacks console_callbacks(Console& console);

// console_callbacks, with the journal of a run folder, and for a shard the feature step that keeps
// its rows for merge.
RunCallbacks run_callbacks(Console& console, const std::optional<RunFolderPlan>& plan);

// The run's exit status: 0 when every file was processed, every written excerpt got its features
// (when asked for) and the wrap-up (manifest, report, labels) succeeded, else 1. Failed files do not count for a complete
// shard (`complete_shard`): merge reports them, so that a scheduler still starts it. When a stop
// signal came during the run, prints "corvane-cli: run stopped by {signal}" to standard error and
// ends the process by that signal (a shell shows 128 + its number).
int run_status(Console& console, const RunTotals& totals, bool complete_shard = false);

// After the summary: "{count} input(s) skipped as unreadable." when there were any, and the
// status made 1 (not for a complete shard: every shard lists the same inputs, and the merge must
// still start).
int unreadable_inputs_status(Console& console, std::size_t count, int status, bool complete_shard);

}  // namespace corvane::cli
