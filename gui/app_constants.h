#pragma once
// Choices that the forms of both tabs offer, in the order their combo boxes list them; the first
// entry is the one selected initially. Plain C++ so that the CLI offers the same choices.

#include <array>
#include <string_view>

namespace corvane {

// The chosen word is both the encoder format and the extension of every excerpt of a run.
inline constexpr std::array<std::string_view, 3> OUTPUT_FORMATS = {"wav", "flac", "mp3"};

// Resampling rates in hertz, as the form shows them.
inline constexpr std::array<std::string_view, 4> SAMPLE_RATES = {"16000", "22050", "44100", "48000"};

}  // namespace corvane
