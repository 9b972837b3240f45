#include "util/owned_temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "util/error_text.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::string parent_or_temp(const std::string& parent) { return parent.empty() ? temporary_folder() : parent; }

// The owner's pid in "{prefix}-{pid}-XXXXXX", or 0 when the name is not of that form.
long owner_of(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0 ||
        name[prefix.size()] != '-')
        return 0;
    const std::string rest = name.substr(prefix.size() + 1);
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.size() - dash - 1 != 6) return 0;
    long pid = 0;
    for (std::size_t i = 0; i < dash; ++i) {
        if (rest[i] < '0' || rest[i] > '9' || pid > 1L << 32) return 0;
        pid = pid * 10 + (rest[i] - '0');
    }
    return pid;
}

}  // namespace

// No fall-back to /tmp when $TMPDIR names no folder: the user chose where scratch data goes, and
// a run must stop on it as on any failure of the machine.
std::string temporary_folder() {
    try {
        return fs::temp_directory_path().string();
    } catch (const fs::filesystem_error& e) {
        throw MachineFailure(e.what(), e.code().value());
    }
}

OwnedTempDir::OwnedTempDir(const std::string& prefix, const std::string& parent) {
    const std::string where = parent_or_temp(parent);
    std::string pattern = (fs::path(where) / (prefix + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw MachineFailure::of_errno(errno, "could not make a temporary folder in " + where);
    path_ = pattern;
    // Held until we remove the folder or end; the kernel lets go of it however we end.
    lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX | LOCK_NB);
}

OwnedTempDir::~OwnedTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

int remove_abandoned_temp_dirs(const std::vector<std::string>& prefixes, const std::string& parent) {
    int removed = 0;
    std::error_code ec;
    std::string where = parent;
    if (where.empty()) {
        const fs::path temp = fs::temp_directory_path(ec);
        if (ec) return 0;
        where = temp.string();
    }
    for (fs::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        long pid = 0;
        for (const auto& prefix : prefixes)
            if (!pid) pid = owner_of(name, prefix);
        if (!pid) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        // A process of another pid namespace sharing this folder holds its lock.
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code rm;
            fs::remove_all(it->path(), rm);
            if (!rm) ++removed;
        }
        ::close(fd);
    }
    return removed;
}

}  // namespace corvane
