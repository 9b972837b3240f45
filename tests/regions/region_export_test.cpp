// Region export of one file, driven by regions built by hand: the filters, the pick, records,
// names, duplicates, split folders and the error paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_clip.h"
#include "core/segment_extractor.h"
#include "util/text_format.h"
#include "regions/bf_segment_extractor.h"
#include "regions/hand_regions.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fixture::Pcm;
using testing::HandRegions;
using testing::region;

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

class RegionExport : public ::testing::Test {
protected:
    void SetUp() override {
        configure_ffmpeg();
        corpus = dir.path() + "/run/corpus";
        fs::create_directories(corpus);
    }
    // Eight seconds of noise: every slice differs from every other.
    std::string noisy(const std::string& name, unsigned seed = 1, long long ms = 8000) {
        Pcm pcm;
        pcm.noise(ms, seed);
        return in(name, pcm);
    }
    std::string in(const std::string& name, const Pcm& pcm) {
        std::string path = dir.path() + "/in/" + name;
        fs::create_directories(fs::path(path).parent_path());
        fixture::write_wav(path, pcm);
        return path;
    }
    double level(const std::string& path, long long start_ms, long long end_ms) const {
        return decode_audio_file(path).slice_ms(start_ms, end_ms).level_dbfs();
    }
    TempDir dir;
    std::string corpus;
    HandRegions analyser;
};

// Regions are whole analysis windows (about 1.486 s); the length filter compares the region's
// duration with the requested one as they are, and a kept region is cut from its start rounded
// to whole milliseconds.
TEST_F(RegionExport, LengthFilterAndTrimmedBounds) {
    struct Case {
        long long first, windows;
        double duration_sec;
        bool exported;
        double start_sec, end_sec;  // of the record
    };
    const double one_window = window_time(1);
    const Case cases[] = {
        {0, 1, 1.0, true, 0.0, 1.0},
        {0, 1, 1.49, false, 0.0, 1.486077097505669},
        {0, 1, one_window, true, 0.0, 1.486},  // exactly as long: kept
        {0, 2, 2.97, true, 0.0, 2.97},
        {0, 2, 2.98, false, 0.0, 2.972154195011338},
        {3, 1, 1.0, true, 4.458, 5.458},
        {3, 1, 2.0, false, 4.458231292517007, 5.944308390022676},
        {1, 3, 0.1, true, 1.486, 1.586},
    };
    const std::string path = noisy("park.wav");
    for (const auto& c : cases) {
        SCOPED_TRACE("windows " + std::to_string(c.first) + "+" + std::to_string(c.windows) +
                     " at " + format_real(c.duration_sec));
        fs::remove_all(corpus);
        analyser.set(path, {region(TYPE_FORE, c.first, c.windows, 0.0625, -0.0004)});
        SegmentResult r = extract_bf_classifier_segments(analyser, path, corpus, c.duration_sec);
        ASSERT_EQ(r.records.size(), 1u);
        const SegmentRecord& rec = r.records[0];
        EXPECT_EQ(rec.source, path);
        EXPECT_EQ(rec.split, "");
        EXPECT_EQ(rec.segment_index, 0);
        EXPECT_EQ(rec.start_sec, c.start_sec);
        EXPECT_EQ(rec.end_sec, c.end_sec);
        EXPECT_EQ(rec.region_type, "fore");
        EXPECT_EQ(rec.arousal, "0.062");  // a tie goes to the even digit
        EXPECT_EQ(rec.valence, "-0.000");
        EXPECT_EQ(rec.duplicate_of, "");
        EXPECT_EQ(r.segments_skipped_silent, 0);
        EXPECT_FALSE(r.dropped_short_tail);
        EXPECT_EQ(r.output_dir, corpus);
        if (c.exported) {
            const long long start_ms = seconds_to_ms(c.start_sec);
            const long long end_ms = start_ms + seconds_to_ms(c.duration_sec);
            EXPECT_EQ(rec.status, "written");
            EXPECT_EQ(rec.output_path, corpus + "/park_fore_seg0000.wav");
            EXPECT_EQ(rec.dbfs, level(path, start_ms, end_ms));
            EXPECT_EQ(r.segments_written, 1);
            EXPECT_EQ(r.segments_skipped_other, 0);
            // The excerpt is the source's samples from the rounded start, exactly the duration.
            const AudioClip want = decode_audio_file(path).slice_ms(start_ms, end_ms);
            const AudioClip written = decode_audio_file(rec.output_path);
            EXPECT_EQ(written.length_ms(), end_ms - start_ms);
            ASSERT_EQ(written.pcm_bytes().size(), want.pcm_bytes().size());
            EXPECT_TRUE(std::equal(written.pcm_bytes().begin(), written.pcm_bytes().end(),
                                   want.pcm_bytes().begin()));
        } else {
            EXPECT_EQ(rec.status, "skipped_too_short");
            EXPECT_EQ(rec.dbfs, 0.0);
            EXPECT_EQ(rec.output_path, "");
            EXPECT_EQ(r.segments_written, 0);
            EXPECT_EQ(r.segments_skipped_other, 1);
            EXPECT_TRUE(fs::is_empty(corpus));
        }
    }
}

