/*
 * Checks that SharedInstance builds its object on demand, hands the same one to concurrent callers
 * and starts over after a factory that threw. Counters captured by the factories show how many
 * builds took place.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "worker/shared_instance.h"

namespace corvane {
namespace {

struct Slow {
    explicit Slow(int id) : id(id) {}
    int id;
};

TEST(SharedInstance, TwoThreadsAskingAtOnceGetOneObjectBuiltOnce) {
    std::atomic<int> builds = 0;
    SharedInstance<Slow> shared([&] {
        int id = ++builds;
        // Long enough for the other thread to arrive while this build is under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return std::make_unique<Slow>(id);
    });
    EXPECT_FALSE(shared.built());
    Slow* a = nullptr;
    Slow* b = nullptr;
    // Each thread writes only its own pointer, and both are joined before the pointers are read,
    // so these need no lock.
    std::thread ta([&] { a = &shared.get(); });
    std::thread tb([&] { b = &shared.get(); });
    ta.join();
    tb.join();
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(&shared.get(), a);
    EXPECT_EQ(builds, 1);
}

TEST(SharedInstance, AFailedBuildKeepsNothingAndTheNextCallTriesAgain) {
    int attempts = 0;
    SharedInstance<Slow> shared([&]() -> std::unique_ptr<Slow> {
        // Attempt 1 throws and attempt 2 returns id 2; the same id on the last call shows that the
        // object is then reused.
        if (++attempts == 1) throw std::runtime_error("cannot build");
        return std::make_unique<Slow>(attempts);
    });
    EXPECT_THROW(shared.get(), std::runtime_error);
    EXPECT_FALSE(shared.built());
    EXPECT_EQ(shared.get().id, 2);
    EXPECT_TRUE(shared.built());
    EXPECT_EQ(shared.get().id, 2);
    EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace corvane
