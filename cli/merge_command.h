#pragma once

#include <string>
#include <vector>

namespace corvane::cli {

// `corvane-cli merge RUN_DIR`: joins the complete shards of a run folder.
int run_merge_command(const std::vector<std::string>& args);

}  // namespace corvane::cli