TEST_F(RegionExport, IncludedTypes) {
    const std::string path = noisy("park.wav");
    analyser.set(path, {region(TYPE_FORE, 0, 1), region(TYPE_BACK, 1, 1),
                        region(TYPE_BACKFORE, 2, 1), region(TYPE_FORE, 3, 1),
                        region(TYPE_BACK, 4, 1)});
    struct Case {
        std::optional<std::set<std::string>> include;
        std::vector<long long> indexes;  // of the written regions, in order
        std::vector<std::string> names;
    };
    const std::vector<std::string> all_names = {
        "park_fore_seg0000.wav", "park_back_seg0001.wav", "park_backfore_seg0002.wav",
        "park_fore_seg0003.wav", "park_back_seg0004.wav"};
    const Case cases[] = {
        {std::nullopt, {0, 1, 2, 3, 4}, all_names},
        {std::set<std::string>{}, {0, 1, 2, 3, 4}, all_names},
        {std::set<std::string>{"fore"}, {0, 3}, {"park_fore_seg0000.wav", "park_fore_seg0003.wav"}},
        {std::set<std::string>{"back", "backfore"}, {1, 2, 4},
         {"park_back_seg0001.wav", "park_backfore_seg0002.wav", "park_back_seg0004.wav"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.size());
        fs::remove_all(corpus);
        RegionExportOptions opt;
        opt.include_types = c.include;
        SegmentResult r = extract_bf_classifier_segments(analyser, path, corpus, 1.0, opt);
        // Regions of other types make no record but count as skipped; the others keep their
        // place among all regions as their index.
        ASSERT_EQ(r.records.size(), c.names.size());
        EXPECT_EQ(r.segments_written, static_cast<long long>(c.names.size()));
        EXPECT_EQ(r.segments_skipped_other, 5 - static_cast<long long>(c.names.size()));
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(r.records[i].output_path, corpus + "/" + c.names[i]);
            EXPECT_TRUE(fs::exists(r.records[i].output_path)) << c.names[i];
            EXPECT_EQ(r.records[i].segment_index, c.indexes[i]);
        }
    }
}

