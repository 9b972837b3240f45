// Window analysis of real (generated) audio through Essentia, with a scorer double in place of
// the trained models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "regions/segmenter.h"
#include "worker/essentia_engine.h"
#include "regions/wav_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::tone_then_silence;
using testing::write_wav;

// Labels windows by their position in the file: fore, back, fore, ...
class AlternatingScorer : public WindowScorer {
public:
    // The vector is stored before the count is tested, so the first call after seen is cleared
    // finds size 1 and answers 1 ("fore"), and the second finds size 2 and answers 2 ("back"). The
    // labels match window positions only while windows are scored once each and in file order.
    int predict(const std::vector<double>& v) const override {
        seen.push_back(v);
        return seen.size() % 2 == 1 ? 1 : 2;
    }
    std::array<double, 3> predict_prob(const std::vector<double>&) const override {
        return {0.5, 0.25, 0.25};
    }
    double predict_arousal(const std::vector<double>& Z) const override { return Z.at(0); }
    double predict_valence(const std::vector<double>& Z) const override { return Z.at(0); }
    // Mutable because predict() is const. It is both the record the tests read and the counter
    // behind the labels.
    mutable std::vector<std::vector<double>> seen;
};

// The hop of 1024 samples gives both values: 32768 / 1024 = 32 frames, and 1024 / 22050 =
// 0.0464... seconds. The two lines that depend on the file go between head and tail.
const std::string SIX_LINES_HEAD =
    "32  frames in a window\n"
    "frame duration:  0.046439909297052155\n";
// 1.5 s * 22050 = 33075 samples, which hold 32 whole hops of 1024, so the adjusted size is 32 *
// 1024 = 32768.
const std::string SIX_LINES_TAIL =
    "window size:  33075\n"
    "frame adjusted window size:  32768\n";

// One Segmenter serves the whole suite and is built once, while the scorer's record and the
// diagnostics stream start empty for each test.
class Analysis : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test runs that overlap in time out of each other's files.
        dir_ = fs::temp_directory_path() / ("corvane_analysis_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        auto scorer = std::make_unique<AlternatingScorer>();
        // Taken before the move empties the unique_ptr. The pointer is borrowed, so teardown
        // deletes the segmenter and not the scorer.
        scorer_ = scorer.get();
        ::testing::internal::CaptureStdout();
        segmenter_ = new Segmenter(std::move(scorer));
        construction_output_ = new std::string(::testing::internal::GetCapturedStdout());
    }
    static void TearDownTestSuite() {
        delete segmenter_;
        delete construction_output_;
        fs::remove_all(dir_);
    }
    void SetUp() override {
        // Clearing the record also restarts the labels at "fore".
        scorer_->seen.clear();
        // out_ belongs to the test object, which gtest makes anew for each test, while the
        // segmenter lives on, so it has to be pointed at the new stream each time.
        segmenter_->set_diagnostics(out_);
    }

    static fs::path dir_;
    static Segmenter* segmenter_;
    static AlternatingScorer* scorer_;
    static std::string* construction_output_;
    std::ostringstream out_;
};

fs::path Analysis::dir_;
Segmenter* Analysis::segmenter_ = nullptr;
AlternatingScorer* Analysis::scorer_ = nullptr;
std::string* Analysis::construction_output_ = nullptr;

TEST_F(Analysis, ConstructionSetsTheConstantsAndStartsTheEngine) {
    EXPECT_NE(construction_output_->find("engine start\n"), std::string::npos) << *construction_output_;
    const Segmenter& s = *segmenter_;
    EXPECT_EQ(s.window_duration, 1.5);
    EXPECT_EQ(s.sample_rate, 22050);
    EXPECT_EQ(s.frame_size, 2048);
    EXPECT_EQ(s.hop_size, 1024);
    EXPECT_EQ(s.window_size, 33075);
    EXPECT_EQ(s.adjusted_window, 32768);
}

