#pragma once
// One process per run folder. A run holds an open-file-description lock on "{folder}/.lock"
// for as long as it and the ffmpeg programs it started live; the kernel drops it when the last of
// them ends, however (SIGKILL included), and such locks also hold across machines on a shared
// file system (NFSv4, Lustre). The file keeps the holder's pid and host so that a refused process can
// say who holds it.

#include <optional>
#include <stdexcept>
#include <string>

#include "core/run_layout.h"

namespace corvane {


// Another live process holds the folder. The message names it.
class RunFolderBusy : public std::runtime_error {
public:
    RunFolderBusy(const std::string& message, long pid) : std::runtime_error(message), pid(pid) {}
    long pid;
};

class RunLock {
public:
    RunLock() = default;
    RunLock(RunLock&& other) noexcept;
    RunLock& operator=(RunLock&& other) noexcept;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

    bool held() const { return fd_ >= 0; }

private:
    friend RunLock take_run_lock(const std::string& folder);
    void release();
    explicit RunLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Locks the existing `folder`. Throws RunFolderBusy at once when a live process holds it
// (nothing is written then), std::system_error when the lock file cannot be made.
RunLock take_run_lock(const std::string& folder);

// The pid of the live process that holds `folder`, or none. 0 when it holds the lock but has not
// yet written its pid.
std::optional<long> run_lock_holder(const std::string& folder);

}  // namespace corvane
