#pragma once

#include <string>
#include <vector>

#include "cli/options.h"

namespace corvane::cli {

const std::vector<OptionSpec>& report_options();

// `corvane-cli report RUN_DIR`: writes RUN_DIR/report.html; returns the exit status.
int run_report_command(const std::vector<std::string>& args);

}  // namespace corvane::cli
