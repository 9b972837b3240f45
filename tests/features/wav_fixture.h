/*
 * Makes sine test signals and saves samples as mono WAV files. The signal is always sampled at
 * FIXTURE_RATE, so saving it with another rate changes its pitch and duration.
 */
#pragma once
// Small WAV files for tests and benchmarks: 16-bit PCM, written by hand so no codec is involved.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::testing {

inline constexpr int FIXTURE_RATE = 44100;

// Mono samples in [-1, 1]: a sine, optionally with some white noise on top.
inline std::vector<float> tone(double freq_hz, double seconds, double amplitude = 0.5,
                               double noise = 0.0, unsigned seed = 1) {
    // The generator starts from the given seed, so the same arguments repeat the same noise.
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const auto count = static_cast<size_t>(seconds * FIXTURE_RATE);
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        double t = static_cast<double>(i) / FIXTURE_RATE;
        double v = amplitude * std::sin(2.0 * M_PI * freq_hz * t) + noise * gauss(rng);
        // Gaussian noise has no upper bound; the clamp keeps each sample within the range that
        // fits 16 bits when scaled.
        samples[i] = static_cast<float>(std::clamp(v, -1.0, 1.0));
    }
    return samples;
}

inline void write_wav(const std::string& path, const std::vector<float>& samples,
                      int rate = FIXTURE_RATE) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + path);
    // Shifting writes the lowest byte first, as WAV requires, whatever the byte order of the host.
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.put(char((v >> (8 * i)) & 0xff)); };
    auto u16 = [&](uint16_t v) { out.put(char(v & 0xff)); out.put(char(v >> 8)); };
    const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data chunk's head make 36.
    out.write("RIFF", 4); u32(36 + data_bytes); out.write("WAVE", 4);
    out.write("fmt ", 4); u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
    out.write("data", 4); u32(data_bytes);
    // The step through int16_t keeps the sign bits: -1.0 becomes -32767 and is stored as 0x8001.
    for (float s : samples) u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(s * 32767.0f))));
    // Flushing first brings out write errors that the buffer would otherwise hide until the
    // destructor.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace corvane::testing
