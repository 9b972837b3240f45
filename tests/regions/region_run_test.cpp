// The headless region run, with a region classifier that hands out regions built by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_clip.h"
#include "regions/bf_segment_extractor.h"
#include "regions/hand_regions.h"
#include "regions/region_run.h"
#include "support/option_bindings.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fixture::Pcm;
using testing::HandRegions;
using testing::region;

// These tests drive run_regions with a real file system and real WAV input, but with a classifier
// that returns the regions each test lists. The fixture installs a builder for that classifier,
// the test fills the region map, and the run reports through callbacks that RunLog turns into
// plain vectors and counters to assert on. The callbacks capture the RunLog's own address, so it
// must stay in place and outlive every run that uses them. The classifier is kept between runs, so
// whether the initialisation line appears depends on what ran earlier. The RegionSettingsText
// tests need no run and check how settings become text, JSON and option values.
struct RunLog {
    std::vector<std::string> lines;
    std::vector<std::string> details;
    std::vector<std::pair<int, int>> progress;
    int feature_calls = 0;
    std::size_t feature_records = 0;
    bool feature_save = false;
    RunCallbacks callbacks() {
        RunCallbacks cb;
        cb.log = [this](const std::string& l) { lines.push_back(l); };
        cb.progress = [this](int done, int total) { progress.push_back({done, total}); };
        cb.error_details = [this](const std::string& d) { details.push_back(d); };
        // Stands in for the feature step: it computes nothing and returns a default outcome. The
        // count and the save flag are overwritten on each call, so they describe the last one.
        cb.feature_step = [this](const std::vector<SegmentRecord>& records, const std::string&,
                                 bool save, const LogCallback&, const FeatureStepOptions&) {
            ++feature_calls;
            feature_records = records.size();
            feature_save = save;
            return FeatureStepOutcome{};
        };
        return cb;
    }
};

class RegionRun : public ::testing::Test {
protected:
    void SetUp() override {
        configure_ffmpeg();
        run_dir = dir.path() + "/run";
        fs::create_directories(run_dir + "/corpus");
        // The lambda reads build_error and regions when the run asks for a classifier, not here,
        // so a test can fill both after SetUp, but must do so before its first run. Tests that
        // expect the initialisation line first also rely on this call leaving no classifier from
        // an earlier test in use.
        set_segmenter_builder([this]() -> std::unique_ptr<RegionAnalyser> {
            if (!build_error.empty()) throw std::runtime_error(build_error);
            return std::make_unique<HandRegions>(regions);
        });
    }
    // The installed builder captures this fixture, which is destroyed after the test, so it must
    // be replaced before then.
    void TearDown() override { set_segmenter_builder({}); }
    // Writes 8 seconds of noise and returns its full path. The same seed gives the same audio,
    // which is how a test makes duplicates under two names.
    std::string in(const std::string& name, unsigned seed) {
        Pcm pcm;
        pcm.noise(8000, seed);
        std::string path = dir.path() + "/in/" + name;
        fs::create_directories(fs::path(path).parent_path());
        fixture::write_wav(path, pcm);
        return path;
    }
    TempDir dir;
    std::string run_dir;
    // Keyed by the full path as passed to run_regions, not by the bare file name.
    std::map<std::string, std::vector<RegionRecord>> regions;
    // When not empty, the builder throws with this text instead of building.
    std::string build_error;
};

