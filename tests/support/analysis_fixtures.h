#pragma once
// Inputs the analysis once choked on: float WAVs holding chosen sample values, and files of
// codecs that only ffmpeg decodes (made by the ffmpeg program, as a user would make them).

#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_clip.h"
#include "util/process.h"

namespace corvane::fixture {

// A 440 Hz sine at half scale, `seconds` long, 32-bit float, `channels` equal channels.
inline std::vector<float> float_tone(double seconds, int rate = 22050, int channels = 1) {
    std::vector<float> samples;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * i / rate)));
    return samples;
}

// A RIFF WAVE holding `data_bytes` of little-endian samples: format tag 1 (integer) or 3 (float).
inline void write_wav(const std::string& path, const void* data, std::uint32_t data_bytes,
                      std::uint16_t tag, std::uint16_t bits, int rate, int channels) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + path);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto frame_bytes = static_cast<std::uint16_t>(channels * bits / 8);
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(tag);
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate) * frame_bytes);
    u16(frame_bytes);
    u16(bits);
    out.write("data", 4);
    u32(data_bytes);
    out.write(static_cast<const char*>(data), data_bytes);
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

inline void write_float_wav(const std::string& path, const std::vector<float>& samples,
                            int rate = 22050, int channels = 1) {
    write_wav(path, samples.data(), static_cast<std::uint32_t>(samples.size() * 4), 3, 32, rate, channels);
}

inline void write_s16_wav(const std::string& path, const std::vector<std::int16_t>& samples,
                          int rate = 22050) {
    write_wav(path, samples.data(), static_cast<std::uint32_t>(samples.size() * 2), 1, 16, rate, 1);
}

// ffmpeg's 6-second 440 Hz test tone encoded with `codec_args` (for example {"-c:a",
// "libopus"}) into `path`. Needs configure_ffmpeg() first.
inline void ffmpeg_tone(const std::string& path, const std::vector<std::string>& codec_args) {
    std::vector<std::string> argv = {converter_program(), "-nostdin", "-v", "error", "-y",
                                     "-f", "lavfi", "-i", "sine=f=440:d=6"};
    argv.insert(argv.end(), codec_args.begin(), codec_args.end());
    argv.push_back("file:" + path);
    ProcessResult r = run_process(argv);
    if (r.exit_status != 0) throw std::runtime_error("ffmpeg could not make " + path + ": " + r.err);
}

}  // namespace corvane::fixture
