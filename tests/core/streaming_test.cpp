// Audio read in pieces into a temporary file must be the very audio a whole decode gives, for
// every reader and every transform, and the excerpts cut from it must be the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_clip.h"
#include "audio/pcm_stream.h"
#include "audio/spooled_audio.h"
#include "core/segment_extractor.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"
#include "util/md5.h"
#include "util/process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fixture::Pcm;

class Streaming : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        configure_ffmpeg();
        sources_ = new TempDir;
        // Several pieces long at every stage (pieces are 64 Ki frames, pipes are read by the
        // MiB), and not a whole number of milliseconds or windows long.
        Pcm pcm;
        pcm.rate = 44100;
        pcm.channels = 2;
        pcm.tone(900, 330, 0.4).noise(2500, 7).silence(1200).noise(1700, 9).tone(1100, 1000, 0.7);
        pcm.samples.insert(pcm.samples.end(), 2 * 17, 1234);  // 17 frames past the last ms
        base_ = sources_->path() + "/base.wav";
        fixture::write_wav(base_, pcm);
    }
    static void TearDownTestSuite() {
        delete sources_;
        sources_ = nullptr;
    }

    // `base_` converted by ffmpeg into `name` with `codec_args`.
    static std::string convert(const std::string& name, const std::vector<std::string>& codec_args) {
        const std::string path = sources_->path() + "/" + name;
        if (fs::exists(path)) return path;
        std::vector<std::string> argv = {converter_program(), "-nostdin", "-loglevel", "error", "-i", base_};
        argv.insert(argv.end(), codec_args.begin(), codec_args.end());
        argv.push_back(path);
        ProcessResult r = run_process(argv);
        if (r.exit_status != 0) throw std::runtime_error("fixture " + name + ": " + r.err);
        return path;
    }

    static inline TempDir* sources_ = nullptr;
    static inline std::string base_;
};

struct Source {
    const char* name;
    std::vector<std::string> codec_args;  // empty: the 16-bit WAV itself
};

