/*
 * Writes an export's output to disk: buffered files, gzip streams and tar archives, gathered in a
 * folder that keeps a staging name until it is committed. Compressed text and tar blocks both end
 * in an OutputFile, which holds small writes in memory and counts flushed plus held bytes as its
 * size. Contents are complete only after close(), as the destructors just release what they hold.
 * A caller therefore closes its files first and commits the folder last; a folder left uncommitted
 * is deleted.
 */
#include "export/export_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "util/file_names.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t BUFFER_BYTES = 1 << 20;
constexpr std::size_t TAR_BLOCK = 512;
constexpr std::size_t TAR_RECORD = 10240;

// Reads errno as the failed call left it, so nothing that may change errno can come between that
// call and this one.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, const char* p, std::size_t n, const std::string& path) {
    while (n > 0) {
        // write() may take fewer bytes than asked, so the rest is offered again until none is
        // left.
        const ssize_t k = ::write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR) continue;
            fail(path);
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) fail(path);
    buffered_.reserve(BUFFER_BYTES);
}

OutputFile::~OutputFile() {
    // Bytes still in the buffer are dropped here: without close() the file stays short.
    if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write(std::string_view bytes) {
    // Flushing first keeps the bytes in order and the buffer within its reserved 1 MiB. A piece of
    // 1 MiB or more then always meets an empty buffer and goes straight to the file.
    if (buffered_.size() + bytes.size() > BUFFER_BYTES) flush();
    if (bytes.size() >= BUFFER_BYTES) {
        write_all(fd_, bytes.data(), bytes.size(), path_);
        written_ += bytes.size();
    } else {
        buffered_.append(bytes);
    }
}

void OutputFile::flush() {
    write_all(fd_, buffered_.data(), buffered_.size(), path_);
    written_ += buffered_.size();
    buffered_.clear();
}

void OutputFile::copy_file(const std::string& path, std::uint64_t size) {
    // Copied bytes go straight to the descriptor, so those still buffered must be written before
    // them.
    flush();
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(path);
    std::uint64_t left = size;
    bool kernel_copy = true;
    std::string chunk;
    while (left > 0) {
        ssize_t k = -1;
        if (kernel_copy) {
            // With null offsets the kernel moves both descriptors' own positions, so if it
            // refuses, the read loop carries on where the copy stopped.
            k = ::copy_file_range(in, nullptr, fd_, nullptr, left, 0);
            if (k < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                kernel_copy = false;
                continue;
            }
        } else {
            // Never asks for more than is left, so the copy adds no more than the `size` bytes a
            // tar header has already announced.
            chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, BUFFER_BYTES)));
            k = ::read(in, chunk.data(), chunk.size());
            if (k > 0) write_all(fd_, chunk.data(), static_cast<std::size_t>(k), path_);
        }
        if (k < 0) {
            if (errno == EINTR) continue;
            // close() may change errno, so the first error is put back before fail() reads it.
            const int e = errno;
            ::close(in);
            errno = e;
            fail(path);
        }
        if (k == 0) {
            ::close(in);
            throw std::runtime_error(path + ": changed while it was read (shorter than " +
                                     std::to_string(size) + " bytes)");
        }
        left -= static_cast<std::uint64_t>(k);
        written_ += static_cast<std::uint64_t>(k);
    }
    ::close(in);
}

void OutputFile::close() {
    flush();
    if (::fdatasync(fd_) != 0) fail(path_);
    const int fd = fd_;
    // Given up before the call, so that the destructor does not close the same number again when
    // this close fails.
    fd_ = -1;
    if (::close(fd) != 0) fail(path_);
}

GzipFile::GzipFile(const std::string& path) : out_(path) {
    // windowBits 15 + 16: a gzip wrapper, whose header zlib writes with time 0 and no name.
    if (deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error(path + ": zlib could not start");
    open_ = true;
}

GzipFile::~GzipFile() {
    // close() clears open_, so zlib's state is not freed twice.
    if (open_) deflateEnd(&z_);
}

void GzipFile::deflate_some(int flush) {
    char chunk[1 << 16];
    // A full chunk may mean that more output is waiting, so another round follows. Room left over
    // means zlib has taken all the input and, with Z_FINISH, written the end of the stream. A
    // round with nothing to do returns Z_BUF_ERROR, which is no failure.
    do {
        z_.next_out = reinterpret_cast<Bytef*>(chunk);
        z_.avail_out = sizeof chunk;
        const int rc = deflate(&z_, flush);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("zlib failed");
        out_.write(std::string_view(chunk, sizeof chunk - z_.avail_out));
    } while (z_.avail_out == 0);
}

void GzipFile::write(std::string_view text) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    deflate_some(Z_NO_FLUSH);
}

