#pragma once
// The words a run writes into its files and folder names: the two modes and the region types.
// Declared here, low in the house, so that the report, the run code and the front ends share them.

#include <array>
#include <string_view>

namespace corvane {

// A mode's word (the command, and "mode" in run.settings and run.json) and the prefix of the run
// folders it makes ("{prefix}_{YYYYmmdd_HHMMSS}").
struct ModeWords {
    std::string_view name;
    std::string_view run_prefix;
};
inline constexpr ModeWords FIXED_WORDS{"fixed", "fixed_length_extraction"};
inline constexpr ModeWords REGIONS_WORDS{"regions", "bf_classifier_extraction"};
inline constexpr std::array<ModeWords, 2> MODE_WORDS = {FIXED_WORDS, REGIONS_WORDS};

// The region types, the classifier's labels 1, 2 and 3 in that order: the manifest's `type`, the
// excerpts' folder names and the label folders of a training corpus.
inline constexpr const char* TYPE_FORE = "fore";
inline constexpr const char* TYPE_BACK = "back";
inline constexpr const char* TYPE_BACKFORE = "backfore";
inline constexpr std::array<std::string_view, 3> REGION_TYPE_WORDS = {TYPE_FORE, TYPE_BACK, TYPE_BACKFORE};

}  // namespace corvane
