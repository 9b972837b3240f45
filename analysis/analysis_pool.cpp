#include "analysis/analysis_pool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/machine_limits.h"
#include "util/owned_temp_dir.h"
#include "util/process.h"
#include "analysis/analysis_types.h"
#include "analysis/protocol.h"

namespace corvane::analysis {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* WORKER_NAME = "corvane-analysis-worker";
// How often a waiting request looks at its run's stop.
constexpr int TICK_MS = 100;
// A request's first answer may take one more timeout per this many bytes of its file.
constexpr double BYTES_PER_TIMEOUT = 16.0 * 1024 * 1024;
// A worker without a request for this long is ended.
constexpr std::chrono::seconds IDLE_LIMIT(30);
// Starting Python and importing Essentia takes a few seconds on a busy machine.
constexpr double HELLO_TIMEOUTS = 4;
constexpr double HELLO_AT_LEAST_SEC = 120;

const char* const LIMIT_VARIABLES[] = {"CORVANE_WORKER_WINDOWS", "CORVANE_WORKER_RSS_MB",
                                        "CORVANE_WORKER_TIMEOUT"};

// A set value must be a whole number above 0: a mistyped limit must not quietly become the default.
std::optional<std::uint64_t> env_number(const char* name, std::string* problem = nullptr) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (*v >= '0' && *v <= '9' && end && *end == '\0' && errno == 0 && n > 0 && n <= (1ull << 40)) return n;
    if (problem)
        *problem = std::string(name) + " must be a whole number above 0, not \"" + v + "\".";
    return std::nullopt;
}

std::string worker_program() {
    if (const char* p = std::getenv("CORVANE_ANALYSIS_WORKER"); p && *p) return p;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path() / WORKER_NAME).string();
}

std::string status_text(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = sigabbrev_np(sig);
        return "killed by " + (abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(sig));
    }
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

std::uint64_t resident_mb(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

// A long file is shared out in ranges of this many windows (48 s) at most, and its first worker
// analyses no more than this many (12 s) before the file's length is known.
constexpr std::uint64_t RANGE_WINDOWS = 32;
constexpr std::uint64_t FIRST_RANGE_WINDOWS = 8;
constexpr std::uint64_t NO_END = std::numeric_limits<std::uint64_t>::max();

// A file's windows analysed so far over all its requests, for the run's hook.
struct WindowTally {
    WindowProgress hook;
    std::mutex mutex;
    std::uint64_t done = 0, total = 0;

    void add(std::uint64_t windows, std::uint64_t total_windows) {
        std::lock_guard lock(mutex);
        done += windows;
        if (total_windows != NO_END) total = total_windows;
        hook(done, total);
    }
};

// The windows of one file shared out in ranges among the slots while its first worker decodes it:
// whichever slot is free takes the next range, its worker reads that range of the signal as soon
// as the decoding has written it, and the owner of the file joins the ranges in window order.
// Until the first worker answers, the file's window count is not known and ranges are handed out
// past it; those come back empty.
struct FileSplit {
    struct Range {
        std::uint64_t first = 0, end = 0;
        FileWindows windows;
        std::exception_ptr error;
        bool done = false;
    };
    std::string path;
    CancelFlag cancel;
    std::shared_ptr<WindowTally> tally;
    std::string cache;
    double first_limit = 0;
    std::uint64_t range_size = 1;
    std::deque<Range> ranges;  // those handed out, in window order
    std::uint64_t next = 0;    // the first window of the next range
    std::uint64_t end = NO_END;
    std::mutex mutex;
    std::condition_variable changed;
    bool failed = false;  // no more are handed out
};

struct Job {
    enum class Kind { Probe, Regions, Features, Help } kind;
    std::string path;
    CancelFlag cancel;
    std::promise<void> probe;
    std::promise<FileWindows> regions;
    std::promise<FeatureValues> features;
    std::shared_ptr<FileSplit> split;  // Help: the file whose ranges to take
    WindowProgress on_windows;         // Regions

    void fail(std::exception_ptr error) {
        switch (kind) {
            case Kind::Probe: probe.set_exception(error); break;
            case Kind::Regions: regions.set_exception(error); break;
            case Kind::Features: features.set_exception(error); break;
            case Kind::Help: break;  // each range keeps its own failure
        }
    }
};

// A private folder for the signal a worker that stops mid-file leaves to the next one, removed
// with it on every path. Without it (no folder could be made) the next worker decodes again; but
// a $TMPDIR that names no folder fails the analysis, as a failure of the machine.
class SignalCache {
public:
    SignalCache() {
        const std::string parent = temporary_folder();
        try {
            dir_ = std::make_unique<OwnedTempDir>(SIGNAL_FOLDER_PREFIX, parent);
        } catch (const std::system_error&) {
        }
    }
    std::string file() const { return dir_ ? dir_->path() + "/signal.f32" : std::string(); }

private:
    std::unique_ptr<OwnedTempDir> dir_;
};

// One worker process as its slot sees it.
struct Worker {
    pid_t pid = -1;
    int to = -1;    // its request pipe
    int from = -1;  // its reply pipe, non-blocking
    FrameReader reader;
    std::uint64_t windows = 0;  // analysed over its life
    std::uint64_t generation = 0;
    bool alive() const { return pid > 0; }
};

struct Slot {
    Worker worker;
    std::atomic<pid_t> pid{-1};  // for worker_pids(), read without the slot's thread
};

}  // namespace

