#pragma once
// How a program of ours meets the signals that end processes. An interrupt, terminate or hang-up
// (SIGINT, SIGTERM, SIGHUP), or a user signal (SIGUSR1, SIGUSR2: a batch system's warning before
// a time limit) asks the run to stop after its current file, so the files done get
// their manifest; a second one ends the process at once, but first kills the children still
// running and removes the temporary files in progress. A closed output pipe (SIGPIPE) and a
// file size limit (SIGXFSZ) are ignored, so they show as failed writes (EPIPE, EFBIG) instead of
// ending the process. A signal that was ignored when the program started (nohup) stays ignored.

#include <csignal>
#include <string>
#include <sys/types.h>

namespace corvane {

// Installs the handlers; `program` opens the notice a first stop signal writes to standard
// error, `stoppable` is as for set_run_stoppable. Call once, early in main.
void install_stop_signals(const std::string& program, bool stoppable);

// true: the next stop signal only sets the stop flag (a run is under way that asks it between
// files). false: a stop signal cleans up and ends the process at once.
void set_run_stoppable(bool stoppable);

// The first stop signal received (SIGINT, SIGTERM, SIGHUP, SIGUSR1 or SIGUSR2), 0 while none came.
int stop_signal_received();

// The signals a terminal (Ctrl-C, Ctrl-\\, Ctrl-Z, hang-up), a `kill` of the process group or a
// batch system sends to every process in the group: SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTERM,
// SIGUSR1, SIGUSR2.
sigset_t group_signals();

// "SIGINT", "SIGTERM", "SIGHUP", "SIGUSR1", ..., or "signal {n}".
std::string signal_name(int signo);

// Ends the process by `signo` with its default action, as if it had not been caught, so that a
// shell sees the usual status (130 for SIGINT). For after the wrap-up of a stopped run.
[[noreturn]] void end_by_signal(int signo);

// A temporary file that an abrupt end removes. Untracked on destruction; the owner removes or
// renames the file itself in the ordinary course.
class TrackedTempFile {
public:
    TrackedTempFile() = default;
    ~TrackedTempFile() { clear(); }
    TrackedTempFile(const TrackedTempFile&) = delete;
    TrackedTempFile& operator=(const TrackedTempFile&) = delete;
    void set(const std::string& path);
    void clear();

private:
    int slot_ = -1;
};

// A child process that an abrupt end kills (SIGKILL). Untrack it before it is waited for, so a
// reused process id is never hit.
class TrackedChild {
public:
    explicit TrackedChild(pid_t pid);
    ~TrackedChild() { clear(); }
    TrackedChild(const TrackedChild&) = delete;
    TrackedChild& operator=(const TrackedChild&) = delete;
    void clear();

private:
    int slot_ = -1;
};

}  // namespace corvane
