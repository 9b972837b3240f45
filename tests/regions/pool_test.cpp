// Region runs through the analysis workers: the same bytes however many files are analysed at
// once or however often a worker is replaced, and a worker that dies fails its file alone.
// One scorer stands in for the trained models in every run (the forests are trained unseeded),
// and apart from the test of silence, the audio has none.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_clip.h"
#include "regions/bf_segment_extractor.h"
#include "regions/region_run.h"
#include "regions/wav_fixture.h"
#include "support/analysis_fixtures.h"
#include "support/temp_dir.h"
#include "analysis/analysis_pool.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Labels and scores that follow the window's descriptors, so they are as repeatable as they are.
class DescriptorScorer : public WindowScorer {
public:
    int predict(const std::vector<double>& v) const override {
        return 1 + static_cast<int>(std::fmod(std::fabs(v.at(3)) * 997.0, 3.0));
    }
    std::array<double, 3> predict_prob(const std::vector<double>& v) const override {
        const double a = std::fabs(std::tanh(v.at(7)));
        return {a / 2, a / 2, 1 - a};
    }
    double predict_arousal(const std::vector<double>& Z) const override { return std::tanh(Z.at(0)); }
    double predict_valence(const std::vector<double>& Z) const override { return std::tanh(Z.at(1)); }
};

// Tone, noise and tone under noise by turns, never silent; whole windows, so that no window is
// padded with silence either.
std::vector<float> varied(int windows, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.12);
    std::vector<float> x(static_cast<std::size_t>(windows) * ANALYSIS_WINDOW);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / ANALYSIS_SAMPLE_RATE;
        const int kind = static_cast<int>((i / 20000 + seed) % 3);
        const double tone = 0.4 * std::sin(2 * M_PI * (250.0 + 60 * kind + 10 * seed) * t);
        x[i] = static_cast<float>(kind == 0 ? tone : kind == 1 ? noise(rng) : 0.5 * tone + noise(rng));
    }
    return x;
}

// $TMPDIR names an empty folder of the test's while this lives, to see what runs leave there.
class OwnTmpdir {
public:
    explicit OwnTmpdir(fs::path folder) : folder_(std::move(folder)) {
        fs::create_directories(folder_);
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        setenv("TMPDIR", folder_.c_str(), 1);
    }
    ~OwnTmpdir() { saved_ ? setenv("TMPDIR", saved_->c_str(), 1) : unsetenv("TMPDIR"); }
    OwnTmpdir(const OwnTmpdir&) = delete;
    OwnTmpdir& operator=(const OwnTmpdir&) = delete;
    bool empty() const { return fs::is_empty(folder_); }

private:
    fs::path folder_;
    std::optional<std::string> saved_;
};

struct RunOutput {
    std::string manifest;
    std::vector<std::string> lines;
    std::string diagnostics;
    RegionRunTotals totals;
};

class RegionPool : public ::testing::Test {
protected:
    void SetUp() override {
        configure_ffmpeg();
        set_segmenter_builder([] { return std::make_unique<Segmenter>(std::make_unique<DescriptorScorer>()); });
        defaults_ = analysis::AnalysisPool::shared().limits();
        // Built before the runs, so that each run prints only its files' diagnostics.
        ::testing::internal::CaptureStdout();
        get_shared_segmenter();
        ::testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        set_segmenter_builder({});
        unsetenv("CORVANE_WORKER_TEST_EXIT_AT_WINDOW");
        unsetenv("CORVANE_WORKER_TEST_HANG_AT_WINDOW");
        analysis::AnalysisPool::shared().set_limits(defaults_);
        analysis::AnalysisPool::shared().restart_workers();
    }
    std::string in(const std::string& name, int windows, unsigned seed) {
        const fs::path path = fs::path(dir_.path()) / "in" / name;
        fs::create_directories(path.parent_path());
        testing::write_wav(path, varied(windows, seed), ANALYSIS_SAMPLE_RATE, 1);
        return path.string();
    }
    // One run into a fresh folder; the folder's name is taken out of what it says.
    RunOutput run(const std::vector<std::string>& files, int jobs) {
        const std::string run_dir = dir_.path() + "/run" + std::to_string(++runs_);
        fs::create_directories(run_dir + "/corpus");
        RegionSettings s;
        s.duration_sec = 1.0;
        s.include_types = ALL_REGION_TYPES;
        s.dedup = true;
        s.split_enabled = true;
        s.jobs = jobs;
        RunOutput out;
        RunCallbacks cb;
        cb.log = [&](const std::string& line) { out.lines.push_back(unrooted(line, run_dir)); };
        cb.error_details = [](const std::string&) {};
        ::testing::internal::CaptureStdout();
        out.totals = run_regions(files, run_dir, s, cb);
        out.diagnostics = ::testing::internal::GetCapturedStdout();
        std::ifstream manifest(run_dir + "/manifest.csv", std::ios::binary);
        std::stringstream text;
        text << manifest.rdbuf();
        out.manifest = unrooted(text.str(), run_dir);
        return out;
    }
    static std::string unrooted(std::string text, const std::string& run_dir) {
        for (std::size_t at; (at = text.find(run_dir)) != std::string::npos;)
            text.replace(at, run_dir.size(), "RUN");
        return text;
    }

