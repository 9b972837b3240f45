#pragma once
// The audio-clip facility: decoded PCM audio positioned and measured in whole milliseconds.
// WAV and FLAC are read in-process; every other type is decoded by the ffmpeg program, run as an
// argument vector (never through a shell) with the path given so that no name can be taken for
// an option or a protocol.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

    int sample_rate() const { return sample_rate_; }
    int channels() const { return channels_; }
    SampleFormat format() const { return format_; }
    std::size_t frame_count() const { return frames_; }

    AudioClip with_sample_rate(int rate) const;
    AudioClip to_mono() const;
    long long length_ms() const;
    // From `start_ms` up to `end_ms`; shares the decoded buffer (no copy). A range past the end
    // is cut short at the end of the clip.
    AudioClip slice_ms(long long start_ms, long long end_ms) const;
    // RMS level relative to full scale, in dB; minus infinity for digital silence.
    double level_dbfs() const;
    AudioClip peak_normalized(double headroom_db) const;
    // Samples as raw bytes, channels interleaved, in the clip's own format (a view).
    std::span<const std::uint8_t> pcm_bytes() const;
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

AudioClip decode_audio_file(const std::string& path);

// The converter (ffmpeg) and probe (ffprobe) programs the facility runs.
void set_converter_program(const std::string& path);
void set_probe_program(const std::string& path);
std::string converter_program();
std::string probe_program();

// The first of PATH's ffmpeg, /opt/homebrew/bin/ffmpeg, /usr/local/bin/ffmpeg, /usr/bin/ffmpeg
// that names a regular file (links to one included).
std::optional<std::string> _locate_ffmpeg();

// Runs _locate_ffmpeg and wires ffmpeg and the ffprobe beside it into the facility. Called once
// at start-up by each program, before the first decode.
void configure_ffmpeg();

}  // namespace corvane
