/*
 * Keeps fixed tables of running children and unfinished temporary files that a signal handler can
 * walk at any moment. TrackedChild and TrackedTempFile claim a slot by atomic compare-and-exchange
 * and give it back in clear(). The first stop signal during a stoppable run is recorded and
 * announced; a later one, or one outside such a run, kills the tracked children, unlinks the
 * tracked files and ends the process. end_by_signal does the same clean-up from ordinary code.
 */
#include "util/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace corvane {

namespace {

// More than a run ever has at once (one excerpt per worker, a manifest, a few decoders); past
// this, files and children are simply not tracked.
constexpr int SLOTS = 64;
// SIGUSR1 and SIGUSR2 are what batch systems send ahead of a time limit (Slurm's --signal).
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};
constexpr int STOP_SIGNAL_COUNT = sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0];

// A slot goes from FREE to FILLING to LIVE and back to FREE. The clean-up unlinks LIVE slots only,
// so a half-copied path is not used.
enum SlotState { FREE = 0, FILLING = 1, LIVE = 2 };

struct TempSlot {
    std::atomic<int> state{FREE};
    char path[PATH_MAX];
};

// Only lock-free atomics and fixed arrays: the handler reads them at any moment.
TempSlot temp_slots[SLOTS];
std::atomic<pid_t> child_slots[SLOTS];
std::atomic<int> first_signal{0};
std::atomic<bool> run_stoppable{false};

// The notice the handler writes for each stop signal, made before any handler is installed.
char notices[STOP_SIGNAL_COUNT][192];
std::size_t notice_lengths[STOP_SIGNAL_COUNT];

int signal_index(int signo) {
    for (int i = 0; i < STOP_SIGNAL_COUNT; ++i)
        if (STOP_SIGNALS[i] == signo) return i;
    return -1;
}

// Also runs inside the signal handler, so it keeps to atomic loads, kill and unlink, which are
// allowed there.
void kill_children_and_remove_temp_files() {
    for (auto& child : child_slots) {
        pid_t pid = child.load();
        // Zero marks an empty slot, and kill with 0 would hit our whole process group.
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    for (auto& slot : temp_slots)
        if (slot.state.load() == LIVE) ::unlink(slot.path);
}

extern "C" void on_stop_signal(int signo) {
    const int saved_errno = errno;
    int none = 0;
    // Succeeds only while the value is 0, so a second signal, even of another kind, leaves the
    // first on record and goes on to the clean-up.
    const bool first = first_signal.compare_exchange_strong(none, signo);
    if (first && run_stoppable.load()) {
        int i = signal_index(signo);
        if (i >= 0) {
            ssize_t ignored = ::write(STDERR_FILENO, notices[i], notice_lengths[i]);
            (void)ignored;
        }
        errno = saved_errno;
        return;
    }
    kill_children_and_remove_temp_files();
    // Delivered again with the default action as soon as this handler returns.
    ::signal(signo, SIG_DFL);
    ::raise(signo);
    errno = saved_errno;
}

}  // namespace

std::string signal_name(int signo) {
    switch (signo) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGUSR1: return "SIGUSR1";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGXFSZ: return "SIGXFSZ";
        default: return "signal " + std::to_string(signo);
    }
}

sigset_t group_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
    return set;
}

void install_stop_signals(const std::string& program, bool stoppable) {
    run_stoppable.store(stoppable);
    for (int i = 0; i < STOP_SIGNAL_COUNT; ++i) {
        const std::string text = "\n" + program + ": " + signal_name(STOP_SIGNALS[i]) +
                                 " received, stopping after the current file (send it again to "
                                 "quit at once)\n";
        // The array is static and so starts zero-filled; copying at most 191 bytes keeps a
        // terminator when a long program name cuts the text.
        std::strncpy(notices[i], text.c_str(), sizeof notices[i] - 1);
        notice_lengths[i] = std::strlen(notices[i]);
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Stop signals wait while the handler runs, so two cannot overlap, and the one it raises
    // itself arrives after it returns.
    for (int s : STOP_SIGNALS) sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    for (int s : STOP_SIGNALS) {
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

void set_run_stoppable(bool stoppable) { run_stoppable.store(stoppable); }

int stop_signal_received() { return first_signal.load(); }

void end_by_signal(int signo) {
    kill_children_and_remove_temp_files();
    ::signal(signo, SIG_DFL);
    // A blocked signal would stay pending and raise would return, so it is unblocked first. Should
    // the process still survive, _exit gives the status a shell would show, 128 + 2 = 130 for
    // SIGINT.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signo);
    ::_exit(128 + signo);
}

void TrackedTempFile::set(const std::string& path) {
    clear();
    // Equal length is refused too, as the terminating zero needs a byte.
    if (path.size() >= PATH_MAX) return;
    for (int i = 0; i < SLOTS; ++i) {
        int free_state = FREE;
        if (!temp_slots[i].state.compare_exchange_strong(free_state, FILLING)) continue;
        std::memcpy(temp_slots[i].path, path.c_str(), path.size() + 1);
        temp_slots[i].state.store(LIVE);
        slot_ = i;
        return;
    }
}

void TrackedTempFile::clear() {
    if (slot_ < 0) return;
    temp_slots[slot_].state.store(FREE);
    slot_ = -1;
}

TrackedChild::TrackedChild(pid_t pid) {
    // A pid of 0 or less takes no slot.
    for (int i = 0; i < SLOTS && pid > 0; ++i) {
        pid_t none = 0;
        if (child_slots[i].compare_exchange_strong(none, pid)) {
            slot_ = i;
            return;
        }
    }
}

void TrackedChild::clear() {
    if (slot_ < 0) return;
    child_slots[slot_].store(0);
    slot_ = -1;
}

}  // namespace corvane