    TempDir dir_;
    int runs_ = 0;
    analysis::PoolLimits defaults_;
};

TEST_F(RegionPool, PooledRecycledAndSequentialRunsWriteTheSameBytes) {
    const std::vector<std::string> files = {in("a.wav", 3, 1), in("b.wav", 1, 2), in("c.wav", 2, 3)};
    const RunOutput sequential = run(files, 1);
    ASSERT_EQ(sequential.totals.ok, 3) << ::testing::PrintToString(sequential.lines);
    ASSERT_GT(sequential.totals.total_written, 0);

    const RunOutput pooled = run(files, 3);
    EXPECT_EQ(pooled.manifest, sequential.manifest);
    EXPECT_EQ(pooled.lines, sequential.lines);
    EXPECT_EQ(pooled.diagnostics, sequential.diagnostics);

    // A worker retired after every second window: longer files are taken up where they stopped,
    // from the signal the last worker kept, which goes with the file.
    analysis::PoolLimits tiny = defaults_;
    tiny.window_budget = 2;
    analysis::AnalysisPool::shared().set_limits(tiny);
    analysis::AnalysisPool::shared().restart_workers();
    OwnTmpdir scratch(fs::path(dir_.path()) / "tmp");
    const RunOutput recycled = run(files, 2);
    EXPECT_EQ(recycled.manifest, sequential.manifest);
    EXPECT_EQ(recycled.lines, sequential.lines);
    EXPECT_EQ(recycled.diagnostics, sequential.diagnostics);
    EXPECT_TRUE(scratch.empty());
}

// One long file is shared out among the workers in ranges, each read from the signal the first
// kept: the same bytes with one, two or three jobs, and nothing left in the temporary folder.
TEST_F(RegionPool, OneLongFileOnEveryWorkerWritesTheSameBytes) {
    analysis::PoolLimits small = defaults_;
    small.window_budget = 4;  // ranges of one window
    analysis::AnalysisPool::shared().set_limits(small);
    analysis::AnalysisPool::shared().restart_workers();
    const std::vector<std::string> files = {in("long.wav", 11, 4)};
    const RunOutput one = run(files, 1);
    ASSERT_EQ(one.totals.ok, 1) << ::testing::PrintToString(one.lines);
    ASSERT_GT(one.totals.total_written, 0);

    OwnTmpdir scratch(fs::path(dir_.path()) / "tmp");
    for (int jobs : {2, 3}) {
        const RunOutput shared = run(files, jobs);
        EXPECT_EQ(shared.manifest, one.manifest) << jobs;
        EXPECT_EQ(shared.lines, one.lines) << jobs;
        EXPECT_EQ(shared.diagnostics, one.diagnostics) << jobs;
    }
    EXPECT_TRUE(scratch.empty());
}

// A run's progress hook hears each window of a shared-out file once, whichever worker analysed
// it, and the file's window count.
TEST_F(RegionPool, WindowProgressCountsEveryWindowOnce) {
    analysis::PoolLimits small = defaults_;
    small.window_budget = 4;  // ranges of one window, on fresh workers
    auto& pool = analysis::AnalysisPool::shared();
    pool.set_limits(small);
    pool.restart_workers();
    pool.reserve(3);
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> heard;
    const analysis::FileWindows w =
        pool.analyse_regions(in("long.wav", 11, 4), {}, [&](std::uint64_t done, std::uint64_t total) {
                std::lock_guard lock(mutex);
                heard.emplace_back(done, total);
            }).get();
    ASSERT_EQ(w.vectors.size(), 11u);
    ASSERT_EQ(heard.size(), 11u);
    for (std::size_t k = 0; k < heard.size(); ++k) EXPECT_EQ(heard[k].first, k + 1) << "call " << k;
    EXPECT_EQ(heard.back().second, 11u);
}

