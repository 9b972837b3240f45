#pragma once

#include <string>
#include <vector>

namespace corvane::cli {

// `corvane-cli fixed [options] --output DIR INPUT...`; returns the exit status.
int run_fixed_command(const std::vector<std::string>& args);

}  // namespace corvane::cli