struct AnalysisPool::Impl {
    std::string program = worker_program();
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> queue;
    PoolLimits limits = PoolLimits::from_environment();
    std::uint64_t generation = 0;
    std::vector<Slot*> slots;  // never freed: their threads live as long as the process

    void submit(std::shared_ptr<Job> job) {
        {
            std::lock_guard lock(mutex);
            if (slots.empty()) start_slot();
            queue.push_back(std::move(job));
        }
        wake.notify_one();
    }

    // Under `mutex`.
    void start_slot() {
        auto* slot = new Slot;
        slots.push_back(slot);
        std::thread([this, slot] { serve(*slot); }).detach();
    }

    void serve(Slot& slot);
    void run(Slot& slot, Job& job);
    // Windows [first, end) of `path` (end cut at the file's end) on this slot's worker, in as many
    // requests as its budget asks; returns the file's window count.
    std::uint64_t analyse_range(Slot& slot, const std::string& path, const CancelFlag& cancel,
                                const std::string& cache, double first_limit, const PoolLimits& lim,
                                std::uint64_t first, std::uint64_t end, FileWindows& out,
                                WindowTally* tally);
    // The windows of the file shared out among the slots while the first ones are analysed here,
    // joined into `out` in window order.
    void share_out(Slot& slot, Job& job, const std::string& cache, double first_limit, const PoolLimits& lim,
                   std::size_t slot_count, FileWindows& out, const std::shared_ptr<WindowTally>& tally);
    void take_ranges(Slot& slot, FileSplit& split, const PoolLimits& lim);
    Worker& ready_worker(Slot& slot, const CancelFlag& cancel, const PoolLimits& limits);
    void spawn(Slot& slot, const CancelFlag& cancel, const PoolLimits& limits);
    Frame await(Slot& slot, const CancelFlag& cancel, double first_limit_sec, const PoolLimits& limits,
                std::uint64_t windows_before, WindowTally* tally = nullptr);
    void send(Slot& slot, const std::string& frame);
    void after_request(Slot& slot, const PoolLimits& limits);
    void end_worker(Slot& slot, bool kill_first);
    [[noreturn]] void lost_worker(Slot& slot, const std::string& what);
};

std::optional<std::string> worker_environment_problem() {
    for (const char* name : LIMIT_VARIABLES) {
        std::string problem;
        if (!env_number(name, &problem) && !problem.empty()) return problem;
    }
    return std::nullopt;
}