// Every reader: WAV at each width (in process), WAV that only ffmpeg takes, FLAC (libFLAC), and
// the types that go through ffmpeg's pipe.
const std::vector<Source> SOURCES = {
    {"base.wav", {}},
    {"u8.wav", {"-c:a", "pcm_u8"}},
    {"s24.wav", {"-c:a", "pcm_s24le"}},
    {"s32.wav", {"-c:a", "pcm_s32le"}},
    {"f32.wav", {"-c:a", "pcm_f32le"}},
    {"f64.wav", {"-c:a", "pcm_f64le"}},
    {"adpcm.wav", {"-c:a", "adpcm_ms"}},
    {"s16.flac", {"-c:a", "flac"}},
    {"s24.flac", {"-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"}},
    {"a.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
    {"a.ogg", {"-c:a", "libvorbis"}},
    {"a.aiff", {"-c:a", "pcm_s16be"}},
    {"a.m4a", {"-c:a", "aac"}},
};

std::string describe(const SpooledAudio& a) {
    return std::to_string(a.sample_rate()) + " Hz x" + std::to_string(a.channels()) + " fmt " +
           std::to_string(static_cast<int>(a.format())) + ", " + std::to_string(a.frame_count()) + " frames";
}
std::string describe(const AudioClip& a) {
    return std::to_string(a.sample_rate()) + " Hz x" + std::to_string(a.channels()) + " fmt " +
           std::to_string(static_cast<int>(a.format())) + ", " + std::to_string(a.frame_count()) + " frames";
}

TEST_F(Streaming, PiecesGiveTheWholeDecodeForEveryReaderAndTransform) {
    struct Transform {
        const char* name;
        std::optional<int> rate;
        bool mono;
    };
    const Transform transforms[] = {
        {"as is", std::nullopt, false}, {"mono", std::nullopt, true}, {"16 kHz", 16000, false},
        {"22050 Hz mono", 22050, true}, {"same rate", 44100, false},
    };
    for (const Source& s : SOURCES) {
        const std::string path = s.codec_args.empty() ? base_ : convert(s.name, s.codec_args);
        // Every reader as it is and resampled with mono; every transform on a few of them.
        const bool all = s.name == std::string("base.wav") || s.name == std::string("f32.wav") ||
                         s.name == std::string("a.mp3");
        for (const Transform& t : transforms) {
            if (!all && t.name != std::string("as is") && t.name != std::string("22050 Hz mono")) continue;
            const std::string what = std::string(s.name) + ", " + t.name;
            const AudioClip whole = load_processed_clip(path, t.rate, t.mono);
            const SpooledAudio spooled = load_processed_audio(path, t.rate, t.mono);
            ASSERT_EQ(describe(spooled), describe(whole)) << what;
            EXPECT_EQ(md5_hex(spooled.frames(0, spooled.frame_count()).pcm_bytes()), md5_hex(whole.pcm_bytes()))
                << what;
            EXPECT_EQ(spooled.length_ms(), whole.length_ms()) << what;
            // A window read back is the whole clip's slice of the same milliseconds.
            EXPECT_EQ(md5_hex(spooled.slice_ms(1234, 2345).pcm_bytes()),
                      md5_hex(whole.slice_ms(1234, 2345).pcm_bytes()))
                << what;
        }
    }
}

// A FLAC file that libFLAC gives up on part way is read again through ffmpeg, as a whole decode
// hands it over; whatever was read before is dropped.
TEST_F(Streaming, DamagedFlacIsReadAgainThroughFfmpeg) {
    const std::string good = convert("s16.flac", {"-c:a", "flac"});
    std::ifstream in(good, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(bytes.size(), 4000u);
    // Garbage late in the stream, well past the first pieces.
    for (std::size_t i = bytes.size() * 3 / 4; i < bytes.size() * 3 / 4 + 64; ++i) bytes[i] = '\x5a';
    const std::string damaged = sources_->path() + "/damaged.flac";
    std::ofstream(damaged, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    for (bool mono : {false, true}) {
        const AudioClip whole = load_processed_clip(damaged, 16000, mono);
        const SpooledAudio spooled = load_processed_audio(damaged, 16000, mono);
        ASSERT_EQ(describe(spooled), describe(whole)) << mono;
        EXPECT_EQ(md5_hex(spooled.frames(0, spooled.frame_count()).pcm_bytes()), md5_hex(whole.pcm_bytes()))
            << mono;
    }
}

TEST_F(Streaming, ErrorsAreThoseOfTheWholeDecode) {
    TempDir dir;
    auto write = [&](const std::string& name, const std::string& bytes) {
        const std::string path = dir.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    // A float WAV with a NaN far into it: the file fails as a whole, with the reader's text.
    const std::string nan_wav = [&] {
        const std::string f32 = convert("f32.wav", {"-c:a", "pcm_f32le"});
        std::ifstream in(f32, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const float nan = std::nanf("");
        std::memcpy(bytes.data() + bytes.size() - 4000, &nan, 4);
        return write("nan.wav", bytes);
    }();
    struct Case {
        const char* name;
        std::string path;
        std::optional<int> rate;
    };
    const Case cases[] = {
        {"missing", dir.path() + "/none.wav", std::nullopt},
        {"folder", dir.path(), std::nullopt},
        {"not audio", write("junk.mp3", std::string(5000, 'x')), std::nullopt},
        {"empty", write("empty.ogg", ""), std::nullopt},
        {"NaN", nan_wav, std::nullopt},
        {"NaN resampled", nan_wav, 16000},
    };
    auto error_of = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    for (const Case& c : cases) {
        const std::string whole = error_of([&] { load_processed_clip(c.path, c.rate, false); });
        const std::string spooled = error_of([&] { load_processed_audio(c.path, c.rate, false); });
        EXPECT_NE(whole, "no error") << c.name;
        EXPECT_EQ(spooled, whole) << c.name;
    }
}

// The excerpts, records and names of a file cut from audio read in pieces are those cut from the
// whole decode, under every option that changes what is cut or kept.
TEST_F(Streaming, ExcerptsAreTheBytesOfTheWholeDecode) {
    struct Case {
        const char* name;
        const char* source;
        double duration;
        std::function<void(FixedLengthOptions&)> set;
    };
    const Case cases[] = {
        {"wav windows, short tail", "base.wav", 1.0, [](FixedLengthOptions&) {}},
        {"overlap and silence", "base.wav", 0.7,
         [](FixedLengthOptions& o) {
             o.hop_sec = 0.3;
             o.silence_thresh_dbfs = -50;
         }},
        {"pick one", "s24.flac", 0.5, [](FixedLengthOptions& o) { o.pick_one_random = true; }},
        {"pick one among loud", "a.mp3", 0.4,
         [](FixedLengthOptions& o) {
             o.pick_one_random = true;
             o.silence_thresh_dbfs = -45;
         }},
        {"normalised flac out, split", "a.ogg", 1.3,
         [](FixedLengthOptions& o) {
             o.normalize_loudness = true;
             o.normalize_headroom_db = 1.5;
             o.output_format = "flac";
             o.split_label = "val";
         }},
        {"resampled mono", "f32.wav", 0.9,
         [](FixedLengthOptions& o) {
             o.target_sample_rate = 16000;
             o.force_mono = true;
         }},
        {"mp3 out", "a.m4a", 2.0, [](FixedLengthOptions& o) { o.output_format = "mp3"; }},
    };
    for (const Case& c : cases) {
        const Source& s = *std::find_if(SOURCES.begin(), SOURCES.end(),
                                        [&](const Source& x) { return std::string(x.name) == c.source; });
        const std::string path = s.codec_args.empty() ? base_ : convert(s.name, s.codec_args);
        TempDir out;
        // The same source twice in one run: the second file's excerpts are all duplicates.
        auto run = [&](const std::string& dest, bool whole) {
            DedupRegistry registry;
            FixedLengthOptions o;
            c.set(o);
            o.dedup_registry = &registry;
            if (whole) {
                o.load_audio = [&o](const std::string& p) {
                    return SpooledAudio::from_clip(load_processed_clip(p, o.target_sample_rate, o.force_mono));
                };
            }
            std::vector<SegmentResult> results;
            for (int i = 0; i < 2; ++i) results.push_back(extract_fixed_length_segments(path, dest, c.duration, o));
            return results;
        };
        const auto want = run(out.path() + "/whole", true);
        const auto got = run(out.path() + "/pieces", false);
        for (std::size_t f = 0; f < want.size(); ++f) {
            ASSERT_EQ(got[f].records.size(), want[f].records.size()) << c.name;
            EXPECT_EQ(got[f].dropped_short_tail, want[f].dropped_short_tail) << c.name;
            EXPECT_EQ(got[f].notes, want[f].notes) << c.name;
            for (std::size_t i = 0; i < want[f].records.size(); ++i) {
                const SegmentRecord& a = got[f].records[i];
                const SegmentRecord& b = want[f].records[i];
                const std::string at = std::string(c.name) + " file " + std::to_string(f) + " record " + std::to_string(i);
                EXPECT_EQ(a.segment_index, b.segment_index) << at;
                EXPECT_EQ(a.status, b.status) << at;
                EXPECT_EQ(a.start_sec, b.start_sec) << at;
                EXPECT_EQ(a.end_sec, b.end_sec) << at;
                EXPECT_EQ(std::isinf(a.dbfs) ? -1e300 : a.dbfs, std::isinf(b.dbfs) ? -1e300 : b.dbfs) << at;
                EXPECT_EQ(fs::relative(a.output_path.empty() ? out.path() : a.output_path, out.path() + "/pieces")
                              .string(),
                          fs::relative(b.output_path.empty() ? out.path() : b.output_path, out.path() + "/whole")
                              .string())
                    << at;
                if (a.status == "written") {
                    std::ifstream fa(a.output_path, std::ios::binary), fb(b.output_path, std::ios::binary);
                    std::string ba((std::istreambuf_iterator<char>(fa)), {}), bb((std::istreambuf_iterator<char>(fb)), {});
                    EXPECT_FALSE(ba.empty()) << at;
                    EXPECT_TRUE(ba == bb) << at;
                }
            }
        }
        EXPECT_EQ(got[1].segments_skipped_duplicate,
                  got[0].segments_written + got[0].segments_skipped_duplicate)
            << c.name;
    }
}

}  // namespace
}  // namespace corvane