// The confidence filters: a threshold for every type or one type, then a cap per type that keeps
// the most confident, the earlier of equals. Records carry the confidence only when asked.
TEST_F(RegionExport, ConfidenceThresholdsAndCapPerType) {
    const std::string path = noisy("park.wav");
    auto with = [](RegionRecord r, double c) {
        r.confidence = c;
        return r;
    };
    analyser.set(path, {with(region(TYPE_FORE, 0, 1), 0.9), with(region(TYPE_BACK, 1, 1), 0.4),
                        with(region(TYPE_FORE, 2, 1), 0.6), with(region(TYPE_BACKFORE, 3, 1), 0.7),
                        with(region(TYPE_FORE, 4, 1), 0.9)});
    struct Case {
        ConfidenceOptions confidence;
        std::string statuses;  // per record, in record order: w written, l low confidence, c over the cap
        std::vector<long long> indexes;
    };
    ConfidenceOptions column, all, per_type, capped, both;
    column.column = true;
    all.min_confidence = 0.65;
    per_type.min_confidence = 0.65;
    per_type.type_min = {{"back", 0.3}, {"fore", 0.95}};
    capped.cap_per_type = 1;
    both.min_confidence = 0.5;
    both.cap_per_type = 2;
    const Case cases[] = {
        {column, "wwwww", {0, 1, 2, 3, 4}},
        {all, "llwww", {1, 2, 0, 3, 4}},
        {per_type, "lllww", {0, 2, 4, 1, 3}},
        {capped, "ccwww", {2, 4, 0, 1, 3}},  // fore: 0 and 4 are equal, the earlier is kept
        {both, "lcwww", {1, 2, 0, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statuses);
        fs::remove_all(corpus);
        RegionExportOptions opt;
        opt.confidence = c.confidence;
        const SegmentResult r = extract_bf_classifier_segments(analyser, path, corpus, 1.0, opt);
        ASSERT_EQ(r.records.size(), 5u);
        std::string got;
        std::vector<long long> indexes;
        for (const auto& rec : r.records) {
            got += rec.status == STATUS_WRITTEN                  ? 'w'
                   : rec.status == STATUS_SKIPPED_LOW_CONFIDENCE ? 'l'
                   : rec.status == STATUS_SKIPPED_OVER_CAP       ? 'c'
                                                                 : '?';
            indexes.push_back(rec.segment_index);
            ASSERT_TRUE(rec.confidence);
        }
        EXPECT_EQ(got, c.statuses);
        EXPECT_EQ(indexes, c.indexes);
        const long long dropped = static_cast<long long>(std::count_if(got.begin(), got.end(), [](char x) { return x != 'w'; }));
        EXPECT_EQ(confidence_skips(r), dropped);
        EXPECT_EQ(r.segments_skipped_other, dropped);
    }
    // Without the options no record has a confidence.
    fs::remove_all(corpus);
    for (const auto& rec : extract_bf_classifier_segments(analyser, path, corpus, 1.0, {}).records)
        EXPECT_FALSE(rec.confidence);
}

// Pick among the regions that passed both filters; records come as: too short, then not
// selected, then written, each group in index order.
TEST_F(RegionExport, PickAmongSurvivorsAndRecordOrder) {
    const std::string path = noisy("walk.wav");
    analyser.set(path, {region(TYPE_BACK, 0, 1),               // 0: type left out
                        region(TYPE_FORE, 1, 1, 0.4125, 0.29),  // 1: too short
                        region(TYPE_FORE, 2, 2, 1.0, 2.0),      // 2
                        region(TYPE_BACKFORE, 4, 2, -0.1, 0.0), // 3
                        region(TYPE_FORE, 6, 1, 0.0, 0.0),      // 4: too short
                        region(TYPE_FORE, 7, 3, 0.5, 0.5)});    // 5
    RegionExportOptions opt;
    opt.include_types = std::set<std::string>{"fore", "backfore"};
    opt.pick_one_random = true;
    opt.split_label = "test";
    SegmentResult r = extract_bf_classifier_segments(analyser, path, corpus, 2.0, opt);

    const long long survivors[] = {2, 3, 5};
    const long long chosen = survivors[pick_one_index(path, 3)];
    std::vector<long long> order = {1, 4};
    for (long long s : survivors)
        if (s != chosen) order.push_back(s);
    order.push_back(chosen);
    ASSERT_EQ(r.records.size(), order.size());
    // segment() returns by value: keep the copy alive while its regions are looked at.
    const auto segments = analyser.segment(path);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const SegmentRecord& rec = r.records[i];
        EXPECT_EQ(rec.segment_index, order[i]) << i;
        EXPECT_EQ(rec.split, "test");
        const auto& reg = segments.regions[static_cast<std::size_t>(order[i])];
        EXPECT_EQ(rec.region_type, reg.type);
        EXPECT_EQ(rec.arousal, format_fixed(reg.arousal, 3));
        EXPECT_EQ(rec.valence, format_fixed(reg.valence, 3));
        const long long start_ms = seconds_to_ms(reg.start);
        if (i < 2) {
            EXPECT_EQ(rec.status, "skipped_too_short");
            EXPECT_EQ(rec.start_sec, reg.start);
            EXPECT_EQ(rec.end_sec, reg.end);
            EXPECT_EQ(rec.dbfs, 0.0);
        } else if (i + 1 < order.size()) {
            EXPECT_EQ(rec.status, "skipped_not_selected");
            EXPECT_EQ(rec.start_sec, start_ms / 1000.0);
            EXPECT_EQ(rec.end_sec, (start_ms + 2000) / 1000.0);
            EXPECT_EQ(rec.dbfs, 0.0);
            EXPECT_EQ(rec.output_path, "");
        } else {
            EXPECT_EQ(rec.status, "written");
            EXPECT_EQ(rec.start_sec, start_ms / 1000.0);
            EXPECT_EQ(rec.end_sec, (start_ms + 2000) / 1000.0);
            EXPECT_EQ(rec.dbfs, level(path, start_ms, start_ms + 2000));
            EXPECT_EQ(rec.output_path, corpus + "/test/walk_" + reg.type + "_seg000" +
                                           std::to_string(chosen) + ".wav");
        }
    }
    EXPECT_EQ(r.records[0].arousal, "0.412");
    EXPECT_EQ(r.records[0].valence, "0.290");
    EXPECT_EQ(r.segments_written, 1);
    EXPECT_EQ(r.segments_skipped_other, 5);  // one of another type, two too short, two passed over

    // Nothing passed the filters: nothing to pick, no "skipped_not_selected" record.
    analyser.set(path, {region(TYPE_BACK, 0, 3), region(TYPE_FORE, 3, 1)});
    r = extract_bf_classifier_segments(analyser, path, corpus, 2.0, opt);
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].status, "skipped_too_short");
    EXPECT_EQ(r.segments_skipped_other, 2);
}