PoolLimits PoolLimits::from_environment() {
    if (auto problem = worker_environment_problem()) throw std::invalid_argument(*problem);
    PoolLimits limits;
    limits.window_budget = env_number("CORVANE_WORKER_WINDOWS").value_or(limits.window_budget);
    limits.rss_limit_mb = env_number("CORVANE_WORKER_RSS_MB").value_or(limits.rss_limit_mb);
    if (auto timeout = env_number("CORVANE_WORKER_TIMEOUT")) limits.timeout_sec = static_cast<double>(*timeout);
    return limits;
}

int default_jobs() { return usable_cpus(); }

JobsChoice choose_jobs(int requested, int usable_cpus, std::uint64_t memory_mb, std::uint64_t worker_mb) {
    JobsChoice choice;
    choice.jobs = std::max(requested > 0 ? requested : usable_cpus, 1);
    if (requested > usable_cpus)
        choice.lines.push_back("Warning: " + std::to_string(requested) + " jobs is more than the " +
                               std::to_string(usable_cpus) + " CPU(s) this process may use.");
    const std::uint64_t fit = worker_mb > 0 ? std::max<std::uint64_t>(memory_mb / worker_mb, 1) : choice.jobs;
    if (static_cast<std::uint64_t>(choice.jobs) > fit) {
        choice.lines.push_back("Running " + std::to_string(fit) + (fit == 1 ? " job" : " jobs") + ", not " +
                               std::to_string(choice.jobs) +
                               ": each worker may grow to " + std::to_string(worker_mb) +
                               " MB (CORVANE_WORKER_RSS_MB) and this process may use " +
                               std::to_string(memory_mb) + " MB of memory.");
        choice.jobs = static_cast<int>(fit);
    }
    return choice;
}

AnalysisPool::AnalysisPool() : impl_(new Impl) {
    // What killed runs and workers left behind.
    remove_abandoned_temp_dirs({SIGNAL_FOLDER_PREFIX, SCRATCH_FOLDER_PREFIX});
}

AnalysisPool& AnalysisPool::shared() {
    static AnalysisPool* pool = new AnalysisPool;  // its threads outlive any static destructor
    return *pool;
}

void AnalysisPool::reserve(int workers) {
    std::lock_guard lock(impl_->mutex);
    while (static_cast<int>(impl_->slots.size()) < workers) impl_->start_slot();
}

int AnalysisPool::reserve_jobs(int requested, const std::function<void(const std::string&)>& say) {
    const JobsChoice choice = choose_jobs(requested, usable_cpus(), usable_memory_mb(), limits().rss_limit_mb);
    bool more = false;
    {
        std::lock_guard lock(impl_->mutex);
        more = static_cast<int>(impl_->slots.size()) < choice.jobs;
    }
    // A run that reuses the workers an earlier step started has been told already.
    if (more && say) {
        for (const auto& line : choice.lines) say(line);
        say("Analysis workers: " + std::to_string(choice.jobs));
    }
    reserve(choice.jobs);
    return choice.jobs;
}

PoolLimits AnalysisPool::limits() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->limits;
}

void AnalysisPool::set_limits(const PoolLimits& limits) {
    std::lock_guard lock(impl_->mutex);
    impl_->limits = limits;
}

void AnalysisPool::restart_workers() {
    std::lock_guard lock(impl_->mutex);
    ++impl_->generation;
}

std::vector<pid_t> AnalysisPool::worker_pids() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<pid_t> pids;
    for (const Slot* slot : impl_->slots)
        if (pid_t pid = slot->pid.load(); pid > 0) pids.push_back(pid);
    return pids;
}

std::future<void> AnalysisPool::check_ready(const CancelFlag& cancel) {
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Probe;
    job->cancel = cancel;
    auto done = job->probe.get_future();
    impl_->submit(std::move(job));
    return done;
}

std::future<FileWindows> AnalysisPool::analyse_regions(const std::string& path, CancelFlag cancel,
                                                       WindowProgress on_windows) {
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Regions;
    job->path = path;
    job->cancel = std::move(cancel);
    job->on_windows = std::move(on_windows);
    auto result = job->regions.get_future();
    impl_->submit(std::move(job));
    return result;
}