TEST_F(RegionRun, ClassifierThatCannotBeBuiltEndsTheRunAtOnce) {
    build_error = "datasets/features_BF90.csv: No such file or directory";
    const std::vector<std::string> files = {in("a.wav", 1), in("b.wav", 2), in("c.wav", 3)};
    RunLog log;
    RegionRunTotals t = run_regions(files, run_dir, RegionSettings{}, log.callbacks());
    // The exact list shows that the initialisation line comes before the attempt to build, and
    // that no file gets a line of its own after the failure.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             SEGMENTER_INIT_LINE,
                             "Could not initialize the BF classifier: datasets/features_BF90.csv: "
                             "No such file or directory"}));
    ASSERT_EQ(log.details.size(), 1u);
    EXPECT_NE(log.details[0].find("No such file or directory"), std::string::npos);
    EXPECT_EQ(t.ok, 0);
    // All three files count as failed although none was processed, while progress stays empty.
    EXPECT_EQ(t.failed, 3);
    EXPECT_EQ(t.total_written, 0);
    EXPECT_EQ(t.total_other, 0);
    EXPECT_TRUE(log.progress.empty());
    EXPECT_EQ(log.feature_calls, 0);
    EXPECT_FALSE(fs::exists(run_dir + "/manifest.csv"));
    EXPECT_TRUE(fs::is_empty(run_dir + "/corpus"));

    // Nothing was kept: the next run builds again, and logs the line again.
    build_error.clear();
    RunLog second;
    // An empty file list still builds the classifier, so the initialisation line is enough to
    // prove that the earlier failure was not remembered.
    RegionRunTotals t2 = run_regions({}, run_dir, RegionSettings{}, second.callbacks());
    EXPECT_EQ(second.lines, std::vector<std::string>{SEGMENTER_INIT_LINE});
    EXPECT_EQ(t2.failed, 0);
}

TEST_F(RegionRun, FileLinesTotalsManifestAndFeatureStep) {
    const std::string a = in("a.wav", 1), b = dir.path() + "/in/b.wav", c = in("c.wav", 1);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // run. The folder exists because in("a.wav", 1) created it one line earlier.
    std::ofstream(b) << "not audio";
    // The arguments after the type are a start position and a length in classifier windows, so
    // these four regions cover windows 0 to 4 without a gap.
    regions[a] = {region(TYPE_FORE, 0, 1), region(TYPE_BACK, 1, 1), region(TYPE_FORE, 2, 2),
                  region(TYPE_BACKFORE, 4, 1)};
    // b has a region as well, so its failure comes from the unreadable audio and not from an empty
    // region list.
    regions[b] = {region(TYPE_FORE, 0, 1)};
    regions[c] = {region(TYPE_FORE, 0, 1)};  // the same audio as a's first excerpt
    RegionSettings s;
    // A window lasts about 1.5 s, so a region of one window is still long enough for a 1.4 s
    // excerpt.
    s.duration_sec = 1.4;
    s.include_types = {"fore", "backfore"};
    s.dedup = true;
    s.split_enabled = true;
    // Giving validation the full 100 percent makes the split predictable: each file lands in val,
    // whatever decides the draw.
    s.train_pct = 0;
    s.val_pct = 100;
    s.test_pct = 0;
    s.save_features = true;
    RunLog log;
    RegionRunTotals t = run_regions({a, b, c}, run_dir, s, log.callbacks());

    ASSERT_EQ(log.lines.size(), 5u);
    EXPECT_EQ(log.lines[0], SEGMENTER_INIT_LINE);
    EXPECT_EQ(log.lines[1], "a.wav [val]: wrote 3 region(s), skipped 1 (too short / wrong type / "
                            "duplicate / not selected)");
    // rfind with position 0 is a prefix test; the decoder's own wording after the dash is left
    // open.
    EXPECT_EQ(log.lines[2].rfind("b.wav: FAILED - ", 0), 0u) << log.lines[2];
    EXPECT_EQ(log.lines[3], "c.wav [val]: wrote 0 region(s), skipped 1 (too short / wrong type / "
                            "duplicate / not selected)");
    EXPECT_EQ(log.lines[4], "Wrote manifest: " + run_dir + "/manifest.csv");
    ASSERT_EQ(log.details.size(), 1u);
    EXPECT_NE(log.details[0].find(b), std::string::npos) << log.details[0];
    // The failed file moves progress forward too, so the count still reaches 3 of 3.
    EXPECT_EQ(log.progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(t.ok, 2);
    EXPECT_EQ(t.failed, 1);
    EXPECT_EQ(t.total_written, 3);
    EXPECT_EQ(t.total_other, 2);  // the summary's count is the sum of the files' skipped counts
    EXPECT_FALSE(t.manifest_failed);
    EXPECT_EQ(log.feature_calls, 1);
    EXPECT_EQ(log.feature_records, 4u);  // a's three, c's duplicate; the back region has none
    EXPECT_TRUE(log.feature_save);
    // Segment numbers follow the position in the region list, filtered entries included: the back
    // region uses up 0001, so the next fore is 0002 and the backfore 0003.
    for (const char* name : {"a_fore_seg0000.wav", "a_fore_seg0002.wav", "a_backfore_seg0003.wav"})
        EXPECT_TRUE(fs::exists(run_dir + "/corpus/val/" + name)) << name;

    // A second run of the process reuses the classifier: no initialisation line.
    RunLog again;
    run_regions({a}, dir.path() + "/run2", s, again.callbacks());
    ASSERT_FALSE(again.lines.empty());
    EXPECT_EQ(again.lines[0].rfind("a.wav [val]: ", 0), 0u) << again.lines[0];
}

TEST_F(RegionRun, OnlyRegionsOfOtherTypesWritesNoManifest) {
    const std::string a = in("a.wav", 1);
    regions[a] = {region(TYPE_BACK, 0, 1), region(TYPE_BACK, 1, 2)};
    RegionSettings s;
    s.include_types = {"fore"};
    RunLog log;
    RegionRunTotals t = run_regions({a}, run_dir, s, log.callbacks());
    // Without a split the file name carries no bracketed split tag.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             SEGMENTER_INIT_LINE,
                             "a.wav: wrote 0 region(s), skipped 2 (too short / wrong type / "
                             "duplicate / not selected)"}));
    // A file that yields no excerpt is still handled successfully; only its skipped count shows
    // the result.
    EXPECT_EQ(t.ok, 1);
    EXPECT_EQ(t.total_other, 2);
    EXPECT_FALSE(fs::exists(run_dir + "/manifest.csv"));
    EXPECT_EQ(log.feature_calls, 1);  // it decides for itself; here there is nothing
}

