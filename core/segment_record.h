#pragma once
// The fate of one candidate excerpt, and the outcome of one source file.

#include <cstddef>
#include <string>
#include <vector>

namespace corvane {

struct SegmentRecord {
    std::string source;
    std::string split;
    long long segment_index = 0;
    double start_sec = 0.0;
    double end_sec = 0.0;
    double dbfs = 0.0;
    std::string status;
    std::string output_path;
    std::string duplicate_of;
    std::string region_type;
    std::string arousal;
    std::string valence;
};

struct SegmentResult {
    std::string source;
    std::string output_dir;
    long long segments_written = 0;
    long long segments_skipped_silent = 0;
    long long segments_skipped_duplicate = 0;
    long long segments_skipped_other = 0;
    bool dropped_short_tail = false;
    std::vector<SegmentRecord> records;
    // What the run's log should say about the file besides its counts (a change that the output
    // format forced on the audio).
    std::vector<std::string> notes;

    // What the excerpt writer decided, so that a run journal can decide names and duplicates
    // again later (resumed runs, the merge of shards): the stem variant the file's excerpts share
    // ("x", "x_2", ...), and per "written" or "skipped_duplicate" record its name tail and the
    // digest of its content (empty when duplicates are not skipped).
    struct ExcerptKey {
        std::size_t record = 0;  // position in `records`
        std::string name_tail;
        std::string digest;
    };
    std::string name_stem;
    std::vector<ExcerptKey> excerpts;
};

inline constexpr const char* STATUS_WRITTEN = "written";
inline constexpr const char* STATUS_SKIPPED_SILENT = "skipped_silent";
inline constexpr const char* STATUS_SKIPPED_NOT_SELECTED = "skipped_not_selected";
inline constexpr const char* STATUS_SKIPPED_DUPLICATE = "skipped_duplicate";
inline constexpr const char* STATUS_SKIPPED_TOO_SHORT = "skipped_too_short";

}  // namespace corvane
