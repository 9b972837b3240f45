#pragma once
// Run folders, as both front ends open them: a new timestamped folder under the output folder,
// or a resumable run folder named by the user (its settings, input list and journal), whole or
// as one shard of it, and the marker that says a shard is complete.

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runs/run_journal.h"
#include "runs/run_lock.h"
#include "runs/run_types.h"

namespace corvane {

// A new folder "{output_dir}/{prefix}_{%Y%m%d_%H%M%S}" with its "corpus" subfolder, the output
// folder created with its parents. When that name is taken (another run started in the same
// second), the first free of "{name}_2", "{name}_3", ...: no run ever shares another's folder.
// Throws std::filesystem::filesystem_error on failure.
std::string make_run_dir(const std::string& output_dir, const std::string& prefix);
// The same at a given local time (tests).
std::string make_run_dir(const std::string& output_dir, const std::string& prefix,
                         const std::tm& local_time);

// Where the lines about the run folder go: the run's log, and errors.
struct RunFolderLog {
    std::function<void(const std::string&)> line;
    std::function<void(const std::string&)> error;
};

// Where a run writes, as it was asked: a new run folder under `output_dir`, or `run_dir` itself.
struct RunFolderChoice {
    std::optional<std::string> output_dir;  // absent when not given or empty
    std::optional<std::string> run_dir;     // the run folder itself, resumable
    int shard_index = 0, shard_count = 0;   // shard I of N; 0 shards: the whole list
    bool prepare_only = false;              // set up the run folder and stop
    bool verify = false;                    // resume: compare excerpts' digests too
};

// Wires ffmpeg, creates "{output_dir}/{prefix}_{timestamp}" with its corpus folder and logs
// "Created output folder: {run_dir}". When the folder cannot be made, reports "Could not create
// output folder: {error}" and returns nothing.
std::optional<std::string> start_run_folder(const RunFolderLog& log, const std::string& output_dir,
                                            const std::string& prefix);

// A run in a run folder of its own: the folder set up or checked, this process's share of the
// files (all of them, or a shard's) and its journal.
struct RunFolderPlan {
    std::string run_dir;             // the run folder
    std::string work_dir;            // corpus/, manifest.csv, features.csv: run_dir or its shard's
    std::vector<std::string> files;  // this process's share, in order
    std::unique_ptr<RunJournal> journal;
    bool shard = false;
    // Shards: per file of `files`, whether its excerpts go straight into {run_dir}/corpus.
    std::vector<bool> own_names;
    // Held for the whole run: the run folder (a whole run, --prepare-only) or the shard's folder.
    RunLock lock;
};

// Wires ffmpeg, locks and opens `where.run_dir` and the journal, forgets the entries of files
// whose input or excerpts changed (logging why), removes what a killed run left of unfinished
// files, and logs "Run folder: {dir}" (and how much is already done). A folder holding another
// run, one that another process holds, or one that cannot be made, is reported and gives
// nothing; `files` may be spelled otherwise than when the run began (the run keeps its own). `settings`
// gives the split, which decides a shard's own names; `settings_text` is what run.settings holds.
std::optional<RunFolderPlan> open_run_dir(const RunFolderLog& log, const RunFolderChoice& where,
                                          const CommonRunSettings& settings,
                                          const std::vector<std::string>& files,
                                          const RunSettingsText& settings_text);

// Where a run writes: its own run folder or a new timestamped folder.
struct RunTarget {
    std::optional<RunFolderPlan> plan;  // in a run folder of its own
    std::string run_dir;                // corpus/, manifest.csv, features.csv go here
    std::vector<std::string> files;     // this process's share of the files, in order
};

enum class RunTargetOpened {
    ready,     // run the files of `target`
    failed,    // no folder (reported)
    prepared,  // prepare_only: the run folder is set up ("Run folder ready.")
};

// With `where.run_dir`: open_run_dir, then `prepare` (it may refuse the folder by throwing; its
// message is reported). Otherwise start_run_folder under `where.output_dir` with `prefix`.
RunTargetOpened open_run_target(const RunFolderLog& log, const RunFolderChoice& where,
                                const CommonRunSettings& settings,
                                const std::vector<std::string>& files,
                                const RunSettingsText& settings_text, const std::string& prefix,
                                RunTarget& target,
                                const std::function<void(const RunFolderPlan&)>& prepare = {});

// After the run of a shard whose every file is journaled (done or failed): marks it complete for
// merge and returns true.
bool finish_shard(const RunFolderPlan& plan, const RunTotals& totals);

}  // namespace corvane
