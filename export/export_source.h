#pragma once
// A finished run folder as the export writers read it: what the run was (mode, settings, the
// manifest's columns) and its excerpts, streamed from manifest.csv one row at a time so that an
// export's memory does not grow with the number of excerpts.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/run_words.h"

namespace corvane {

// The folder is not one an export can read: not finished, still running, or not a run folder.
class ExportRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One excerpt an export carries: a "written" row of the manifest, or an "indexed" one of a run
// that wrote no audio. Texts are the manifest's own (times with three decimals, arousal and
// valence as the run wrote them).
struct ExportExcerpt {
    std::string source;    // as the manifest gives it
    std::string absolute;  // the source's absolute path text (run.files when the run kept it)
    std::string split;
    long long segment_index = 0;
    std::string start_sec, end_sec, dbfs;
    long long start_ms = 0, end_ms = 0;
    std::string status;
    // The excerpt file relative to the run folder ("corpus/train/x_seg0000.wav"); empty when
    // the run wrote no audio.
    std::string file_name;
    std::string region_type, arousal, valence, confidence;
};

struct ExportSource {
    std::string run_dir;
    std::string mode;  // a mode's name: FIXED_WORDS or REGIONS_WORDS
    bool regions() const { return mode == REGIONS_WORDS.name; }
    // run.settings, when the run kept one (runs in a run folder of their own).
    std::vector<std::pair<std::string, std::string>> settings;
    bool has_confidence = false;
    bool audio = true;  // false: the run indexed its excerpts without writing them
    // Excerpts per split label ("" when the run did not split), in the order train, val, test.
    std::vector<std::pair<std::string, std::size_t>> splits;
    std::size_t excerpts = 0;
    std::size_t sources = 0;  // source files with at least one excerpt

    // A setting's text, or nothing when the run kept none or not this one.
    std::optional<std::string> setting(const std::string& key) const;
};

// Checks that `run_dir` holds a finished run (a merged one, for shards) and reads what the
// writers need (one pass over the manifest). Throws ExportRefused with the reason.
ExportSource open_export_source(const std::string& run_dir);

// Calls `each` for every excerpt in the manifest's order.
void for_each_excerpt(const ExportSource& source,
                      const std::function<void(const ExportExcerpt&)>& each);

}  // namespace corvane
