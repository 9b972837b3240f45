// The in-process WAV reader.
#include "audio/wav_reader.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <vector>

#include "audio/audio_internal.h"
#include "util/process.h"

namespace corvane {

using namespace audio_detail;

bool is_riff_wave(const std::uint8_t* p, std::size_t n) {
    return n >= 12 && (std::memcmp(p, "RIFF", 4) == 0 || std::memcmp(p, "RF64", 4) == 0) &&
           std::memcmp(p + 8, "WAVE", 4) == 0;
}

namespace {

// The fmt chunk's fields from its body; false when the chunk is shorter, as declared or as
// present, than its kind needs.
bool read_fmt(const std::uint8_t* body, std::uint64_t size, std::size_t avail, WavFormat& f) {
    if (size < 16 || avail < 16) return false;
    f.tag = le16(body);
    f.channels = le16(body + 2);
    f.sample_rate = static_cast<int>(le32(body + 4));
    f.block_align = le16(body + 12);
    f.bits = le16(body + 14);
    f.extensible = f.tag == 0xFFFE;
    f.standard_subformat = false;
    if (f.extensible) {
        // WAVE_FORMAT_EXTENSIBLE: the real format tag opens the sub-format GUID.
        static const std::uint8_t GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        if (size < 40 || avail < 40) return false;
        f.standard_subformat = std::memcmp(body + 26, GUID_TAIL, 14) == 0;
        f.tag = le16(body + 24);
    }
    return true;
}

enum class Walk { FirstFormat, Layout };

struct Chunks {
    WavFormat format;
    WavLayout layout;  // data_offset and data_size
    bool have_fmt = false, have_data = false;
};

// The one walk over a WAVE image's chunks. FirstFormat ends at the first fmt chunk, stepping
// over everything before it by its declared size, a data chunk included. Layout goes on until it
// has a data chunk as well, and refuses an extensible sub-format that is not one of the standard
// ones. Nothing when the image is not a WAVE or an fmt chunk is cut short.
std::optional<Chunks> walk(const std::uint8_t* p, std::size_t n, Walk mode) {
    if (!is_riff_wave(p, n)) return std::nullopt;
    Chunks c;
    c.format.rf64 = std::memcmp(p, "RF64", 4) == 0;
    std::optional<std::uint64_t> ds64_data_size;
    std::size_t pos = 12;
    while (pos + 8 <= n && !(c.have_fmt && c.have_data)) {
        const std::uint8_t* chunk = p + pos;
        std::uint64_t size = le32(chunk + 4);
        std::size_t body = pos + 8;
        std::size_t avail = n - body;
        if (std::memcmp(chunk, "ds64", 4) == 0 && c.format.rf64 && size >= 16 && avail >= 16) {
            ds64_data_size = le64(chunk + 16);
        } else if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (!read_fmt(chunk + 8, size, avail, c.format)) return std::nullopt;
            c.have_fmt = true;
            if (mode == Walk::FirstFormat) return c;
            if (c.format.extensible && !c.format.standard_subformat) return std::nullopt;
        } else if (mode == Walk::Layout && std::memcmp(chunk, "data", 4) == 0) {
            c.layout.data_offset = body;
            // 0 and 0xFFFFFFFF are what a writer that could not seek back leaves: data to the end.
            std::uint64_t declared = size;
            if (c.format.rf64 && size == 0xFFFFFFFF && ds64_data_size) declared = *ds64_data_size;
            else if (size == 0 || size == 0xFFFFFFFF) declared = avail;
            c.layout.data_size = static_cast<std::size_t>(std::min<std::uint64_t>(declared, avail));
            c.have_data = true;
            size = declared;
        }
        std::uint64_t next = static_cast<std::uint64_t>(body) + size + (size & 1);
        if (next > n) break;
        pos = static_cast<std::size_t>(next);
    }
    return c;
}

}  // namespace

std::optional<WavFormat> wav_format(const std::uint8_t* p, std::size_t n) {
    std::optional<Chunks> c = walk(p, n, Walk::FirstFormat);
    if (!c || !c->have_fmt) return std::nullopt;
    return c->format;
}

// The layout of a RIFF/WAVE (or RF64) image, or nothing when it is not one that we can take as it
// lies: no fmt or data chunk, or samples that are not plain integer or float PCM.
std::optional<WavLayout> parse_wav(const std::uint8_t* p, std::size_t n) {
    std::optional<Chunks> c = walk(p, n, Walk::Layout);
    if (!c || !c->have_fmt || !c->have_data) return std::nullopt;
    const WavFormat& f = c->format;
    WavLayout w = c->layout;
    w.channels = f.channels;
    w.sample_rate = f.sample_rate;
    if (w.channels <= 0 || w.sample_rate <= 0 || f.block_align == 0 ||
        f.block_align % static_cast<unsigned>(w.channels) != 0)
        return std::nullopt;
    w.container_bytes = static_cast<int>(f.block_align / static_cast<unsigned>(w.channels));
    if (f.bits == 0 || (f.bits + 7) / 8 > static_cast<unsigned>(w.container_bytes)) return std::nullopt;
    if (f.tag == 1 && w.container_bytes >= 1 && w.container_bytes <= 4)
        w.coding = WavCoding::Int;
    else if (f.tag == 3 && (w.container_bytes == 4 || w.container_bytes == 8))
        w.coding = WavCoding::Float;
    else
        return std::nullopt;
    return w;
}

