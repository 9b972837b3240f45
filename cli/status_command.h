#pragma once

#include <string>
#include <vector>

namespace corvane::cli {

// `corvane-cli status RUN_DIR`: how far a run folder's shards and merge are.
int run_status_command(const std::vector<std::string>& args);

}  // namespace corvane::cli
