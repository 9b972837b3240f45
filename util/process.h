#pragma once
// Runs a program from an argument vector, never through a shell: no word is split, globbed or
// read as shell syntax. Standard input is fed from memory while standard output and standard
// error are collected, all through one poll loop, so a child that fills one pipe while we are
// writing the other cannot deadlock us.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <csignal>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/byte_buffer.h"

namespace corvane {

struct ProcessResult {
    // The exit code, or 128 + the signal number when the child was killed by a signal.
    int exit_status = 0;
    ByteBuffer out;
    std::string err;
};

// How spawn_child starts a child, beyond what every child gets.
struct ChildSetup {
    // Become the child's standard input, output and error; -1 leaves it ours.
    int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
    // Blocked in the child from its start, besides the group's signals.
    const sigset_t* also_blocked = nullptr;
    // Reset to their default action in the child (we may ignore them).
    std::vector<int> default_signals;
    // A process group of the child's own.
    bool own_group = false;
    // "NAME=value" entries put first in the child's environment, replacing ours of those names.
    std::vector<std::string> environment;
    // Also keep the descriptors given to share_with_programs (run_process sets it).
    bool shared_descriptors = false;
};

// A descriptor (close-on-exec) that the programs run_process starts inherit while it is shared:
// a run folder's lock, which an ffmpeg writing into the folder must hold as long as it lives.
// The analysis workers, started by spawn_child alone, never get it.
void share_with_programs(int fd);
void stop_sharing_with_programs(int fd);

// Starts argv[0] (not looked up on PATH) and returns its process id. The child inherits the rest
// of the environment and the current folder, nothing else (our descriptors are close-on-exec),
// and starts with the group's signals (group_signals()) blocked, so that one sent to our group
// while it is being started cannot end it. Throws MachineFailure (a std::system_error)
// "could not run {program}: {reason}" when the program cannot be started.
pid_t spawn_child(const std::vector<std::string>& argv, const ChildSetup& setup);

// argv[0] is the program's path (not looked up on PATH). The child inherits the environment and
// the current folder; nothing else of ours leaks into it (our descriptors are close-on-exec).
// Throws MachineFailure (a std::system_error) "could not run {program}: {reason}" when the
// program cannot be started. `expected_out` is a size hint for standard output. A child still running after
// `time_limit_sec` seconds (above 0; 0 means no limit) is killed, and ProcessTimedOut is thrown.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::span<const std::uint8_t> input = {},
                          std::size_t expected_out = 0, double time_limit_sec = 0);

// While set, every child that this thread runs is killed as soon as `*flag` turns true, and its
// run_process throws ProcessCancelled. For work that may be abandoned, such as decoding ahead.
void set_thread_cancel_flag(const std::atomic<bool>* flag);

// True when this thread's cancel flag is set and has turned true: long in-process work checks it.
bool thread_cancel_requested();

struct ProcessCancelled : std::runtime_error {
    ProcessCancelled() : std::runtime_error("cancelled") {}
};

struct ProcessTimedOut : std::runtime_error {
    ProcessTimedOut() : std::runtime_error("time limit reached") {}
};

// The text with leading and trailing white space removed.
std::string trim_text(const std::string& text);

}  // namespace corvane

namespace corvane {

// A child whose output is taken in pieces as it comes, and whose input (if any) is fed in pieces:
// for streams too long to hold. The same rules as run_process (argument vector, own group, our
// descriptors closed, SIGPIPE swallowed); used from one thread only.
class ChildStream {
public:
    // `feed`: the child's standard input is ours to write, else it reads nothing. The time limit
    // counts only the time spent waiting for the child (a stream read slowly by us is not the
    // child's delay); 0 means none, and extend_time_limit raises it as more work is handed over.
    ChildStream(const std::vector<std::string>& argv, bool feed, double time_limit_sec = 0);
    // A child still running is killed and waited for.
    ~ChildStream();
    ChildStream(const ChildStream&) = delete;
    ChildStream& operator=(const ChildStream&) = delete;

    struct Moved {
        std::size_t taken = 0;  // bytes of `input` the child took
        std::size_t got = 0;    // bytes of output put into `out`
    };
    // Waits until the child takes some of `input` or has output for us (or its output ends).
    // Throws ProcessTimedOut, ProcessCancelled (under the thread's cancel flag), or
    // std::system_error.
    Moved exchange(std::span<const std::uint8_t> input, std::uint8_t* out, std::size_t room);
    // No more input: the child sees the end of its standard input.
    void close_input();
    // True once the child closed its standard output.
    bool output_ended() const;
    // After the output ended: what is left of standard error is read and the child waited for.
    // exit_status and err as in run_process; `out` stays empty.
    ProcessResult finish();
    void extend_time_limit(double seconds);
    double time_limit() const { return limit_sec_; }

private:
    struct Pipes;
    std::unique_ptr<Pipes> pipes_;
    pid_t pid_ = -1;
    double limit_sec_ = 0;
    std::chrono::steady_clock::duration waited_{};
};

}  // namespace corvane
