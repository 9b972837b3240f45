#pragma once
// The in-process WAV reader: RIFF/WAVE and RF64 images holding plain integer or float PCM, used
// as they lie in memory. Anything else (compressed WAV) is left to ffmpeg.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_clip.h"
#include "audio/pcm_stream.h"

namespace corvane {

enum class WavCoding { Int, Float, Other };

struct WavLayout {
    std::size_t data_offset = 0;
    std::size_t data_size = 0;
    int sample_rate = 0;
    int channels = 0;
    int container_bytes = 0;  // bytes per sample
    WavCoding coding = WavCoding::Other;
};

// The fmt chunk as written. For WAVE_FORMAT_EXTENSIBLE, `tag` is the one that opens the
// sub-format GUID.
struct WavFormat {
    bool rf64 = false;  // the container is RF64, not RIFF
    unsigned tag = 0;   // 1 integer PCM, 3 IEEE float, anything else compressed
    bool extensible = false;
    bool standard_subformat = false;  // extensible: the GUID is one of the standard family
    int channels = 0;
    int sample_rate = 0;
    unsigned block_align = 0;
    unsigned bits = 0;  // bits per sample
};

// True when the first bytes open a RIFF/WAVE or RF64/WAVE image.
bool is_riff_wave(const std::uint8_t* p, std::size_t n);

// The first fmt chunk of a RIFF/WAVE or RF64 image, from as many of its first bytes as there
// are (no data chunk needed); every chunk before it is stepped over by its declared size.
// Nothing when that chunk is not within the bytes or is shorter than its kind needs.
std::optional<WavFormat> wav_format(const std::uint8_t* p, std::size_t n);

// The layout of a RIFF/WAVE (or RF64) image, or nothing when it is not one that we can take as it
// lies: no fmt or data chunk, or samples that are not plain integer or float PCM.
std::optional<WavLayout> parse_wav(const std::uint8_t* p, std::size_t n);

// A clip over a WAV image's data chunk, sharing the image's buffer when the samples can be used
// as they lie (anything but 64-bit float, which becomes 32-bit float).
AudioClip clip_from_wav(std::shared_ptr<const std::uint8_t> image, const WavLayout& w);

// The samples of a WAV file's data chunk read in pieces from the open file `fd` (kept open by the
// stream, closed with it), as clip_from_wav gives them. `path` names the file in errors.
std::unique_ptr<PcmStream> open_wav_stream(int fd, const WavLayout& w, const std::string& path);

}  // namespace corvane
