#pragma once
// Small 16-bit PCM WAV files written by the tests themselves: tones, noise and digital silence,
// built from millisecond-long pieces so window bounds are exact.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::fixture {

struct Pcm {
    int rate = 8000;
    int channels = 1;
    std::vector<std::int16_t> samples;  // interleaved

    long long frames_per_ms() const { return rate / 1000; }

    // A sine of `amplitude` (0..1 of full scale) for `ms` milliseconds, the same on every channel.
    Pcm& tone(long long ms, double freq = 440.0, double amplitude = 0.5) {
        long long n = ms * frames_per_ms();
        for (long long i = 0; i < n; ++i) {
            auto v = static_cast<std::int16_t>(
                std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * freq * i / rate)));
            for (int c = 0; c < channels; ++c) samples.push_back(v);
        }
        return *this;
    }
    Pcm& silence(long long ms) {
        samples.insert(samples.end(), static_cast<std::size_t>(ms * frames_per_ms() * channels), 0);
        return *this;
    }
    // Deterministic noise; the same seed gives the same samples.
    Pcm& noise(long long ms, std::uint32_t seed, double amplitude = 0.3) {
        std::uint32_t x = seed * 2654435761u + 1;
        for (long long i = 0; i < ms * frames_per_ms() * channels; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            samples.push_back(static_cast<std::int16_t>(
                (static_cast<int>(x % 65536) - 32768) * amplitude));
        }
        return *this;
    }
    long long length_ms() const {
        return static_cast<long long>(samples.size()) / channels / frames_per_ms();
    }
};

inline void write_wav(const std::string& path, const Pcm& pcm) {
    std::ofstream out(path, std::ios::binary);
    if (!out) throw std::runtime_error("cannot write fixture " + path);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(pcm.samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(static_cast<std::uint16_t>(pcm.channels));
    u32(static_cast<std::uint32_t>(pcm.rate));
    u32(static_cast<std::uint32_t>(pcm.rate * pcm.channels * 2));
    u16(static_cast<std::uint16_t>(pcm.channels * 2));
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    out.write(reinterpret_cast<const char*>(pcm.samples.data()), data_bytes);
}

}  // namespace corvane::fixture
