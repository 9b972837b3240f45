#pragma once
// What Slurm knows of a run folder's jobs: the ids the folder recorded when it submitted them
// (DIR/slurm/jobs), and their states as squeue shows them (it keeps ended jobs for MinJobAge)
// or, for jobs it no longer shows, as sacct does where the cluster keeps accounting.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/process.h"

namespace corvane::cli {

// A Slurm program: on PATH, else where Debian and source builds put it. Throws when absent.
std::string slurm_program(const std::string& name);
// Runs it with an argument vector (no shell).
ProcessResult slurm_run(const std::string& program, const std::vector<std::string>& args);
// sbatch --parsable ARGS; returns the job id. Throws with sbatch's message when it fails.
std::string sbatch_submit(const std::vector<std::string>& args);

// DIR/slurm/jobs: every array and merge job submitted for the folder, oldest first.
struct JobsFile {
    int max_running = 0;
    std::vector<std::string> arrays;
    std::vector<std::string> merges;
};
JobsFile read_jobs(const std::string& run_dir);
void write_jobs(const std::string& run_dir, const JobsFile& jobs);

// One array task or merge job as the scheduler shows it.
struct SlurmJob {
    std::string id;     // "81234_3" for a task, "81235" for a merge
    std::string array;  // the array's job id; empty for a merge
    int task = -1;
    std::string state;   // PENDING, RUNNING, COMPLETED, TIMEOUT, CANCELLED, OUT_OF_MEMORY, FAILED...
    std::string reason;  // why it waits ("DependencyNeverSatisfied"), or "None"
    long long elapsed_seconds = -1;
    long long limit_minutes = -1;  // -1: none or unknown
};

struct SchedulerView {
    bool answered = false;  // squeue (or sacct) answered
    std::string source;     // "squeue", "squeue and sacct"
    std::string problem;    // why neither answered
    std::map<int, SlurmJob> tasks;  // per shard, its newest job the scheduler knows
    std::vector<SlurmJob> merges;   // oldest first
};

// The scheduler's view of the jobs of `run_dir` (known by the recorded ids, or by their working
// folder, which the scripts set to the run folder). Never throws: `answered` says whether it
// could be asked.
SchedulerView scheduler_view(const std::string& run_dir, const JobsFile& recorded);

// Queued or running (or about to run again): not a final state.
bool active_state(const std::string& state);

// Slurm's time texts ("90", "1:30:00", "2-00:00:00", "10:00") in minutes, rounded up; -1 for
// "UNLIMITED", "INVALID" or anything else.
long long slurm_minutes(const std::string& text);
// "[D-]HH:MM:SS" elapsed texts in seconds; -1 when unreadable.
long long slurm_seconds(const std::string& text);

}  // namespace corvane::cli
