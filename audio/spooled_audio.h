#pragma once
// Decoded audio kept in a file instead of memory: a long recording costs disk, not RAM. The file
// is an unnamed temporary file in the system's temporary folder (TMPDIR), gone with the last copy
// of the object (or with the process), or, for a plain WAV file read as it is, the source itself.
// Windows are read back on demand, measured as AudioClip measures them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/audio_clip.h"
#include "audio/pcm_stream.h"

namespace corvane {

class SpooledAudio {
public:
    SpooledAudio() = default;

    int sample_rate() const { return sample_rate_; }
    int channels() const { return channels_; }
    SampleFormat format() const { return format_; }
    std::size_t frame_count() const { return frames_; }
    // As AudioClip::length_ms.
    long long length_ms() const;
    // The frames that AudioClip::slice_ms of the whole would give, read into a clip of their own.
    AudioClip slice_ms(long long start_ms, long long end_ms) const;
    // Frames [begin, end), cut at the end.
    AudioClip frames(std::size_t begin, std::size_t end) const;

    // Reads `stream` to its end, showing `each_piece` every piece as it comes. Samples that lie
    // as they are in a file (samples_in_file) are read from there later instead of copied.
    static SpooledAudio from_stream(PcmStream& stream,
                                    const std::function<void(const AudioClip& piece)>& each_piece = {});
    static SpooledAudio from_clip(const AudioClip& clip);

private:
    struct File;
    std::shared_ptr<File> file_;
    std::uint64_t offset_ = 0;
    std::size_t frames_ = 0;
    int sample_rate_ = 0;
    int channels_ = 0;
    SampleFormat format_ = SampleFormat::S16;
};

}  // namespace corvane
