#pragma once
// Essentia's analyses, run in child processes (corvane-analysis-worker) so that the program
// itself never loads Python. One pool serves the whole process: both tabs of the window share it,
// so the workers never outnumber what the runs asked for (the CPUs this process may use by default).
//
// A run asks for "the windows of this file" or "the descriptors of this excerpt" and gets a
// future that holds the answer or the failure. Behind it:
// - a worker is retired and replaced after a budget of analysed windows or when its resident
//   memory passes a limit (Essentia keeps about a megabyte per analysed window for the life of
//   the process); a long file is then taken up by a fresh worker where the old one stopped;
// - with more than one worker, a long file's windows past its first range are shared out in
//   ranges among all of them, each reading the signal the first one kept; the ranges are joined
//   in window order, so the answer is the same for any number of workers;
// - a worker that crashes, is killed or stops answering fails only the request in hand, and a
//   fresh worker takes the next one;
// - a worker never outlives the program: it dies with it (even on SIGKILL) and ends when its
//   request pipe closes; one left without requests for half a minute is ended too.
//
// Limits, from the environment when the pool is first used (a value that is not a whole number
// above 0 is refused: see worker_environment_problem):
//   CORVANE_WORKER_WINDOWS  windows a worker analyses before it is replaced (default 300)
//   CORVANE_WORKER_RSS_MB   resident memory after which it is replaced (default 1024)
//   CORVANE_WORKER_TIMEOUT  seconds a worker may stay silent (default 60); a request's first
//                           answer may take this much longer per 16 MB of its file
//   CORVANE_ANALYSIS_WORKER the worker program (default: corvane-analysis-worker beside us)

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "runs/run_types.h"
#include "util/error_text.h"

namespace corvane::analysis {

// Set by a run to end its requests: queued ones fail at once, running ones kill their worker.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// A request ended because its run was stopped.
class AnalysisStopped : public RunStopped {};

// Essentia cannot be loaded at all (no Python environment, no essentia in it): the text says what
// to do. Every request would fail the same way, so callers report it once.
class AnalysisUnavailable : public MachineFailure {
public:
    using MachineFailure::MachineFailure;
};

// The window analysis of one file, in time order.
struct FileWindows {
    std::vector<std::string> lines;  // the analysis's diagnostics, for the caller to print
    std::vector<std::string> names;  // descriptor names of every window's vector
    std::vector<double> starts;      // seconds
    std::vector<double> ends;
    std::vector<std::vector<double>> vectors;  // cleaned window feature vectors
};

// Windows analysed of a file so far, and its window count (0 until known).
using WindowProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The descriptor map of one excerpt, in descriptor order.
using FeatureValues = std::vector<std::pair<std::string, double>>;

struct PoolLimits {
    std::uint64_t window_budget = 300;
    std::uint64_t rss_limit_mb = 1024;
    double timeout_sec = 60;
    // Throws std::invalid_argument with worker_environment_problem's text.
    static PoolLimits from_environment();
};

// A line naming the first CORVANE_WORKER_* limit whose value is not a whole number above 0, or
// nothing. The programs refuse to start a run with such a value (a usage error).
std::optional<std::string> worker_environment_problem();

// The Essentia release the workers run, as `corvane-analysis-worker --version` says it; when the
// worker cannot say, "unavailable: " and why.
std::string essentia_release();

// What `--jobs` defaults to: the CPUs this process may use (util/machine_limits.h).
int default_jobs();

// The workers a run starts for `requested` jobs (0: the default), and what to tell the user
// about it. More than the usable CPUs is honoured with a warning; any value is capped so that
// the workers' memory limits together fit in `memory_mb`.
struct JobsChoice {
    int jobs = 1;
    std::vector<std::string> lines;
};
JobsChoice choose_jobs(int requested, int usable_cpus, std::uint64_t memory_mb, std::uint64_t worker_mb);

class AnalysisPool {
public:
    static AnalysisPool& shared();

    // At least `workers` requests may run at once from now on.
    void reserve(int workers);
    // Chooses a run's jobs (choose_jobs, from this process's CPUs and memory and the workers'
    // memory limit), reserves them, and gives the choice's lines to `say` when it starts more
    // workers than the pool had, and then "Analysis workers: N". Returns the jobs.
    int reserve_jobs(int requested, const std::function<void(const std::string&)>& say);

    // Starts a worker if none is ready. The future fails with AnalysisUnavailable, holding the
    // environment's own text, when Essentia cannot be loaded; with AnalysisStopped on `cancel`.
    std::future<void> check_ready(const CancelFlag& cancel = {});

    // `on_windows`, when given, hears after each analysed window how many of the file's are
    // done and its window count (0 until known): on the pool's threads, one call at a time, so
    // it must be quick and must not touch what the caller's thread owns.
    std::future<FileWindows> analyse_regions(const std::string& path, CancelFlag cancel = {},
                                             WindowProgress on_windows = {});
    std::future<FeatureValues> analyse_features(const std::string& path, CancelFlag cancel = {});

    PoolLimits limits() const;
    void set_limits(const PoolLimits& limits);
    // Workers started before this call are replaced before their next request (they were
    // started with another environment).
    void restart_workers();
    // The worker processes alive now.
    std::vector<pid_t> worker_pids() const;

    struct Impl;

private:
    AnalysisPool();
    Impl* impl_;  // shared with the workers' threads, which live as long as the process
};

}  // namespace corvane::analysis