std::future<FeatureValues> AnalysisPool::analyse_features(const std::string& path, CancelFlag cancel) {
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Features;
    job->path = path;
    job->cancel = std::move(cancel);
    auto result = job->features.get_future();
    impl_->submit(std::move(job));
    return result;
}

// ---- A slot: one thread, at most one worker process ----

void AnalysisPool::Impl::serve(Slot& slot) {
    // A worker that died makes our next write fail with EPIPE; the signal must not end us. It
    // stays pending on this thread, harmlessly.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex);
            // A worker left idle gives its memory back; the next request starts a fresh one.
            while (!wake.wait_for(lock, IDLE_LIMIT, [&] { return !queue.empty(); })) {
                lock.unlock();
                end_worker(slot, false);
                lock.lock();
            }
            job = std::move(queue.front());
            queue.pop_front();
        }
        try {
            run(slot, *job);
        } catch (...) {
            job->fail(std::current_exception());
        }
    }
}

void AnalysisPool::Impl::run(Slot& slot, Job& job) {
    PoolLimits lim;
    std::uint64_t gen;
    {
        std::lock_guard lock(mutex);
        lim = limits;
        gen = generation;
    }
    if (cancelled(job.cancel)) throw AnalysisStopped();
    if (slot.worker.alive() && slot.worker.generation != gen) end_worker(slot, false);

    std::error_code ec;
    const double size = job.kind == Job::Kind::Probe
                            ? 0.0
                            : static_cast<double>(std::filesystem::file_size(job.path, ec));
    const double first_limit = lim.timeout_sec * (1.0 + (ec ? 0.0 : size / BYTES_PER_TIMEOUT));

    switch (job.kind) {
        case Job::Kind::Probe: {
            ready_worker(slot, job.cancel, lim);
            job.probe.set_value();
            return;
        }
        case Job::Kind::Features: {
            ready_worker(slot, job.cancel, lim);
            send(slot, encode(FeatureRequest{job.path}));
            Frame frame = await(slot, job.cancel, first_limit, lim, slot.worker.windows);
            slot.worker.windows += 1;  // one Extractor call, as a window is
            if (frame.kind == Message::Failure) {
                Failure f = decode<Failure>(frame);
                after_request(slot, lim);
                throw_failure(f);
            }
            FeatureReply reply = decode<FeatureReply>(frame);
            after_request(slot, lim);
            job.features.set_value(std::move(reply.features));
            return;
        }
        case Job::Kind::Regions: {
            std::size_t slot_count = 0;
            {
                std::lock_guard lock(mutex);
                slot_count = slots.size();
            }
            FileWindows out;
            std::shared_ptr<WindowTally> tally;
            if (job.on_windows) {
                tally = std::make_shared<WindowTally>();
                tally->hook = std::move(job.on_windows);
            }
            {
                const SignalCache cache;  // gone before the caller has the result
                if (slot_count <= 1 || cache.file().empty())
                    analyse_range(slot, job.path, job.cancel, cache.file(), first_limit, lim, 0, NO_END, out,
                                  tally.get());
                else
                    share_out(slot, job, cache.file(), first_limit, lim, slot_count, out, tally);
            }
            job.regions.set_value(std::move(out));
            return;
        }
        case Job::Kind::Help: {
            take_ranges(slot, *job.split, lim);
            return;
        }
    }
}

