// The window's progress line: the file under way, and the time left from the pace of the files
// finished after the first.
#include <gtest/gtest.h>

#include "runs/run_messages.h"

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
