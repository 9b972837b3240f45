/*
 * Checks AudioClip from decoding through slicing, level, gain, downmix and resampling to encoding.
 * Most tests synthesise a tone, write it as a hand-built WAV image or have ffmpeg convert it,
 * decode it, and compare the clip's bytes, frame count or level with values worked out
 * independently. Files live in a temporary folder per test, while the converter and probe
 * programs, PATH and the working directory are shared by the process and are put back by guards or
 * by hand. ffmpeg is located once before the first test, and many tests need a real ffmpeg and
 * ffprobe.
 */
#include "audio/audio_clip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "util/process.h"

// Fixture specs name only the fields that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder for one test, removed with its contents when the test leaves its scope, also
// after a failed ASSERT.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "corvane_clip_XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
        // temporary string.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of a destructor, which
        // would end the whole test program.
        fs::remove_all(path, ec);
    }
    // Returns a string, and / binds tighter than +, so "file:" + dir / "a.wav" joins the folder
    // and the name first and then adds the prefix.
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Program settings changed by a test come back afterwards.
struct ProgramsGuard {
    // The settings are taken when the guard is built, so it must stand before the first change it
    // is meant to undo.
    std::string ffmpeg = converter_program(), ffprobe = probe_program();
    ~ProgramsGuard() {
        set_converter_program(ffmpeg);
        set_probe_program(ffprobe);
    }
};

// Runs after main has started and before the first test, so tests can rely on converter_program()
// and probe_program() being set where ffmpeg was found.
class FfmpegEnvironment : public ::testing::Environment {
    void SetUp() override { configure_ffmpeg(); }
};
// Registration happens during static initialisation, and gtest takes ownership of the object, so
// nothing here deletes it.
const auto* const ffmpeg_env = ::testing::AddGlobalTestEnvironment(new FfmpegEnvironment);

// Replaces any file of that name. The stream is a temporary that closes at the end of the
// statement, so the bytes have left its buffer when the function returns.
void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Appends the low n bytes of v, lowest first, as WAV stores numbers: 0x1234 with n = 2 becomes 34
// 12. n may be at most 4, because v has 32 bits.
void put(Bytes& b, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Takes exactly four characters and no terminator, so a shorter tag must be padded, as in "fmt ".
void put(Bytes& b, const char* tag) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(tag[i]));
}

// The cases fill this with designated initialisers, which must follow the order of declaration, so
// moving a field breaks them. Left alone, it describes 16-bit mono PCM at 8000 Hz.
struct WavSpec {
    int tag = 1;  // 1 PCM, 3 float
    int channels = 1;
    int rate = 8000;
    int bits = 16;
    int container = 2;  // bytes per sample
    bool extensible = false;
    Bytes extra_chunk;  // body of a "junk" chunk placed before the data chunk
    // What the header claims when that should differ from the bytes really written, for streamed
    // and truncated files.
    std::optional<std::uint32_t> declared_data_size;
};

// A WAV image written by hand, so that decoding is tested against the format and not against
// our own encoder.
Bytes wav_image(const WavSpec& s, const Bytes& data) {
    Bytes b;
    put(b, "RIFF");
    put(b, 0, 4);  // patched below
    put(b, "WAVE");
    put(b, "fmt ");
    // The extensible form adds a 2-byte length and 22 bytes of extension to the plain 16, which
    // makes 40.
    put(b, s.extensible ? 40 : 16, 4);
    // In an extensible header this field only marks the form; the real tag comes later, in the
    // extension.
    put(b, s.extensible ? 0xFFFE : s.tag, 2);
    put(b, s.channels, 2);
    put(b, s.rate, 4);
    // Bytes per second, then bytes per frame below: 16-bit stereo at 44100 Hz gives 176400 and 4.
    put(b, s.rate * s.channels * s.container, 4);
    put(b, s.channels * s.container, 2);
    put(b, s.bits, 2);
    if (s.extensible) {
        // The 22 bytes that follow are the valid bits (2), a channel mask left at 0 (4) and the
        // sub-format (16), which begins with the real tag.
        put(b, 22, 2);
        put(b, s.bits, 2);
        put(b, 0, 4);
        put(b, s.tag, 2);
        const std::uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        b.insert(b.end(), tail, tail + 14);
    }
    if (!s.extra_chunk.empty()) {
        put(b, "junk");
        put(b, static_cast<std::uint32_t>(s.extra_chunk.size()), 4);
        b.insert(b.end(), s.extra_chunk.begin(), s.extra_chunk.end());
        // Chunks start at even offsets, but the pad byte is not counted in the size: a 3-byte body
        // declares 3 and occupies 4. A reader that forgets the pad looks for the data chunk one
        // byte too early.
        if (s.extra_chunk.size() & 1) b.push_back(0);
    }
    put(b, "data");
    put(b, s.declared_data_size.value_or(static_cast<std::uint32_t>(data.size())), 4);
    b.insert(b.end(), data.begin(), data.end());
    // The RIFF size leaves out its own tag and size field, 8 bytes together, and is only known
    // once everything else has been appended.
    std::uint32_t riff = static_cast<std::uint32_t>(b.size() - 8);
    std::memcpy(&b[4], &riff, 4);
    return b;
}

Bytes bytes_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Interleaved samples of a tone in the given format, frames x channels.
Bytes tone(SampleFormat f, std::size_t frames, int channels, double amplitude = 0.5, int rate = 8000) {
    int w = bytes_per_sample(f);
    Bytes b(frames * channels * w);
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            // Each channel has its own pitch, 300 Hz for the first, 400 Hz for the second and so
            // on, so swapped or mixed channels change the bytes.
            double v = amplitude * std::sin(2 * M_PI * (300.0 + 100 * c) * static_cast<double>(i) / rate);
            // Samples are interleaved by frame: in 24-bit stereo, channel 1 of frame 2 is sample 2
            // * 2 + 1 = 5 and starts at byte 15.
            std::uint8_t* p = &b[(i * channels + c) * w];
            switch (f) {
                // 8-bit WAV samples are unsigned with silence at 128, unlike the wider formats,
                // which are signed around 0.
                case SampleFormat::U8: *p = static_cast<std::uint8_t>(std::lround(v * 127) + 128); break;
                case SampleFormat::S16: {
                    auto s = static_cast<std::int16_t>(std::lround(v * 32767));
                    std::memcpy(p, &s, 2);
                    break;
                }
                case SampleFormat::S24: {
                    auto s = static_cast<std::int32_t>(std::lround(v * 8388607));
                    // Copies the three low bytes, which come first on a little-endian machine. The
                    // dropped byte only repeats the sign, so -2 is stored as FE FF FF.
                    std::memcpy(p, &s, 3);
                    break;
                }
                case SampleFormat::S32: {
                    auto s = static_cast<std::int32_t>(std::lround(v * 2147483647.0));
                    std::memcpy(p, &s, 4);
                    break;
                }
                case SampleFormat::F32: {
                    auto s = static_cast<float>(v);
                    std::memcpy(p, &s, 4);
                    break;
                }
            }
        }
    return b;
}