std::uint64_t AnalysisPool::Impl::analyse_range(Slot& slot, const std::string& path, const CancelFlag& cancel,
                                                const std::string& cache, double first_limit,
                                                const PoolLimits& lim, std::uint64_t first, std::uint64_t end,
                                                FileWindows& out, WindowTally* tally) {
    std::uint64_t next = first, total = 0;
    do {
        Worker& w = ready_worker(slot, cancel, lim);
        const std::uint64_t room = lim.window_budget > w.windows ? lim.window_budget - w.windows : 1;
        send(slot, encode(RegionRequest{path, next, std::min(room, end - next), cache}));
        Frame frame = await(slot, cancel, first_limit, lim, w.windows, tally);
        if (frame.kind == Message::Failure) {
            Failure f = decode<Failure>(frame);
            after_request(slot, lim);
            throw_failure(f);
        }
        RegionReply reply = decode<RegionReply>(frame);
        total = reply.total_windows;
        end = std::min(end, total);
        if (next == 0) {
            out.lines = std::move(reply.lines);
            out.names = std::move(reply.names);
        } else if (out.vectors.empty() && out.names.empty()) {
            out.names = std::move(reply.names);  // a range that starts mid-file
        } else if (!reply.vectors.empty() && reply.names != out.names) {
            lost_worker(slot, "gave other descriptors for the rest of the file");
        }
        if (reply.vectors.empty() && next < end) lost_worker(slot, "made no progress in the file");
        next += reply.vectors.size();
        for (auto& v : reply.vectors) out.vectors.push_back(std::move(v));
        out.starts.insert(out.starts.end(), reply.starts.begin(), reply.starts.end());
        out.ends.insert(out.ends.end(), reply.ends.begin(), reply.ends.end());
        after_request(slot, lim);
    } while (next < end);
    return total;
}