// The silence filter and tiling leave no trace in a run's settings unless they are on, so a run
// without them stores what runs stored before they existed.
TEST(RegionSettingsText, NewOptionsAppearOnlyWhenOn) {
    // Assigns only the RegionSettings part of the request, so fields that belong to RegionRequest
    // alone keep their defaults. Joining the pairs in order lets one string comparison check
    // values, order and absent keys together.
    auto text = [](const RegionSettings& s) {
        RegionRequest request;
        static_cast<RegionSettings&>(request) = s;
        std::string file;
        for (const auto& [key, value] : settings_text(REGIONS_MODE, option_values(request)))
            file += key + "=" + value + "\n";
        return file;
    };
    RegionSettings plain;
    plain.include_types = {"fore", "back", "backfore"};
    EXPECT_EQ(text(plain),
              "mode=regions\nduration=1.0\ntypes=back,backfore,fore\nformat=wav\nnormalize=off\n"
              "resample=off\nmono=off\ndedup=off\nsplit=off\npick_one=off\nfeatures=off\nshards=off\n");
    // The JSON is compared as exact text, so key order and number format count: the duration is 1
    // here but 1.0 in the option text, and an unset sample rate is written as null.
    EXPECT_EQ(settings_json(plain),
              R"({"duration_sec":1,"include_types":["back","backfore","fore"],"output_format":"wav",)"
              R"("normalize_loudness":false,"normalize_headroom_db":0.1,"target_sample_rate":null,)"
              R"("force_mono":false,"dedup":false,"split_enabled":false,"train_pct":70,"val_pct":15,)"
              R"("test_pct":15,"pick_one_random":false,"save_features":false})");

    RegionSettings both = plain;
    both.silence_thresh_dbfs = -45;
    both.tile = true;
    EXPECT_EQ(text(both),
              "mode=regions\nduration=1.0\ntypes=back,backfore,fore\nsilence_thresh=-45\ntile=on\n"
              "format=wav\nnormalize=off\nresample=off\nmono=off\ndedup=off\nsplit=off\npick_one=off\n"
              "features=off\nshards=off\n");
    const std::string json = settings_json(both);
    EXPECT_NE(json.find(R"("include_types":["back","backfore","fore"],"silence_thresh_dbfs":-45,"tile":true,)"),
              std::string::npos) << json;
    // Goes through option values and back, so a field that is written but not read again would
    // show up here.
    const auto back = from_option_values<RegionSettings>(option_values(both));
    EXPECT_EQ(back.silence_thresh_dbfs, -45);
    EXPECT_TRUE(back.tile);
}

