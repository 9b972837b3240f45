#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/options.h"
#include "export/run_export.h"
#include "runs/run_folder.h"

namespace corvane::cli {

const std::vector<OptionSpec>& export_options();

// --export, --tar-max-size and --tar-max-count of a command other than the run commands (merge).
CommonRunSettings read_export_settings(const ParsedArgs& parsed);

// The settings' formats, in the table's order.
std::vector<std::string> ordered_formats(const CommonRunSettings& settings);

// Exports a finished run folder in `formats`, a line per format to `line` (standard output when
// empty), a failure to standard error; returns the exit status (0, or 1 when an export failed or
// was refused).
int export_after(const std::string& run_dir, const std::vector<std::string>& formats,
                 const ExportOptions& options,
                 const std::function<void(const std::string&)>& line = {});

// After a run command's run: the export its --export asks for, unless the run stopped early (a
// shard leaves it to the merge, and says so). Returns `status`, or 1 when the export failed.
int export_at_end(Console& console, const CommonRunSettings& settings, const RunTarget& target,
                  int status);

// What --no-audio refuses beside it (--features, formats that carry audio files); nothing when
// the run writes audio or asks for neither.
std::optional<std::string> no_audio_problem(const CommonRunSettings& settings);

// `corvane-cli export RUN_DIR --to FORMAT[,FORMAT...]`; returns the exit status.
int run_export_command(const std::vector<std::string>& args);

}  // namespace corvane::cli
