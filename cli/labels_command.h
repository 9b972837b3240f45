#pragma once

#include <string>
#include <vector>

namespace corvane::cli {

// `corvane-cli labels RUN_DIR`: writes RUN_DIR/labels/ (report/labels.h); returns the exit status.
int run_labels_command(const std::vector<std::string>& args);

}  // namespace corvane::cli
