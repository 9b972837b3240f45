#pragma once
// Decoded audio in pieces, for files too long to hold whole: the same samples that
// decode_audio_file gives, from the same readers (WAV and FLAC in process, the ffmpeg program's
// output pipe for the rest), and the same resampling and downmix as the clip's, done piece by
// piece with one ffmpeg resampler for the whole stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "audio/audio_clip.h"

namespace corvane {

class PcmStream {
public:
    virtual ~PcmStream() = default;
    int sample_rate() const { return sample_rate_; }
    int channels() const { return channels_; }
    SampleFormat format() const { return format_; }
    // The next whole frames, a piece of about `max_frames` (> 0); an empty clip once the stream
    // ended. Errors are those of decode_audio_file and AudioClip::with_sample_rate, and
    // ReadAgainThroughFfmpeg.
    virtual AudioClip next(std::size_t max_frames) = 0;

    // Where every sample of the stream lies as it is, frames in a row in an open file (a plain
    // WAV file's data chunk), for a reader that can take them from there; the descriptor stays
    // the stream's.
    struct SamplesInFile {
        int fd = -1;
        std::uint64_t offset = 0;
        std::size_t frames = 0;
    };
    virtual std::optional<SamplesInFile> samples_in_file() const { return std::nullopt; }

protected:
    int sample_rate_ = 0;
    int channels_ = 0;
    SampleFormat format_ = SampleFormat::S16;
};

// Thrown by a FLAC stream that met what libFLAC cannot decode cleanly, maybe late in the file:
// whatever was read from it is void, and the file is read again from its start through ffmpeg,
// as a whole decode does.
struct ReadAgainThroughFfmpeg : std::runtime_error {
    ReadAgainThroughFfmpeg() : std::runtime_error("FLAC stream to be read through ffmpeg") {}
};

// The stream of `path`, picked as decode_audio_file picks its reader (or ffmpeg's, when
// `through_ffmpeg`); the same errors.
std::unique_ptr<PcmStream> open_audio_stream(const std::string& path, bool through_ffmpeg = false);

// `source` resampled to `rate` by one ffmpeg process fed as the stream is read, so its output is
// that of with_sample_rate on the whole. `source` must outlive the result.
std::unique_ptr<PcmStream> resampled_stream(PcmStream& source, int rate);

// The mean of the channels of `source`, as AudioClip::to_mono. `source` must outlive the result.
std::unique_ptr<PcmStream> mono_stream(PcmStream& source);

}  // namespace corvane
