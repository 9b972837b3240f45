#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "export/run_export.h"

namespace corvane::cli {

const std::vector<OptionSpec>& export_options();

// --tar-max-size and --tar-max-count, as `export` and the run commands read them.
ExportOptions read_export_options(const ParsedArgs& parsed);

// Exports a finished run folder in `formats`, logging a line per format; returns the exit status
// (0, or 1 when an export failed or was refused).
int export_after(const std::string& run_dir, const std::vector<std::string>& formats,
                 const ExportOptions& options);

// `corvane-cli export RUN_DIR --to FORMAT[,FORMAT...]`; returns the exit status.
int run_export_command(const std::vector<std::string>& args);

}  // namespace corvane::cli
