#include "runs/run_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace corvane {

std::optional<long> run_lock_holder(const std::string& folder) {
    const std::string path = folder + "/.lock";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // An open-file-description probe also sees a lock that this very process holds through
    // another descriptor, and classic locks of other processes.
    const bool asked = ::fcntl(fd, F_OFD_GETLK, &probe) == 0;
    std::optional<long> holder;
    if (asked && probe.l_type != F_UNLCK) {
        holder = probe.l_pid > 0 ? static_cast<long>(probe.l_pid) : -1L;
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        if (*holder <= 0 && n > 0) {
            char* end = nullptr;
            const long pid = std::strtol(text, &end, 10);
            if (end != text && pid > 0) holder = pid;
        }
    }
    ::close(fd);
    return holder;
}

}  // namespace corvane
