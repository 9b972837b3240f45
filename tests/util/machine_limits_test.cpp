/*
 * Checks how many CPUs and how much memory a process is told it may use. The parsers are fed
 * literal text first, then the control group readers get a made-up tree in a temporary folder in
 * place of the system's own. The last test asks about the real process, steering it through
 * SLURM_CPUS_PER_TASK and the affinity mask. It changes the environment of the whole test process,
 * so it unsets the variable again before going on.
 */
#include "util/machine_limits.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

using namespace corvane;

namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders first, so a test can name a file deep in a group tree straight
// away. The temporary stream closes at the end of the statement, so the text is in place for the
// next read.
void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

TEST(MachineLimits, CpuMaxText) {
    const struct {
        const char* text;
        std::optional<double> cpus;
    } cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2.0},
        {"150000 100000", 1.5},
        {"50000 100000", 0.5},
        {"", std::nullopt},
        {"0 100000", std::nullopt},
        {"abc 100000", std::nullopt},
        {"100000", std::nullopt},
    };
    // The result is quota divided by period, 150000 / 100000 = 1.5. A zero quota, a missing period
    // or a word other than a number gives no limit rather than 0 CPUs.
    for (const auto& c : cases) EXPECT_EQ(cpus_of_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(MachineLimits, SlurmCpusPerTask) {
    EXPECT_EQ(slurm_cpus("4"), 4);
    // "2x" and "1.5" begin with a valid digit, so the whole string must be read as a number, not
    // just its start.
    for (const char* bad : {"", "0", "-1", "abc", "2x", "1.5"}) EXPECT_EQ(slurm_cpus(bad), std::nullopt) << bad;
    EXPECT_EQ(slurm_cpus(nullptr), std::nullopt);
}

// A control group's limit counts, and so does any parent's; in a container the group's own
// folder is the mount itself, so the named path need not exist.
TEST(MachineLimits, ControlGroupLimitsWalkUpTheTree) {
    TempDir root;
    const std::string r = root.path();
    write(r + "/job/cpu.max", "max 100000\n");
    write(r + "/job/step/cpu.max", "300000 100000\n");
    write(r + "/job/step/task/cpu.max", "max 100000\n");
    write(r + "/cpu.max", "800000 100000\n");
    // The smallest limit on the way up wins: task and job say max, step gives 300000 / 100000 = 3
    // and the root 8, so 3.
    EXPECT_EQ(cgroup_cpu_limit("0::/job/step/task\n", r), 3.0);
    EXPECT_EQ(cgroup_cpu_limit("0::/elsewhere/task\n", r), 8.0);  // only the root is there

    write(r + "/job/step/memory.max", "1073741824\n");
    write(r + "/job/memory.max", "max\n");
    // The parent's "max" must not hide the number set further down.
    EXPECT_EQ(cgroup_memory_limit("0::/job/step\n", r), 1073741824u);

    // cgroup v1: a quota of -1 is none; the controller's own hierarchy is read.
    TempDir v1;
    write(v1.path() + "/cpu,cpuacct/slurm/cpu.cfs_quota_us", "150000\n");
    write(v1.path() + "/cpu,cpuacct/slurm/cpu.cfs_period_us", "100000\n");
    write(v1.path() + "/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
    write(v1.path() + "/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    write(v1.path() + "/memory/slurm/memory.limit_in_bytes", "2147483648\n");
    const std::string groups = "5:memory:/slurm\n4:cpu,cpuacct:/slurm\n0::/\n";
    EXPECT_EQ(cgroup_cpu_limit(groups, v1.path()), 1.5);
    EXPECT_EQ(cgroup_memory_limit(groups, v1.path()), 2147483648u);
    // The group /other has no folder here, which leaves the root, and its quota of -1 means no
    // limit.
    EXPECT_EQ(cgroup_cpu_limit("4:cpu,cpuacct:/other\n", v1.path()), std::nullopt);
}

TEST(MachineLimits, UsableCpusFollowSlurmAndTheAffinityMask) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int affinity = CPU_COUNT(&set);
    // A value inherited from a batch job would lower the baseline that the later checks compare
    // with.
    unsetenv("SLURM_CPUS_PER_TASK");
    const int plain = usable_cpus();
    EXPECT_GE(plain, 1);
    EXPECT_LE(plain, affinity);

    setenv("SLURM_CPUS_PER_TASK", "1", 1);
    EXPECT_EQ(usable_cpus(), 1);
    setenv("SLURM_CPUS_PER_TASK", "100000", 1);  // never more than the process may use
    EXPECT_EQ(usable_cpus(), plain);
    setenv("SLURM_CPUS_PER_TASK", "abc", 1);
    EXPECT_EQ(usable_cpus(), plain);
    // Must come before the fork: the child inherits the environment, and its answer of 1 has to
    // come from the mask alone.
    unsetenv("SLURM_CPUS_PER_TASK");

    // A process bound to one CPU (taskset, a batch system's binding) may use one.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        // Takes the lowest CPU of the inherited mask, because one outside it may not be open to
        // this process.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) {
                CPU_SET(cpu, &one);
                break;
            }
        // Narrowing the mask in a child leaves the test process's own mask alone. _exit reports
        // through the exit status and skips the exit handlers and buffers copied from the parent.
        _exit(sched_setaffinity(0, sizeof one, &one) == 0 && usable_cpus() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_GT(usable_memory_mb(), 0u);
}

}  // namespace