TEST_F(RegionExport, AllTooShortStillMakesTheSplitFolder) {
    const std::string path = noisy("rain.wav");
    analyser.set(path, {region(TYPE_FORE, 0, 1), region(TYPE_BACK, 1, 1)});
    RegionExportOptions opt;
    opt.split_label = "val";
    SegmentResult r = extract_bf_classifier_segments(analyser, path, corpus, 3.0, opt);
    EXPECT_EQ(r.output_dir, corpus + "/val");
    EXPECT_TRUE(fs::is_directory(corpus + "/val"));
    EXPECT_TRUE(fs::is_empty(corpus + "/val"));
    ASSERT_EQ(r.records.size(), 2u);
    for (const auto& rec : r.records) {
        EXPECT_EQ(rec.status, "skipped_too_short");
        EXPECT_EQ(rec.split, "val");
    }
    EXPECT_EQ(r.segments_written, 0);
}

// Identical processed audio is written once per run: across region types and across files.
TEST_F(RegionExport, DuplicatesAcrossTypesAndFiles) {
    Pcm quiet;
    quiet.silence(6000);
    const std::string a = in("a.wav", quiet), b = in("b.wav", quiet);
    const std::string loud = noisy("c.wav");
    analyser.set(a, {region(TYPE_FORE, 0, 1), region(TYPE_BACK, 1, 1)});
    analyser.set(b, {region(TYPE_BACKFORE, 2, 1)});
    analyser.set(loud, {region(TYPE_FORE, 0, 1)});
    DedupRegistry registry;
    RegionExportOptions opt;
    opt.dedup_registry = &registry;

    SegmentResult ra = extract_bf_classifier_segments(analyser, a, corpus, 1.0, opt);
    SegmentResult rb = extract_bf_classifier_segments(analyser, b, corpus, 1.0, opt);
    SegmentResult rc = extract_bf_classifier_segments(analyser, loud, corpus, 1.0, opt);
    const std::string first = corpus + "/a_fore_seg0000.wav";
    ASSERT_EQ(ra.records.size(), 2u);
    EXPECT_EQ(ra.records[0].status, "written");
    EXPECT_EQ(ra.records[0].output_path, first);
    EXPECT_EQ(ra.records[1].status, "skipped_duplicate");
    EXPECT_EQ(ra.records[1].duplicate_of, first);
    EXPECT_EQ(ra.records[1].region_type, "back");
    EXPECT_EQ(ra.records[1].dbfs, NEG_INF);  // the slice's level, as for a written one
    EXPECT_EQ(ra.records[1].start_sec, 1.486);
    EXPECT_EQ(ra.segments_skipped_duplicate, 1);
    EXPECT_EQ(ra.segments_skipped_other, 0);
    ASSERT_EQ(rb.records.size(), 1u);
    EXPECT_EQ(rb.records[0].status, "skipped_duplicate");
    EXPECT_EQ(rb.records[0].duplicate_of, first);
    EXPECT_EQ(rc.records[0].status, "written");
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_FALSE(fs::exists(corpus + "/a_back_seg0001.wav"));
    EXPECT_FALSE(fs::exists(corpus + "/b_backfore_seg0000.wav"));
}

