/*
 * Keeps decoded PCM behind a file descriptor and reads windows of it back on demand. from_stream
 * and from_clip set the format, frame count and file; the reading methods only use those fields.
 * slice_ms turns times into frame indices and passes them to frames, which does the actual
 * reading. Samples begin at offset_, which stays zero for a temporary file and is the data's
 * position when the stream already lies in a file.
 */
#include "audio/spooled_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "audio/audio_internal.h"
#include "util/owned_temp_dir.h"

namespace corvane {

using namespace audio_detail;

namespace {

constexpr std::size_t PIECE_FRAMES = 1 << 16;

}  // namespace

// Copies of a SpooledAudio share one File, so the descriptor is closed once, with the last of
// them. Copying File itself is deleted because two owners would close the same descriptor number.
struct SpooledAudio::File {
    int fd = -1;
    explicit File(int f) : fd(f) {}
    ~File() {
        if (fd >= 0) ::close(fd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
};

namespace {

// An unnamed file in the temporary folder: nothing is left behind, whatever ends the process.
int unnamed_temp_file() {
    const std::string dir = temporary_folder();
    int fd = -1;
#ifdef O_TMPFILE
    // Some filesystems refuse O_TMPFILE, so a failure here is not reported but falls through to a
    // named file, unlinked at once while its descriptor stays usable.
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string name = dir + "/corvane-audio-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) fail_errno("could not make a temporary file in " + dir, errno);
    ::unlink(name.c_str());
    return fd;
}

// write may take fewer bytes than asked or be interrupted by a signal, so this loops until nothing
// is left.
void write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail_errno("could not write decoded audio to a temporary file", errno);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

long long SpooledAudio::length_ms() const {
    if (sample_rate_ <= 0) return 0;
    // The product is formed in 128 bits so that it cannot overflow, and the result rounds down:
    // 44101 frames at 44100 Hz give 1000 ms.
    return static_cast<long long>(static_cast<__int128>(frames_) * 1000 / sample_rate_);
}

AudioClip SpooledAudio::slice_ms(long long start_ms, long long end_ms) const {
    auto frame_at = [&](long long ms) -> std::size_t {
        if (ms <= 0) return 0;
        // Rounds down to a whole frame: 15 ms at 44100 Hz is 661.5, so frame 661.
        __int128 f = static_cast<__int128>(ms) * sample_rate_ / 1000;
        return f >= static_cast<__int128>(frames_) ? frames_ : static_cast<std::size_t>(f);
    };
    const std::size_t begin = frame_at(start_ms);
    // An end before the start gives an empty clip.
    return frames(begin, std::max(begin, frame_at(end_ms)));
}

AudioClip SpooledAudio::frames(std::size_t begin, std::size_t end) const {
    if (!file_ || channels_ <= 0) return AudioClip();
    end = std::min(end, frames_);
    begin = std::min(begin, end);
    const std::size_t frame_bytes = static_cast<std::size_t>(channels_) * bytes_per_sample(format_);
    std::uint8_t* bytes = nullptr;
    AudioClip clip = unfilled_clip(end - begin, sample_rate_, channels_, format_, bytes);
    const std::size_t want = (end - begin) * frame_bytes;
    std::size_t got = 0;
    const std::uint64_t at = offset_ + static_cast<std::uint64_t>(begin) * frame_bytes;
    while (got < want) {
        // pread leaves the file position alone, which matters because a duplicated descriptor
        // shares its position with the stream's own.
        ssize_t r = ::pread(file_->fd, bytes + got, want - got, static_cast<off_t>(at + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            fail_errno("could not read decoded audio back", errno);
        }
        if (r == 0) break;  // a source cut short since: what is there
        got += static_cast<std::size_t>(r);
    }
    // Keeps whole frames only: with 4-byte frames, 10 bytes read give 8.
    if (got < want)
        return AudioClip(std::vector<std::uint8_t>(bytes, bytes + got / frame_bytes * frame_bytes), sample_rate_,
                         channels_, format_);
    return clip;
}

SpooledAudio SpooledAudio::from_stream(PcmStream& stream,
                                       const std::function<void(const AudioClip& piece)>& each_piece) {
    SpooledAudio out;
    out.sample_rate_ = stream.sample_rate();
    out.channels_ = stream.channels();
    out.format_ = stream.format();
    if (auto in_file = stream.samples_in_file()) {
        // Without a listener the stream need not be read at all.
        if (each_piece) {
            for (;;) {
                AudioClip piece = stream.next(PIECE_FRAMES);
                if (piece.frame_count() == 0) break;
                each_piece(piece);
            }
        }
        // A duplicate descriptor lets the result outlive the stream, which keeps its own.
        int fd = ::fcntl(in_file->fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) fail_errno("could not keep the source open", errno);
        out.file_ = std::make_shared<File>(fd);
        out.offset_ = in_file->offset;
        out.frames_ = in_file->frames;
        return out;
    }
    out.file_ = std::make_shared<File>(unnamed_temp_file());
    for (;;) {
        AudioClip piece = stream.next(PIECE_FRAMES);
        if (piece.frame_count() == 0) break;
        if (each_piece) each_piece(piece);
        auto bytes = piece.pcm_bytes();
        write_all(out.file_->fd, bytes.data(), bytes.size());
        out.frames_ += piece.frame_count();
    }
    return out;
}

SpooledAudio SpooledAudio::from_clip(const AudioClip& clip) {
    SpooledAudio out;
    out.sample_rate_ = clip.sample_rate();
    out.channels_ = clip.channels();
    out.format_ = clip.format();
    out.frames_ = clip.frame_count();
    out.file_ = std::make_shared<File>(unnamed_temp_file());
    auto bytes = clip.pcm_bytes();
    write_all(out.file_->fd, bytes.data(), bytes.size());
    return out;
}

}  // namespace corvane
