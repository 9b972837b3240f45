// Decoding through the ffmpeg program, with ffprobe telling the sample width to keep.
#include "audio/ffmpeg_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>
#include <stdexcept>
#include <system_error>

#include "audio/audio_internal.h"
#include "util/file_names.h"
#include "audio/wav_reader.h"
#include "util/process.h"

namespace corvane {

using namespace audio_detail;

namespace {

// Decoded PCM per byte of a compressed file, at most, for setting room aside (a low-rate speech
// codec stays below this).
constexpr std::uintmax_t MAX_EXPANSION = 256;

struct ProbeInfo {
    std::string codec, sample_fmt;
    int bits = 0;
    double duration = 0;
    int sample_rate = 0, channels = 0;
};

ProbeInfo probe(const std::string& path, std::uintmax_t file_bytes) {
    ProbeInfo info;
    std::string ffprobe = prober();
    if (ffprobe.empty()) return info;
    ProcessResult r;
    try {
        r = run_program({ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries",
                         "stream=codec_name,sample_fmt,bits_per_raw_sample,bits_per_sample,"
                         "sample_rate,channels,duration",
                         "-of", "default=noprint_wrappers=1", ffmpeg_file_arg(path)},
                        file_bytes, "to read " + path);
    } catch (const std::system_error&) {
        return info;  // ffmpeg itself will say what is wrong with the file
    }
    if (r.exit_status != 0) return info;
    std::string text(r.out.begin(), r.out.end());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        std::string line = trim_text(text.substr(at, eol - at));
        at = eol + 1;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        int number = std::atoi(value.c_str());
        if (key == "codec_name") info.codec = value;
        else if (key == "sample_fmt") info.sample_fmt = value;
        else if ((key == "bits_per_raw_sample" || key == "bits_per_sample") && number > 0 && info.bits == 0)
            info.bits = number;
        else if (key == "sample_rate") info.sample_rate = number;
        else if (key == "channels") info.channels = number;
        else if (key == "duration") info.duration = std::atof(value.c_str());
    }
    return info;
}

// The PCM codec that holds the stream's samples without losing width: 8, 16, 24 or 32-bit
// integers as they are, float from uncompressed float sources, and 16-bit for lossy codecs
// (their float output carries no more than that).
SampleFormat decoded_format(const ProbeInfo& info) {
    std::string fmt = info.sample_fmt;
    if (!fmt.empty() && fmt.back() == 'p') fmt.pop_back();
    if (fmt == "u8") return SampleFormat::U8;
    if (fmt == "s16") return SampleFormat::S16;
    if (fmt == "s32") return info.bits > 0 && info.bits <= 24 ? (info.bits <= 16 ? SampleFormat::S16 : SampleFormat::S24)
                                                              : SampleFormat::S32;
    if (fmt == "s64") return SampleFormat::S32;
    if ((fmt == "flt" || fmt == "dbl") && info.codec.rfind("pcm_", 0) == 0) return SampleFormat::F32;
    return SampleFormat::S16;
}

const char* pcm_codec(SampleFormat f) {
    switch (f) {
        case SampleFormat::U8: return "pcm_u8";
        case SampleFormat::S16: return "pcm_s16le";
        case SampleFormat::S24: return "pcm_s24le";
        case SampleFormat::S32: return "pcm_s32le";
        case SampleFormat::F32: return "pcm_f32le";
    }
    return "pcm_s16le";
}

}  // namespace

namespace {

struct FfmpegDecode {
    std::vector<std::string> argv;
    std::uintmax_t file_bytes = 0;  // 0 when unknown
    std::size_t expected = 0;       // decoded bytes to set room aside for
};

FfmpegDecode plan_decode(const std::string& path) {
    FfmpegDecode plan;
    std::string ffmpeg = converter();
    // MP3 is always lossy: its samples need no more than 16 bits, so no probe is needed (the
    // probe is a process start of its own, a good part of a short file's decode time).
    std::string ext = file_extension(base_name(path));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    bool mp3 = ext == ".mp3";
    std::error_code size_ec;
    const std::uintmax_t file_bytes = std::filesystem::file_size(path, size_ec);
    ProbeInfo info = mp3 ? ProbeInfo{} : probe(path, size_ec ? 0 : file_bytes);
    SampleFormat format = mp3 ? SampleFormat::S16 : decoded_format(info);
    std::size_t expected = 0;
    if (info.duration > 0 && info.sample_rate > 0 && info.channels > 0 && info.duration < 1e6)
        expected = static_cast<std::size_t>(info.duration * info.sample_rate * info.channels *
                                             bytes_per_sample(format)) + (1 << 16);
    // The duration is the file's own claim: no more room than the file could fill is set aside.
    if (!size_ec) expected = std::min<std::uintmax_t>(expected, file_bytes * MAX_EXPANSION + (1 << 20));
    // A WAV stream on the pipe brings the rate and the channel count with the samples.
    plan.argv = {ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-loglevel", "error", "-i",
                 ffmpeg_file_arg(path), "-map", "0:a:0", "-map_metadata", "-1",
                 "-c:a", pcm_codec(format), "-f", "wav", "-"};
    plan.file_bytes = size_ec ? 0 : file_bytes;
    plan.expected = expected;
    return plan;
}

// ffmpeg's WAV stream read as it comes: the header first, then the samples in pieces.
class FfmpegStream : public PcmStream {
public:
    explicit FfmpegStream(const std::string& path) : path_(path) {
        FfmpegDecode plan = plan_decode(path);
        program_ = plan.argv.at(0);
        limit_ = program_time_limit(plan.file_bytes);
        child_.emplace(plan.argv, false, limit_);
        read_header();
    }

