#pragma once
// The in-process FLAC reader, through libFLAC.

#include <optional>

#include "audio/audio_clip.h"

namespace corvane {

// The whole stream of the open file `fd` (positioned at its start, and closed here in every
// case), or nothing when libFLAC met anything it could not decode cleanly (the caller then hands
// the file to ffmpeg, which conceals what it can or says what is wrong).
std::optional<AudioClip> decode_flac(int fd);

}  // namespace corvane