namespace {

SampleFormat int_format(int bytes) {
    switch (bytes) {
        case 1: return SampleFormat::U8;
        case 2: return SampleFormat::S16;
        case 3: return SampleFormat::S24;
        default: return SampleFormat::S32;
    }
}

}  // namespace

// A clip over a WAV image's data chunk, sharing the image's buffer when the samples can be used
// as they lie (anything but 64-bit float, which becomes 32-bit float).
AudioClip clip_from_wav(std::shared_ptr<const std::uint8_t> image, const WavLayout& w) {
    const std::size_t block = static_cast<std::size_t>(w.channels) * w.container_bytes;
    const std::size_t frames = w.data_size / block;
    const std::uint8_t* samples = image.get() + w.data_offset;
    if (w.coding == WavCoding::Float && w.container_bytes == 8) {
        std::vector<std::uint8_t> out(frames * w.channels * 4);
        for (std::size_t i = 0; i < frames * w.channels; ++i)
            store(out.data() + 4 * i, static_cast<float>(load<double>(samples + 8 * i)));
        return AudioClip(std::move(out), w.sample_rate, w.channels, SampleFormat::F32);
    }
    SampleFormat format = w.coding == WavCoding::Float ? SampleFormat::F32 : int_format(w.container_bytes);
    return AudioClipAccess::make(std::shared_ptr<const std::uint8_t>(std::move(image), samples), frames,
                                 w.sample_rate, w.channels, format);
}

namespace {

class WavStream : public PcmStream {
public:
    WavStream(int fd, const WavLayout& w, std::string path) : fd_(fd), w_(w), path_(std::move(path)) {
        sample_rate_ = w.sample_rate;
        channels_ = w.channels;
        format_ = w.coding == WavCoding::Float ? SampleFormat::F32 : int_format(w.container_bytes);
        block_ = static_cast<std::size_t>(w.channels) * w.container_bytes;
        frames_ = w.data_size / block_;
    }
    ~WavStream() override { ::close(fd_); }

    AudioClip next(std::size_t max_frames) override {
        if (thread_cancel_requested()) throw ProcessCancelled();
        const std::size_t n = std::min(max_frames, frames_ - at_);
        std::unique_ptr<std::uint8_t[]> owner(new std::uint8_t[n * block_ + 1]);
        std::span<std::uint8_t> raw(owner.get(), n * block_);
        std::size_t got = 0;
        const off_t base = static_cast<off_t>(w_.data_offset + at_ * block_);
        while (got < raw.size()) {
            ssize_t r = ::pread(fd_, raw.data() + got, raw.size() - got, base + static_cast<off_t>(got));
            if (r < 0) {
                if (errno == EINTR) continue;
                fail_errno(path_, errno);
            }
            if (r == 0) break;  // cut short since it was opened: what is there
            got += static_cast<std::size_t>(r);
        }
        const std::size_t whole = got / block_;
        at_ = whole < n ? frames_ : at_ + whole;
        if (w_.coding == WavCoding::Float && w_.container_bytes == 8) {
            std::uint8_t* into = nullptr;
            AudioClip piece = unfilled_clip(whole, sample_rate_, channels_, format_, into);
            for (std::size_t i = 0; i < whole * w_.channels; ++i)
                store(into + 4 * i, static_cast<float>(load<double>(raw.data() + 8 * i)));
            return piece;
        }
        std::shared_ptr<std::uint8_t[]> shared(std::move(owner));
        return AudioClipAccess::make(std::shared_ptr<const std::uint8_t>(shared, shared.get()), whole, sample_rate_,
                                     channels_, format_);
    }

    std::optional<SamplesInFile> samples_in_file() const override {
        if (w_.coding == WavCoding::Float && w_.container_bytes == 8) return std::nullopt;
        return SamplesInFile{fd_, w_.data_offset, frames_};
    }

private:
    int fd_;
    WavLayout w_;
    std::string path_;
    std::size_t block_ = 0, frames_ = 0, at_ = 0;
};

}  // namespace

std::unique_ptr<PcmStream> open_wav_stream(int fd, const WavLayout& w, const std::string& path) {
    try {
        return std::make_unique<WavStream>(fd, w, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace corvane
