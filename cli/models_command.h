#pragma once

#include <string>
#include <vector>

namespace corvane::cli {

// `corvane-cli models save FILE` / `corvane-cli models info FILE`.
int run_models_command(const std::vector<std::string>& args);

}  // namespace corvane::cli
