#pragma once

#include <string>
#include <vector>

namespace corvane::cli {

// `corvane-cli slurm fixed|regions [run options] --shards N [...] [--submit]`.
int run_slurm_command(const std::vector<std::string>& args);

// `text` as one word of a POSIX shell: in single quotes, each ' written as '\''. Nothing inside
// is expanded, so a file name or an option value can never become shell code.
std::string shell_quote(const std::string& text);

}  // namespace corvane::cli
