// How many workers a run starts, and the worker limits from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/analysis_pool.h"

namespace corvane::analysis {
namespace {

// Each row gives the request, the CPUs and two memory figures, then the expected job count and
// messages. A request of 0 leaves the count to the CPUs. The memory cap is the whole number of
// workers that fit: 11000 / 1024 is about 10.7, so 64 requested jobs become 10, while 512 / 1024
// gives 0 and is raised to 1.
TEST(Jobs, ChosenFromTheCpusAndCappedByMemory) {
    const struct {
        int requested, cpus;
        std::uint64_t memory_mb, worker_mb;
        int jobs;
        // Compared in full and in order: the CPU warning comes before the memory line, and an
        // empty list means that nothing may be said.
        std::vector<std::string> lines;
    } cases[] = {
        {0, 2, 24000, 1024, 2, {}},
        {2, 2, 24000, 1024, 2, {}},
        {1, 8, 24000, 1024, 1, {}},
        // More than the CPUs: honoured, with a warning.
        {4, 2, 24000, 1024, 4, {"Warning: 4 jobs is more than the 2 CPU(s) this process may use."}},
        // Never more workers than their memory limits fit in.
        {64, 2, 11000, 1024, 10,
         {"Warning: 64 jobs is more than the 2 CPU(s) this process may use.",
          "Running 10 jobs, not 64: each worker may grow to 1024 MB (CORVANE_WORKER_RSS_MB) and this "
          "process may use 11000 MB of memory."}},
        {0, 64, 4096, 1024, 4,
         {"Running 4 jobs, not 64: each worker may grow to 1024 MB (CORVANE_WORKER_RSS_MB) and this "
          "process may use 4096 MB of memory."}},
        // One worker always runs, whatever the memory.
        {0, 4, 512, 1024, 1,
         {"Running 1 job, not 4: each worker may grow to 1024 MB (CORVANE_WORKER_RSS_MB) and this "
          "process may use 512 MB of memory."}},
    };
    for (const auto& c : cases) {
        const JobsChoice choice = choose_jobs(c.requested, c.cpus, c.memory_mb, c.worker_mb);
        EXPECT_EQ(choice.jobs, c.jobs) << c.requested << " on " << c.cpus;
        EXPECT_EQ(choice.lines, c.lines) << c.requested << " on " << c.cpus;
    }
}

TEST(Jobs, InvalidWorkerLimitsAreRefused) {
    const char* names[] = {"CORVANE_WORKER_WINDOWS", "CORVANE_WORKER_RSS_MB", "CORVANE_WORKER_TIMEOUT"};
    for (const char* name : names) unsetenv(name);
    EXPECT_EQ(worker_environment_problem(), std::nullopt);
    for (const char* name : names) {
        // " 5" and "+5" are forms that strtoull accepts, so a bare conversion would let them
        // through. The last entry has more digits than a 64-bit integer can hold, so overflow must
        // be refused, not wrapped or clamped.
        for (const char* bad : {"abc", "-5", "0", "12MB", " 5", "+5", "99999999999999999999999"}) {
            setenv(name, bad, 1);
            EXPECT_EQ(worker_environment_problem(),
                      std::string(name) + " must be a whole number above 0, not \"" + bad + "\".");
            EXPECT_THROW(PoolLimits::from_environment(), std::invalid_argument);
        }
        setenv(name, "", 1);  // set but empty: the default
        EXPECT_EQ(worker_environment_problem(), std::nullopt);
        unsetenv(name);
    }
    // Three different numbers, so a limit filled from the wrong variable shows.
    setenv("CORVANE_WORKER_WINDOWS", "7", 1);
    setenv("CORVANE_WORKER_RSS_MB", "300", 1);
    setenv("CORVANE_WORKER_TIMEOUT", "9", 1);
    const PoolLimits limits = PoolLimits::from_environment();
    EXPECT_EQ(limits.window_budget, 7u);
    EXPECT_EQ(limits.rss_limit_mb, 300u);
    EXPECT_EQ(limits.timeout_sec, 9.0);
    // The environment belongs to the whole process, so values left here would reach later tests.
    for (const char* name : names) unsetenv(name);
}

}  // namespace
}  // namespace corvane::analysis
