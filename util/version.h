#pragma once
// The project's release, as CMake's project() gives it (one place: the top CMakeLists.txt). A
// release number, not a commit: two builds of one release write the same bytes.

#include <string>
#include <string_view>

namespace corvane {

std::string_view corvane_version();

// What `--version` prints: "{program} {release}", then the Essentia and XGBoost releases in use,
// a line each.
std::string version_text(std::string_view program, std::string_view essentia, std::string_view xgboost);

}  // namespace corvane
