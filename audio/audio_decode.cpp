// The one decoding entry: picks the reader for a file from its first bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "audio/audio_clip.h"
#include "audio/audio_internal.h"
#include "util/byte_buffer.h"
#include "audio/ffmpeg_reader.h"
#include "audio/flac_reader.h"
#include "util/file_names.h"
#include "audio/wav_reader.h"

namespace corvane {

using namespace audio_detail;

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::size_t read_fully(int fd, std::uint8_t* into, std::size_t want, const std::string& path) {
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, into + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno(path, errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The rest of an open file from its current offset, read in one go after the `already` bytes
// at `head`.
ByteBuffer read_rest(int fd, std::size_t already, const std::uint8_t* head, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail_errno(path, errno);
    std::size_t expect = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    expect = std::max(expect, already);
    ByteBuffer file;
    file.room(expect + 1);
    file.append(head, already);
    // One byte more than the size we were told, to notice a file that grew meanwhile.
    const std::size_t want = expect + 1 - already;
    file.commit(read_fully(fd, file.room(want), want, path));
    if (file.size() > expect) {
        constexpr std::size_t CHUNK = 1 << 20;
        for (;;) {
            std::size_t n = read_fully(fd, file.room(CHUNK), CHUNK, path);
            file.commit(n);
            if (n < CHUNK) break;
        }
    }
    return file;
}

// Only regular files are read. Without O_NONBLOCK, opening a named pipe waits for a writer: look
// at what it is first.
Fd open_regular_file(const std::string& path, struct stat& st) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) fail_errno(path, errno);
    if (::fstat(fd.get(), &st) != 0) fail_errno(path, errno);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(not_regular_file_text(path, st.st_mode));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

AudioClip decode_audio_file(const std::string& path) {
    struct stat st {};
    Fd fd = open_regular_file(path, st);
    std::uint8_t head[12];
    std::size_t got = read_fully(fd.get(), head, sizeof head, path);
    if (is_riff_wave(head, got)) {
        ByteBuffer file = read_rest(fd.get(), got, head, path);
        if (auto w = parse_wav(file.data(), file.size())) return clip_from_wav(file.release(), *w);
    } else if (got >= 4 && std::memcmp(head, "fLaC", 4) == 0) {
        if (::lseek(fd.get(), 0, SEEK_SET) == 0) {
            if (auto clip = decode_flac(fd.release())) return std::move(*clip);
        }
    }
    // Every other type, and WAV or FLAC that the readers above do not take (compressed WAV,
    // damaged streams), goes to ffmpeg.
    return decode_with_ffmpeg(path);
}

std::unique_ptr<PcmStream> open_audio_stream(const std::string& path, bool through_ffmpeg) {
    if (through_ffmpeg) return open_ffmpeg_stream(path);
    struct stat st {};
    Fd fd = open_regular_file(path, st);
    std::uint8_t head[12];
    std::size_t got = read_fully(fd.get(), head, sizeof head, path);
    if (is_riff_wave(head, got) && st.st_size > 0) {
        // The chunk headers are read where they lie; only the pages they are on are touched.
        const std::size_t size = static_cast<std::size_t>(st.st_size);
        void* image = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (image == MAP_FAILED) fail_errno(path, errno);
        auto w = parse_wav(static_cast<const std::uint8_t*>(image), size);
        ::munmap(image, size);
        if (w) return open_wav_stream(fd.release(), *w, path);
    } else if (got >= 4 && std::memcmp(head, "fLaC", 4) == 0) {
        if (::lseek(fd.get(), 0, SEEK_SET) == 0) {
            if (auto stream = open_flac_stream(fd.release())) return stream;
        }
    }
    return open_ffmpeg_stream(path);
}

}  // namespace corvane
