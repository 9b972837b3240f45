#pragma once
// Decoding through the ffmpeg program: every type that the in-process readers do not take.

#include <string>

#include "core/audio_clip.h"

namespace corvane {

// The first audio stream of `path`, as PCM at the width that ffprobe reports (S16 for lossy
// codecs and MP3). Throws "ffmpeg could not decode {path}: {ffmpeg's message}".
AudioClip decode_with_ffmpeg(const std::string& path);

}  // namespace corvane