TEST_F(RegionExport, ProcessingComesBeforeLevelAndNormalisationAfter) {
    Pcm stereo;
    stereo.channels = 2;
    stereo.tone(5000, 440, 0.25);
    const std::string path = in("st.wav", stereo);
    analyser.set(path, {region(TYPE_FORE, 1, 1)});
    RegionExportOptions opt;
    opt.target_sample_rate = 16000;
    opt.force_mono = true;
    opt.normalize_loudness = true;
    opt.normalize_headroom_db = 1.0;
    opt.output_format = "flac";
    SegmentResult r = extract_bf_classifier_segments(analyser, path, corpus, 1.0, opt);
    ASSERT_EQ(r.records.size(), 1u);
    const SegmentRecord& rec = r.records[0];
    EXPECT_EQ(rec.output_path, corpus + "/st_fore_seg0000.flac");
    EXPECT_EQ(rec.dbfs, load_processed_clip(path, 16000, true).slice_ms(1486, 2486).level_dbfs());
    const AudioClip written = decode_audio_file(rec.output_path);
    EXPECT_EQ(written.sample_rate(), 16000);
    EXPECT_EQ(written.channels(), 1);
    EXPECT_EQ(written.length_ms(), 1000);
    // Raised from about -12 dBFS (a sine at a quarter of full scale) to a peak of -1 dBFS.
    EXPECT_NEAR(written.level_dbfs(), -1.0 - 3.01, 0.05);
}

// Region bounds are nominal window times; an excerpt that would run past the end of the decoded
// audio comes out shorter, and its record keeps the requested bounds.
TEST_F(RegionExport, RegionPastTheEndOfTheAudio) {
    const std::string path = noisy("tail.wav", 4, 5000);
    analyser.set(path, {region(TYPE_BACK, 0, 3), region(TYPE_FORE, 3, 1)});
    SegmentResult r = extract_bf_classifier_segments(analyser, path, corpus, 1.0);
    ASSERT_EQ(r.records.size(), 2u);
    const SegmentRecord& rec = r.records[1];
    EXPECT_EQ(rec.status, "written");
    EXPECT_EQ(rec.start_sec, 4.458);
    EXPECT_EQ(rec.end_sec, 5.458);
    EXPECT_EQ(rec.dbfs, level(path, 4458, 5000));
    EXPECT_EQ(decode_audio_file(rec.output_path).length_ms(), 542);
}

