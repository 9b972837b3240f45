#pragma once
// Generated audio for the region tests: 16-bit PCM WAV files written by the test itself.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace corvane::testing {

// 16-bit PCM WAV, channels interleaved.
inline void write_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, int rate, int channels) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(interleaved.size() * 2);
    f.write("RIFF", 4);
    u32(36 + data_bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * channels * 2));
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    f.write("data", 4);
    u32(data_bytes);
    for (float s : interleaved) {
        auto v = static_cast<std::int16_t>(std::lround(s * 32767.0f));
        f.write(reinterpret_cast<const char*>(&v), 2);
    }
}

// A chirp-ish tone for the first `sounding` samples, silence after.
inline std::vector<float> tone_then_silence(std::size_t total, std::size_t sounding, int rate) {
    std::vector<float> x(total, 0.0f);
    for (std::size_t i = 0; i < sounding && i < total; ++i) {
        double t = static_cast<double>(i) / rate;
        x[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * (220.0 + 200.0 * t) * t) +
                                  0.1 * std::sin(2 * M_PI * 3100.0 * t));
    }
    return x;
}

}  // namespace corvane::testing
