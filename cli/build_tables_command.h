#pragma once

#include <string>
#include <vector>

namespace corvane::cli {

// `corvane-cli build-tables --corpus DIR [--ratings CSV] --output DIR`; returns the exit status.
int run_build_tables_command(const std::vector<std::string>& args);

}  // namespace corvane::cli
