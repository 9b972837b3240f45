/*
 * Finds the rate, channels and frame count of an audio file from its header where possible. The
 * mapped file is tried as WAV, then as FLAC; when neither gives a shape, or the file cannot be
 * mapped, the whole file is decoded and the clip is asked instead. Mapping and descriptor are
 * released before that.
 */
#include "audio/audio_shape.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <system_error>

#include "audio/audio_clip.h"
#include "audio/wav_reader.h"
#include "util/file_names.h"

namespace corvane {

namespace {

// FLAC's STREAMINFO is the first metadata block: rate (20 bits), channels - 1 (3), bits - 1 (5),
// total samples (36). A total of 0 means unknown.
std::optional<AudioShape> flac_shape(const std::uint8_t* p, std::size_t n) {
    // The marker and block header take 8 bytes, and the fields used end 18 bytes later. The top
    // bit of p[4] only flags the last block, so it is masked off; type 0 is STREAMINFO.
    if (n < 8 + 18 || std::memcmp(p, "fLaC", 4) != 0 || (p[4] & 0x7F) != 0) return std::nullopt;
    const std::uint8_t* s = p + 8;
    AudioShape shape;
    // For 44100 Hz the bytes 0A C4 4x join to 0xAC44.
    shape.sample_rate = (s[10] << 12) | (s[11] << 4) | (s[12] >> 4);
    shape.channels = ((s[12] >> 1) & 0x07) + 1;
    shape.frames = (static_cast<std::uint64_t>(s[13] & 0x0F) << 32) |
                   (static_cast<std::uint64_t>(s[14]) << 24) | (s[15] << 16) | (s[16] << 8) | s[17];
    if (shape.sample_rate == 0 || shape.frames == 0) return std::nullopt;
    return shape;
}

}  // namespace

AudioShape audio_shape(const std::string& path) {
    require_regular_file(path);
    std::optional<AudioShape> shape;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    struct stat st{};
    // An empty file cannot be mapped, so it goes on to the decoder.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        // Mapped, not read: only the pages of the header are touched.
        const auto size = static_cast<std::size_t>(st.st_size);
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            const auto* p = static_cast<const std::uint8_t*>(map);
            // The checks for zero guard the division below, which drops an incomplete last frame.
            if (auto w = parse_wav(p, size); w && w->channels > 0 && w->container_bytes > 0) {
                shape = AudioShape{w->sample_rate, w->channels,
                                   w->data_size / (static_cast<std::size_t>(w->channels) *
                                                   static_cast<std::size_t>(w->container_bytes))};
            } else {
                shape = flac_shape(p, size);
            }
            ::munmap(map, size);
        }
    }
    ::close(fd);
    if (shape) return *shape;
    const AudioClip clip = decode_audio_file(path);
    return AudioShape{clip.sample_rate(), clip.channels(), clip.frame_count()};
}

}  // namespace corvane
