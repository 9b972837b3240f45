#pragma once
// Which sample values a run accepts from a float source. NaN, infinities and absurdly large values
// are not audio: they turn levels and normalisation into NaN, and they send Essentia's analysis
// into a loop that never ends. A source holding one fails as a whole, in every mode.

#include <span>
#include <string>

#include "audio/audio_clip.h"

namespace corvane {

// 2^24: room for float files scaled like 16- or 24-bit integers, far below where the analysis
// stops returning (about 1e11).
inline constexpr float MAX_SAMPLE_MAGNITUDE = 16777216.0f;

// Throws std::runtime_error "{path}: holds a NaN sample" (or "an infinite sample", or "a sample
// beyond 2^24 (16777216) in magnitude") for the first such sample.
void check_sample_values(std::span<const float> samples, const std::string& path);

// The same for a decoded clip; integer formats cannot hold such values and pass at once.
void check_sample_values(const AudioClip& clip, const std::string& path);

}  // namespace corvane