void GzipFile::close() {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    deflate_some(Z_FINISH);
    deflateEnd(&z_);
    open_ = false;
    out_.close();
}

std::uint64_t TarFile::member_bytes(std::uint64_t size) {
    // Rounds up: an empty member takes 512 bytes, one of 1 to 512 bytes takes 1024, one of 513
    // takes 1536.
    return TAR_BLOCK + (size + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
}

void TarFile::header(const std::string& name, std::uint64_t size) {
    if (name.empty() || name.size() > 100) throw std::invalid_argument("tar member name of " + std::to_string(name.size()) + " bytes: " + name);
    char h[TAR_BLOCK] = {};
    // A name of exactly 100 bytes fills its field with no zero after it, which ustar allows.
    std::memcpy(h, name.data(), name.size());
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is taken with its own field as spaces and after the other fields are set. Its
    // largest value, 512 * 255 = 130560 or octal 377000, fits the six digits.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // Unsigned, so that name bytes above 127 do not count as negative numbers.
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out_.write(std::string_view(h, TAR_BLOCK));
}

void TarFile::pad(std::uint64_t size) {
    static const char zeros[TAR_BLOCK] = {};
    // 700 bytes leave 188 in the last block, so 324 zeros follow; a multiple of 512 needs none.
    const std::size_t rest = static_cast<std::size_t>(size % TAR_BLOCK);
    if (rest) out_.write(std::string_view(zeros, TAR_BLOCK - rest));
}

void TarFile::add_bytes(const std::string& name, std::string_view bytes) {
    header(name, bytes.size());
    out_.write(bytes);
    pad(bytes.size());
}

void TarFile::add_file(const std::string& name, const std::string& path, std::uint64_t size) {
    header(name, size);
    out_.copy_file(path, size);
    pad(size);
}

void TarFile::close() {
    // Two zero blocks end the archive; the rest of the last record is zeros too.
    std::uint64_t end = out_.size() + 2 * TAR_BLOCK;
    // With 1536 bytes so far, end goes from 2560 up to 10240, and 8704 zeros are written.
    end = (end + TAR_RECORD - 1) / TAR_RECORD * TAR_RECORD;
    out_.write(std::string(static_cast<std::size_t>(end - out_.size()), '\0'));
    out_.close();
}

StagedFolder::StagedFolder(const std::string& export_dir, const std::string& name)
    : final_(path_join(export_dir, name)), staging_(path_join(export_dir, "." + name + ".partial")) {
    fs::create_directories(export_dir);
    // Clears what an interrupted export left, so that none of its files end up in this one.
    fs::remove_all(staging_);
    fs::create_directory(staging_);
}

StagedFolder::~StagedFolder() {
    if (committed_) return;
    // A destructor must not throw, so a failed removal is passed over.
    std::error_code ec;
    fs::remove_all(staging_, ec);
}

std::string StagedFolder::file(const std::string& name) const { return path_join(staging_, name); }

std::string StagedFolder::commit() {
    std::error_code ec;
    if (fs::exists(final_, ec)) {
        // Swapped in one step; the old export then lies under the staging name. A file system
        // that cannot exchange names gets two renames, the old export first set aside.
        if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, final_.c_str(), RENAME_EXCHANGE) == 0) {
            fs::remove_all(staging_);
        } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            const std::string old = staging_ + ".old";
            fs::remove_all(old);
            fs::rename(final_, old);
            fs::rename(staging_, final_);
            fs::remove_all(old);
        } else {
            fail(final_);
        }
    } else {
        // An exchange needs both names to exist; for a first export a plain rename does.
        fs::rename(staging_, final_);
    }
    committed_ = true;
    return final_;
}

}  // namespace corvane
