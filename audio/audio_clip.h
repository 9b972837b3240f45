#pragma once
// The audio-clip facility: decoded PCM audio positioned and measured in whole milliseconds.
// WAV and FLAC are read in-process (wav_reader, flac_reader); every other type is decoded by the
// ffmpeg program (ffmpeg_reader), run as an argument vector (never through a shell) with the path
// given so that no name can be taken for an option or a protocol. decode_audio_file picks the
// reader; audio_encoders writes files.
//
// Sample width: a clip keeps its source's width. WAV: 8-bit -> U8, 16 -> S16, 24 -> S24,
// 32 -> S32, float -> F32 (64-bit float is narrowed to F32). FLAC: 8-bit (signed in FLAC) -> U8,
// 16 -> S16, 24 -> S24, odd depths shifted up into the next of these. Through ffmpeg: integer
// sources at their width, uncompressed float as F32, lossy codecs as S16 (the width is learnt
// from ffprobe; without a probe program ffmpeg's output is S16).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/byte_buffer.h"

namespace corvane {

enum class SampleFormat {
    U8,   // unsigned 8-bit
    S16,  // signed 16-bit little endian
    S24,  // signed 24-bit little endian, packed in 3 bytes
    S32,  // signed 32-bit little endian
    F32,  // 32-bit float little endian
};

int bytes_per_sample(SampleFormat format);

class AudioClip {
public:
    AudioClip();
    // Takes interleaved little-endian samples in `format`.
    AudioClip(std::vector<std::uint8_t> bytes, int sample_rate, int channels, SampleFormat format);
    // The same, keeping the buffer's pages without a copy.
    AudioClip(ByteBuffer bytes, int sample_rate, int channels, SampleFormat format);

    int sample_rate() const { return sample_rate_; }
    int channels() const { return channels_; }
    SampleFormat format() const { return format_; }
    std::size_t frame_count() const { return frames_; }

    // Resampled by ffmpeg, same format and channels; the clip itself when the rate matches.
    AudioClip with_sample_rate(int rate) const;
    // The mean of the channels, rounded to the nearest value, in the same format.
    AudioClip to_mono() const;
    // frames * 1000 / rate, rounded down, so a window that fits lies wholly inside the clip.
    long long length_ms() const;
    // From `start_ms` up to `end_ms`; a millisecond m starts at frame floor(m * rate / 1000).
    // Shares the decoded buffer (no copy). A range past the end is cut short at the end of the
    // clip; an empty or reversed range gives an empty clip.
    AudioClip slice_ms(long long start_ms, long long end_ms) const;
    // RMS of every sample of every channel relative to full scale (2^(bits-1) for integers, U8
    // measured from 128; 1.0 for float), in dB: a full-scale square wave reads 0, a full-scale
    // sine -3.01. Minus infinity for digital silence and for an empty clip.
    double level_dbfs() const;
    // One gain for every sample that puts the largest absolute sample at -headroom_db dBFS,
    // rounded and clipped to the format's range (float to [-1, 1]). A new clip; a silent clip
    // comes back as it is.
    AudioClip peak_normalized(double headroom_db) const;
    // Samples as raw bytes, channels interleaved, in the clip's own format (a view).
    std::span<const std::uint8_t> pcm_bytes() const;
    // "wav": integer PCM at the clip's width, F32 as IEEE float. "flac": 8, 16 or 24-bit at the
    // clip's width, S32 and F32 as 24-bit. Any other name is handed to ffmpeg as its output
    // format. The file appears under `path` only once it is complete, replacing any file there.
    void encode_to_file(const std::string& path, const std::string& output_format) const;

private:
    AudioClip(std::shared_ptr<const std::uint8_t> data, std::size_t frames, int sample_rate,
              int channels, SampleFormat format);
    std::size_t frame_bytes() const {
        return static_cast<std::size_t>(channels_) * bytes_per_sample(format_);
    }
    friend struct AudioClipAccess;

    // The clip's first byte; the pointer shares ownership of the whole buffer it lies in, so a
    // slice (or a clip decoded straight out of a read file) keeps that buffer alive without a copy.
    std::shared_ptr<const std::uint8_t> data_;
    std::size_t frames_ = 0;
    int sample_rate_ = 0;
    int channels_ = 0;
    SampleFormat format_ = SampleFormat::S16;
};

// What an encoded file holds for audio of `sample_rate` and `channels`: the same, except in mp3,
// which holds at most 2 channels (more are mixed down to stereo) and only the rates of MPEG audio,
// 8000 to 48000 Hz (another rate is resampled to the next one up, or to 48000 Hz from above).
struct EncodedShape {
    int sample_rate = 0;
    int channels = 0;
    bool operator==(const EncodedShape&) const = default;
};
EncodedShape encoded_shape(const std::string& output_format, int sample_rate, int channels);

// Errors: the system's text for a file that cannot be read ("{path}: No such file or
// directory"), "ffmpeg could not decode {path}: {ffmpeg's message}", and "ffmpeg not found: ..."
// when a file needs ffmpeg and none was configured.
AudioClip decode_audio_file(const std::string& path);

// The converter (ffmpeg) and probe (ffprobe) programs the facility runs.
void set_converter_program(const std::string& path);
void set_probe_program(const std::string& path);
std::string converter_program();
std::string probe_program();

// How long one run of ffmpeg or ffprobe may take: `base_sec` plus `sec_per_mib` for every MiB of
// the file it reads or the audio it is fed. A child still running then is stopped and its call
// fails with a message that says so. Defaults: 30 s plus 2 s per MiB.
void set_program_time_limit(double base_sec, double sec_per_mib);

// The first of PATH's ffmpeg, /opt/homebrew/bin/ffmpeg, /usr/local/bin/ffmpeg, /usr/bin/ffmpeg
// that names a regular file (links to one included).
std::optional<std::string> _locate_ffmpeg();

// Runs _locate_ffmpeg and wires ffmpeg and the ffprobe beside it into the facility. Called once
// at start-up by each program, before the first decode.
void configure_ffmpeg();

}  // namespace corvane
