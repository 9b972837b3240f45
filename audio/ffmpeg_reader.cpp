// Decoding through the ffmpeg program, with ffprobe telling the sample width to keep.
#include "audio/ffmpeg_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "audio/audio_internal.h"
#include "util/file_names.h"
#include "audio/wav_reader.h"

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

AudioClip decode_with_ffmpeg(const std::string& path) {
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
    ProcessResult r = run_program({ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-loglevel", "error", "-i",
                                   ffmpeg_file_arg(path), "-map", "0:a:0", "-map_metadata", "-1",
                                   "-c:a", pcm_codec(format), "-f", "wav", "-"},
                                  size_ec ? 0 : file_bytes, "to decode " + path, {}, expected);
    if (r.exit_status != 0) throw std::runtime_error("ffmpeg could not decode " + path + ": " + failure_text(r));
    auto w = parse_wav(r.out.data(), r.out.size());
    if (!w) throw std::runtime_error("ffmpeg could not decode " + path + ": no audio in its output");
    return clip_from_wav(r.out.release(), *w);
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
