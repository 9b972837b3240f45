#pragma once
// The fate of one candidate excerpt, and the outcome of one source file.

#include <cstddef>
#include <optional>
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
    // The region's confidence (regions/confidence.h), only when the run asks for it: the
    // manifest then gains its "confidence" column.
    std::optional<double> confidence;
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

// A file whose extraction failed. A plain run keeps what the failed call had done: the excerpts
// it had written stay on disk (in no manifest) and the dedup registry keeps the entries it made,
// the one of the write that failed at empty text. A run journal keeps all of it, so that a
// resumed run and the merge of shards end as the plain run does.
struct FileFailure {
    std::string error;  // its text, as "{file}: FAILED - {error}" gives it
    std::string type;   // the error's type, for the details
    // Records and excerpt keys made before the failure, with `source`, `output_dir` and
    // `name_stem` set; empty when it failed before writing anything.
    SegmentResult partial;
    std::vector<std::string> name_tails;  // every excerpt the file was to write: they chose its stem
    std::string failed_digest;            // the write that failed, when duplicates are skipped
};

// A file as a run journal keeps it: its result, or its failure.
struct FileOutcome {
    SegmentResult result;
    std::optional<FileFailure> failure;
};

inline constexpr const char* STATUS_WRITTEN = "written";
inline constexpr const char* STATUS_SKIPPED_SILENT = "skipped_silent";
inline constexpr const char* STATUS_SKIPPED_NOT_SELECTED = "skipped_not_selected";
inline constexpr const char* STATUS_SKIPPED_DUPLICATE = "skipped_duplicate";
inline constexpr const char* STATUS_SKIPPED_TOO_SHORT = "skipped_too_short";
// Region runs with a confidence filter: below its threshold, or past the cap of its type.
inline constexpr const char* STATUS_SKIPPED_LOW_CONFIDENCE = "skipped_low_confidence";
inline constexpr const char* STATUS_SKIPPED_OVER_CAP = "skipped_over_cap";
// A run without audio (--no-audio): the excerpt would have been written, and was only indexed.
inline constexpr const char* STATUS_INDEXED = "indexed";

}  // namespace corvane
