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
#include "runs/run_journal.h"
#include "runs/run_types.h"

namespace corvane::cli {

// Prints "corvane-cli {command}: {message}" and the help hint to standard error; returns 2.
int usage_error(const std::string& command, const std::string& message);

// The first failing check of a tab, in its order: no files, no output folder, `mode_problem`
// (the region tab's type check), the split percentages.
std::optional<std::string> form_problem(const std::vector<std::string>& files,
                                        const CommonRunOptions& options,
                                        const std::optional<std::string>& mode_problem = {});

// Wires ffmpeg, creates "{output_dir}/{prefix}_{timestamp}" with its corpus folder and prints
// "Created output folder: {run_dir}". When the folder cannot be made, prints "Could not create
// output folder: {error}" and returns nothing; so it does, creating nothing, when the data files'
// base directory is wrongly given ("CORVANE_RESOURCE_DIR names no folder: ...").
std::optional<std::string> start_run_folder(Console& console, const std::string& output_dir,
                                            const std::string& prefix);

// What a run folder's run.settings stores: the mode's options (`values`, from the run's
// settings) with those of the command line alone, as runs/run_options.h derives it.
RunSettingsText stored_settings(const RunMode& mode, RunOptionValues values,
                                const CommonRunOptions& options);

// A run with --run-dir: the run folder set up or checked, this process's share of the files
// (all of them, or a shard's) and its journal.
struct RunFolderPlan {
    std::string run_dir;             // the run folder
    std::string work_dir;            // corpus/, manifest.csv, features.csv: run_dir or its shard's
    std::vector<std::string> files;  // this process's share, in order
    std::unique_ptr<RunJournal> journal;
    bool shard = false;
    // Shards: per file of `files`, whether its excerpts go straight into {run_dir}/corpus.
    std::vector<bool> own_names;
};

// Wires ffmpeg, opens the run folder and the journal, removes what a killed run left of
// unfinished files, and prints "Run folder: {dir}" (and how much is already done). A folder
// holding another run, or one that cannot be made, is reported and gives nothing.
std::optional<RunFolderPlan> open_run_dir(Console& console, const CommonRunOptions& options,
                                          const std::vector<std::string>& files,
                                          const RunSettingsText& settings);

// Where a run command writes: its run folder (--run-dir) or a new timestamped folder.
struct RunTarget {
    std::optional<RunFolderPlan> plan;  // with --run-dir
    std::string run_dir;                // corpus/, manifest.csv, features.csv go here
    std::vector<std::string> files;     // this process's share of the files, in order
};

// With --run-dir: open_run_dir, then `prepare` (it may refuse the folder by throwing; its message
// is printed). Otherwise start_run_folder under --output with `prefix`. Returns the command's exit
// status when it ends here: 2 when there is no folder, 0 once --prepare-only has set the run
// folder up ("Run folder ready.").
std::optional<int> open_run_target(Console& console, const CommonRunOptions& options,
                                   const std::vector<std::string>& files,
                                   const RunSettingsText& settings, const std::string& prefix,
                                   RunTarget& target,
                                   const std::function<void(const RunFolderPlan&)>& prepare = {});

// After the run of a shard whose every file is journaled (done or failed): marks it complete for
// merge and returns true.
bool finish_shard(const RunFolderPlan& plan, const RunTotals& totals);

// Log lines to standard output, progress to the bar, failure details to standard error, the
// feature step, and the stop flag that a stop signal (SIGINT, SIGTERM, SIGHUP) sets: from this
// call on such a signal stops the run after its current file instead of ending the process.
RunCallbacks console_callbacks(Console& console);

// console_callbacks, with the journal of a run folder, and for a shard the feature step that keeps
// its rows for merge.
RunCallbacks run_callbacks(Console& console, const std::optional<RunFolderPlan>& plan);

// The run's exit status: 0 when every file was processed, every written excerpt got its features
// (when asked for) and the wrap-up succeeded, else 1. Failed files do not count for a complete
// shard (`complete_shard`): merge reports them, so that a scheduler still starts it. When a stop
// signal came during the run, prints "corvane-cli: run stopped by {signal}" to standard error and
// ends the process by that signal (a shell shows 128 + its number).
int run_status(Console& console, const RunTotals& totals, bool complete_shard = false);

}  // namespace corvane::cli
