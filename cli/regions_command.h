#pragma once

#include <string>
#include <vector>

namespace corvane::cli {

// `corvane-cli regions [options] --output DIR INPUT...`; returns the exit status.
int run_regions_command(const std::vector<std::string>& args);

}  // namespace corvane::cli