TEST(RegionSettingsText, EveryOptionIsBoundOnceAndReachesItsField) {
    testing::expect_every_option_bound_once<RegionRequest>();
    RunOptionValues region = initial_option_values(REGIONS_MODE);
    // The third member holds the option's words. The classifier is parsed from its word into the
    // enum and, at the end, written back to the same word.
    region["classifier"] = {true, {}, {"boosted"}};
    region["types"] = {true, {}, {"fore", "back"}};
    const RegionRequest rr = from_option_values<RegionRequest>(region);
    EXPECT_EQ(rr.classifier, ClassifierKind::boosted);
    EXPECT_EQ(rr.include_types, (std::set<std::string>{"back", "fore"}));
    EXPECT_EQ(option_values(rr).at("classifier").words, std::vector<std::string>{"boosted"});
}

// The file's line counts silent candidates among those skipped, and says so only with the filter.
TEST_F(RegionRun, SilentCandidatesAreCountedInTheFileLine) {
    Pcm pcm;
    // Two seconds of silence followed by three of noise, so where an excerpt is cut decides
    // whether it is silent.
    pcm.silence(2000).noise(3000, 4);
    const std::string path = dir.path() + "/in/lead.wav";
    fs::create_directories(dir.path() + "/in");
    fixture::write_wav(path, pcm);
    regions[path] = {region(TYPE_FORE, 0, 3)};  // about 4.5 s from the start
    struct Case {
        std::optional<int> thresh;
        bool tile;
        std::string line;
        long long written, other;
    };
    // With the default 1 s duration, the untiled region gives one excerpt, which lies in the
    // silence: it is kept without the filter and skipped with it. Tiling cuts the 4.5 s into four
    // whole seconds: the first two are silent and skipped, the next two are noise and written, and
    // the remaining half second is not counted.
    const Case cases[] = {
        {std::nullopt, false, "lead.wav: wrote 1 region(s), skipped 0 (too short / wrong type / duplicate / not selected)", 1, 0},
        {-40, false, "lead.wav: wrote 0 region(s), skipped 1 (silent / too short / wrong type / duplicate / not selected)", 0, 1},
        {-40, true, "lead.wav: wrote 2 region(s), skipped 2 (silent / too short / wrong type / duplicate / not selected)", 2, 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        RegionSettings s;
        s.include_types = {"fore"};
        s.silence_thresh_dbfs = c.thresh;
        s.tile = c.tile;
        RunLog log;
        // Each case gets its own output folder, so files from one cannot affect the next.
        const std::string out = dir.path() + "/run_silent" + std::to_string(n++);
        const RegionRunTotals t = run_regions({path}, out, s, log.callbacks());
        // Guards the subtraction below, which is unsigned and would wrap on a shorter list.
        ASSERT_GE(log.lines.size(), 2u);
        // Counted from the end because only the first case builds the classifier and logs the
        // extra line at the start. One more line follows the file's even when its only candidate
        // was silent, unlike a run with only wrong types.
        EXPECT_EQ(log.lines[log.lines.size() - 2], c.line);
        EXPECT_EQ(t.total_written, c.written);
        EXPECT_EQ(t.total_other, c.other);
    }
}

TEST_F(RegionRun, StopBetweenFilesKeepsTheManifestOfFilesDone) {
    const std::string a = in("a.wav", 1), b = in("b.wav", 2);
    regions[a] = {region(TYPE_FORE, 0, 1)};
    regions[b] = {region(TYPE_FORE, 0, 1)};
    RunLog log;
    RunCallbacks cb = log.callbacks();
    // Becomes true once the first file has reported progress, and stays true because no second
    // file adds an entry.
    cb.stop_requested = [&] { return log.progress.size() == 1; };
    RegionRunTotals t = run_regions({a, b}, run_dir, RegionSettings{}, cb);
    EXPECT_EQ(t.ok, 1);
    EXPECT_EQ(log.lines.back(), "Wrote manifest: " + run_dir + "/manifest.csv");
    // The order is initialisation, a's line, this one, then the manifest: the stop is announced
    // before the finished files are recorded. The feature step is left out of a stopped run.
    EXPECT_EQ(log.lines[2], "Stopped: 1 of 2 file(s) handled.");
    EXPECT_EQ(log.feature_calls, 0);
}

}  // namespace
}  // namespace corvane