TEST_F(Analysis, TwoSecondsGiveTwoNominalWindowsAndTheSixLines) {
    const fs::path wav = dir_ / "two seconds.wav";
    // Sound in window 0 only: window 1 is silent, where Essentia's skewness is NaN.
    write_wav(wav, tone_then_silence(44100, 32768, 22050), 22050, 1);

    // 44100 samples are about 1.35 windows of 32768, and the part window counts as a whole one.
    // The frame total divides by the frame size, not the hop: 44100 / 2048 = 21.533203125.
    auto windows = segmenter_->extract_regions(wav.string());
    EXPECT_EQ(out_.str(), SIX_LINES_HEAD + "audio len:  44100\nnumber frames total:  21.533203125\n" +
                              SIX_LINES_TAIL);

    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].start, 0.0);
    EXPECT_EQ(windows[0].end, 1.486077097505669);
    EXPECT_EQ(windows[1].start, 1.486077097505669);
    EXPECT_EQ(windows[1].end, 2.972154195011338);  // past the 2 s of audio: times are nominal
    EXPECT_EQ(windows[0].type, "fore");
    EXPECT_EQ(windows[1].type, "back");

    for (const auto& w : windows) {
        // The affect masks read up to entry 602, so a shorter vector could not be scored.
        ASSERT_GE(w.vector.size(), 603u);
        ASSERT_EQ(w.features.size(), w.vector.size());
        EXPECT_EQ(w.count, 1);
        EXPECT_EQ(w.probabilities, (std::array<double, 3>{0.5, 0.25, 0.25}));
        for (std::size_t i = 0; i < w.vector.size(); ++i) {
            EXPECT_TRUE(std::isfinite(w.vector[i])) << w.features[i].first;
            // Entry i of the vector and feature i hold the same value, so the position of a name
            // in features is also its position in the vector.
            EXPECT_EQ(w.features[i].second, w.vector[i]) << w.features[i].first;
            EXPECT_EQ(w.features[i].first.find("tonal"), std::string::npos);
            EXPECT_EQ(w.features[i].first.find("rhythm"), std::string::npos);
        }
    }
    // Windows of one region are summed by feature name, so windows with differing names could make
    // the merge fail.
    EXPECT_EQ(windows[0].features.size(), windows[1].features.size());
    for (std::size_t i = 0; i < windows[0].features.size(); ++i)
        EXPECT_EQ(windows[0].features[i].first, windows[1].features[i].first);

    // The silent window's NaN skewness reaches vector and features as 0.
    bool found = false;
    for (std::size_t i = 0; i < windows[1].features.size(); ++i) {
        if (windows[1].features[i].first != "lowLevel.hfc.skew") continue;
        found = true;
        EXPECT_EQ(windows[1].vector[i], 0.0);
        // A nonzero value here shows that the 0 in window 1 comes from its silence and not from a
        // descriptor that is 0 for any sound.
        EXPECT_NE(windows[0].vector[i], 0.0);
    }
    EXPECT_TRUE(found) << "no lowLevel.hfc.skew among the window's descriptors";

    // The classifier saw exactly the vectors that the records keep.
    ASSERT_EQ(scorer_->seen.size(), 2u);
    EXPECT_EQ(scorer_->seen[0], windows[0].vector);
    EXPECT_EQ(scorer_->seen[1], windows[1].vector);

}

TEST_F(Analysis, TheWorkersGiveTheVectorsOfTheAnalysisInProcess) {
    // The table builder's in-process analysis is the reference.
    const fs::path wav = dir_ / "builder.wav";
    write_wav(wav, tone_then_silence(3 * 32768, 3 * 32768, 22050), 22050, 1);
    auto windows = segmenter_->extract_regions(wav.string());
    ::testing::internal::CaptureStdout();
    // A separate engine does the workers' analysis. What it prints while starting is captured and
    // dropped.
    EssentiaEngine engine(ANALYSIS_SAMPLE_RATE, ANALYSIS_FRAME_SIZE, ANALYSIS_HOP_SIZE);
    ::testing::internal::GetCapturedStdout();
    auto rows = file_window_vectors(engine, wav.string());
    ASSERT_EQ(windows.size(), 3u);
    ASSERT_EQ(rows.size(), windows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // Compared without a tolerance: both routes must arrive at equal doubles.
        EXPECT_EQ(rows[k].vector, windows[k].vector) << "window " << k;
        ASSERT_EQ(rows[k].names.size(), windows[k].features.size());
        for (std::size_t i = 0; i < rows[k].names.size(); ++i)
            EXPECT_EQ(rows[k].names[i], windows[k].features[i].first);
    }
}