void AnalysisPool::Impl::share_out(Slot& slot, Job& job, const std::string& cache, double first_limit,
                                   const PoolLimits& lim, std::size_t slot_count, FileWindows& out,
                                   const std::shared_ptr<WindowTally>& tally) {
    auto split = std::make_shared<FileSplit>();
    split->path = job.path;
    split->cancel = job.cancel;
    split->tally = tally;
    split->cache = cache;
    split->first_limit = first_limit;
    const std::uint64_t first_range = std::clamp<std::uint64_t>(lim.window_budget / 4, 1, FIRST_RANGE_WINDOWS);
    split->next = first_range;
    split->range_size = std::clamp<std::uint64_t>(lim.window_budget / 4, 1, RANGE_WINDOWS);
    // There from the start, so that no helper decodes the file again before the first worker has
    // begun to write its signal.
    if (const int fd = ::open(growing_signal(cache).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
    for (std::size_t i = 1; i < slot_count; ++i) {
        auto help = std::make_shared<Job>();
        help->kind = Job::Kind::Help;
        help->cancel = job.cancel;
        help->split = split;
        submit(std::move(help));
    }
    std::exception_ptr failure;
    std::uint64_t total = 0;
    try {
        total = analyse_range(slot, job.path, job.cancel, cache, first_limit, lim, 0, first_range, out, tally.get());
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(split->mutex);
        if (failure) {
            split->failed = true;
            // Workers that wait for the signal stop waiting.
            std::ofstream(abandoned_signal(cache)).flush();
        } else {
            split->end = total;
        }
    }
    if (!failure) take_ranges(slot, *split, lim);
    std::unique_lock lock(split->mutex);
    split->changed.wait(lock, [&] {
        for (const auto& range : split->ranges)
            if (!range.done) return false;
        return true;
    });
    // No helper touches the split once every range it took is done: the cache may go.
    if (failure) std::rethrow_exception(failure);
    for (auto& range : split->ranges) {
        if (range.first >= total) break;
        if (range.error) std::rethrow_exception(range.error);
        if (!range.windows.vectors.empty() && range.windows.names != out.names)
            throw std::runtime_error("the analysis worker gave other descriptors for the rest of the file");
        for (auto& v : range.windows.vectors) out.vectors.push_back(std::move(v));
        out.starts.insert(out.starts.end(), range.windows.starts.begin(), range.windows.starts.end());
        out.ends.insert(out.ends.end(), range.windows.ends.begin(), range.windows.ends.end());
    }
}

void AnalysisPool::Impl::take_ranges(Slot& slot, FileSplit& split, const PoolLimits& lim) {
    for (;;) {
        FileSplit::Range* range = nullptr;
        {
            std::lock_guard lock(split.mutex);
            if (split.failed || split.next >= split.end) return;
            FileSplit::Range& taken = split.ranges.emplace_back();
            taken.first = split.next;
            taken.end = std::min(split.end, split.next + split.range_size);
            split.next = taken.end;
            range = &taken;
        }
        try {
            if (cancelled(split.cancel)) throw AnalysisStopped();
            // A worker takes no range it has no budget left for: a fresh one does.
            if (slot.worker.alive() && slot.worker.windows + (range->end - range->first) > lim.window_budget)
                end_worker(slot, false);
            analyse_range(slot, split.path, split.cancel, split.cache, split.first_limit, lim, range->first,
                          range->end, range->windows, split.tally.get());
        } catch (...) {
            std::lock_guard lock(split.mutex);
            range->error = std::current_exception();
            split.failed = true;
        }
        {
            std::lock_guard lock(split.mutex);
            range->done = true;
        }
        split.changed.notify_all();
    }
}

Worker& AnalysisPool::Impl::ready_worker(Slot& slot, const CancelFlag& cancel, const PoolLimits& lim) {
    if (!slot.worker.alive()) spawn(slot, cancel, lim);
    return slot.worker;
}

void AnalysisPool::Impl::spawn(Slot& slot, const CancelFlag& cancel, const PoolLimits& lim) {
    int req[2], rep[2];
    if (::pipe2(req, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    if (::pipe2(rep, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(req[0]);
        ::close(req[1]);
        throw std::system_error(e, std::generic_category(), "pipe");
    }

    // The worker stays in our group and ignores a terminal's Ctrl-C and hang-up. Until it has
    // said so, a group signal would be held pending and then end it, so it starts with the
    // group's signals blocked (as every child does) and unblocks them once it ignores those two.
    // The worker checks that we are still its parent once it has asked to die with us.
    ChildSetup setup;
    setup.stdin_fd = req[0];
    setup.stdout_fd = rep[1];
    setup.default_signals = {SIGPIPE};
    setup.environment = {"CORVANE_WORKER_PARENT=" + std::to_string(::getpid())};
    pid_t pid = -1;
    try {
        pid = spawn_child({program}, setup);
    } catch (const std::system_error& e) {
        for (int fd : {req[0], req[1], rep[0], rep[1]}) ::close(fd);
        throw AnalysisUnavailable("could not start the analysis worker " + program + ": " +
                                  std::strerror(e.code().value()));
    }
    ::close(req[0]);
    ::close(rep[1]);
    ::fcntl(rep[0], F_SETFL, ::fcntl(rep[0], F_GETFL) | O_NONBLOCK);

    Worker& w = slot.worker;
    w = Worker{};
    w.pid = pid;
    w.to = req[1];
    w.from = rep[0];
    {
        std::lock_guard lock(mutex);
        w.generation = generation;
    }
    slot.pid = pid;

    Frame frame = await(slot, cancel, std::max(lim.timeout_sec * HELLO_TIMEOUTS, HELLO_AT_LEAST_SEC),
                        lim, 0);
    Hello hello;
    try {
        hello = decode<Hello>(frame);
    } catch (const ProtocolError& e) {
        lost_worker(slot, std::string("sent no greeting: ") + e.what());
    }
    if (!hello.error.empty()) {
        end_worker(slot, false);
        throw AnalysisUnavailable(hello.error);
    }
}

void AnalysisPool::Impl::send(Slot& slot, const std::string& frame) {
    try {
        write_frame(slot.worker.to, frame);
    } catch (const std::system_error&) {
        lost_worker(slot, "could not be sent its request");
    }
}

// The next answer that is not a Progress. Progress re-arms the time limit, counts windows and
// tells `tally`.
Frame AnalysisPool::Impl::await(Slot& slot, const CancelFlag& cancel, double first_limit_sec,
                                const PoolLimits& lim, std::uint64_t windows_before, WindowTally* tally) {
    Worker& w = slot.worker;
    std::uint64_t told = 0;  // this request's windows the tally has
    auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(first_limit_sec));
    auto deadline = Clock::now() + limit;
    for (;;) {
        try {
            while (std::optional<Frame> frame = w.reader.next()) {
                if (frame->kind != Message::Progress) return std::move(*frame);
                const Progress progress = decode<Progress>(*frame);
                w.windows = windows_before + progress.windows;
                if (tally && progress.windows > told) {
                    tally->add(progress.windows - told, progress.total_windows);
                    told = progress.windows;
                }
                limit = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(lim.timeout_sec));
                deadline = Clock::now() + limit;
            }
        } catch (const ProtocolError& e) {
            lost_worker(slot, std::string("sent a broken message: ") + e.what());
        }
        if (cancelled(cancel)) {
            end_worker(slot, true);
            throw AnalysisStopped();
        }
        if (Clock::now() >= deadline) {
            end_worker(slot, true);
            throw std::runtime_error("the analysis worker did not answer within " +
                                     std::to_string(static_cast<long long>(
                                         std::chrono::duration<double>(limit).count())) +
                                     " s and was stopped");
        }
        pollfd p{w.from, POLLIN, 0};
        const int r = ::poll(&p, 1, TICK_MS);
        if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        if (r > 0) {
            bool open = true;
            try {
                open = w.reader.fill(w.from);
            } catch (const std::system_error&) {
                open = false;
            }
            if (!open) {
                // Whatever it managed to send before it went is still read.
                while (std::optional<Frame> frame = w.reader.next())
                    if (frame->kind != Message::Progress) return std::move(*frame);
                lost_worker(slot, "ended");
            }
        }
    }
}

void AnalysisPool::Impl::after_request(Slot& slot, const PoolLimits& lim) {
    Worker& w = slot.worker;
    if (!w.alive()) return;
    if (w.windows >= lim.window_budget || resident_mb(w.pid) >= lim.rss_limit_mb) end_worker(slot, false);
}

void AnalysisPool::Impl::end_worker(Slot& slot, bool kill_first) {
    Worker& w = slot.worker;
    if (!w.alive()) return;
    if (kill_first) ::kill(w.pid, SIGKILL);
    ::close(w.to);  // a worker ends on the end of its requests
    ::close(w.from);
    int status = 0;
    // A worker told to go exits at once; one that does not is killed.
    for (int waited_ms = 0;; waited_ms += 10) {
        pid_t r = ::waitpid(w.pid, &status, WNOHANG);
        if (r == w.pid || (r < 0 && errno != EINTR)) break;
        if (waited_ms == 2000) ::kill(w.pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    w = Worker{};
    slot.pid = -1;
}

void AnalysisPool::Impl::lost_worker(Slot& slot, const std::string& what) {
    Worker& w = slot.worker;
    const pid_t pid = w.pid;
    // kill(-1) would reach every process we may signal.
    if (pid > 0) ::kill(pid, SIGKILL);
    if (w.to >= 0) ::close(w.to);
    if (w.from >= 0) ::close(w.from);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    w = Worker{};
    slot.pid = -1;
    // Killed by us only when it was still there: then its status says nothing of interest.
    std::string why = what;
    if (what == "ended" || what == "could not be sent its request") why += " unexpectedly (" + status_text(status) + ")";
    throw std::runtime_error("the analysis worker " + why);
}

std::string essentia_release() {
    constexpr std::string_view PREFIX = "Essentia ";
    std::string why;
    try {
        // Starting Python and importing Essentia: seconds, more on a busy machine.
        const ProcessResult r = run_process({worker_program(), "--version"}, {}, 0, HELLO_AT_LEAST_SEC);
        const std::string out(r.out.begin(), r.out.end());
        if (r.exit_status == 0) {
            for (std::size_t at = 0; at < out.size();) {
                const std::size_t end = std::min(out.find('\n', at), out.size());
                if (out.compare(at, PREFIX.size(), PREFIX) == 0)
                    return out.substr(at + PREFIX.size(), end - at - PREFIX.size());
                at = end + 1;
            }
        }
        why = r.err.substr(0, r.err.find('\n'));
        if (why.empty()) why = "the analysis worker ended with status " + std::to_string(r.exit_status);
    } catch (const std::exception& e) {
        why = e.what();
    }
    return "unavailable: " + why;
}

}  // namespace corvane::analysis
