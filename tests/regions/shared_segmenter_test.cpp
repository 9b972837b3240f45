// The process-wide region classifier: built once on first use, logged only when built, nothing
// kept after a failed build. A builder that hands out regions built by hand stands in for
// training.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <barrier>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "regions/bf_segment_extractor.h"
#include "regions/hand_regions.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace corvane {
namespace {

using testing::HandRegions;
namespace fs = std::filesystem;

// Counts builds and can make the first few of them fail. The classifier under test is shared by
// the whole process, so each test has to start and end with none built.
class SharedSegmenter : public ::testing::Test {
protected:
    void SetUp() override {
        set_segmenter_builder([this]() -> std::unique_ptr<RegionAnalyser> {
            // Counted before the possible throw, so failed attempts are included in `builds`.
            ++builds;
            if (failures_left > 0) {
                --failures_left;
                throw std::runtime_error("datasets/features_BF90.csv: No such file or directory");
            }
            return std::make_unique<HandRegions>();
        });
    }
    // Removes the builder, which points at this fixture, together with any classifier it made.
    void TearDown() override { set_segmenter_builder({}); }

    LogCallback logger() {
        return [this](const std::string& line) { lines.push_back(line); };
    }

    // Atomic because the test with two threads may build on either of them. failures_left and
    // lines are plain: that test installs its own builder and callback, which touch neither.
    std::atomic<int> builds{0};
    int failures_left = 0;
    std::vector<std::string> lines;
};

TEST_F(SharedSegmenter, BuiltOnceAndLoggedOnce) {
    const RegionAnalyser& first = get_shared_segmenter(logger());
    const RegionAnalyser& again = get_shared_segmenter(logger());
    // Comparing addresses shows that both calls returned the same object, not two equal ones.
    EXPECT_EQ(&first, &again);
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "Initializing BF classifier (training models from CSV - one-time per "
                         "session)..."});
}

TEST_F(SharedSegmenter, WithoutCallbackBuildsSilently) {
    const RegionAnalyser& first = get_shared_segmenter();
    EXPECT_EQ(builds, 1);
    // Already built: a later caller with a callback hears nothing.
    EXPECT_EQ(&get_shared_segmenter(logger()), &first);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(builds, 1);
}

TEST_F(SharedSegmenter, FailedBuildKeepsNothingAndTheNextCallTriesAgain) {
    failures_left = 2;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            get_shared_segmenter(logger());
            // Reached only if the call returned. It records a failure without leaving the loop, so
            // the second attempt still runs.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "datasets/features_BF90.csv: No such file or directory");
        }
    }
    const RegionAnalyser& built = get_shared_segmenter(logger());
    EXPECT_EQ(&get_shared_segmenter(logger()), &built);
    // Two failed builds and one good one; the call after that reuses the result. The line appears
    // three times, so it is logged for each attempt, even one that then fails.
    EXPECT_EQ(builds, 3);
    EXPECT_EQ(lines, std::vector<std::string>(3, SEGMENTER_INIT_LINE));
}

TEST_F(SharedSegmenter, TwoThreadsAskingAtOnceShareOneBuild) {
    // Replaces the fixture's builder with a slow one. Without the pause, the first build could be
    // over before the second thread asks, and the test would pass without any overlap.
    set_segmenter_builder([this]() -> std::unique_ptr<RegionAnalyser> {
        ++builds;
        // Long enough for the other thread to arrive while this build is under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::make_unique<HandRegions>();
    });
    // Holds both threads until each is running, so that thread start-up time doesn't separate
    // their calls.
    std::barrier start(2);
    const RegionAnalyser* got[2] = {nullptr, nullptr};
    std::atomic<int> logged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            got[t] = &get_shared_segmenter([&](const std::string&) { ++logged; });
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(builds, 1);
    // Only the thread that starts the build logs; the one that waits for it gets the finished
    // classifier silently.
    EXPECT_EQ(logged, 1);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_NE(got[0], nullptr);
}

// The trained classifier tells the steps of its build, from tables small enough to train at once.
TEST(TrainedSharedSegmenter, TellsTheStepsOfItsTraining) {
    // With no builder installed, the real training is used, and nothing built earlier is left to
    // answer the call.
    set_segmenter_builder({});
    TempDir res;
    fs::create_directories(res.path() + "/datasets");
    fixture::write_random_table(res.path() + "/datasets/features_BF90.csv", 1, true);
    fixture::write_random_table(res.path() + "/datasets/arousal_data.csv", 2, false);
    fixture::write_random_table(res.path() + "/datasets/valence_data.csv", 3, false);
    // Points the lookup of the data tables at the temporary folder. This has to happen before the
    // call that trains, and both variables are removed afterwards so that later tests find their
    // usual tables.
    setenv("CORVANE_PACKAGED", "1", 1);
    setenv("CORVANE_RESOURCE_DIR", res.path().c_str(), 1);
    std::vector<std::string> steps;
    get_shared_segmenter({}, ClassifierKind::ridge, [&](int step, int total, const std::string& what) {
        steps.push_back(std::to_string(step) + "/" + std::to_string(total) + " " + what);
    });
    unsetenv("CORVANE_PACKAGED");
    unsetenv("CORVANE_RESOURCE_DIR");
    // The number counts the stages already finished: the first is announced as 0 of 3, and 3 of 3
    // arrives when all are done.
    EXPECT_EQ(steps, (std::vector<std::string>{"0/3 window classifier", "1/3 arousal and valence models",
                                               "2/3 analysis engine", "3/3 "}));
    // Built: a later caller hears nothing.
    steps.clear();
    get_shared_segmenter({}, ClassifierKind::ridge, [&](int, int, const std::string& what) { steps.push_back(what); });
    EXPECT_TRUE(steps.empty());
    // Without this, a later test in the same process could be handed a classifier trained on
    // random numbers.
    set_segmenter_builder({});  // forgets it
}

}  // namespace
}  // namespace corvane
