#pragma once
// The encoders behind AudioClip::encode_to_file: WAV and FLAC in-process, every other format
// through the ffmpeg program. Each writes a temporary file beside `path` that becomes `path` only
// once it is complete.

#include <string>

#include "audio/audio_clip.h"

namespace corvane {

void encode_wav(const AudioClip& clip, const std::string& path);
void encode_flac(const AudioClip& clip, const std::string& path);
void encode_with_ffmpeg(const AudioClip& clip, const std::string& path, const std::string& format);

}  // namespace corvane