// The first worker of a file fails while it decodes it, with another worker waiting for its range
// of the signal: the file fails with the decoding's own error, the run goes on, and the temporary
// folder is left empty.
TEST_F(RegionPool, AFileThatFailsWhileDecodedFailsAloneWhileOthersWaitForIt) {
    auto samples = varied(40, 11);
    samples[38 * ANALYSIS_WINDOW] = std::numeric_limits<float>::quiet_NaN();
    const std::string bad = dir_.path() + "/in/bad.wav";
    fs::create_directories(dir_.path() + "/in");
    fixture::write_float_wav(bad, samples, ANALYSIS_SAMPLE_RATE, 1);
    const std::vector<std::string> files = {bad, in("good.wav", 2, 12)};

    OwnTmpdir scratch(fs::path(dir_.path()) / "tmp");
    const RunOutput out = run(files, 2);

    EXPECT_EQ(out.totals.ok, 1);
    EXPECT_EQ(out.totals.failed, 1);
    ASSERT_GE(out.lines.size(), 2u) << ::testing::PrintToString(out.lines);
    EXPECT_EQ(out.lines[0], "bad.wav: FAILED - " + bad + ": holds a NaN sample");
    EXPECT_EQ(out.lines[1].rfind("good.wav [", 0), 0u) << out.lines[1];
    EXPECT_TRUE(scratch.empty());
}

TEST_F(RegionPool, AWorkerThatDiesFailsItsFileAloneAndTheRunGoesOn) {
    const std::vector<std::string> files = {in("short1.wav", 1, 5), in("long.wav", 3, 6),
                                            in("short2.wav", 1, 7)};
    setenv("CORVANE_WORKER_TEST_EXIT_AT_WINDOW", "2", 1);  // dies after its second window
    analysis::AnalysisPool::shared().restart_workers();
    const RunOutput out = run(files, 2);
    EXPECT_EQ(out.totals.ok, 2);
    EXPECT_EQ(out.totals.failed, 1);
    ASSERT_GE(out.lines.size(), 3u);
    EXPECT_EQ(out.lines[0].rfind("short1.wav [", 0), 0u) << out.lines[0];
    EXPECT_EQ(out.lines[1], "long.wav: FAILED - the analysis worker ended unexpectedly (exit status 3)");
    EXPECT_EQ(out.lines[2].rfind("short2.wav [", 0), 0u) << out.lines[2];
    EXPECT_NE(out.manifest.find("short2.wav"), std::string::npos);
}

TEST_F(RegionPool, AWorkerThatStopsAnsweringIsEndedAfterItsTimeLimit) {
    const std::vector<std::string> files = {in("hangs.wav", 3, 8), in("after.wav", 1, 9)};
    analysis::PoolLimits quick = defaults_;
    quick.timeout_sec = 15;  // per window; a window takes about a second on a busy machine
    analysis::AnalysisPool::shared().set_limits(quick);
    setenv("CORVANE_WORKER_TEST_HANG_AT_WINDOW", "1", 1);  // silent after its first window
    analysis::AnalysisPool::shared().restart_workers();
    const RunOutput out = run({files[0]}, 1);
    unsetenv("CORVANE_WORKER_TEST_HANG_AT_WINDOW");
    analysis::AnalysisPool::shared().set_limits(defaults_);
    analysis::AnalysisPool::shared().restart_workers();
    const RunOutput next = run({files[1]}, 1);
    ASSERT_EQ(out.lines.size(), 1u) << ::testing::PrintToString(out.lines);
    EXPECT_EQ(out.lines[0], "hangs.wav: FAILED - the analysis worker did not answer within 15 s "
                            "and was stopped");
    EXPECT_EQ(next.totals.ok, 1) << ::testing::PrintToString(next.lines);
}

// Digital silence and the zero-padded last window: each worker process gives the same bits.
TEST_F(RegionPool, SilentAndPaddedWindowsAreTheSameInEveryWorkerProcess) {
    std::vector<float> x = varied(1, 4);
    x.resize(x.size() + 2 * ANALYSIS_WINDOW, 0.0f);
    const std::vector<float> tail = varied(1, 5);
    x.insert(x.end(), tail.begin(), tail.begin() + 5000);
    const fs::path path = fs::path(dir_.path()) / "pause.wav";
    testing::write_wav(path, x, ANALYSIS_SAMPLE_RATE, 1);

    auto bits = [](const std::vector<double>& v) {
        return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
    };
    auto& pool = analysis::AnalysisPool::shared();
    std::vector<std::vector<std::string>> windows;
    std::vector<std::string> features;
    for (int process = 0; process < 3; ++process) {
        pool.restart_workers();  // every worker is replaced before its next request
        analysis::FileWindows w = pool.analyse_regions(path.string()).get();
        ASSERT_EQ(w.vectors.size(), 4u);
        windows.emplace_back();
        for (const auto& v : w.vectors) windows.back().push_back(bits(v));
        std::vector<double> values;
        for (const auto& [name, value] : pool.analyse_features(path.string()).get()) values.push_back(value);
        features.push_back(bits(values));
    }
    for (int process = 1; process < 3; ++process) {
        for (std::size_t k = 1; k < 4; ++k)  // silent, silent, padded
            EXPECT_TRUE(windows[process][k] == windows[0][k]) << "window " << k << ", process " << process;
        EXPECT_TRUE(features[process] == features[0]) << "process " << process;
    }
}

}  // namespace
}  // namespace corvane
