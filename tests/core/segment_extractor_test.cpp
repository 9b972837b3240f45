/*
 * Generates WAV files with known content, cuts them with extract_fixed_length_segments and checks
 * the returned records, the counters and the excerpts on disk. The fixture supplies a temporary
 * folder with a place for sources and a destination path that it does not create, so tests can
 * tell whether extraction made the folder. Expected levels, digests and random picks are computed
 * with the library's own functions on the same audio, which makes those checks exact comparisons.
 * Options start from their defaults in each test, and duplicates are tracked through a registry
 * that the caller owns and passes by pointer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "audio/audio_clip.h"
#include "util/md5.h"
#include "core/segment_extractor.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fixture::Pcm;

struct Window { long long index; double start, end; std::string status; };

// Keeps the order of the records, so comparing two lists also checks the order in which windows
// were reported.
std::vector<Window> windows_of(const SegmentResult& r) {
    std::vector<Window> out;
    for (const auto& rec : r.records) out.push_back({rec.segment_index, rec.start_sec, rec.end_sec, rec.status});
    return out;
}

// Doubles are compared exactly. This works because the expected times are built as whole
// milliseconds divided by 1000.0, and the records must hold the very same values.
bool operator==(const Window& a, const Window& b) {
    return a.index == b.index && a.start == b.start && a.end == b.end && a.status == b.status;
}
// Lets a failed EXPECT_EQ print readable windows instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Window& w) {
    return o << "{" << w.index << " " << w.start << "-" << w.end << " " << w.status << "}";
}

// GoogleTest builds a new fixture object for each test, so no sources or excerpts carry over from
// one test to the next.
class SegmentExtractor : public ::testing::Test {
protected:
    void SetUp() override { configure_ffmpeg(); }
    // The name may contain a subfolder, as in a/x.wav, which is how two sources with the same stem
    // can exist side by side. The parent folders are created first because of that.
    std::string in(const std::string& name, const Pcm& pcm) {
        std::string path = dir.path() + "/in/" + name;
        fs::create_directories(fs::path(path).parent_path());
        fixture::write_wav(path, pcm);
        return path;
    }
    // Only names the folder. Tests append a suffix to get separate sibling folders, for example
    // out2 for a second run.
    std::string out() const { return dir.path() + "/out"; }
    TempDir dir;
};

TEST_F(SegmentExtractor, WindowsAndShortTail) {
    struct Case {
        const char* name;
        long long file_ms;
        double duration;
        std::optional<double> hop;
        long long segment_ms;
        std::vector<long long> starts_ms;
        bool dropped_short_tail;
    };
    // Without a hop, windows start one duration apart. With 1500 ms hops a 3900 ms file gets
    // starts 0 and 1500, since a window at 3000 would end at 4000; a 4000 ms file has room for it.
    // Halves of a millisecond round to the even neighbour: 12.5 to 12, 13.5 to 14, and a hop of
    // 498.5 to 498. In these rows the tail flag is set when the file runs on past the last
    // window's end, and stays false for an empty file.
    const Case cases[] = {
        {"exactly two durations", 2000, 1.0, std::nullopt, 1000, {0, 1000}, false},
        {"one millisecond more", 2001, 1.0, std::nullopt, 1000, {0, 1000}, true},
        {"shorter than one duration", 999, 1.0, std::nullopt, 1000, {}, true},
        {"empty file", 0, 1.0, std::nullopt, 1000, {}, false},
        {"hop 0 is side by side", 2000, 1.0, 0.0, 1000, {0, 1000}, false},
        {"overlap", 2000, 1.0, 0.5, 1000, {0, 500, 1000}, false},
        {"hop larger than duration leaves gaps", 3900, 1.0, 1.5, 1000, {0, 1500}, true},
        {"gaps ending with the file", 4000, 1.0, 1.5, 1000, {0, 1500, 3000}, false},
        {"12.5 ms rounds to 12", 1000, 0.0125, 0.5, 12, {0, 500}, true},
        {"13.5 ms rounds to 14", 1000, 0.0135, 0.4985, 14, {0, 498}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        Pcm pcm;
        pcm.tone(c.file_ms);
        std::string src = in("f" + std::to_string(n) + ".wav", pcm);
        // The counter moves on only here, after the source name used it, so source and destination
        // of a case share a number and no two cases share a folder.
        std::string dest = out() + std::to_string(n++);
        FixedLengthOptions opt;
        opt.hop_sec = c.hop;
        SegmentResult r = extract_fixed_length_segments(src, dest, c.duration, opt);
        const long long seg_ms = c.segment_ms;
        // Expected indexes run from 0 without gaps, even where the hop leaves audio between
        // windows uncovered.
        std::vector<Window> want;
        for (std::size_t i = 0; i < c.starts_ms.size(); ++i)
            want.push_back({static_cast<long long>(i), c.starts_ms[i] / 1000.0,
                            (c.starts_ms[i] + seg_ms) / 1000.0, "written"});
        EXPECT_EQ(windows_of(r), want) << c.name;
        EXPECT_EQ(r.dropped_short_tail, c.dropped_short_tail) << c.name;
        EXPECT_EQ(r.segments_written, static_cast<long long>(c.starts_ms.size())) << c.name;
        EXPECT_EQ(r.source, src);
        EXPECT_EQ(r.output_dir, dest);
        for (const auto& rec : r.records) {
            EXPECT_TRUE(fs::exists(rec.output_path)) << rec.output_path;
            // The decoded length must equal the rounded window length, so a 12.5 ms request has to
            // give a 12 ms file.
            EXPECT_EQ(decode_audio_file(rec.output_path).length_ms(), seg_ms) << c.name;
        }
    }
}

TEST_F(SegmentExtractor, BadDurationsAreRejectedBeforeAnythingHappens) {
    struct Case { double duration; std::optional<double> hop; const char* message; };
    // NaN is listed because a test for duration <= 0 is false for it and would let it through. The
    // values 0.0004 and 0.0005 are positive but under one millisecond, so they get a different
    // message that quotes the value. A hop of 0 is not here, since the window table accepts it as
    // side by side.
    const Case cases[] = {
        {0.0, std::nullopt, "duration_sec must be > 0"},
        {-1.0, std::nullopt, "duration_sec must be > 0"},
        {std::nan(""), std::nullopt, "duration_sec must be > 0"},
        {1.0, -0.5, "hop_sec must be > 0"},
        {0.0004, std::nullopt, "duration_sec must be at least 0.001 (1 ms), got 0.0004"},
        {1.0, 0.0005, "hop_sec must be at least 0.001 (1 ms), got 0.0005"},
    };
    for (const auto& c : cases) {
        FixedLengthOptions opt;
        opt.hop_sec = c.hop;
        // With a split label there are two folder levels that could be created too early; the
        // check on the parent catches both.
        opt.split_label = "train";
        // The source does not exist: a decoding error would show that the check came too late.
        try {
            extract_fixed_length_segments(dir.path() + "/missing.wav", out(), c.duration, opt);
            // ADD_FAILURE does not leave the test, so the folder check and the remaining cases
            // still run.
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_FALSE(fs::exists(out())) << c.message;
    }
}

TEST_F(SegmentExtractor, SilenceFilter) {
    Pcm pcm;
    pcm.silence(1000).tone(1000, 440, 0.5).tone(1000, 440, 0.01);
    std::string src = in("s.wav", pcm);
    const AudioClip clip = decode_audio_file(src);
    // Levels are measured on the decoded file rather than worked out from the amplitudes, so they
    // can serve as exact thresholds and exact expected values below.
    const double loud = clip.slice_ms(1000, 2000).level_dbfs();
    const double quiet = clip.slice_ms(2000, 3000).level_dbfs();
    const double NEG_INF = -std::numeric_limits<double>::infinity();
    ASSERT_LT(quiet, loud);

    struct Case { const char* name; std::optional<double> thresh; std::vector<std::string> status; };
    // A window is silent when its level is strictly below the threshold, so a level equal to it is
    // kept. Digital silence measures minus infinity, which is not below a threshold of minus
    // infinity, yet it must still be skipped. As quiet is negative, nextafter towards 0.0 gives
    // the next higher double, which puts the quiet tone just under the threshold.
    const Case cases[] = {
        {"filter off", std::nullopt, {"written", "written", "written"}},
        {"minus infinity still skips digital silence", NEG_INF,
         {"skipped_silent", "written", "written"}},
        {"level equal to the threshold is kept", quiet, {"skipped_silent", "written", "written"}},
        {"just below the threshold", std::nextafter(quiet, 0.0),
         {"skipped_silent", "written", "skipped_silent"}},
        {"threshold 0", 0.0, {"skipped_silent", "skipped_silent", "skipped_silent"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        FixedLengthOptions opt;
        opt.silence_thresh_dbfs = c.thresh;
        SegmentResult r = extract_fixed_length_segments(src, out() + std::to_string(n++), 1.0, opt);
        std::vector<std::string> status;
        for (const auto& rec : r.records) status.push_back(rec.status);
        // Silent records come first, so compare by index.
        std::vector<std::string> by_index(3);
        // Indexing by segment_index relies on the three windows being numbered 0 to 2.
        for (const auto& rec : r.records) by_index[rec.segment_index] = rec.status;
        EXPECT_EQ(by_index, c.status) << c.name;
        long long silent = std::count(c.status.begin(), c.status.end(), "skipped_silent");
        EXPECT_EQ(r.segments_skipped_silent, silent) << c.name;
        for (const auto& rec : r.records) {
            // The measured level is recorded whether the window was written or skipped, and the
            // threshold has no influence on it.
            const double want = rec.segment_index == 0 ? NEG_INF : rec.segment_index == 1 ? loud : quiet;
            EXPECT_EQ(rec.dbfs, want) << c.name << " window " << rec.segment_index;
        }
    }
}

// Records come in three groups: silent windows, then windows that were not picked, then the
// written one. Within the first two groups the window indexes rise.
TEST_F(SegmentExtractor, RecordOrderWithPickAndSilence) {
    // Windows: 0 silent, 1 tone, 2 silent, 3 tone, 4 tone, 5 silent.
    Pcm pcm;
    pcm.silence(1000).tone(1000, 300).silence(1000).tone(1000, 500).tone(1000, 700).silence(1000);
    std::string src = in("p.wav", pcm);
    FixedLengthOptions opt;
    opt.silence_thresh_dbfs = -60;
    opt.pick_one_random = true;
    SegmentResult r = extract_fixed_length_segments(src, out(), 1.0, opt);

    const long long candidates[] = {1, 3, 4};
    // pick_one_index gives a position among the three audible windows, not a window index. A
    // result of 1 selects window 3, leaving 1 and 4 as not selected.
    const long long chosen = candidates[pick_one_index(src, 3)];
    std::vector<std::pair<long long, std::string>> want = {
        {0, "skipped_silent"}, {2, "skipped_silent"}, {5, "skipped_silent"}};
    for (long long c : candidates)
        if (c != chosen) want.push_back({c, "skipped_not_selected"});
    want.push_back({chosen, "written"});
    std::vector<std::pair<long long, std::string>> got;
    for (const auto& rec : r.records) got.push_back({rec.segment_index, rec.status});
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.segments_skipped_other, 2);
    EXPECT_EQ(r.segments_written, 1);
    for (const auto& rec : r.records) {
        // Windows that lost the pick still carry their measured level, which is finite because
        // they hold a tone.
        if (rec.status == "skipped_not_selected") {
            EXPECT_TRUE(std::isfinite(rec.dbfs));
        }
    }

    // The same path picks the same window in another call.
    SegmentResult again = extract_fixed_length_segments(src, out() + "2", 1.0, opt);
    // The written record is the last one, so back() is the chosen window. The destination differs
    // from the first call, which shows that the pick does not depend on it.
    EXPECT_EQ(again.records.back().segment_index, chosen);

    // Every window silent: nothing to pick, no "not selected" records.
    Pcm quiet;
    quiet.silence(3000);
    SegmentResult none = extract_fixed_length_segments(in("q.wav", quiet), out() + "3", 1.0, opt);
    EXPECT_EQ(none.records.size(), 3u);
    EXPECT_EQ(none.segments_skipped_other, 0);
    EXPECT_EQ(none.segments_skipped_silent, 3);
}

// The two files must be cut in this order with one shared registry. File a registers contents 1
// and 2 and finds its third window repeated; file b then finds content 2 already known and adds
// only content 3, which makes three entries.
TEST_F(SegmentExtractor, DuplicatesWithinAndAcrossFiles) {
    Pcm a;
    a.noise(1000, 1).noise(1000, 2).noise(1000, 1);  // window 2 repeats window 0
    Pcm b;
    b.noise(1000, 2).noise(1000, 3);  // window 0 repeats a's window 1
    std::string src_a = in("a.wav", a), src_b = in("b.wav", b);
    DedupRegistry registry;
    FixedLengthOptions opt;
    opt.dedup_registry = &registry;
    SegmentResult ra = extract_fixed_length_segments(src_a, out(), 1.0, opt);
    SegmentResult rb = extract_fixed_length_segments(src_b, out(), 1.0, opt);

    ASSERT_EQ(ra.records.size(), 3u);
    EXPECT_EQ(ra.records[2].status, "skipped_duplicate");
    // A duplicate points at the excerpt that was written first and has no output path of its own.
    EXPECT_EQ(ra.records[2].duplicate_of, out() + "/a_seg0000.wav");
    EXPECT_EQ(ra.records[2].output_path, "");
    EXPECT_EQ(ra.segments_skipped_duplicate, 1);
    EXPECT_FALSE(fs::exists(out() + "/a_seg0002.wav"));
    ASSERT_EQ(rb.records.size(), 2u);
    EXPECT_EQ(rb.records[0].status, "skipped_duplicate");
    EXPECT_EQ(rb.records[0].duplicate_of, out() + "/a_seg0001.wav");
    EXPECT_EQ(rb.records[1].status, "written");
    EXPECT_EQ(registry.size(), 3u);
    // Each key is the 32-digit hexadecimal MD5 of the excerpt's PCM bytes and each value is the
    // path of the file holding them. Decoding the WAV must give back the same samples for the
    // digests to match.
    for (const auto& [digest, path] : registry) {
        EXPECT_EQ(digest.size(), 32u);
        EXPECT_EQ(md5_hex(decode_audio_file(path).pcm_bytes()), digest) << path;
    }

    // An entry left empty by a failed write still marks the content as a duplicate.
    DedupRegistry failed;
    const AudioClip first = decode_audio_file(src_b).slice_ms(0, 1000);
    failed[md5_hex(first.pcm_bytes())] = "";
    // Switching the pointer replaces the registry for later calls, so the entries collected from
    // the first two files play no part here.
    opt.dedup_registry = &failed;
    SegmentResult rc = extract_fixed_length_segments(src_b, out() + "2", 1.0, opt);
    EXPECT_EQ(rc.records[0].status, "skipped_duplicate");
    EXPECT_EQ(rc.records[0].duplicate_of, "");

    // Without a registry nothing is a duplicate.
    opt.dedup_registry = nullptr;
    SegmentResult rd = extract_fixed_length_segments(src_a, out() + "3", 1.0, opt);
    // Window 2 still repeats window 0, but all three are written now.
    EXPECT_EQ(rd.segments_written, 3);
}

TEST_F(SegmentExtractor, DuplicateKeyIsTheProcessedAudio) {
    // Window 1 holds window 0's samples doubled: different raw audio, identical once both are
    // peak-normalised (a gain of exactly one half apart).
    Pcm pcm;
    pcm.noise(1000, 5, 0.2);
    // The count is taken before the loop because push_back grows the vector; testing against the
    // live size would never end. The doubled values must also fit in 16 bits, or the cast would
    // change them and the windows would no longer be scaled copies.
    const std::size_t n = pcm.samples.size();
    for (std::size_t i = 0; i < n; ++i)
        pcm.samples.push_back(static_cast<std::int16_t>(pcm.samples[i] * 2));
    std::string src = in("n.wav", pcm);
    struct Case { bool normalize; long long duplicates; };
    for (const Case c : {Case{false, 0}, Case{true, 1}}) {
        // Each case needs an empty registry, otherwise content registered by one pass could count
        // as a duplicate in the next. The digest is taken after normalising, so only the second
        // case finds a match.
        DedupRegistry registry;
        FixedLengthOptions opt;
        opt.dedup_registry = &registry;
        opt.normalize_loudness = c.normalize;
        SegmentResult r = extract_fixed_length_segments(
            src, out() + (c.normalize ? "n" : "raw"), 1.0, opt);
        EXPECT_EQ(r.segments_skipped_duplicate, c.duplicates) << "normalize " << c.normalize;
    }
}

TEST_F(SegmentExtractor, SplitFolderIsCreatedEvenWhenNothingIsWritten) {
    Pcm pcm;
    // 2500 ms gives two silent windows and a 500 ms remainder, so the tail flag is set although no
    // excerpt is written.
    pcm.silence(2500);
    FixedLengthOptions opt;
    opt.silence_thresh_dbfs = -40;
    opt.split_label = "val";
    SegmentResult r = extract_fixed_length_segments(in("quiet.wav", pcm), out(), 1.0, opt);
    EXPECT_TRUE(fs::is_directory(out() + "/val"));
    // The reported output_dir includes the split folder, not just the destination that was passed
    // in.
    EXPECT_EQ(r.output_dir, out() + "/val");
    EXPECT_EQ(r.segments_written, 0);
    EXPECT_TRUE(r.dropped_short_tail);
    for (const auto& rec : r.records) EXPECT_EQ(rec.split, "val");
}

TEST_F(SegmentExtractor, NormalisedExcerptKeepsTheRawLevel) {
    Pcm pcm;
    pcm.tone(1000, 440, 0.1);
    std::string src = in("t.wav", pcm);
    const double raw = decode_audio_file(src).slice_ms(0, 1000).level_dbfs();
    FixedLengthOptions opt;
    opt.normalize_loudness = true;
    opt.normalize_headroom_db = 1.0;
    SegmentResult r = extract_fixed_length_segments(src, out(), 1.0, opt);
    ASSERT_EQ(r.records.size(), 1u);
    // The record describes the source audio, so its level must be the one measured before the gain
    // is applied, while the written file carries the new level.
    EXPECT_EQ(r.records[0].dbfs, raw);
    const AudioClip written = decode_audio_file(r.records[0].output_path);
    // A sine's RMS sits 3.01 dB under its peak, which is now at -1 dBFS.
    EXPECT_NEAR(written.level_dbfs(), -1.0 - 3.0103, 0.05);
}

// The source is 8 kHz stereo and 2000 ms long. Conversion changes the rate and the channel count
// but not the duration, so two windows of exactly 1000 ms are still expected.
TEST_F(SegmentExtractor, ResampleAndMonoComeFirst) {
    Pcm pcm;
    pcm.rate = 8000;
    pcm.channels = 2;
    pcm.tone(2000);
    FixedLengthOptions opt;
    opt.target_sample_rate = 16000;
    opt.force_mono = true;
    SegmentResult r = extract_fixed_length_segments(in("st.wav", pcm), out(), 1.0, opt);
    ASSERT_EQ(r.segments_written, 2);
    const AudioClip written = decode_audio_file(r.records[0].output_path);
    EXPECT_EQ(written.sample_rate(), 16000);
    EXPECT_EQ(written.channels(), 1);
    EXPECT_EQ(written.length_ms(), 1000);
}

TEST_F(SegmentExtractor, DecodingErrorLeavesNoFolder) {
    std::string bad = dir.path() + "/in/corrupt.wav";
    fs::create_directories(dir.path() + "/in");
    // The file starts with a RIFF tag but has no valid content behind it, so it exists and can be
    // opened, yet fails in decoding. No folder may appear, which means decoding has to finish
    // before the destination is created.
    std::ofstream(bad) << "RIFF this is not audio at all";
    FixedLengthOptions opt;
    opt.split_label = "train";
    EXPECT_ANY_THROW(extract_fixed_length_segments(bad, out(), 1.0, opt));
    EXPECT_FALSE(fs::exists(out()));
    EXPECT_ANY_THROW(extract_fixed_length_segments(dir.path() + "/in/missing.wav", out(), 1.0, opt));
}

TEST_F(SegmentExtractor, SameStemNeverOverwrites) {
    Pcm one, two, three;
    one.noise(2000, 11);
    two.noise(1000, 12);
    three.noise(1000, 13);
    std::string a = in("a/x.wav", one), b = in("b/x.wav", two);
    std::string c = dir.path() + "/in/x.flac";
    // The third source has another extension but the same stem x, and its excerpts are WAV files
    // too, so its names would collide with those of the first two.
    decode_audio_file(in("c.wav", three)).encode_to_file(c, "flac");
    // Elements of a braced list are evaluated from left to right, so the files are cut in the
    // order a, b, c. The suffixes depend on that order: x, then x_2, then x_3.
    const SegmentResult results[] = {
        extract_fixed_length_segments(a, out(), 1.0),
        extract_fixed_length_segments(b, out(), 1.0),
        extract_fixed_length_segments(c, out(), 1.0),
    };
    EXPECT_EQ(results[0].records[0].output_path, out() + "/x_seg0000.wav");
    EXPECT_EQ(results[0].records[1].output_path, out() + "/x_seg0001.wav");
    EXPECT_EQ(results[1].records[0].output_path, out() + "/x_2_seg0000.wav");
    EXPECT_EQ(results[2].records[0].output_path, out() + "/x_3_seg0000.wav");
    // Every output path holds its own source's audio.
    for (const auto& r : results)
        for (const auto& rec : r.records) {
            // Rounding turns the recorded seconds back into whole milliseconds, where a plain cast
            // could land one lower after the multiplication.
            const AudioClip src = decode_audio_file(rec.source)
                                      .slice_ms(std::llround(rec.start_sec * 1000),
                                                std::llround(rec.end_sec * 1000));
            // Comparing PCM digests rather than file bytes works for the FLAC source as well,
            // since only the samples have to agree.
            EXPECT_EQ(md5_hex(decode_audio_file(rec.output_path).pcm_bytes()),
                      md5_hex(src.pcm_bytes()))
                << rec.output_path;
        }
}

TEST_F(SegmentExtractor, NamesFromTheStem) {
    Pcm pcm;
    pcm.tone(1000);
    struct Case { const char* file; const char* format; const char* name; };
    // Only the last extension is removed, so a.b.wav keeps a.b. A name that is just .wav counts as
    // all stem under std::filesystem rules and stays whole. Commas, quotes and non-ASCII letters
    // go into the file name unchanged, and the new extension follows the output format, not the
    // source.
    const Case cases[] = {
        {"a.b.wav", "wav", "a.b_seg0000.wav"},
        {".wav", "wav", ".wav_seg0000.wav"},
        {"Grüße, \"rain\" -1.wav", "wav", "Grüße, \"rain\" -1_seg0000.wav"},
        {"f.wav", "flac", "f_seg0000.flac"},
    };
    for (const auto& c : cases) {
        FixedLengthOptions opt;
        opt.output_format = c.format;
        // All cases share one destination; their stems differ, so no numbered suffix is expected.
        SegmentResult r = extract_fixed_length_segments(in(c.file, pcm), out(), 1.0, opt);
        ASSERT_EQ(r.records.size(), 1u) << c.file;
        EXPECT_EQ(r.records[0].output_path, out() + "/" + c.name);
        EXPECT_EQ(decode_audio_file(r.records[0].output_path).length_ms(), 1000) << c.file;
    }
}

}  // namespace
}  // namespace corvane
