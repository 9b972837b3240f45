#pragma once
// What a whole audio file holds (rate, channels, sample frames) without decoding it when its
// header says: WAV from its chunks, FLAC from its STREAMINFO; anything else is decoded.

#include <cstdint>
#include <string>

namespace corvane {

struct AudioShape {
    int sample_rate = 0;
    int channels = 0;
    std::uint64_t frames = 0;
};

// Throws the audio facility's errors for a file it cannot read or decode.
AudioShape audio_shape(const std::string& path);

}  // namespace corvane
