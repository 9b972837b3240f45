#include "audio/sample_values.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace corvane {

namespace {

[[noreturn]] void reject(float value, const std::string& path) {
    if (std::isnan(value)) throw std::runtime_error(path + ": holds a NaN sample");
    if (std::isinf(value)) throw std::runtime_error(path + ": holds an infinite sample");
    throw std::runtime_error(path + ": holds a sample beyond 2^24 (16777216) in magnitude");
}

// One comparison a sample: NaN fails it as well.
bool acceptable(float value) { return std::fabs(value) <= MAX_SAMPLE_MAGNITUDE; }

}  // namespace

void check_sample_values(std::span<const float> samples, const std::string& path) {
    for (float v : samples)
        if (!acceptable(v)) reject(v, path);
}

void check_sample_values(const AudioClip& clip, const std::string& path) {
    if (clip.format() != SampleFormat::F32) return;
    // The bytes may lie at any offset of a read file: copied out in blocks, not cast.
    std::span<const std::uint8_t> bytes = clip.pcm_bytes();
    constexpr std::size_t BLOCK = 4096;
    float block[BLOCK];
    for (std::size_t at = 0; at + sizeof(float) <= bytes.size();) {
        std::size_t n = std::min(BLOCK, (bytes.size() - at) / sizeof(float));
        std::memcpy(block, bytes.data() + at, n * sizeof(float));
        bool ok = true;
        for (std::size_t i = 0; i < n; ++i) ok &= acceptable(block[i]);
        if (!ok) check_sample_values(std::span<const float>(block, n), path);
        at += n * sizeof(float);
    }
}

}  // namespace corvane