TEST_F(RegionExport, SameStemInOneFolderGetsItsOwnNames) {
    const std::string x1 = noisy("a/x.wav", 1), x2 = noisy("b/x.wav", 2);
    analyser.set(x1, {region(TYPE_FORE, 0, 1)});
    analyser.set(x2, {region(TYPE_FORE, 0, 1)});
    SegmentResult r1 = extract_bf_classifier_segments(analyser, x1, corpus, 1.0);
    SegmentResult r2 = extract_bf_classifier_segments(analyser, x2, corpus, 1.0);
    EXPECT_EQ(r1.records[0].output_path, corpus + "/x_fore_seg0000.wav");
    EXPECT_EQ(r2.records[0].output_path, corpus + "/x_2_fore_seg0000.wav");
}

// A region given by its bounds in seconds.
RegionRecord span(const std::string& type, double start, double end) {
    RegionRecord r;
    r.type = type;
    r.start = start;
    r.end = end;
    r.duration = end - start;
    return r;
}

// A spoken file as the classifier sees it: one "fore" region over a second of lead-in silence
// and three seconds of tone (440 whole periods a second, so its one-second tiles are identical), one
// "back" region over two seconds of digital silence and two of faint noise (about -59 dBFS),
// and a "fore" region too short for one-second excerpts.
class SilenceAndTiles : public RegionExport {
protected:
    void SetUp() override {
        RegionExport::SetUp();
        Pcm pcm;
        pcm.silence(1000).tone(3000, 440, 0.5).silence(2000).noise(2000, 3, 0.002);
        path = in("speech.wav", pcm);
        analyser.set(path, {span(TYPE_FORE, 0.0, 4.0), span(TYPE_BACK, 4.0, 8.0),
                            span(TYPE_FORE, 5.0, 5.5)});
    }
    SegmentResult run(std::optional<double> thresh, bool tile, bool dedup, bool pick) {
        fs::remove_all(corpus);
        registry.clear();
        RegionExportOptions opt;
        opt.silence_thresh_dbfs = thresh;
        opt.tile = tile;
        opt.dedup_registry = dedup ? &registry : nullptr;
        opt.pick_one_random = pick;
        return extract_bf_classifier_segments(analyser, path, corpus, 1.0, opt);
    }
    std::string path;
    DedupRegistry registry;
};

