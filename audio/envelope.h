#pragma once
// The compact outline of a decoded file that the report draws as its waveform: peak and RMS
// level per short frame, one byte each.

#include <cstdint>
#include <vector>

#include "audio/audio_clip.h"
#include "audio/spooled_audio.h"

namespace corvane {

// A level byte: 0.5 dB steps below full scale (0 = 0 dBFS or above, 254 = -127 dBFS or below),
// ENVELOPE_SILENCE for a frame without signal.
inline constexpr std::uint8_t ENVELOPE_SILENCE = 255;
// At most this many frames per file, none shorter than ENVELOPE_MIN_FRAME_MS: a few KB a file.
inline constexpr std::size_t ENVELOPE_MAX_FRAMES = 1024;
inline constexpr int ENVELOPE_MIN_FRAME_MS = 10;

struct Envelope {
    long long duration_ms = 0;  // the clip's length_ms()
    int frame_ms = ENVELOPE_MIN_FRAME_MS;
    std::vector<std::uint8_t> peak;  // highest absolute sample of the frame
    std::vector<std::uint8_t> rms;   // RMS of every sample of every channel, as level_dbfs
};

std::uint8_t level_byte(double dbfs);
// The level a byte stands for; minus infinity for ENVELOPE_SILENCE.
double byte_level(std::uint8_t value);

// Frame i covers milliseconds [i * frame_ms, (i + 1) * frame_ms) of the clip, the last one
// whatever is left; frame_ms is the smallest whole number of ms, at least
// ENVELOPE_MIN_FRAME_MS, that keeps the frames within `max_frames`.
Envelope compute_envelope(const AudioClip& clip, std::size_t max_frames = ENVELOPE_MAX_FRAMES);
// The same, reading the audio back frame by frame.
Envelope compute_envelope(const SpooledAudio& audio, std::size_t max_frames = ENVELOPE_MAX_FRAMES);

// The same outline in at most `max_frames` frames, each the merge of whole frames: the highest
// peak and the RMS of their mean power.
Envelope coarsen(const Envelope& envelope, std::size_t max_frames);

}  // namespace corvane