    AudioClip next(std::size_t max_frames) override {
        const std::size_t block = static_cast<std::size_t>(channels_) * layout_.container_bytes;
        const std::size_t want = std::max<std::size_t>(max_frames, 1) * block;
        while (queue_.size() < want && !ended_) pull(want - queue_.size());
        const std::size_t whole = std::min(queue_.size() / block, max_frames);
        const std::uint8_t* from = queue_.data();
        std::uint8_t* into = nullptr;
        AudioClip piece = unfilled_clip(whole, sample_rate_, channels_, format_, into);
        if (layout_.coding == WavCoding::Float && layout_.container_bytes == 8) {
            for (std::size_t i = 0; i < whole * channels_; ++i)
                store(into + 4 * i, static_cast<float>(load<double>(from + 8 * i)));
        } else if (whole > 0) {
            std::memcpy(into, from, whole * block);
        }
        queue_.drop(whole * block);
        return piece;
    }

private:
    static constexpr std::size_t READ_PIECE = 1 << 20;

    // More of the child's output into the queue; at its end, the child's exit is checked.
    void pull(std::size_t want) {
        if (ended_) return;
        std::size_t room = std::max(want, READ_PIECE);
        if (data_left_ && room > *data_left_) room = static_cast<std::size_t>(std::max<std::uint64_t>(*data_left_, 1));
        ChildStream::Moved moved;
        try {
            moved = child_->exchange({}, queue_.room(room), room);
        } catch (const ProcessTimedOut&) {
            fail_timed_out(program_, limit_, "to decode " + path_);
        }
        std::size_t got = moved.got;
        if (data_left_) {
            got = static_cast<std::size_t>(std::min<std::uint64_t>(got, *data_left_));
            *data_left_ -= got;
        }
        queue_.commit(got);
        if (child_->output_ended()) {
            ProcessResult r = child_->finish();
            ended_ = true;
            if (r.exit_status != 0)
                throw std::runtime_error("ffmpeg could not decode " + path_ + ": " + failure_text(r));
        }
    }

    void read_header() {
        for (;;) {
            if (auto w = parse_wav(queue_.data(), queue_.size())) {
                layout_ = *w;
                break;
            }
            if (ended_ || queue_.size() > (64u << 20))
                throw std::runtime_error("ffmpeg could not decode " + path_ + ": no audio in its output");
            pull(READ_PIECE);
        }
        // 0 and 0xFFFFFFFF are what a writer that could not seek back leaves: data to the end.
        const std::uint32_t declared = le32(queue_.data() + layout_.data_offset - 4);
        const std::size_t after_header = queue_.size() - layout_.data_offset;
        if (declared != 0 && declared != 0xFFFFFFFFu) {
            data_left_ = declared - std::min<std::uint64_t>(declared, after_header);
            queue_.keep_first(layout_.data_offset + std::min<std::uint64_t>(declared, after_header));
        }
        queue_.drop(layout_.data_offset);
        sample_rate_ = layout_.sample_rate;
        channels_ = layout_.channels;
        format_ = layout_.coding == WavCoding::Float ? SampleFormat::F32
                  : layout_.container_bytes == 1   ? SampleFormat::U8
                  : layout_.container_bytes == 2   ? SampleFormat::S16
                  : layout_.container_bytes == 3   ? SampleFormat::S24
                                                   : SampleFormat::S32;
    }

    std::string path_, program_;
    double limit_ = 0;
    std::optional<ChildStream> child_;
    ByteQueue queue_;  // the header, then samples not yet handed out
    WavLayout layout_;
    std::optional<std::uint64_t> data_left_;  // a declared data size, counted down
    bool ended_ = false;
};

}  // namespace

AudioClip decode_with_ffmpeg(const std::string& path) {
    FfmpegDecode plan = plan_decode(path);
    ProcessResult r = run_program(plan.argv, plan.file_bytes, "to decode " + path, {}, plan.expected);
    if (r.exit_status != 0) throw std::runtime_error("ffmpeg could not decode " + path + ": " + failure_text(r));
    auto w = parse_wav(r.out.data(), r.out.size());
    if (!w) throw std::runtime_error("ffmpeg could not decode " + path + ": no audio in its output");
    return clip_from_wav(r.out.release(), *w);
}

std::unique_ptr<PcmStream> open_ffmpeg_stream(const std::string& path) {
    return std::make_unique<FfmpegStream>(path);
}

std::string probe_audio_codec(const std::string& path) {
    std::error_code size_ec;
    const std::uintmax_t file_bytes = std::filesystem::file_size(path, size_ec);
    return probe(path, size_ec ? 0 : file_bytes).codec;
}

void decode_to_float_wav_file(const std::string& path, const std::string& wav_path) {
    std::string ffmpeg = converter();
    std::error_code size_ec;
    const std::uintmax_t file_bytes = std::filesystem::file_size(path, size_ec);
    ProcessResult r = run_program({ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-loglevel", "error",
                                   "-i", ffmpeg_file_arg(path), "-map", "0:a:0", "-map_metadata", "-1",
                                   "-c:a", "pcm_f32le", "-f", "wav", "-y", ffmpeg_file_arg(wav_path)},
                                  size_ec ? 0 : file_bytes, "to decode " + path);
    if (r.exit_status != 0) throw std::runtime_error("ffmpeg could not decode " + path + ": " + failure_text(r));
}

}  // namespace corvane