TEST_F(SilenceAndTiles, RecordsCountsAndOrder) {
    struct Rec {
        long long index;
        const char* status;
        double start_sec;
    };
    struct Case {
        const char* name;
        std::optional<double> thresh;
        bool tile, dedup;
        std::vector<Rec> records;  // in the order of the result
        long long written, silent, duplicate, other;
    };
    const char* W = "written";
    const char* S = "skipped_silent";
    const char* D = "skipped_duplicate";
    const char* T = "skipped_too_short";
    const Case cases[] = {
        // Each region's first second: both are silence, and both are written.
        {"neither", std::nullopt, false, false, {{2, T, 5.0}, {0, W, 0.0}, {1, W, 4.0}}, 2, 0, 0, 1},
        {"filter", -40.0, false, false, {{0, S, 0.0}, {1, S, 4.0}, {2, T, 5.0}}, 0, 2, 0, 1},
        // Tiles are numbered over the file; the too-short region takes the next number.
        {"tiles", std::nullopt, true, false,
         {{8, T, 5.0}, {0, W, 0.0}, {1, W, 1.0}, {2, W, 2.0}, {3, W, 3.0}, {4, W, 4.0}, {5, W, 5.0},
          {6, W, 6.0}, {7, W, 7.0}},
         8, 0, 0, 1},
        {"tiles, filter", -40.0, true, false,
         {{0, S, 0.0}, {4, S, 4.0}, {5, S, 5.0}, {6, S, 6.0}, {7, S, 7.0}, {8, T, 5.0}, {1, W, 1.0},
          {2, W, 2.0}, {3, W, 3.0}},
         3, 5, 0, 1},
        // Digital silence is silent at any threshold; faint noise passes a low one.
        {"tiles, low filter", -70.0, true, false,
         {{0, S, 0.0}, {4, S, 4.0}, {5, S, 5.0}, {8, T, 5.0}, {1, W, 1.0}, {2, W, 2.0}, {3, W, 3.0},
          {6, W, 6.0}, {7, W, 7.0}},
         5, 3, 0, 1},
        // The tone's tiles are one content, and so are the silent ones.
        {"tiles, dedup", std::nullopt, true, true,
         {{8, T, 5.0}, {0, W, 0.0}, {1, W, 1.0}, {2, D, 2.0}, {3, D, 3.0}, {4, D, 4.0}, {5, D, 5.0},
          {6, W, 6.0}, {7, W, 7.0}},
         4, 0, 4, 1},
        {"tiles, filter, dedup", -40.0, true, true,
         {{0, S, 0.0}, {4, S, 4.0}, {5, S, 5.0}, {6, S, 6.0}, {7, S, 7.0}, {8, T, 5.0}, {1, W, 1.0},
          {2, D, 2.0}, {3, D, 3.0}},
         1, 5, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SegmentResult r = run(c.thresh, c.tile, c.dedup, false);
        ASSERT_EQ(r.records.size(), c.records.size());
        for (std::size_t i = 0; i < c.records.size(); ++i) {
            SCOPED_TRACE(i);
            const SegmentRecord& rec = r.records[i];
            EXPECT_EQ(rec.segment_index, c.records[i].index);
            EXPECT_EQ(rec.status, c.records[i].status);
            EXPECT_EQ(rec.start_sec, c.records[i].start_sec);
            if (rec.status == T) continue;
            EXPECT_EQ(rec.end_sec, rec.start_sec + 1.0);
            const long long start_ms = seconds_to_ms(rec.start_sec);
            EXPECT_EQ(rec.dbfs, level(path, start_ms, start_ms + 1000));
            if (rec.status == S) {
                EXPECT_TRUE(std::isinf(rec.dbfs) || rec.dbfs < *c.thresh) << rec.dbfs;
                EXPECT_EQ(rec.output_path, "");
            }
            if (rec.status == W) {
                EXPECT_EQ(rec.output_path, corpus + "/speech_" + rec.region_type + "_seg000" +
                                               std::to_string(rec.segment_index) + ".wav");
                EXPECT_TRUE(fs::is_regular_file(rec.output_path));
            }
        }
        EXPECT_EQ(r.segments_written, c.written);
        EXPECT_EQ(r.segments_skipped_silent, c.silent);
        EXPECT_EQ(r.segments_skipped_duplicate, c.duplicate);
        EXPECT_EQ(r.segments_skipped_other, c.other);
    }
}

// The pick chooses among every tile that passed the silence filter, of all regions of the file.
TEST_F(SilenceAndTiles, PickAmongTheTilesThatAreNotSilent) {
    struct Case {
        std::optional<double> thresh;
        std::vector<long long> survivors;
        long long silent;
    };
    const Case cases[] = {
        {std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7}, 0},
        {-40.0, {1, 2, 3}, 5},
        {-70.0, {1, 2, 3, 6, 7}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thresh ? *c.thresh : 0.0);
        const SegmentResult r = run(c.thresh, true, false, true);
        const long long chosen = c.survivors[pick_one_index(path, c.survivors.size())];
        std::vector<long long> passed_over;
        for (const SegmentRecord& rec : r.records)
            if (rec.status == "skipped_not_selected") passed_over.push_back(rec.segment_index);
        std::vector<long long> expected = c.survivors;
        expected.erase(std::find(expected.begin(), expected.end(), chosen));
        EXPECT_EQ(passed_over, expected);
        ASSERT_EQ(r.records.back().status, "written");
        EXPECT_EQ(r.records.back().segment_index, chosen);
        EXPECT_EQ(r.segments_written, 1);
        EXPECT_EQ(r.segments_skipped_silent, c.silent);
        EXPECT_EQ(r.segments_skipped_other, 1 + static_cast<long long>(expected.size()));
    }
}

