#pragma once
// What this process may use of the machine: CPUs and memory. A process is often given less than
// the machine has: an affinity mask (taskset, a batch system's binding), a control group's
// quota (containers, Slurm), a Slurm task's CPU count.

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// The CPUs this process may use: the smallest of its affinity mask, its control groups' CPU
// quotas (cgroup v2 cpu.max, v1 cpu.cfs_quota_us; a fraction counts as a whole CPU) and
// SLURM_CPUS_PER_TASK; at least 1.
int usable_cpus();

// The memory this process may use in MB: the machine's, or less when a control group limits it.
std::uint64_t usable_memory_mb();

// The parts, for tests. A control group's CPUs from a cgroup v2 cpu.max text ("max 100000",
// "150000 100000"); nothing when it sets no limit or cannot be read.
std::optional<double> cpus_of_cpu_max(const std::string& text);
// SLURM_CPUS_PER_TASK's value: a whole number above 0, or nothing.
std::optional<int> slurm_cpus(const char* value);
// The smallest CPU limit of the control groups named in `proc_cgroup` (a /proc/PID/cgroup text),
// from `cgroup_root` (/sys/fs/cgroup), each group and its parents.
std::optional<double> cgroup_cpu_limit(const std::string& proc_cgroup, const std::string& cgroup_root);
// The same for memory, in bytes.
std::optional<std::uint64_t> cgroup_memory_limit(const std::string& proc_cgroup, const std::string& cgroup_root);

}  // namespace corvane
