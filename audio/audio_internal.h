#pragma once
// What the parts of the audio-clip facility share among themselves (readers, encoders, the clip's
// own operations): byte access, errors, the ffmpeg programs. Not for the facility's callers.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "audio/audio_clip.h"
#include "util/process.h"

namespace corvane {

struct AudioClipAccess {
    static AudioClip make(std::shared_ptr<const std::uint8_t> data, std::size_t frames, int rate,
                          int channels, SampleFormat format) {
        return AudioClip(std::move(data), frames, rate, channels, format);
    }
};

namespace audio_detail {

// A clip of `frames` frames whose bytes are not initialised: the caller fills them at `into`
// before the clip is used. Pieces of a stream are made this way, without a zero fill.
inline AudioClip unfilled_clip(std::size_t frames, int rate, int channels, SampleFormat format,
                               std::uint8_t*& into) {
    const std::size_t bytes = frames * static_cast<std::size_t>(channels) * bytes_per_sample(format);
    std::shared_ptr<std::uint8_t[]> owner(new std::uint8_t[bytes > 0 ? bytes : 1]);
    into = owner.get();
    return AudioClipAccess::make(std::shared_ptr<const std::uint8_t>(owner, owner.get()), frames, rate, channels,
                                 format);
}

// Bytes appended at the end and taken from the front, in one block that is never zero-filled.
class ByteQueue {
public:
    std::size_t size() const { return end_ - begin_; }
    const std::uint8_t* data() const { return buf_.get() + begin_; }
    // At least `n` bytes of room after the data.
    std::uint8_t* room(std::size_t n) {
        if (cap_ - end_ < n) {
            const std::size_t live = size();
            if (begin_ > 0 && cap_ - live >= n && live <= begin_) {
                std::memcpy(buf_.get(), data(), live);
            } else {
                const std::size_t cap = std::max(cap_ * 2, live + n);
                std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[cap]);
                if (live > 0) std::memcpy(grown.get(), data(), live);
                buf_ = std::move(grown);
                cap_ = cap;
            }
            begin_ = 0;
            end_ = live;
        }
        return buf_.get() + end_;
    }
    void commit(std::size_t n) { end_ += n; }
    void drop(std::size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    void keep_first(std::size_t n) { end_ = begin_ + std::min(n, size()); }

private:
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

[[noreturn]] inline void fail_errno(const std::string& what, int err) {
    throw std::system_error(err, std::generic_category(), what);
}

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}
inline void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

template <class T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store(std::uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}
inline std::int32_t load_s24(const std::uint8_t* p) {
    std::uint32_t u = p[0] | (p[1] << 8) | (static_cast<std::uint32_t>(p[2]) << 16);
    return static_cast<std::int32_t>(u << 8) >> 8;
}
inline void store_s24(std::uint8_t* p, std::int32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
}

// ffmpeg and ffprobe read a bare argument as an option when it starts with "-" and as a URL when
// it has a protocol prefix ("concat:", "http:"); "file:" plus an absolute path is only ever a file.
std::string ffmpeg_file_arg(const std::string& path);

// The converter program; throws "ffmpeg not found: ..." when none was configured.
std::string converter();
// The probe program, or empty text.
std::string prober();

// ffmpeg's name for raw samples of `f` ("s16le", ...).
const char* ffmpeg_raw_name(SampleFormat f);

// ffmpeg's own account of a failure; when it runs long, its end, where the cause is.
std::string failure_text(const ProcessResult& r);

// Runs ffmpeg or ffprobe (argv[0]) under the facility's time limit for `work_bytes` (the size of
// the file read or of the audio fed). A child that reaches the limit is stopped and the call
// throws "{program} took longer than {seconds} s {doing} and was stopped".
ProcessResult run_program(const std::vector<std::string>& argv, std::uintmax_t work_bytes,
                          const std::string& doing, std::span<const std::uint8_t> input = {},
                          std::size_t expected_out = 0);

// The time limit run_program sets for `work_bytes`, and the error it throws when a child passes it.
double program_time_limit(std::uintmax_t work_bytes);
[[noreturn]] void fail_timed_out(const std::string& program, double limit, const std::string& doing);

}  // namespace audio_detail

}  // namespace corvane
