#include "runs/run_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/run_layout.h"
#include "util/file_names.h"
#include "util/process.h"

namespace corvane {

namespace {

struct flock whole_file(short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0;
    l.l_pid = 0;  // must be 0 for OFD locks
    return l;
}

std::string this_host() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// "{pid}\n{host}\n", as the holder wrote it; pid 0 while it is still empty.
std::pair<long, std::string> read_holder(int fd) {
    char buf[512];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return {0, ""};
    buf[n] = '\0';
    char* end = nullptr;
    const long pid = std::strtol(buf, &end, 10);
    std::string host;
    if (end && *end == '\n') {
        host = end + 1;
        if (const auto nl = host.find('\n'); nl != std::string::npos) host.resize(nl);
    }
    return {pid > 0 ? pid : 0, host};
}

}  // namespace

RunLock::RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RunLock& RunLock::operator=(RunLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

RunLock::~RunLock() { release(); }

void RunLock::release() {
    if (fd_ < 0) return;
    stop_sharing_with_programs(fd_);
    ::close(fd_);
    fd_ = -1;
}

RunLock take_run_lock(const std::string& folder) {
    const std::string path = RunLayout(folder).lock();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the lock file " + path);
    struct flock l = whole_file(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
        const int err = errno;
        if (err != EAGAIN && err != EACCES) {
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "cannot lock " + path);
        }
        const auto [pid, host] = read_holder(fd);
        ::close(fd);
        std::string who = pid > 0 ? "process " + std::to_string(pid) : "another process";
        if (!host.empty() && host != this_host()) who += " on " + host;
        throw RunFolderBusy("Run folder " + folder + " is in use by " + who +
                                ": only one process may run in it at a time. Wait until it ends, "
                                "or stop it, then start again.",
                            pid);
    }
    const std::string text = std::to_string(::getpid()) + "\n" + this_host() + "\n";
    // The pid is only for messages: a failed write leaves the lock itself intact.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
    }
    // The programs we start (ffmpeg) share the lock, so that one still writing into the folder
    // after we were killed keeps the next run out until it ends too. The analysis workers write
    // nothing there and do not get it: they may outlive us by a moment.
    share_with_programs(fd);
    return RunLock(fd);
}

std::optional<long> run_lock_holder(const std::string& folder) {
    const std::string path = RunLayout(folder).lock();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct flock l = whole_file(F_WRLCK);
    std::optional<long> holder;
    if (::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK) {
        // The holder writes its pid just after taking the lock: give it a moment.
        holder = read_holder(fd).first;
        for (int k = 0; k < 20 && *holder == 0; ++k) {
            ::usleep(5000);
            holder = read_holder(fd).first;
        }
    }
    ::close(fd);
    return holder;
}

}  // namespace corvane
