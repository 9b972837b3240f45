/*
 * Reads, hashes and writes whole files through plain descriptors. The readers and the MD5 share
 * one loop, which also closes the descriptor at the end. Both writers first fill a temporary file
 * beside the target and then differ in how it gets its name: rename replaces what is there, link
 * refuses to. Where cleanup follows a failed call, errno is saved first, since close and unlink
 * may change it.
 */
#include "util/file_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "util/error_text.h"
#include "util/file_names.h"
#include "util/md5.h"
#include "util/stop_signals.h"

namespace corvane {

namespace {

[[noreturn]] void fail(const std::string& what, int err) {
    throw std::system_error(err, std::generic_category(), what);
}

// Feeds every piece of the open file `fd` to `take`, then closes it; throws on a failed read.
template <typename Take>
void read_pieces(int fd, const std::string& path, std::size_t piece, Take take) {
    std::vector<char> chunk(piece);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        // A short read is not the end of the file; only 0 is.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            fail(path, err);
        }
        take(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
}

std::string read_open_file(int fd, const std::string& path) {
    std::string bytes;
    struct stat st {};
    // The size is only a hint that saves reallocations: the loop reads until the end, so a file
    // that has grown or reports size 0 is still read whole.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    read_pieces(fd, path, 1 << 16, [&](const char* data, std::size_t n) { bytes.append(data, n); });
    return bytes;
}

int open_for_reading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

}  // namespace

std::string read_whole_file(const std::string& path) {
    const int fd = open_for_reading(path);
    if (fd < 0) fail(path, errno);
    return read_open_file(fd, path);
}

std::optional<std::string> read_file_if_present(const std::string& path) {
    const int fd = open_for_reading(path);
    if (fd < 0) return std::nullopt;
    return read_open_file(fd, path);
}

int destination_fault(const std::string& folder) {
    constexpr std::size_t PROBE_BYTES = 64 * 1024;
    std::string probe = path_join(folder, ".corvane-probe-XXXXXX");
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    // An error outside destination_errno, such as EMFILE, says nothing about the folder and gives
    // 0.
    if (fd < 0) return destination_errno(errno) ? errno : 0;
    ::unlink(probe.c_str());  // nothing is left, however we end
    const std::vector<char> zeros(PROBE_BYTES, 0);
    int err = 0;
    for (std::size_t done = 0; done < zeros.size() && err == 0;) {
        const ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
        if (n < 0 && errno != EINTR) err = errno;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    // Some file systems report a full disk or quota only when data is flushed or the file is
    // closed, so both results count; the first error is kept.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    return destination_errno(err) ? err : 0;
}

std::string file_md5(const std::string& path) {
    const int fd = open_for_reading(path);
    if (fd < 0) fail(path, errno);
    Md5 md5;
    read_pieces(fd, path, 1 << 20, [&](const char* data, std::size_t n) { md5.update(data, n); });
    static const char* HEX = "0123456789abcdef";
    std::string out;
    for (auto b : md5.finish()) {
        // The high half comes first: 0xa3 gives 'a' (10), then '3'.
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

namespace {

// Writes `contents` into a new temporary file beside `path`; returns its name.
std::string write_temporary(const std::string& path, const std::string& contents, bool sync) {
    // The same folder means the same file system, which both rename and link need. mkstemp fills
    // in the X's, so tmp holds the real name only after that call.
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) fail(path, errno);
    TrackedTempFile tracked;  // removed if we are ended at once
    tracked.set(tmp);
    const char* p = contents.data();
    size_t left = contents.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            fail(path, err);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // mkstemp makes the file 0600; give it the permissions an ordinary new file would get.
    mode_t mask = umask(0);
    umask(mask);
    // With a mask of 022 this gives 0644.
    fchmod(fd, 0666 & ~mask);
    // Synced before the caller gives the file its final name, so that after a crash the name does
    // not lead to contents that never reached the disk.
    int err = sync && ::fsync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        fail(path, err);
    }
    return tmp;
}

}  // namespace

void write_file_atomically(const std::string& path, const std::string& contents, bool sync) {
    const std::string tmp = write_temporary(path, contents, sync);
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail(path, err);
    }
}

bool write_file_exclusively(const std::string& path, const std::string& contents) {
    const std::string tmp = write_temporary(path, contents, true);
    // link checks for the name and creates it in one step; with a separate existence test another
    // process could get in between.
    const int rc = ::link(tmp.c_str(), path.c_str());
    // The temporary name is removed either way; after a successful link the file lives on under
    // path.
    const int err = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) return true;
    if (err == EEXIST) return false;
    fail(path, err);
}


}  // namespace corvane
