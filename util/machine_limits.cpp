/*
 * Works out how many CPUs and how much memory the process may use by starting from the machine's
 * figures and lowering them to the tightest limit found. The text of /proc/self/cgroup is split
 * into groups, each group's path is turned into folders under the cgroup root, and a callback
 * reads one limit file in each folder. A limit that is missing, unreadable or malformed becomes an
 * empty optional and so never lowers a result. The parsing functions take their text and root
 * folder as arguments, while the two usable_ functions supply the real paths and environment.
 */
#include "util/machine_limits.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "util/file_io.h"

namespace corvane {

namespace {

// Empty when the file is not there or cannot be read: the limit it would give is then unknown.
std::string read_text(const std::string& path) {
    try {
        return read_file_if_present(path).value_or("");
    } catch (const std::system_error&) {
        return "";
    }
}

// Accepts digits with spaces before them and spaces or newlines after, so "4096\n" gives 4096
// while "max\n", "-1" and "12k" give nothing.
std::optional<std::uint64_t> whole_number(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size() && text[at] == ' ') ++at;
    // The digit check comes first because strtoull would take a minus sign and wrap the value
    // round to a huge one.
    if (at == text.size() || text[at] < '0' || text[at] > '9') return std::nullopt;
    // strtoull sets errno only on failure, so an old ERANGE would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str() + at, &end, 10);
    if (errno == ERANGE) return std::nullopt;
    while (*end == ' ' || *end == '\n') ++end;
    if (*end != '\0') return std::nullopt;
    return n;
}

struct Group {
    std::vector<std::string> controllers;  // empty for the unified (v2) hierarchy
    std::string path;
};

std::vector<Group> groups_of(const std::string& proc_cgroup) {
    std::vector<Group> out;
    std::istringstream lines(proc_cgroup);
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find(':');
        // Only the first two colons separate fields, so a path may hold more. "4:cpu,cpuacct:/a/b"
        // gives controllers cpu and cpuacct with path "/a/b"; "0::/a" gives no controllers.
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        Group g;
        std::istringstream names(line.substr(first + 1, second - first - 1));
        for (std::string name; std::getline(names, name, ',');)
            if (!name.empty()) g.controllers.push_back(name);
        g.path = line.substr(second + 1);
        out.push_back(std::move(g));
    }
    return out;
}

// Calls `visit` with each folder that holds the group or one of its parents, for the unified
// hierarchy (`controller` empty) or the v1 hierarchy of `controller`. In a container the
// group's own folder is often the mount itself, so the parents are tried down to the root.
void each_level(const std::string& proc_cgroup, const std::string& root, const std::string& controller,
                const std::function<void(const std::string& dir)>& visit) {
    for (const Group& g : groups_of(proc_cgroup)) {
        std::vector<std::string> bases;
        if (controller.empty()) {
            if (!g.controllers.empty()) continue;
            bases = {root, root + "/unified"};
        } else {
            if (std::find(g.controllers.begin(), g.controllers.end(), controller) == g.controllers.end())
                continue;
            std::string joined;
            for (const auto& c : g.controllers) joined += (joined.empty() ? "" : ",") + c;
            // A v1 hierarchy may be mounted under its joined controller list or under the single
            // name, so for "cpu,cpuacct" both root/cpu,cpuacct and root/cpu are tried.
            bases = {root + "/" + joined};
            if (joined != controller) bases.push_back(root + "/" + controller);
        }
        for (const std::string& base : bases) {
            std::string path = g.path;
            // For "/a/b" this visits base/a/b, base/a and then base itself. Trailing slashes go
            // first, so "/" becomes empty and base is visited once.
            for (;;) {
                while (!path.empty() && path.back() == '/') path.pop_back();
                visit(base + path);
                if (path.empty()) break;
                path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
            }
        }
    }
}

template <typename T>
void keep_smallest(std::optional<T>& smallest, std::optional<T> value) {
    if (value && (!smallest || *value < *smallest)) smallest = value;
}

}  // namespace

std::optional<double> cpus_of_cpu_max(const std::string& text) {
    std::istringstream in(text);
    std::string quota, period;
    if (!(in >> quota >> period) || quota == "max") return std::nullopt;
    const auto q = whole_number(quota), p = whole_number(period);
    // A zero period would divide by zero, and a zero quota counts as no limit.
    if (!q || !p || *q == 0 || *p == 0) return std::nullopt;
    return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<int> slurm_cpus(const char* value) {
    if (!value) return std::nullopt;
    const auto n = whole_number(value);
    // The upper bound, 1048576, keeps the cast to int in range.
    if (!n || *n == 0 || *n > 1u << 20) return std::nullopt;
    return static_cast<int>(*n);
}

std::optional<double> cgroup_cpu_limit(const std::string& proc_cgroup, const std::string& cgroup_root) {
    std::optional<double> smallest;
    each_level(proc_cgroup, cgroup_root, "", [&](const std::string& dir) {
        keep_smallest(smallest, cpus_of_cpu_max(read_text(dir + "/cpu.max")));
    });
    each_level(proc_cgroup, cgroup_root, "cpu", [&](const std::string& dir) {
        const std::string quota = read_text(dir + "/cpu.cfs_quota_us");
        if (quota.empty() || quota[0] == '-') return;
        // Joining the two v1 files gives the cpu.max layout: 150000 and 100000 yield 1.5. Without
        // a readable period the parse fails and the level adds no limit.
        keep_smallest(smallest, cpus_of_cpu_max(quota + " " + read_text(dir + "/cpu.cfs_period_us")));
    });
    return smallest;
}

std::optional<std::uint64_t> cgroup_memory_limit(const std::string& proc_cgroup,
                                                 const std::string& cgroup_root) {
    std::optional<std::uint64_t> smallest;
    each_level(proc_cgroup, cgroup_root, "", [&](const std::string& dir) {
        keep_smallest(smallest, whole_number(read_text(dir + "/memory.max")));
    });
    each_level(proc_cgroup, cgroup_root, "memory", [&](const std::string& dir) {
        keep_smallest(smallest, whole_number(read_text(dir + "/memory.limit_in_bytes")));
    });
    return smallest;
}

int usable_cpus() {
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    CPU_ZERO(&set);
    // When the affinity call fails, the count of online CPUs stands.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    // A quota of 1.5 rounds up to 2, and can only lower the count.
    if (auto quota = cgroup_cpu_limit(read_text("/proc/self/cgroup"), "/sys/fs/cgroup"))
        cpus = std::min(cpus, static_cast<long>(std::ceil(*quota)));
    if (auto slurm = slurm_cpus(std::getenv("SLURM_CPUS_PER_TASK"))) cpus = std::min<long>(cpus, *slurm);
    return static_cast<int>(std::max(cpus, 1L));
}

std::uint64_t usable_memory_mb() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
    // Zero stands for an unknown size; any group limit then replaces it, and without one the
    // result is 0.
    std::uint64_t bytes = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
    if (auto limit = cgroup_memory_limit(read_text("/proc/self/cgroup"), "/sys/fs/cgroup"))
        if (bytes == 0 || *limit < bytes) bytes = *limit;
    return bytes / (1024 * 1024);
}

}  // namespace corvane