TEST_F(Analysis, AudioLengthIsCountedAfterLoadingAt22050Mono) {
    struct Case {
        std::string name;
        std::size_t frames;
        int rate, channels;
        std::string len_lines;
        std::size_t windows;
    };
    // A window is 32768 samples, so a single sample more opens a second window. The totals divide
    // by 2048: 32769 / 2048 = 16.00048828125 and 44099 / 2048 = 21.53271484375.
    const std::vector<Case> cases = {
        {"exact.wav", 32768, 22050, 1, "audio len:  32768\nnumber frames total:  16.0\n", 1},
        {"one more.wav", 32769, 22050, 1, "audio len:  32769\nnumber frames total:  16.00048828125\n", 2},
        // Two seconds at 44.1 kHz lose a sample in Essentia's resampler.
        {"stereo 44k.wav", 88200, 44100, 2, "audio len:  44099\nnumber frames total:  21.53271484375\n", 2},
    };
    for (const auto& c : cases) {
        auto mono = tone_then_silence(c.frames, c.frames, c.rate);
        std::vector<float> interleaved;
        for (float s : mono)
            for (int ch = 0; ch < c.channels; ++ch) interleaved.push_back(s);
        write_wav(dir_ / c.name, interleaved, c.rate, c.channels);
        // Drops the previous case's lines, since out_ lasts for the whole test.
        out_.str("");
        auto windows = segmenter_->extract_regions((dir_ / c.name).string());
        EXPECT_EQ(out_.str(), SIX_LINES_HEAD + c.len_lines + SIX_LINES_TAIL) << c.name;
        ASSERT_EQ(windows.size(), c.windows) << c.name;
        // The last end is a whole number of windows even when the audio stops earlier.
        EXPECT_EQ(windows.back().end, window_time(static_cast<long long>(c.windows))) << c.name;
    }
}

TEST_F(Analysis, SegmentRunsThePassesAfterTheAnalysis) {
    const fs::path wav = dir_ / "three windows.wav";
    write_wav(wav, tone_then_silence(3 * 32768, 3 * 32768, 22050), 22050, 1);
    // Labels fore, back, fore: the first takes the vote of back and fore ("fore"), so does the
    // last, and gap filling joins them.
    auto result = segmenter_->segment(wav.string());
    EXPECT_EQ(result.afile, wav.string());
    // 98304 / 2048 = 48 frames. The two "i =" lines name windows 0 and 1, the voters for the last
    // window.
    EXPECT_EQ(out_.str(), SIX_LINES_HEAD + "audio len:  98304\nnumber frames total:  48.0\n" +
                              SIX_LINES_TAIL + "i =  0\ni =  1\nFinished conjunction\n");
    ASSERT_EQ(result.regions.size(), 1u);
    EXPECT_EQ(result.regions[0].type, "fore");
    EXPECT_EQ(result.regions[0].start, 0.0);
    EXPECT_EQ(result.regions[0].end, 4.458231292517007);
    EXPECT_EQ(result.regions[0].duration, 4.458231292517007);
}

TEST_F(Analysis, AFileThatCannotBeLoadedFailsBeforeAnyLine) {
    EXPECT_ANY_THROW(segmenter_->segment((dir_ / "missing.wav").string()));
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next line reads the file.
    std::ofstream(dir_ / "garbage.wav") << "not audio at all";
    EXPECT_ANY_THROW(segmenter_->segment((dir_ / "garbage.wav").string()));
    EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace corvane
