#pragma once
// What the run commands do around their run: usage errors, the tabs' form checks in their order,
// the run folder and its first line, and the callbacks that print the run's log.

#include <optional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/options.h"
#include "core/run_types.h"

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

// Log lines to standard output, progress to the bar, failure details to standard error, the
// feature step, and the stop flag that a stop signal (SIGINT, SIGTERM, SIGHUP) sets: from this
// call on such a signal stops the run after its current file instead of ending the process.
RunCallbacks console_callbacks(Console& console);

// The run's exit status: 0 when every file was processed, every written excerpt got its features
// (when asked for) and the wrap-up succeeded, else 1. When a stop signal came during the run,
// prints "corvane-cli: run stopped by {signal}" to standard error and ends the process by that
// signal (a shell shows 128 + its number).
int run_status(Console& console, const RunTotals& totals);

}  // namespace corvane::cli