// floor(length / duration) tiles, and never one past the audio but the first.
TEST_F(RegionExport, TilesAreTheWholeDurationsOfTheRegionThatTheAudioFills) {
    const std::string path = noisy("bed.wav", 7, 5000);
    struct Case {
        double start, end, duration;
        std::vector<double> starts;  // of the records
        std::vector<double> ends;
    };
    const Case cases[] = {
        {0.0, 1.0, 1.0, {0.0}, {1.0}},
        {0.0, 2.999, 1.0, {0.0, 1.0}, {1.0, 2.0}},
        {0.5, 3.5, 1.5, {0.5, 2.0}, {2.0, 3.5}},
        {1.0, 3.5, 0.25, {1.0, 1.25, 1.5, 1.75, 2.0, 2.25, 2.5, 2.75, 3.0, 3.25}, {}},
        // Past the end of the five seconds: the first is short, and no tile follows it.
        {4.5, 8.0, 1.0, {4.5}, {5.5}},
        {3.0, 8.0, 1.0, {3.0, 4.0}, {4.0, 5.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(format_real(c.start) + "-" + format_real(c.end) + " by " + format_real(c.duration));
        fs::remove_all(corpus);
        analyser.set(path, {span(TYPE_BACK, c.start, c.end)});
        RegionExportOptions opt;
        opt.tile = true;
        const SegmentResult r = extract_bf_classifier_segments(analyser, path, corpus, c.duration, opt);
        ASSERT_EQ(r.records.size(), c.starts.size());
        for (std::size_t i = 0; i < c.starts.size(); ++i) {
            EXPECT_EQ(r.records[i].segment_index, static_cast<long long>(i));
            EXPECT_EQ(r.records[i].start_sec, c.starts[i]);
            if (!c.ends.empty()) {
                EXPECT_EQ(r.records[i].end_sec, c.ends[i]);
            }
            EXPECT_EQ(r.records[i].status, "written");
        }
    }
}

TEST_F(RegionExport, Errors) {
    const std::string path = noisy("e.wav");
    analyser.set(path, {region(TYPE_FORE, 0, 1)});
    RegionExportOptions opt;
    opt.split_label = "train";
    struct Case { double duration; const char* message; };
    const Case cases[] = {
        {0.0, "duration_sec must be > 0"},
        {-1.0, "duration_sec must be > 0"},
        {std::nan(""), "duration_sec must be > 0"},
        {0.0004, "duration_sec must be at least 0.001 (1 ms), got 0.0004"},
    };
    for (const auto& c : cases) {
        try {
            extract_bf_classifier_segments(analyser, path, corpus, c.duration, opt);
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_TRUE(analyser.asked().empty());  // nothing analysed
    EXPECT_FALSE(fs::exists(corpus + "/train"));

    // The analysis comes first: its error is the one reported, and no folder is made.
    std::ofstream(dir.path() + "/in/junk.wav") << "not audio";
    const std::string junk = dir.path() + "/in/junk.wav";
    try {
        extract_bf_classifier_segments(analyser, junk, corpus, 1.0, opt);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "no analysis window in " + junk + ": the file holds no audio");
    }
    // Analysed, but not decodable for export: the decoder's error, still no folder.
    analyser.set(junk, {region(TYPE_FORE, 0, 1)});
    EXPECT_THROW(extract_bf_classifier_segments(analyser, junk, corpus, 1.0, opt), std::exception);
    EXPECT_FALSE(fs::exists(corpus + "/train"));
}

}  // namespace
}  // namespace corvane