// One sample as a number in the format's own units (U8 from 128).
double sample_at(const AudioClip& clip, std::size_t index) {
    // The index counts samples and not frames: channel c of frame i is i * channels + c.
    const std::uint8_t* p = clip.pcm_bytes().data() + index * bytes_per_sample(clip.format());
    switch (clip.format()) {
        case SampleFormat::U8: return static_cast<int>(*p) - 128;
        case SampleFormat::S16: {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case SampleFormat::S24: {
            std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
            // Moves the 24-bit sign into the top bit and back to extend it: FE FF FF reads as
            // 16777214 and becomes -2.
            return (v << 8) >> 8;
        }
        case SampleFormat::S32: {
            std::int32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case SampleFormat::F32: {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
    }
    return 0;
}

// Magnitudes are taken as doubles, so the lowest 16-bit sample counts as 32768, one more than the
// highest positive one. Every channel takes part, and an empty clip gives 0.
double peak_of(const AudioClip& clip) {
    double peak = 0;
    for (std::size_t i = 0; i < clip.frame_count() * clip.channels(); ++i) peak = std::max(peak, std::fabs(sample_at(clip, i)));
    return peak;
}

// The size of the most negative value, which is one step beyond the largest positive one in the
// integer formats. Level and normalisation are measured against it.
double full_scale(SampleFormat f) {
    switch (f) {
        case SampleFormat::U8: return 128;
        case SampleFormat::S16: return 32768;
        case SampleFormat::S24: return 8388608;
        case SampleFormat::S32: return 2147483648.0;
        case SampleFormat::F32: return 1;
    }
    return 1;
}

const char* name_of(SampleFormat f) {
    switch (f) {
        case SampleFormat::U8: return "U8";
        case SampleFormat::S16: return "S16";
        case SampleFormat::S24: return "S24";
        case SampleFormat::S32: return "S32";
        case SampleFormat::F32: return "F32";
    }
    return "?";
}

// The level tests loop over this list, so a new sample format needs an entry here as well as a
// case in each switch above.
const SampleFormat ALL_FORMATS[] = {SampleFormat::U8, SampleFormat::S16, SampleFormat::S24, SampleFormat::S32,
                                    SampleFormat::F32};

// It must return void for ASSERT to compile. A failed ASSERT leaves only this helper and the
// calling test goes on, so a later error about a missing file may start here.
void run_ffmpeg(std::vector<std::string> args) {
    // -nostdin keeps ffmpeg from reading the terminal, -y lets cases reuse an output name, and the
    // low log level leaves real errors in the failure message.
    args.insert(args.begin(), {converter_program(), "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
    ProcessResult r = run_process(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
}

// ffprobe's view of a file's first audio stream, key=value.
std::map<std::string, std::string> probe_stream(const std::string& path) {
    ProcessResult r = run_process({probe_program(), "-v", "error", "-select_streams", "a:0", "-show_entries",
                                   "stream=codec_name,sample_rate,channels,duration,sample_fmt,bits_per_raw_sample,"
                                   "bits_per_sample:format=format_name,duration",
                                   "-of", "default=noprint_wrappers=1", "file:" + fs::absolute(path).string()});
    std::map<std::string, std::string> out;
    std::string text(r.out.begin(), r.out.end());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t eol = text.find('\n', at);
        // On a last line without a newline, eol is npos and the length runs past the end, which
        // substr cuts to what is there.
        std::string line = text.substr(at, eol - at);
        at = eol == std::string::npos ? text.size() : eol + 1;
        auto eq = line.find('=');
        // The first value of a key wins. It matters for duration, which is asked of both the
        // stream and the container and may be printed twice.
        if (eq != std::string::npos && !out.count(line.substr(0, eq))) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Gives "" when nothing was thrown, so one comparison with the expected message catches both a
// missing error and a wrong one.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// WAV read in-process

TEST(DecodeWav, SampleFormatsAndLayouts) {
    // 50 stereo frames make 200 bytes. The partial-frame case takes off 2, which leaves 49 frames
    // and a half, and so expects the first 49 frames, 196 bytes.
    Bytes s16 = tone(SampleFormat::S16, 50, 2);
    struct Case {
        std::string name;
        WavSpec spec;
        Bytes data;
        SampleFormat format;
        Bytes expected;  // the clip's bytes
    } cases[] = {
        {"u8 mono", {.tag = 1, .channels = 1, .bits = 8, .container = 1}, tone(SampleFormat::U8, 40, 1), SampleFormat::U8,
         tone(SampleFormat::U8, 40, 1)},
        {"s16 stereo", {.channels = 2}, s16, SampleFormat::S16, s16},
        {"s24 stereo", {.channels = 2, .bits = 24, .container = 3}, tone(SampleFormat::S24, 33, 2), SampleFormat::S24,
         tone(SampleFormat::S24, 33, 2)},
        {"s32 mono", {.bits = 32, .container = 4}, tone(SampleFormat::S32, 20, 1), SampleFormat::S32,
         tone(SampleFormat::S32, 20, 1)},
        {"float stereo", {.tag = 3, .channels = 2, .bits = 32, .container = 4}, tone(SampleFormat::F32, 20, 2),
         SampleFormat::F32, tone(SampleFormat::F32, 20, 2)},
        {"extensible 24-bit, 3 channels", {.channels = 3, .bits = 24, .container = 3, .extensible = true},
         tone(SampleFormat::S24, 10, 3), SampleFormat::S24, tone(SampleFormat::S24, 10, 3)},
        {"extensible float", {.tag = 3, .bits = 32, .container = 4, .extensible = true}, tone(SampleFormat::F32, 10, 1),
         SampleFormat::F32, tone(SampleFormat::F32, 10, 1)},
        {"odd-sized chunk before data is padded", {.channels = 2, .extra_chunk = {1, 2, 3}}, s16, SampleFormat::S16, s16},
        {"data size 0 (streamed) runs to the end", {.channels = 2, .declared_data_size = 0}, s16, SampleFormat::S16, s16},
        {"data size 0xFFFFFFFF runs to the end", {.channels = 2, .declared_data_size = 0xFFFFFFFF}, s16,
         SampleFormat::S16, s16},
        {"truncated data chunk gives what is there", {.channels = 2, .declared_data_size = 100000}, s16,
         SampleFormat::S16, s16},
        {"partial last frame is dropped", {.channels = 2}, Bytes(s16.begin(), s16.end() - 2), SampleFormat::S16,
         Bytes(s16.begin(), s16.end() - 4)},
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::string path = dir / "in.wav";
        // Each case overwrites the same file, and its clip is checked before the next write.
        write_file(path, wav_image(c.spec, c.data));
        AudioClip clip = decode_audio_file(path);
        EXPECT_EQ(clip.format(), c.format) << c.name;
        EXPECT_EQ(clip.sample_rate(), c.spec.rate) << c.name;
        EXPECT_EQ(clip.channels(), c.spec.channels) << c.name;
        // The expected count comes from the expected bytes and not from the header, since several
        // cases declare a size that is not true.
        EXPECT_EQ(clip.frame_count(), c.expected.size() / (c.spec.channels * bytes_per_sample(c.format))) << c.name;
        EXPECT_TRUE(bytes_of(clip.pcm_bytes()) == c.expected) << c.name;
    }
}

TEST(DecodeWav, DoubleBecomesFloat) {
    // All but the last value are exact in a float. 0.123456789 is not, so it shows that the reader
    // rounds to the nearest float as a cast does.
    std::vector<double> values = {0.0, 0.5, -0.25, 1.0, -1.0, 0.123456789};
    Bytes data(values.size() * 8);
    std::memcpy(data.data(), values.data(), data.size());
    TempDir dir;
    write_file(dir / "d.wav", wav_image({.tag = 3, .bits = 64, .container = 8}, data));
    AudioClip clip = decode_audio_file(dir / "d.wav");
    ASSERT_EQ(clip.format(), SampleFormat::F32);
    ASSERT_EQ(clip.frame_count(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(sample_at(clip, i), static_cast<float>(values[i])) << i;
}

// RF64 gives the real data size in its ds64 chunk; whatever follows the data is not audio.
TEST(DecodeWav, Rf64TakesTheSizeFromDs64) {
    Bytes pcm = tone(SampleFormat::S16, 300, 2);
    Bytes b;
    put(b, "RF64");
    // The 32-bit size fields cannot hold a large file's sizes, so they carry all ones and the
    // reader must look in ds64.
    put(b, 0xFFFFFFFF, 4);
    put(b, "WAVE");
    put(b, "ds64");
    // Three 64-bit sizes and a 4-byte table length: 3 * 8 + 4 = 28.
    put(b, 28, 4);
    put(b, 0, 4), put(b, 0, 4);  // RIFF size, unused here
    // 64-bit values are written as a low and a high half, since put takes at most 32 bits. The
    // data size is 300 * 4 = 1200 bytes.
    put(b, static_cast<std::uint32_t>(pcm.size()), 4), put(b, 0, 4);
    put(b, 300, 4), put(b, 0, 4);
    put(b, 0, 4);
    Bytes fmt = wav_image({.channels = 2}, {});
    // Skips the 12 bytes of RIFF header and takes the fmt chunk, 8 bytes of header and 16 of body.
    b.insert(b.end(), fmt.begin() + 12, fmt.begin() + 36);  // its fmt chunk
    put(b, "data");
    put(b, 0xFFFFFFFF, 4);
    b.insert(b.end(), pcm.begin(), pcm.end());
    // A chunk after the data. Its 12 bytes are exactly three stereo frames, so a reader that ran
    // to the end of the file would report 303 frames and not 300.
    put(b, "LIST");
    put(b, 4, 4);
    put(b, "INFO");
    TempDir dir;
    write_file(dir / "big.wav", b);
    AudioClip clip = decode_audio_file(dir / "big.wav");
    EXPECT_EQ(clip.frame_count(), 300u);
    EXPECT_TRUE(bytes_of(clip.pcm_bytes()) == pcm);
}

// Compressed WAV (here A-law) is not ours to read; ffmpeg decodes it.
TEST(DecodeWav, CompressedWavGoesThroughFfmpeg) {
    TempDir dir;
    write_file(dir / "src.wav", wav_image({.channels = 1}, tone(SampleFormat::S16, 800, 1)));
    run_ffmpeg({"-i", "file:" + dir / "src.wav", "-c:a", "pcm_alaw", "file:" + dir / "alaw.wav"});
    AudioClip clip = decode_audio_file(dir / "alaw.wav");
    EXPECT_EQ(clip.sample_rate(), 8000);
    EXPECT_EQ(clip.frame_count(), 800u);
    EXPECT_EQ(clip.format(), SampleFormat::S16);
    // A-law loses precision, so the samples cannot be compared byte for byte; the level still has
    // to agree within 0.1 dB.
    EXPECT_NEAR(clip.level_dbfs(), AudioClip(tone(SampleFormat::S16, 800, 1), 8000, 1, SampleFormat::S16).level_dbfs(), 0.1);
}

// ---------------------------------------------------------------------------------------------
// FLAC and the ffmpeg path keep the source's sample width

TEST(DecodeOther, LosslessSourcesKeepWidthAndSamples) {
    // Each row names the codec that writes the source's width into the container. The 8-bit AIFF
    // stores signed samples, so the unsigned bytes come back only if the decoder moves the zero
    // point to 128 again.
    TempDir dir;
    struct Case {
        std::string name, ext;
        SampleFormat source;
        std::vector<std::string> codec;
        SampleFormat expected;
    } cases[] = {
        {"flac 16-bit", "flac", SampleFormat::S16, {"-c:a", "flac"}, SampleFormat::S16},
        {"flac 24-bit", "flac", SampleFormat::S24, {"-c:a", "flac"}, SampleFormat::S24},
        {"aiff 24-bit", "aiff", SampleFormat::S24, {"-c:a", "pcm_s24be"}, SampleFormat::S24},
        {"aiff 16-bit", "aiff", SampleFormat::S16, {"-c:a", "pcm_s16be"}, SampleFormat::S16},
        {"aiff 8-bit", "aiff", SampleFormat::U8, {"-c:a", "pcm_s8"}, SampleFormat::U8},
    };
    for (const auto& c : cases) {
        Bytes pcm = tone(c.source, 4410, 2, 0.7, 44100);
        int bits = bytes_per_sample(c.source) * 8;
        std::string src = dir / ("src." + std::string(name_of(c.source)) + ".wav");
        write_file(src, wav_image({.channels = 2, .rate = 44100, .bits = bits, .container = bits / 8}, pcm));
        std::string out = dir / (c.name + "." + c.ext);
        std::vector<std::string> args = {"-i", "file:" + src};
        args.insert(args.end(), c.codec.begin(), c.codec.end());
        args.push_back("file:" + out);
        run_ffmpeg(args);
        AudioClip clip = decode_audio_file(out);
        EXPECT_EQ(clip.format(), c.expected) << c.name;
        EXPECT_EQ(clip.sample_rate(), 44100) << c.name;
        EXPECT_EQ(clip.channels(), 2) << c.name;
        EXPECT_EQ(clip.frame_count(), 4410u) << c.name;
        // Every step in this chain is lossless, so equality of bytes is the right test; a detour
        // through 16 bits would fail the 24-bit rows.
        EXPECT_TRUE(bytes_of(clip.pcm_bytes()) == pcm) << c.name;
    }
}

// A FLAC file cut short (an interrupted copy) gives the audio that is there, at its width.
TEST(DecodeOther, TruncatedFlacGivesWhatIsThere) {
    TempDir dir;
    Bytes pcm = tone(SampleFormat::S24, 88200, 1, 0.5, 44100);
    write_file(dir / "src.wav", wav_image({.rate = 44100, .bits = 24, .container = 3}, pcm));
    run_ffmpeg({"-i", "file:" + dir / "src.wav", "-c:a", "flac", "file:" + dir / "full.flac"});
    Bytes flac = read_file(dir / "full.flac");
    // Half of the bytes and not exactly half of the frames, since FLAC blocks vary in size. That
    // is why the frame count below is only bounded.
    flac.resize(flac.size() / 2);
    write_file(dir / "cut.flac", flac);
    AudioClip clip = decode_audio_file(dir / "cut.flac");
    EXPECT_EQ(clip.format(), SampleFormat::S24);
    EXPECT_GT(clip.frame_count(), 20000u);
    EXPECT_LT(clip.frame_count(), 88200u);
    // Compares the first 10000 frames, 3 bytes each, well within the 20000 that must have
    // survived. The last block before the cut is left out of it.
    Bytes head(pcm.begin(), pcm.begin() + 3 * 10000);
    EXPECT_TRUE(Bytes(clip.pcm_bytes().begin(), clip.pcm_bytes().begin() + 3 * 10000) == head);
}

TEST(DecodeOther, LossyTypesDecodeToSixteenBit) {
    TempDir dir;
    std::string src = dir / "src.wav";
    write_file(src, wav_image({.channels = 2, .rate = 44100}, tone(SampleFormat::S16, 44100, 2, 0.5, 44100)));
    struct Case {
        // An empty codec list leaves the choice to ffmpeg, which goes by the file's extension.
        std::string ext;
        std::vector<std::string> codec;
    } cases[] = {{"mp3", {}}, {"ogg", {"-c:a", "libvorbis"}}, {"m4a", {"-c:a", "aac"}}, {"wma", {"-c:a", "wmav2"}}};
    for (const auto& c : cases) {
        std::string out = dir / ("lossy." + c.ext);
        std::vector<std::string> args = {"-i", "file:" + src};
        args.insert(args.end(), c.codec.begin(), c.codec.end());
        args.push_back("file:" + out);
        run_ffmpeg(args);
        AudioClip clip = decode_audio_file(out);
        EXPECT_EQ(clip.format(), SampleFormat::S16) << c.ext;
        EXPECT_EQ(clip.sample_rate(), 44100) << c.ext;
        EXPECT_EQ(clip.channels(), 2) << c.ext;
        // Encoders add some padding; the length stays within a tenth of a second.
        EXPECT_NEAR(clip.length_ms(), 1000, 100) << c.ext;
        // A sine of amplitude 0.5 has an RMS of 0.354, which is -9.03 dBFS. The wide tolerance
        // leaves room for what the codecs change.
        EXPECT_NEAR(clip.level_dbfs(), -9.0, 1.0) << c.ext;
    }
}

// A name is only ever a file: not an option, not a protocol, nothing a shell would interpret.
TEST(DecodeOther, OddFileNamesAreJustFiles) {
    TempDir dir;
    std::string src = dir / "src.wav";
    Bytes pcm = tone(SampleFormat::S16, 8000, 1);
    write_file(src, wav_image({}, pcm));
    run_ffmpeg({"-i", "file:" + src, "-c:a", "flac", "file:" + dir / "src.flac"});
    run_ffmpeg({"-i", "file:" + src, "-c:a", "pcm_s16be", "file:" + dir / "src.aiff"});
    // Each stem has something to misread: a leading dash, ffmpeg protocol prefixes, a space,
    // quotes or a shell substitution. The WAV, FLAC and AIFF versions take each name through each
    // decoding route.
    const std::string stems[] = {"-x", "concat:a|b", "http:x", "file:x", "ünïcødé ☂", "with space", "quote'\"s", "$(echo)"};
    for (const std::string& stem : stems) {
        for (const std::string ext : {".wav", ".flac", ".aiff"}) {
            std::string name = stem + ext;
            fs::copy_file(dir / ("src" + ext), dir / name);
            AudioClip clip = decode_audio_file(dir / name);
            EXPECT_TRUE(bytes_of(clip.pcm_bytes()) == pcm) << name;
        }
    }
    // A relative "-x.aiff" is where an option would bite hardest.
    fs::path cwd = fs::current_path();
    // The working directory is shared by the process, so exceptions are caught below and it is put
    // back before anything is asserted. The test also leaves the folder before TempDir removes it.
    fs::current_path(dir.path);
    std::string error;
    try {
        AudioClip clip = decode_audio_file("-x.aiff");
        EXPECT_TRUE(bytes_of(clip.pcm_bytes()) == pcm);
        // The output name is tried as well, because it too could be taken for an option.
        clip.encode_to_file("-y.mp3", "mp3");
    } catch (const std::exception& e) {
        error = e.what();
    }
    fs::current_path(cwd);
    EXPECT_EQ(error, "");
    EXPECT_EQ(probe_stream(dir / "-y.mp3")["codec_name"], "mp3");
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST(DecodeErrors, CorruptAndMissingFiles) {
    TempDir dir;
    write_file(dir / "noise.mp3", Bytes(3000, 0x5A));
    // Ends inside the fmt chunk's tag, so there is no format to read.
    write_file(dir / "broken.wav", Bytes{'R', 'I', 'F', 'F', 1, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't'});
    // The right marker with nothing valid after it, so the file looks like FLAC by its first bytes
    // and fails only on its contents.
    Bytes flac = {'f', 'L', 'a', 'C'};
    flac.resize(200, 0xFF);
    write_file(dir / "broken.flac", flac);
    struct Case {
        std::string name, starts_with;
    } cases[] = {
        {"noise.mp3", "ffmpeg could not decode " + dir / "noise.mp3" + ": "},
        {"broken.wav", "ffmpeg could not decode " + dir / "broken.wav" + ": "},
        {"broken.flac", "ffmpeg could not decode " + dir / "broken.flac" + ": "},
        {"missing.wav", dir / "missing.wav" + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        std::string error = error_of([&] { decode_audio_file(dir / c.name); });
        // rfind with position 0 matches only at the start, so this is a test for a prefix.
        EXPECT_EQ(error.rfind(c.starts_with, 0), 0u) << c.name << ": " << error;
        // ffmpeg's own words follow our prefix.
        if (c.starts_with.back() == ' ') {
            EXPECT_GT(error.size(), c.starts_with.size()) << c.name << ": " << error;
        }
    }
}

TEST(DecodeErrors, MissingFfmpegSaysSo) {
    ProgramsGuard guard;
    TempDir dir;
    std::string src = dir / "src.wav";
    AudioClip clip(tone(SampleFormat::S16, 800, 1), 8000, 1, SampleFormat::S16);
    write_file(src, wav_image({}, tone(SampleFormat::S16, 800, 1)));
    // The Ogg file must exist before the loop replaces the converter, because run_ffmpeg starts
    // the same program.
    run_ffmpeg({"-i", "file:" + src, "file:" + dir / "a.ogg"});

    const std::string not_found = "ffmpeg not found: install the ffmpeg package or put ffmpeg on PATH";
    struct Case {
        // An empty setting means that no ffmpeg was found and gives advice on installing it, while
        // a path that cannot be started is named with the system's reason.
        std::string program, expected;
    } cases[] = {{"", not_found}, {"/nonexistent/ffmpeg", "could not run /nonexistent/ffmpeg: No such file or directory"}};
    for (const auto& c : cases) {
        set_converter_program(c.program);
        // Decoding, resampling and encoding each start ffmpeg by themselves, so each must report
        // the same message.
        EXPECT_EQ(error_of([&] { decode_audio_file(dir / "a.ogg"); }), c.expected) << c.program;
        EXPECT_EQ(error_of([&] { clip.with_sample_rate(16000); }), c.expected) << c.program;
        EXPECT_EQ(error_of([&] { clip.encode_to_file(dir / "out.mp3", "mp3"); }), c.expected) << c.program;
        // No empty or temporary output may be left under the final name when the encoder never
        // started.
        EXPECT_FALSE(fs::exists(dir / "out.mp3"));
        // WAV and FLAC never needed it.
        EXPECT_EQ(decode_audio_file(src).frame_count(), 800u);
        clip.encode_to_file(dir / "out.flac", "flac");
        EXPECT_EQ(decode_audio_file(dir / "out.flac").frame_count(), 800u);
    }
}

// A failed write leaves neither a half file under the target's name nor a stray temporary, and a
// good write replaces what was there.
TEST(EncodeErrors, FailuresLeaveNoFiles) {
    TempDir dir;
    AudioClip clip(tone(SampleFormat::S16, 800, 1), 8000, 1, SampleFormat::S16);
    std::string missing_dir = dir / "no/such/folder/x.wav";
    EXPECT_EQ(error_of([&] { clip.encode_to_file(missing_dir, "wav"); }), missing_dir + ": No such file or directory");
    clip.encode_to_file(dir / "x.flac", "flac");

    write_file(dir / "keep.nonsense", Bytes{1, 2, 3});
    // ffmpeg knows no such format, so the encoding fails while a file of that name already exists.
    // The three bytes in it must survive, so the target may only be replaced after success.
    std::string error = error_of([&] { clip.encode_to_file(dir / "keep.nonsense", "nonsense"); });
    EXPECT_EQ(error.rfind("ffmpeg could not encode " + dir / "keep.nonsense" + " as nonsense: ", 0), 0u) << error;
    EXPECT_TRUE(read_file(dir / "keep.nonsense") == (Bytes{1, 2, 3}));

    // A FLAC encoder cannot take 9 channels.
    AudioClip nine(tone(SampleFormat::S16, 100, 9), 8000, 9, SampleFormat::S16);
    error = error_of([&] { nine.encode_to_file(dir / "nine.flac", "flac"); });
    EXPECT_EQ(error.rfind("could not encode " + dir / "nine.flac" + " as flac: ", 0), 0u) << error;

    write_file(dir / "old.wav", Bytes(5, 'x'));
    clip.encode_to_file(dir / "old.wav", "wav");
    EXPECT_EQ(decode_audio_file(dir / "old.wav").frame_count(), 800u);

    std::set<std::string> names;
    // The whole listing is compared, so a leftover temporary under whatever name fails the test,
    // and so does a nine.flac.
    for (const auto& e : fs::directory_iterator(dir.path)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"keep.nonsense", "old.wav", "x.flac"}));
}

// ---------------------------------------------------------------------------------------------
// Encoding

// decode -> slice -> encode -> decode keeps the width wherever the output format can carry it.
TEST(Encode, SampleWidthSurvivesTheRoundTrip) {
    // WAV carries every width. FLAC takes integers only, and 32-bit integer and float clips are
    // written to it as 24-bit, so those two rows compare levels and not bytes.
    TempDir dir;
    struct Case {
        SampleFormat source;
        std::string output;
        SampleFormat expected;
        bool identical;  // samples come back unchanged
    } cases[] = {
        {SampleFormat::U8, "wav", SampleFormat::U8, true},    {SampleFormat::S16, "wav", SampleFormat::S16, true},
        {SampleFormat::S24, "wav", SampleFormat::S24, true},  {SampleFormat::S32, "wav", SampleFormat::S32, true},
        {SampleFormat::F32, "wav", SampleFormat::F32, true},  {SampleFormat::U8, "flac", SampleFormat::U8, true},
        {SampleFormat::S16, "flac", SampleFormat::S16, true}, {SampleFormat::S24, "flac", SampleFormat::S24, true},
        {SampleFormat::S32, "flac", SampleFormat::S24, false}, {SampleFormat::F32, "flac", SampleFormat::S24, false},
    };
    for (const auto& c : cases) {
        std::string label = std::string(name_of(c.source)) + " -> " + c.output;
        int bits = bytes_per_sample(c.source) * 8;
        std::string src = dir / "src.wav";
        // Tag 3 marks IEEE float; the other formats are PCM.
        write_file(src, wav_image({.tag = c.source == SampleFormat::F32 ? 3 : 1, .channels = 2, .rate = 44100,
                                   .bits = bits, .container = bits / 8},
                                  tone(c.source, 44100, 2, 0.5, 44100)));
        // Frames 11025 up to 33075 of 44100, so 22050 in all. Starting inside the buffer shows
        // that the encoder writes the slice and not its parent's samples from the beginning.
        AudioClip slice = decode_audio_file(src).slice_ms(250, 750);
        std::string out = dir / ("out." + c.output);
        slice.encode_to_file(out, c.output);
        AudioClip back = decode_audio_file(out);
        EXPECT_EQ(back.format(), c.expected) << label;
        EXPECT_EQ(back.frame_count(), 22050u) << label;
        EXPECT_EQ(back.channels(), 2) << label;
        if (c.identical) {
            EXPECT_TRUE(bytes_of(back.pcm_bytes()) == bytes_of(slice.pcm_bytes())) << label;
        } else {
            EXPECT_NEAR(back.level_dbfs(), slice.level_dbfs(), 0.001) << label;
        }
        auto info = probe_stream(out);
        EXPECT_EQ(info["sample_rate"], "44100") << label;
        if (c.expected == SampleFormat::S24) {
            // ffmpeg holds 24-bit audio in 32-bit samples, so the true width shows only in the raw
            // sample bits.
            EXPECT_EQ(info["bits_per_raw_sample"], "24") << label;
        }
    }
}

// What another reader (ffprobe) sees in each written format.
TEST(Encode, OutputsAreCompleteFilesOfTheirFormat) {
    TempDir dir;
    struct Case {
        std::string format, codec;
        int rate, channels;
        SampleFormat sample;
        // How far the duration may be off, in seconds. WAV and FLAC keep the exact frame count,
        // while MP3 works in blocks of about 26 ms at these rates and pads the ends.
        double tolerance_s;
    } cases[] = {
        {"wav", "pcm_s16le", 44100, 2, SampleFormat::S16, 0.0005},
        {"wav", "pcm_s24le", 48000, 1, SampleFormat::S24, 0.0005},
        {"wav", "pcm_f32le", 22050, 2, SampleFormat::F32, 0.0005},
        {"wav", "pcm_u8", 8000, 1, SampleFormat::U8, 0.0005},
        {"flac", "flac", 44100, 2, SampleFormat::S16, 0.0005},
        {"flac", "flac", 96000, 1, SampleFormat::S24, 0.0005},
        {"mp3", "mp3", 44100, 2, SampleFormat::S16, 0.06},
        {"mp3", "mp3", 22050, 1, SampleFormat::S24, 0.1},
    };
    for (const auto& c : cases) {
        std::string label = c.format + " " + c.codec + " " + std::to_string(c.rate);
        // 1.5 s, and an odd number of frames so that 8-bit and 24-bit mono data need a pad byte.
        std::size_t frames = static_cast<std::size_t>(c.rate) * 3 / 2 + 1;
        AudioClip clip(tone(c.sample, frames, c.channels, 0.5, c.rate), c.rate, c.channels, c.sample);
        std::string out = dir / ("out." + c.format);
        clip.encode_to_file(out, c.format);
        auto info = probe_stream(out);
        EXPECT_EQ(info["codec_name"], c.codec) << label;
        EXPECT_EQ(info["sample_rate"], std::to_string(c.rate)) << label;
        EXPECT_EQ(info["channels"], std::to_string(c.channels)) << label;
        // A missing duration turns into 0 here and fails the comparison.
        EXPECT_NEAR(std::atof(info["duration"].c_str()), static_cast<double>(frames) / c.rate, c.tolerance_s) << label;
        if (c.format == "wav") {
            Bytes file = read_file(out);
            std::uint32_t riff;
            std::memcpy(&riff, &file[4], 4);
            // The RIFF size must include the pad byte after odd data, so that size and its 8-byte
            // header add up to the whole file.
            EXPECT_EQ(riff + 8, file.size()) << label;
            EXPECT_EQ(file.size() % 2, 0u) << label;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Positions and lengths

TEST(Clip, LengthRoundsDownToWholeMilliseconds) {
    // 45 frames at 44100 Hz last 1.02 ms and count as 1, and 44099 frames last 999.98 ms and count
    // as 999. For 13230000 frames, frames times 1000 no longer fits in 32 bits, so the product
    // needs a wider type.
    struct Case {
        std::size_t frames;
        int rate;
        long long ms;
    } cases[] = {{0, 44100, 0},         {22, 44100, 0},       {45, 44100, 1},          {44099, 44100, 999},
                 {44100, 44100, 1000},  {4, 8000, 0},         {12, 8000, 1},           {13230000, 44100, 300000},
                 {1, 1, 1000},          {3, 2000, 1}};  // 1.5 ms is 1 whole ms
    for (const auto& c : cases) {
        AudioClip clip(Bytes(c.frames * 2), c.rate, 1, SampleFormat::S16);
        EXPECT_EQ(clip.length_ms(), c.ms) << c.frames << " frames at " << c.rate;
    }
}

TEST(Clip, SliceBoundsAndSharing) {
    // 1 s at 44.1 kHz, stereo: frame i holds the value i in both channels.
    const std::size_t frames = 44100;
    // Two 4-byte samples per frame. With the frame number as the sample value, a slice's first
    // sample tells where it was cut.
    Bytes pcm(frames * 8);
    for (std::size_t i = 0; i < frames; ++i) {
        auto v = static_cast<std::int32_t>(i);
        std::memcpy(&pcm[8 * i], &v, 4);
        std::memcpy(&pcm[8 * i + 4], &v, 4);
    }
    AudioClip clip(pcm, 44100, 2, SampleFormat::S32);
    // Both ends are turned into frames separately and then cut to the clip. 1 to 2 ms gives 44.1
    // and 88.2, so frames 44 up to 88; 999 ms gives 44055, which leaves 45. A negative start
    // counts as 0, and an end before the start gives an empty slice.
    struct Case {
        long long start, end;
        std::size_t first, count;
    } cases[] = {
        {0, 1000, 0, 44100},        {0, 1, 0, 44},           {1, 2, 44, 44},  // 44.1 frames per ms, floored
        {10, 20, 441, 441},         {999, 1000, 44055, 45},  {500, 1500, 22050, 22050},  // cut at the end
        {1000, 1200, 44100, 0},     {2000, 3000, 44100, 0},  {300, 200, 13230, 0},
        {-50, 10, 0, 441},          {7, 7, 308, 0},
    };
    for (const auto& c : cases) {
        AudioClip s = clip.slice_ms(c.start, c.end);
        std::string label = std::to_string(c.start) + ".." + std::to_string(c.end);
        EXPECT_EQ(s.frame_count(), c.count) << label;
        EXPECT_EQ(s.pcm_bytes().size(), c.count * 8) << label;
        EXPECT_EQ(s.sample_rate(), 44100) << label;
        EXPECT_EQ(s.format(), SampleFormat::S32) << label;
        // An empty slice has no sample to read, so its `first` is not checked.
        if (c.count > 0) {
            EXPECT_EQ(sample_at(s, 0), static_cast<double>(c.first)) << label;
            // The last sample of all, the right channel of the last frame, so the far edge is
            // checked as well as the near one.
            EXPECT_EQ(sample_at(s, 2 * c.count - 1), static_cast<double>(c.first + c.count - 1)) << label;
            // A view into the same buffer, no copy.
            EXPECT_EQ(s.pcm_bytes().data(), clip.pcm_bytes().data() + c.first * 8) << label;
        }
    }
    // A slice of a slice counts from its own start and outlives its parent.
    AudioClip inner;
    {
        // outer starts at frame 4410 and inner another 4410 frames later, at 8820. Both the parent
        // and the unnamed clip are gone after this block, so inner must hold a share of the buffer
        // itself.
        AudioClip outer = AudioClip(pcm, 44100, 2, SampleFormat::S32).slice_ms(100, 900);
        inner = outer.slice_ms(100, 200);
    }
    EXPECT_EQ(inner.frame_count(), 4410u);
    EXPECT_EQ(sample_at(inner, 0), 8820.0);
}

// ---------------------------------------------------------------------------------------------
// Level and normalisation

TEST(Level, SilenceSquareWavesAndHalfScale) {
    for (SampleFormat f : ALL_FORMATS) {
        int w = bytes_per_sample(f);
        auto make = [&](double fraction, std::size_t frames) {
            // A square wave at `fraction` of full scale (the negative half reaching it exactly).
            Bytes b(frames * w);
            for (std::size_t i = 0; i < frames; ++i) {
                double v = (i % 2 ? -1 : 1) * fraction * full_scale(f);
                // The positive half cannot reach full scale in an integer format and stops one
                // step below it: 32767 against -32768. Float has no such gap.
                if (v >= full_scale(f)) v = full_scale(f) - (f == SampleFormat::F32 ? 0 : 1);
                std::uint8_t* p = &b[i * w];
                switch (f) {
                    case SampleFormat::U8: *p = static_cast<std::uint8_t>(std::lround(v) + 128); break;
                    case SampleFormat::S16: { auto s = static_cast<std::int16_t>(std::lround(v)); std::memcpy(p, &s, 2); break; }
                    case SampleFormat::S24: { auto s = static_cast<std::int32_t>(std::lround(v)); std::memcpy(p, &s, 3); break; }
                    case SampleFormat::S32: { auto s = static_cast<std::int32_t>(std::llround(v)); std::memcpy(p, &s, 4); break; }
                    case SampleFormat::F32: { auto s = static_cast<float>(v); std::memcpy(p, &s, 4); break; }
                }
            }
            return AudioClip(b, 8000, 1, f);
        };
        std::string label = name_of(f);
        EXPECT_EQ(make(0.0, 1000).level_dbfs(), -std::numeric_limits<double>::infinity()) << label;
        // No frames at all must give the same answer as silence and not a division by zero.
        EXPECT_EQ(make(0.5, 0).level_dbfs(), -std::numeric_limits<double>::infinity()) << label;
        // The tolerance covers the missing step in the positive half. It is largest in 8 bits,
        // where 127 against 128 lowers the level by about 0.03 dB.
        EXPECT_NEAR(make(1.0, 1000).level_dbfs(), 0.0, 0.05) << label;
        EXPECT_NEAR(make(0.5, 1000).level_dbfs(), -6.0206, 0.01) << label;
        // In 8 bits a tenth of full scale is 12.8 and is stored as 13, which is -19.87 dB. The odd
        // count also leaves one sample over where samples are summed in pairs.
        EXPECT_NEAR(make(0.1, 1001).level_dbfs(), -20.0, 0.2) << label;
    }
    // Every channel counts: one silent channel beside a full one halves the power.
    Bytes stereo(2000 * 4);
    for (std::size_t i = 0; i < 2000; ++i) {
        std::int16_t v = i % 2 ? -32768 : 32767;
        // Writes the left channel only; the right one stays at zero.
        std::memcpy(&stereo[4 * i], &v, 2);
    }
    EXPECT_NEAR(AudioClip(stereo, 8000, 2, SampleFormat::S16).level_dbfs(), -3.0103, 0.001);
    // The most negative sample is full scale too, also where squares are summed in pairs.
    Bytes lowest(2 * 37);
    // Sets the high byte only, so every sample is -32768. Two such squares add up to 2^31, one
    // more than a signed 32-bit integer holds. 37 is odd, so there is also a sample without a
    // partner.
    for (std::size_t i = 0; i < 37; ++i) lowest[2 * i + 1] = 0x80;
    EXPECT_EQ(AudioClip(lowest, 8000, 1, SampleFormat::S16).level_dbfs(), 0.0);
    // One non-zero sample among silence is not silence.
    Bytes almost(2000, 0);
    // Byte 777 is the high byte of sample 388, which becomes 256.
    almost[777] = 1;
    EXPECT_TRUE(std::isfinite(AudioClip(almost, 8000, 1, SampleFormat::S16).level_dbfs()));
}

TEST(Level, PeakNormalisation) {
    for (SampleFormat f : ALL_FORMATS) {
        for (double headroom : {0.1, 0.0, 3.0, 20.0}) {
            std::string label = std::string(name_of(f)) + " headroom " + std::to_string(headroom);
            Bytes pcm = tone(f, 800, 2, 0.25);
            AudioClip clip(pcm, 8000, 2, f);
            AudioClip loud = clip.peak_normalized(headroom);
            double fs = full_scale(f);
            // Headroom is in dB below full scale: 20 dB gives a tenth, which is 3276.8 for 16-bit
            // samples.
            double target = fs * std::pow(10.0, -headroom / 20.0);
            double max_positive = f == SampleFormat::F32 ? 1.0 : fs - 1;
            // One step of rounding, or the top of the range when the target lies beyond it.
            double tolerance = f == SampleFormat::F32 ? 1e-6 : 1.0;
            // With no headroom the 16-bit target is 32768, but a positive peak stops at 32767, so
            // the integer formats get one more step there.
            EXPECT_NEAR(peak_of(loud), std::min(target, fs), tolerance + (target > max_positive ? 1.0 : 0.0)) << label;
            EXPECT_EQ(loud.format(), f) << label;
            EXPECT_EQ(loud.frame_count(), clip.frame_count()) << label;
            // One gain for every sample: the shape is kept.
            double gain = peak_of(loud) / peak_of(clip);
            for (std::size_t i : {3u, 100u, 1001u})
                EXPECT_NEAR(sample_at(loud, i), sample_at(clip, i) * gain, tolerance + std::fabs(sample_at(clip, i)) * 1e-3) << label;
            // The source is untouched.
            EXPECT_TRUE(bytes_of(clip.pcm_bytes()) == pcm) << label;
        }
        Bytes silent = tone(f, 100, 1, 0.0);
        AudioClip quiet(silent, 8000, 1, f);
        // Silence has no peak to scale by, so it must come back unchanged and not as the result of
        // a division by zero.
        EXPECT_TRUE(bytes_of(quiet.peak_normalized(0.1).pcm_bytes()) == silent) << name_of(f);
    }
    // A negative headroom would overshoot full scale: samples stop at the format's range.
    AudioClip clip(tone(SampleFormat::S16, 800, 1, 0.9), 8000, 1, SampleFormat::S16);
    // The target is about twice full scale, 65380. Samples must stop at the ends of the range and
    // not wrap round; the negative end is the one that gives a peak of 32768.
    AudioClip hot = clip.peak_normalized(-6);
    EXPECT_EQ(peak_of(hot), 32768.0);
}

// ---------------------------------------------------------------------------------------------
// Downmix and resampling

TEST(Clip, ToMonoAveragesChannels) {
    // Averages are rounded to the nearest value with halves away from zero: -3 and 0 give -1.5 and
    // so -2, while 1, 1 and 2 give 1.33 and so 1. The rows at the ends of the range fail if the
    // sum is kept in the sample's own type.
    struct Case {
        SampleFormat format;
        int channels;
        std::vector<double> in, out;  // in the format's units (U8 from 128)
    } cases[] = {
        {SampleFormat::S16, 2, {100, 200, -3, 0, 32767, 32767, -32768, -32768}, {150, -2, 32767, -32768}},
        {SampleFormat::S16, 3, {3, 3, 3, 1, 1, 2}, {3, 1}},
        {SampleFormat::U8, 2, {-128, 127, 10, 20}, {-1, 15}},  // -0.5 rounds away from zero
        {SampleFormat::S24, 2, {8388607, 8388607, -8388608, 0}, {8388607, -4194304}},
        {SampleFormat::S32, 2, {2147483647, 2147483647, -2147483648.0, -2147483648.0}, {2147483647, -2147483648.0}},
        {SampleFormat::F32, 2, {0.5, -0.25, 1, 1}, {0.125, 1}},
    };
    for (const auto& c : cases) {
        int w = bytes_per_sample(c.format);
        Bytes b(c.in.size() * w);
        for (std::size_t i = 0; i < c.in.size(); ++i) {
            std::uint8_t* p = &b[i * w];
            double v = c.in[i];
            // Cases are written around 0, so the 8-bit zero point is added here; sample_at takes
            // it off again when the result is read.
            if (c.format == SampleFormat::U8) *p = static_cast<std::uint8_t>(v + 128);
            else if (c.format == SampleFormat::F32) { float x = static_cast<float>(v); std::memcpy(p, &x, 4); }
            else { auto x = static_cast<std::int32_t>(static_cast<std::int64_t>(v)); std::memcpy(p, &x, w); }
        }
        AudioClip mono = AudioClip(b, 8000, c.channels, c.format).to_mono();
        ASSERT_EQ(mono.channels(), 1) << name_of(c.format);
        ASSERT_EQ(mono.format(), c.format) << name_of(c.format);
        ASSERT_EQ(mono.frame_count(), c.out.size()) << name_of(c.format);
        for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(sample_at(mono, i), c.out[i]) << name_of(c.format) << " " << i;
    }
    AudioClip one(tone(SampleFormat::S16, 10, 1), 8000, 1, SampleFormat::S16);
    // A mono clip comes back with the same buffer, without a copy.
    EXPECT_EQ(one.to_mono().pcm_bytes().data(), one.pcm_bytes().data());
}

TEST(Clip, ResamplingKeepsFormatAndChannels) {
    struct Case {
        SampleFormat format;
        int channels, from, to;
    } cases[] = {
        {SampleFormat::S16, 2, 44100, 22050}, {SampleFormat::S24, 1, 48000, 44100}, {SampleFormat::F32, 2, 22050, 48000},
        {SampleFormat::U8, 1, 8000, 16000},   {SampleFormat::S32, 6, 48000, 16000},
    };
    for (const auto& c : cases) {
        std::string label = std::string(name_of(c.format)) + " " + std::to_string(c.from) + "->" + std::to_string(c.to);
        // One second of sound, so the ideal number of output frames equals the new rate.
        AudioClip clip(tone(c.format, static_cast<std::size_t>(c.from), c.channels, 0.5, c.from), c.from, c.channels, c.format);
        AudioClip out = clip.with_sample_rate(c.to);
        EXPECT_EQ(out.sample_rate(), c.to) << label;
        EXPECT_EQ(out.channels(), c.channels) << label;
        EXPECT_EQ(out.format(), c.format) << label;
        EXPECT_NEAR(static_cast<double>(out.frame_count()), c.to, c.to * 0.002) << label;
        // Stricter than the check above it: since lengths round down, the result may not be a
        // single frame short, and it must be less than one millisecond too long.
        EXPECT_EQ(out.length_ms(), 1000) << label;
        // 8-bit samples are coarse, so requantising them moves the level more than in the wider
        // formats.
        EXPECT_NEAR(out.level_dbfs(), clip.level_dbfs(), c.format == SampleFormat::U8 ? 0.3 : 0.1) << label;
    }
    AudioClip clip(tone(SampleFormat::S16, 100, 1), 8000, 1, SampleFormat::S16);
    // An unchanged rate returns the same buffer and does no conversion.
    EXPECT_EQ(clip.with_sample_rate(8000).pcm_bytes().data(), clip.pcm_bytes().data());
    // A clip without frames must pass through and give an empty clip, not an error.
    EXPECT_EQ(AudioClip().slice_ms(0, 0).with_sample_rate(16000).frame_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Finding ffmpeg

namespace {

struct PathGuard {
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv.
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ~PathGuard() { ::setenv("PATH", saved.c_str(), 1); }
};

// The search goes by the execute permission, so a plain file with the right name would not do. The
// content is just a shell's first line.
void make_executable(const std::string& path) {
    write_file(path, {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
    ::chmod(path.c_str(), 0755);
}

}  // namespace

TEST(LocateFfmpeg, SearchPathThenFixedPlaces) {
    // PATH and the program settings are both changed below and shared by the process; the guards
    // restore them even if the test stops early.
    PathGuard path_guard;
    ProgramsGuard programs_guard;
    TempDir dir;
    fs::create_directories(dir.path / "real");
    make_executable(dir / "real/ffmpeg");
    make_executable(dir / "real/ffprobe");
    fs::create_directories(dir.path / "linked");
    // The link is expected back under its own path, so the lookup must follow it to check the
    // target without replacing the name.
    fs::create_symlink(dir / "real/ffmpeg", dir / "linked/ffmpeg");
    // A folder called ffmpeg. Folders normally carry execute permission, so the lookup must also
    // ask whether it is a regular file.
    fs::create_directories(dir.path / "folder/ffmpeg");
    fs::create_directories(dir.path / "plain");
    write_file(dir / "plain/ffmpeg", {'x'});  // not executable: the search path does not yield it
    fs::create_directories(dir.path / "empty");
    // Where the search path yields nothing, the fixed places decide (this machine has /usr/bin/ffmpeg).
    std::optional<std::string> fixed;
    // The first existing file in this order is the one expected. If none exists, fixed stays empty
    // and the lookup must return nothing.
    for (const char* p : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"})
        if (!fixed && fs::is_regular_file(p)) fixed = p;

    // The first rows show that the order of PATH decides and that unusable entries are passed
    // over. In the last two PATH holds no usable ffmpeg, so the fixed places are consulted.
    struct Case {
        std::string path;
        std::optional<std::string> expected;
    } cases[] = {
        {dir / "real" + ":" + dir / "linked", dir / "real/ffmpeg"},
        {dir / "empty" + ":" + dir / "linked" + ":" + dir / "real", dir / "linked/ffmpeg"},
        {dir / "folder" + ":" + dir / "plain" + ":" + dir / "real", dir / "real/ffmpeg"},
        {dir / "empty", fixed},
        {dir / "folder", fixed},
    };
    for (const auto& c : cases) {
        ::setenv("PATH", c.path.c_str(), 1);
        EXPECT_EQ(_locate_ffmpeg(), c.expected) << c.path;
    }

    // The ffprobe beside a found ffmpeg is wired in; without one the probe program stays.
    ::setenv("PATH", (dir / "real").c_str(), 1);
    set_converter_program("");
    // A marker value: it must be replaced while an ffprobe stands beside ffmpeg, and below it must
    // survive once that file is gone.
    set_probe_program("before");
    configure_ffmpeg();
    EXPECT_EQ(converter_program(), dir / "real/ffmpeg");
    EXPECT_EQ(probe_program(), dir / "real/ffprobe");

    fs::remove(dir / "real/ffprobe");
    set_probe_program("before");
    configure_ffmpeg();
    EXPECT_EQ(converter_program(), dir / "real/ffmpeg");
    EXPECT_EQ(probe_program(), "before");
}
