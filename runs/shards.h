#pragma once
// Shards of one run folder and their merge. Shard I of N runs the files whose place in the run's
// sorted input list, counted from 0, leaves remainder I when divided by N, and writes into
// {run}/shards/I (its corpus, manifest and features), the run's shared journal, and the run's
// corpus for the excerpts of files whose names are their own (files_with_own_names). Once every
// shard is complete, merge_shards gives the run folder what one process running the whole list
// would have written: the records in global order, excerpt names decided by the same-stem rule
// in global order, duplicates decided across shards (the first in global order is kept, later
// copies are removed and recorded as duplicates of it), split folders, and manifest.csv.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runs/run_journal.h"
#include "core/segment_record.h"

namespace corvane {

// The places in a list of `files` that shard `index` of `count` runs, ascending.
std::vector<std::size_t> shard_indexes(std::size_t files, int index, int count);

// Which of a run's `files` (its sorted list) a shard writes straight into the run's corpus under
// their final names: those whose excerpt names no other file of the run can take. `folders[k]`
// is the folder under the corpus that file k writes into (its split label, or empty). Every
// excerpt name of a file is its stem, "_" and more (a variant "_2" or the tail), or, for a stem too
// long to be kept whole, a cut of it; so two files can only compete for a name when one's
// guaranteed beginning starts with the other's, and those (and long stems) stay in the shard's
// own folder for merge to name. Excerpt names after the stem must stay below 64 bytes.
std::vector<bool> files_with_own_names(const std::vector<std::string>& files,
                                       const std::vector<std::string>& folders);

// A merge that cannot start: the message names the shards that are missing or incomplete.
class MergeRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MergeOutcome {
    std::vector<SegmentRecord> records;  // every record in global order, with final paths
    // Per "written" record of `records` (in order): where a shard wrote it, relative to run_dir.
    std::vector<std::string> staged_paths;
    std::size_t files = 0, failed_files = 0, duplicates_removed = 0;
    bool save_features = false;
    std::vector<std::string> sources;                 // the run's files, in global order
    std::vector<std::optional<std::string>> errors;  // per source: why it failed, if it did
};

// Moves every kept excerpt that a shard staged into {run_dir}/corpus (renames within the folder),
// removes the copies that turn out to be duplicates and anything else in the corpus that no
// record names (what killed shards left), and writes manifest.csv when there is any record. Idempotent and resumable: the plan comes from the journal alone, and each excerpt is
// either still in its shard or already in place. Throws MergeRefused, RunFolderConflict, or file
// system errors.
MergeOutcome merge_shards(const std::string& run_dir);

// How far a run folder has got, from its files alone (for status and resubmitting).
struct ShardProgress {
    int index = 0;               // -1: the whole list of a run without shards
    std::size_t files = 0;       // its files
    std::size_t done = 0;        // those journaled, processed or failed
    std::vector<std::size_t> finished;  // their places in the run's list
    std::vector<std::size_t> mine;      // the places of all its files
    bool started = false;        // running, or done with a file
    bool complete = false;       // every file journaled, every entry readable, the shard marked complete
    std::optional<long> running;  // the pid of the process that works on it now
    std::vector<std::pair<std::string, std::string>> failures;  // source, why it failed
    std::vector<std::pair<std::string, std::string>> damaged;   // source, why its entry cannot be read
};
struct RunProgress {
    int shards = 0;  // 0: a run without shards
    bool merged = false;  // merged, or (without shards) finished with its manifest
    std::optional<long> merging;  // the pid of a merge under way
    std::vector<ShardProgress> parts;
};
// Throws RunFolderConflict when `run_dir` is not a run folder.
RunProgress run_progress(const std::string& run_dir);

// When the shards kept report data (they ran with the report option): report_data/run.json and
// report.html of the whole run, as one run over the whole list would have written them. Returns
// the page's path, or nothing. Throws on failure.
std::optional<std::string> write_merged_report(const std::string& run_dir, const MergeOutcome& merged);

}  // namespace corvane
