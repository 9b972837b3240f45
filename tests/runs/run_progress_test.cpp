// The window's progress line: the file under way, and the time left from the pace of the files
// finished after the first. The CLI's and status's pace: audio seconds a second.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "runs/run_messages.h"
#include "runs/run_pace.h"

namespace corvane {
namespace {

TEST(ProgressLine, TimeLeftFromTheSecondFinishedFileOn) {
    struct Case {
        int done, total;
        double since_first;
        std::optional<double> left;
    };
    const Case cases[] = {
        {0, 10, 0.0, std::nullopt},
        {1, 10, 0.0, std::nullopt},     // the first file also waited for the models
        {2, 10, 3.0, 24.0},             // 3 s a file, eight to go
        {4, 10, 9.0, 18.0},
        {9, 10, 16.0, 2.0},
        {10, 10, 18.0, std::nullopt},   // nothing left to estimate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(seconds_left(c.done, c.total, c.since_first), c.left) << c.done << " of " << c.total;
    }
}

TEST(ProgressLine, Words) {
    struct Case {
        int done, total;
        std::optional<double> left;
        const char* text;
    };
    const Case cases[] = {
        {0, 3, std::nullopt, "File 1 of 3"},
        {2, 30, 44.2, "File 3 of 30, about 45 s left"},
        {2, 30, 0.0, "File 3 of 30, about 0 s left"},
        {5, 30, 190.0, "File 6 of 30, about 3 min 10 s left"},
        {5, 30, 3900.0, "File 6 of 30, about 1 h 5 min left"},
        {30, 30, std::nullopt, "30 of 30 file(s) handled"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_progress_text(c.done, c.total, c.left), c.text);
    EXPECT_EQ(training_progress_text(1, 3, "arousal and valence models"),
              "Training the classifier's models: step 2 of 3 (arousal and valence models)");
    EXPECT_EQ(training_progress_text(3, 3, ""), "Models ready");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(Pace, RateAndTimeLeft) {
    struct Case {
        double audio, wall, left_audio;
        int workers;
        std::optional<double> left;
    };
    const Case cases[] = {
        {0.0, 10.0, 100.0, 1, std::nullopt},   // nothing measured yet
        {50.0, 1.0, 100.0, 1, std::nullopt},   // too soon to tell
        {100.0, 10.0, 500.0, 1, 50.0},         // 10 s of audio a second
        {100.0, 10.0, 500.0, 5, 10.0},         // five at that pace
        {100.0, 10.0, -3.0, 1, 0.0},           // an estimate that overshot
    };
    for (const auto& c : cases)
        EXPECT_EQ(time_left(c.left_audio, audio_rate(c.audio, c.wall), c.workers), c.left)
            << c.audio << " s in " << c.wall << " s, " << c.left_audio << " s left";
}

TEST(Pace, LengthOfAFileNotMeasured) {
    LengthEstimate none;
    EXPECT_EQ(none.length(1000), std::nullopt);
    LengthEstimate sized;
    sized.measured(10.0, 1000);
    sized.measured(30.0, 2000);
    sized.measured(99.0);  // no size: only in the mean
    EXPECT_DOUBLE_EQ(*sized.length(1500), 20.0);  // 40 s over 3000 bytes
    EXPECT_DOUBLE_EQ(*sized.length(), 139.0 / 3);
    LengthEstimate unsized;
    unsized.measured(10.0);
    EXPECT_DOUBLE_EQ(*unsized.length(1500), 10.0);  // no sizes to scale by: the mean
}

// Three files; the first 100 s long is analysed at 10 s of audio a second, once the run's
// start-up (3 s before its first windows) is over.
TEST(Pace, MeterMovesWithTheAudio) {
    PaceMeter m(3);
    m.file_audio(0, 0.0, std::nullopt, 0.0);
    EXPECT_EQ(m.seconds_left(1.0), std::nullopt);  // no length known yet
    m.file_audio(0, 10.0, 100.0, 3.0);
    m.file_audio(0, 40.0, 100.0, 6.0);
    EXPECT_DOUBLE_EQ(m.files_done(), 0.4);
    // 60 s of it and two files like it (200 s) at 10 s a second; timed from the first event, the
    // start-up would make it 39 s.
    EXPECT_DOUBLE_EQ(*m.seconds_left(6.0), 26.0);
    m.file_audio(0, 0.0, std::nullopt, 7.0);  // told late that it began: no step back
    EXPECT_DOUBLE_EQ(m.files_done(), 0.4);
    m.file_finished(0, 100.0, 12.0);
    m.file_finished(1, std::nullopt, 12.0);  // an earlier run did it
    EXPECT_DOUBLE_EQ(m.files_done(), 2.0);
    EXPECT_DOUBLE_EQ(*m.seconds_left(12.0), 10.0);
    m.file_audio(2, 30.0, 60.0, 15.0);
    EXPECT_DOUBLE_EQ(m.files_done(), 2.5);
    m.file_finished(2, 60.0, 18.0);
    EXPECT_EQ(m.seconds_left(18.0), std::nullopt);
}

TEST(Pace, RecordKeepsTheLastLineOfEachFile) {
    const std::string path = ::testing::TempDir() + "/pace_record.log";
    std::remove(path.c_str());
    EXPECT_TRUE(read_pace(path).empty());
    append_pace(path, 0, {100.0, 1000.0, 1010.0});
    append_pace(path, 2, {50.0, 1000.0, 1020.0});
    // A second attempt does file 2 again, then file 4; a kill cut its last line short.
    append_pace(path, 2, {50.0, 2000.0, 2005.0});
    append_pace(path, 4, {20.0, 2000.0, 2009.0});
    {
        std::ofstream out(path, std::ios::app);
        out << "file 6 12.0 2000.0";
    }
    const auto files = read_pace(path);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files.at(2).started, 2000.0);
    const PaceTotals totals = pace_totals(files);
    EXPECT_DOUBLE_EQ(totals.audio_sec, 170.0);
    EXPECT_DOUBLE_EQ(totals.wall_sec, 10.0 + 9.0);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace corvane
