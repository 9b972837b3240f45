#pragma once
// The in-process FLAC reader, through libFLAC.

#include <optional>

#include <memory>

#include "audio/audio_clip.h"
#include "audio/pcm_stream.h"

namespace corvane {

// The whole stream of the open file `fd` (positioned at its start, and closed here in every
// case), or nothing when libFLAC met anything it could not decode cleanly (the caller then hands
// the file to ffmpeg, which conceals what it can or says what is wrong).
std::optional<AudioClip> decode_flac(int fd);

// The same stream in pieces (fd as above). Nothing when the stream cannot be started cleanly;
// a fault met later makes next() throw ReadAgainThroughFfmpeg.
std::unique_ptr<PcmStream> open_flac_stream(int fd);

}  // namespace corvane
