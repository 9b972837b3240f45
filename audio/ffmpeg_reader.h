#pragma once
// Decoding through the ffmpeg program: every type that the in-process readers do not take.

#include <string>

#include <memory>

#include "audio/audio_clip.h"
#include "audio/pcm_stream.h"

namespace corvane {

// The first audio stream of `path`, as PCM at the width that ffprobe reports (S16 for lossy
// codecs and MP3). Throws "ffmpeg could not decode {path}: {ffmpeg's message}".
AudioClip decode_with_ffmpeg(const std::string& path);

// The same decode read from ffmpeg's output pipe in pieces, with the same errors (a failure of
// ffmpeg is thrown once its output has ended).
std::unique_ptr<PcmStream> open_ffmpeg_stream(const std::string& path);

// ffprobe's name for the codec of the first audio stream of `path` ("pcm_s16le", "opus"), or
// empty text when there is no probe program or it cannot tell.
std::string probe_audio_codec(const std::string& path);

// The first audio stream of `path` written to `wav_path` as a 32-bit float WAV at the stream's
// own rate and channels, for readers that can only take a file. Throws as decode_with_ffmpeg.
void decode_to_float_wav_file(const std::string& path, const std::string& wav_path);

}  // namespace corvane
