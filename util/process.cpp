/*
 * Starts child programs with posix_spawn and carries bytes between memory and their standard
 * streams. Both run_process, which collects the whole output, and ChildStream, which hands it over
 * in pieces, make three pipes, let spawn_child attach the child's ends, close those ends here and
 * then move data with poll on non-blocking descriptors. A descriptor of -1 means a closed end, and
 * the loops take their state from that. Time-outs and cancellation leave the loops as exceptions;
 * run_process then kills and reaps the child in its catch block, ChildStream in its destructor.
 */
#include "util/process.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

#include "util/error_text.h"
#include "util/stop_signals.h"

extern char** environ;

namespace corvane {

namespace {

constexpr std::size_t READ_CHUNK = 1 << 20;
// Output reads that find less than this wait GATHER_NAP_NS before the next; the pipe holds 1 MiB,
// more than a fast decoder writes in that time.
constexpr std::size_t GATHER_BELOW = 256 << 10;
// 2 ms: a child would have to write about 500 MiB/s to fill a 1 MiB pipe during one nap.
constexpr long GATHER_NAP_NS = 2'000'000;
// How often a child run under a cancel flag looks at it.
constexpr int CANCEL_POLL_MS = 50;

// Not owned: the flag must outlive its use by this thread. While it is null, poll may sleep
// without a wake-up for cancelling.
thread_local const std::atomic<bool>* cancel_flag = nullptr;

// fd[0] is the read end and fd[1] the write end; -1 marks an end that is closed.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        // Close-on-exec is set in the same call that makes the pipe, so a child started by another
        // thread at that moment cannot inherit a write end and hold back the end of file we wait
        // for.
        if (::pipe2(fd, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
#ifdef F_SETPIPE_SZ
        // Bigger pipes mean fewer wake-ups when megabytes of PCM go through them.
        ::fcntl(fd[0], F_SETPIPE_SZ, 1 << 20);
#endif
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
    // Harmless on an end already closed, so callers need not check first. Setting -1 also keeps
    // the destructor from closing a number that has since been given to another file.
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

// Writing to a child that has gone away raises SIGPIPE, which would end the whole program.
// Block it in this thread while we talk to the child and swallow any that we caused.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
        // A SIGPIPE already pending before our writes is not ours, so the destructor leaves it to
        // be delivered.
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    // Must run in the thread that built the guard, because the signal mask belongs to the thread.
    // The pending signal is taken before the old mask returns; the other way round it would be
    // delivered on unblocking.
    ~SigpipeGuard() {
        if (caused_ && !was_pending_) {
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            timespec zero{0, 0};
            // The zero timeout makes this a check rather than a wait: it takes a pending SIGPIPE
            // or fails at once. An interrupted call is tried again.
            while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    void caused() { caused_ = true; }
    // The mask from before SIGPIPE was blocked. Children get this one, so our temporary block does
    // not pass to them.
    const sigset_t& old_mask() const { return old_; }

private:
    sigset_t old_{};
    bool was_pending_ = false;
    bool caused_ = false;
};

// Poll reporting room does not mean the whole write fits: a blocking write of megabytes would
// sleep until the child had read nearly all of it, while nobody emptied its output. The flag
// touches our end alone; the child's end stays blocking, as programs expect.
void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void pump(Pipe& in, Pipe& out, Pipe& err, std::span<const std::uint8_t> input, SigpipeGuard& guard,
          ProcessResult& result, std::size_t expected_out, double time_limit_sec);

}  // namespace

void set_thread_cancel_flag(const std::atomic<bool>* flag) { cancel_flag = flag; }

// Without a flag the answer is false.
bool thread_cancel_requested() { return cancel_flag && cancel_flag->load(); }

std::string trim_text(const std::string& text) {
    const char* space = " \t\r\n\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(space);
    // For " ab\n" first is 1 and last is 2, so the length is 2 - 1 + 1 = 2. Text of white space
    // alone has returned empty above.
    return text.substr(first, last - first + 1);
}

namespace {

// Guards shared_fds. spawn_child keeps it locked until posix_spawn returns, so once
// stop_sharing_with_programs has returned, no start is still using that descriptor.
std::mutex shared_mutex;
std::vector<int> shared_fds;

}  // namespace

void share_with_programs(int fd) {
    std::lock_guard lock(shared_mutex);
    shared_fds.push_back(fd);
}

void stop_sharing_with_programs(int fd) {
    std::lock_guard lock(shared_mutex);
    // Removes each entry equal to fd, so one call undoes repeated sharing of the same descriptor.
    std::erase(shared_fds, fd);
}

// Describes the child in two objects, file actions for its descriptors and attributes for its
// signals and group, then builds the argument and environment arrays and starts it. The caller
// must reap the returned process.
pid_t spawn_child(const std::vector<std::string>& argv, const ChildSetup& setup) {
    if (argv.empty()) throw std::invalid_argument("spawn_child: empty argument vector");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The index is the descriptor number in the child: 0 input, 1 output, 2 error. The copy made
    // by dup2 is not close-on-exec, so it survives although the pipe's own descriptors do not.
    const int fds[3] = {setup.stdin_fd, setup.stdout_fd, setup.stderr_fd};
    for (int i = 0; i < 3; ++i)
        if (fds[i] >= 0) posix_spawn_file_actions_adddup2(&actions, fds[i], i);
    // Held until the child has started: a descriptor is not closed while it is being handed on.
    std::unique_lock shared_lock(shared_mutex, std::defer_lock);
    if (setup.shared_descriptors) {
        shared_lock.lock();
        // dup2 onto itself clears close-on-exec in the child only.
        for (int fd : shared_fds) posix_spawn_file_actions_adddup2(&actions, fd, fd);
    }

    // A signal sent to our group while the child is still in it (between its clone and its
    // setpgid or exec) is held pending there and would be delivered as the child sets its mask
    // before exec, so the child starts with the group's signals blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask = group_signals();
    if (setup.also_blocked) sigorset(&mask, &mask, setup.also_blocked);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signo : setup.default_signals) sigaddset(&defaults, signo);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // Group 0 asks for a new group whose number is the child's own process id.
    if (setup.own_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    // The pointers lead into the caller's strings, which outlive the call. The null at the end is
    // how the child finds the end of its arguments.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    char** envp = environ;
    std::vector<char*> env;
    // With no entries of its own the child gets environ as it stands. Otherwise a merged array is
    // built: the given entries, then ours that they do not replace.
    if (!setup.environment.empty()) {
        for (const auto& entry : setup.environment) env.push_back(const_cast<char*>(entry.c_str()));
        for (char** e = environ; e && *e; ++e) {
            const bool replaced = std::any_of(setup.environment.begin(), setup.environment.end(),
                                              [&](const std::string& entry) {
                                                  // The comparison includes the equals sign: for
                                                  // "LANG=C" eq is 4 and five characters are compared,
                                                  // so our "LANG=" entry is dropped but "LANGUAGE=" is
                                                  // kept. An entry without an equals sign replaces
                                                  // nothing.
                                                  const std::size_t eq = entry.find('=');
                                                  return eq != std::string::npos &&
                                                         std::strncmp(*e, entry.c_str(), eq + 1) == 0;
                                              });
            if (!replaced) env.push_back(*e);
        }
        env.push_back(nullptr);
        envp = env.data();
    }

    pid_t pid = 0;
    // The error number is the return value; errno is not the place to look. Both objects are
    // destroyed before the check, so a failed start frees them too.
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw MachineFailure::of_errno(rc, "could not run " + argv[0]);
    return pid;
}

ProcessResult run_process(const std::vector<std::string>& argv, std::span<const std::uint8_t> input,
                          std::size_t expected_out, double time_limit_sec) {
    if (argv.empty()) throw std::invalid_argument("run_process: empty argument vector");
    Pipe in, out, err;
    SigpipeGuard guard;

    // The child gets the default actions of the signals a program of ours may ignore (SIGPIPE,
    // SIGXFSZ) and a group of its own: a terminal's Ctrl-C reaches only us, and we stop after the
    // current file instead of seeing its decoder or encoder die under it. It keeps the group's
    // signals blocked; we end our children with SIGKILL only.
    ChildSetup setup;
    setup.stdin_fd = in.fd[0];
    setup.stdout_fd = out.fd[1];
    setup.stderr_fd = err.fd[1];
    setup.also_blocked = &guard.old_mask();
    setup.default_signals = {SIGPIPE, SIGXFSZ};
    setup.own_group = true;
    setup.shared_descriptors = true;
    const pid_t pid = spawn_child(argv, setup);

    // Our copies of the child's ends must go: while we held a write end of its output, reading
    // would never reach the end of file, and while we held the read end of its input, a write
    // after its exit would not fail with EPIPE.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    // An empty input must be closed here, as pump closes the pipe only after a write that took
    // bytes, and zero bytes would never get there.
    if (input.empty()) in.close_end(1);
    if (in.fd[1] >= 0) set_nonblocking(in.fd[1]);
    set_nonblocking(out.fd[0]);
    set_nonblocking(err.fd[0]);

    ProcessResult result;
    TrackedChild tracked(pid);  // killed if we are ended at once
    try {
        pump(in, out, err, input, guard, result, expected_out, time_limit_sec);
    } catch (...) {
        ::kill(pid, SIGKILL);
        // Untracked before the wait, since the process id may be reused as soon as the child is
        // reaped, and a stop signal would then kill a stranger. The normal path below keeps the
        // same order.
        tracked.clear();
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw;
    }

    tracked.clear();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    // A child ended by SIGKILL (9) gives 137.
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_status = 128 + WTERMSIG(status);
    return result;
}

namespace {

// Runs until the three pipes are closed on our side: input when it is fully written or the child
// stops reading, the others at end of file or on a read error. It does not wait for or kill the
// child; whatever it throws is left to run_process.
void pump(Pipe& in, Pipe& out, Pipe& err, std::span<const std::uint8_t> input, SigpipeGuard& guard,
          ProcessResult& result, std::size_t expected_out, double time_limit_sec) {
    if (expected_out > 0) result.out.room(expected_out);
    using Clock = std::chrono::steady_clock;
    const bool limited = time_limit_sec > 0;
    // The cap of 1e9 seconds keeps the conversion in range: it is 1e18 ns, while a signed 64-bit
    // count ends near 9.2e18.
    const Clock::time_point deadline =
        limited ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(std::min(time_limit_sec, 1e9)))
                : Clock::time_point::max();
    std::size_t written = 0;
    char err_buf[4096];

    while (in.fd[1] >= 0 || out.fd[0] >= 0 || err.fd[0] >= 0) {
        pollfd fds[3];
        int n = 0;
        // Open pipes are packed to the front of fds, and these remember where each one went; -1
        // means not polled. With input closed, output is at 0 and error at 1.
        int in_i = -1, out_i = -1, err_i = -1;
        if (in.fd[1] >= 0) fds[in_i = n++] = {in.fd[1], POLLOUT, 0};
        if (out.fd[0] >= 0) fds[out_i = n++] = {out.fd[0], POLLIN, 0};
        if (err.fd[0] >= 0) fds[err_i = n++] = {err.fd[0], POLLIN, 0};
        int wait_ms = cancel_flag ? CANCEL_POLL_MS : -1;
        if (limited) {
            // Rounded up, so 0.3 ms left waits 1 ms instead of counting as expired or spinning
            // with a zero wait.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) throw ProcessTimedOut();
            // The nearer of the two wake-ups wins: 20 ms left beats the 50 ms poll, 3000 ms does
            // not.
            if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        if (::poll(fds, n, wait_ms) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (thread_cancel_requested()) throw ProcessCancelled();
        // Tests for any event, not just POLLOUT: a hang-up or error must also reach the write,
        // which then fails and closes the pipe. The reads below rely on the same.
        if (in_i >= 0 && fds[in_i].revents) {
            ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
            if (w > 0) {
                written += static_cast<std::size_t>(w);
                if (written == input.size()) in.close_end(1);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                // The child stopped reading (it failed or needs no more); its exit status says which.
                if (errno == EPIPE) guard.caused();
                in.close_end(1);
            }
        }
        if (out_i >= 0 && fds[out_i].revents) {
            // Reads straight into the buffer's spare room; commit then counts just the bytes that
            // arrived.
            std::uint8_t* into = result.out.room(READ_CHUNK);
            ssize_t r = ::read(out.fd[0], into, READ_CHUNK);
            if (r > 0) result.out.commit(static_cast<std::size_t>(r));
            // A child streaming megabytes writes a few KiB at a time; waking on every write costs
            // both sides more than the copy. Once we are not feeding it, let its output gather.
            if (r > 0 && static_cast<std::size_t>(r) < GATHER_BELOW && in.fd[1] < 0) {
                timespec nap{0, GATHER_NAP_NS};
                ::nanosleep(&nap, nullptr);
            }
            // Zero is the end of the stream. EAGAIN and EINTR only mean nothing was read this
            // time, so the pipe stays open.
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) out.close_end(0);
        }
        if (err_i >= 0 && fds[err_i].revents) {
            ssize_t r = ::read(err.fd[0], err_buf, sizeof err_buf);
            if (r > 0) result.err.append(err_buf, static_cast<std::size_t>(r));
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) err.close_end(0);
        }
    }
}

}  // namespace

}  // namespace corvane

namespace corvane {

// The guard lives as long as the stream, so SIGPIPE stays blocked in the owning thread between
// calls to exchange as well.
struct ChildStream::Pipes {
    Pipe in, out, err;
    SigpipeGuard guard;
    std::unique_ptr<TrackedChild> tracked;
    std::string err_text;
};

// Same set-up as run_process, except that shared_descriptors stays false, so this child does not
// get the descriptors given to share_with_programs. If the start fails, pid_ is still -1 and the
// pipes close themselves.
ChildStream::ChildStream(const std::vector<std::string>& argv, bool feed, double time_limit_sec)
    : pipes_(std::make_unique<Pipes>()), limit_sec_(time_limit_sec) {
    if (argv.empty()) throw std::invalid_argument("ChildStream: empty argument vector");
    Pipes& p = *pipes_;
    ChildSetup setup;
    setup.stdin_fd = p.in.fd[0];
    setup.stdout_fd = p.out.fd[1];
    setup.stderr_fd = p.err.fd[1];
    setup.also_blocked = &p.guard.old_mask();
    setup.default_signals = {SIGPIPE, SIGXFSZ};
    setup.own_group = true;
    pid_ = spawn_child(argv, setup);
    p.tracked = std::make_unique<TrackedChild>(pid_);
    p.in.close_end(0);
    p.out.close_end(1);
    p.err.close_end(1);
    if (!feed) p.in.close_end(1);
    if (p.in.fd[1] >= 0) set_nonblocking(p.in.fd[1]);
    set_nonblocking(p.out.fd[0]);
    set_nonblocking(p.err.fd[0]);
}

// After finish() pid_ is -1 and there is nothing to do.
ChildStream::~ChildStream() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    pipes_->tracked.reset();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void ChildStream::close_input() { pipes_->in.close_end(1); }

// Reads our end of the pipe, which exchange closes on end of file or a read error, and which
// finish closes too.
bool ChildStream::output_ended() const { return pipes_->out.fd[0] < 0; }

void ChildStream::extend_time_limit(double seconds) {
    // Zero stands for no limit, so adding to it would create one.
    if (limit_sec_ > 0) limit_sec_ += seconds;
}

// Loops until some bytes have moved either way or the output has ended, then returns. At most one
// write and one read are made per call, so `taken` may be less than the input, and the caller
// passes the rest again.
ChildStream::Moved ChildStream::exchange(std::span<const std::uint8_t> input, std::uint8_t* out,
                                         std::size_t room) {
    using Clock = std::chrono::steady_clock;
    Pipes& p = *pipes_;
    Moved moved;
    char err_buf[4096];
    for (;;) {
        const bool want_in = p.in.fd[1] >= 0 && !input.empty();
        const bool want_out = p.out.fd[0] >= 0 && room > 0;
        // With neither direction possible, only standard error would be left to poll, and the call
        // might never return.
        if (!want_in && !want_out) return moved;
        pollfd fds[3];
        int n = 0;
        int in_i = -1, out_i = -1, err_i = -1;
        if (want_in) fds[in_i = n++] = {p.in.fd[1], POLLOUT, 0};
        if (want_out) fds[out_i = n++] = {p.out.fd[0], POLLIN, 0};
        // Emptied along the way so a talkative child does not stall on a full error pipe. Such a
        // read is not progress for the caller, so the loop goes on.
        if (p.err.fd[0] >= 0) fds[err_i = n++] = {p.err.fd[0], POLLIN, 0};
        int wait_ms = cancel_flag ? CANCEL_POLL_MS : -1;
        if (limit_sec_ > 0) {
            const auto limit = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(std::min(limit_sec_, 1e9)));
            // waited_ adds up over calls: with a limit of 10 s and 4 s already waited, 6 s are
            // left.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - waited_).count();
            if (left <= 0) throw ProcessTimedOut();
            if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        const auto before = Clock::now();
        const int ready = ::poll(fds, n, wait_ms);
        waited_ += Clock::now() - before;
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (thread_cancel_requested()) throw ProcessCancelled();
        if (err_i >= 0 && fds[err_i].revents) {
            ssize_t r = ::read(p.err.fd[0], err_buf, sizeof err_buf);
            if (r > 0) p.err_text.append(err_buf, static_cast<std::size_t>(r));
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) p.err.close_end(0);
        }
        if (in_i >= 0 && fds[in_i].revents) {
            ssize_t w = ::write(p.in.fd[1], input.data(), input.size());
            if (w > 0) {
                moved.taken = static_cast<std::size_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                // The child stopped reading; what it took is gone, the rest is dropped, and its exit
                // status says why.
                if (errno == EPIPE) p.guard.caused();
                p.in.close_end(1);
                // Counted as taken in full, so the caller moves on instead of offering the same
                // bytes again.
                moved.taken = input.size();
            }
        }
        if (out_i >= 0 && fds[out_i].revents) {
            ssize_t r = ::read(p.out.fd[0], out, room);
            if (r > 0) moved.got = static_cast<std::size_t>(r);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) p.out.close_end(0);
        }
        if (moved.taken > 0 || moved.got > 0 || (want_out && p.out.fd[0] < 0)) return moved;
    }
}

// Closing our read end means a child that still writes output gets SIGPIPE, so call this when the
// output is no longer wanted. Standard error is read to its end before the wait, because a child
// blocked on a full pipe would not exit.
ProcessResult ChildStream::finish() {
    Pipes& p = *pipes_;
    p.in.close_end(1);
    p.out.close_end(0);
    char err_buf[4096];
    while (p.err.fd[0] >= 0) {
        pollfd fd{p.err.fd[0], POLLIN, 0};
        if (::poll(&fd, 1, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        ssize_t r = ::read(p.err.fd[0], err_buf, sizeof err_buf);
        if (r > 0) p.err_text.append(err_buf, static_cast<std::size_t>(r));
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) p.err.close_end(0);
    }
    ProcessResult result;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    p.tracked.reset();
    // Keeps the destructor from killing and waiting for a process id that is no longer ours.
    pid_ = -1;
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_status = 128 + WTERMSIG(status);
    result.err = std::move(p.err_text);
    return result;
}

}  // namespace corvane
