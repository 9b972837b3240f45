// Feature extraction of many excerpts through our code against the same Essentia calls made in
// plain Python, in one run. Usage: bench_features [--count N] [--seconds S] [--rounds R]
//
// Both sides build their extractor and analyse one excerpt before timing (interpreter start and
// first-use costs are not what we measure), then analyse every excerpt once per round. Rounds
// alternate which side goes first. Prints medians per excerpt and the ratio ours / Python.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "util/text_format.h"
#include "worker/audio_features.h"
#include "features/wav_fixture.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

// Results of one side for one round. The three vectors run in parallel: index i in each belongs to
// the i-th excerpt of the list, which lets main compare the key counts of both sides directly.
struct Timing {
    std::vector<double> seconds;  // wall time, one per excerpt
    std::vector<double> cpu;      // process CPU time, one per excerpt
    std::vector<size_t> key_counts;
    double total() const {
        double t = 0;
        for (double s : seconds) t += s;
        return t;
    }
};

// CPU time summed over all threads of this process, so it can exceed the wall time. Child
// processes are not counted, which is why the Python side reports its own figure.
double cpu_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Sorts a copy and leaves the caller's order alone. An even count averages the two middle values:
// 1, 2, 4, 9 gives 3. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times each excerpt separately, in list order. Only the call to extract_features and the clock
// reads fall inside the measured span; storing the results comes after.
Timing run_ours(const std::vector<std::string>& paths) {
    Timing timing;
    for (const auto& path : paths) {
        auto start = std::chrono::steady_clock::now();
        double start_cpu = cpu_now();
        FeatureMap row = extract_features(path);
        timing.seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        timing.cpu.push_back(cpu_now() - start_cpu);
        timing.key_counts.push_back(row.size());
    }
    return timing;
}

// CORVANE_VENV takes precedence when it is set and not empty; otherwise the path fixed at compile
// time is used.
std::string python_program() {
    const char* venv = std::getenv("CORVANE_VENV");
    return std::string(venv && *venv ? venv : CORVANE_BENCH_VENV) + "/bin/python";
}

// Runs the reference script on the listed files and parses its output: one line "wall cpu keys"
// per excerpt, then a line "--", then "name, tab, value" lines, which go into first_row. Throws
// when the pipe, the start or the script itself fails, so a partial timing is never returned.
Timing run_python(const std::string& list_file, std::map<std::string, std::string>& first_row) {
    // Started as an argument vector, no shell; its standard output comes back through a pipe.
    const std::string program = python_program();
    std::vector<std::string> args = {program, CORVANE_BENCH_REFERENCE, list_file};
    // These pointers refer into the strings of args, so args must stay unchanged until the spawn.
    // The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order they are added: the write end first becomes
    // standard output, and only then are both original descriptors closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, with no need for errno, and does not search
    // PATH, so program must be a path.
    int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + program);
    }
    // The parent's copy of the write end is already closed here. If it were still open, the loop
    // below would never see end of file and would wait forever.
    FILE* pipe = ::fdopen(fds[0], "r");
    Timing timing;
    char buffer[4096];
    bool in_row = false;
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line == "--") {
            in_row = true;
        } else if (in_row) {
            // Splits at the first tab. The value stays as text, because main compares it as text.
            auto tab = line.find('\t');
            first_row[line.substr(0, tab)] = line.substr(tab + 1);
        } else {
            std::istringstream fields(line);
            double seconds = 0, cpu = 0;
            size_t keys = 0;
            fields >> seconds >> cpu >> keys;
            timing.seconds.push_back(seconds);
            timing.cpu.push_back(cpu);
            timing.key_counts.push_back(keys);
        }
    }
    // The output has been read to its end before the wait, so the child cannot be stuck on a full
    // pipe.
    std::fclose(pipe);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WIFEXITED is tested first because the exit code is meaningful only after a normal exit; a
    // script killed by a signal fails here too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("reference script failed");
    return timing;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 100;
    double seconds = 5.0;
    int rounds = 1;
    // Options are read in name and value pairs. Unknown names are skipped together with their
    // value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--count") count = std::atoi(argv[i + 1]);
        else if (opt == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (opt == "--rounds") rounds = std::atoi(argv[i + 1]);
    }

    // The process id in the name keeps runs at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("corvane_bench_features_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        auto path = (dir / ("excerpt_" + std::to_string(i) + ".wav")).string();
        // Every excerpt differs: the first argument rises by 37 per excerpt (480 for i = 10) and
        // the fourth cycles from 0 to 0.12 in steps of 0.02.
        testing::write_wav(path, testing::tone(110.0 + 37.0 * i, seconds, 0.4, 0.02 * (i % 7), i + 1));
        paths.push_back(path);
    }
    const auto list_file = (dir / "list.txt").string();
    {
        // The inner scope closes the list file, so its content is on disk before the script reads
        // it.
        std::ofstream list(list_file);
        for (const auto& p : paths) list << p << '\n';
    }
    std::cout << "bench_features: " << count << " excerpts of " << format_real(seconds)
              << " s, " << rounds << " round(s)\n";

    // Needs at least one excerpt. The row is kept and compared with the reference values at the
    // end.
    const FeatureMap first = extract_features(paths[0]);  // warm-up: interpreter, extractor

    // Per round: the median over excerpts of each side, wall and CPU.
    std::vector<double> ours_wall, python_wall, ours_cpu, python_cpu;
    std::map<std::string, std::string> reference_row;
    bool counts_match = true;
    for (int round = 0; round < rounds; ++round) {
        Timing ours, python;
        if (round % 2 == 0) {
            ours = run_ours(paths);
            python = run_python(list_file, reference_row);
        } else {
            python = run_python(list_file, reference_row);
            ours = run_ours(paths);
        }
        // Compares count by count in excerpt order. One differing round keeps this false for the
        // rest of the run.
        counts_match = counts_match && ours.key_counts == python.key_counts;
        ours_wall.push_back(median(ours.seconds));
        python_wall.push_back(median(python.seconds));
        ours_cpu.push_back(median(ours.cpu));
        python_cpu.push_back(median(python.cpu));
        std::printf("round %d: ours %.2f s total, median %.4f s wall %.4f s cpu per excerpt; "
                    "python %.2f s total, median %.4f s wall %.4f s cpu; ratio wall %.3f cpu %.3f\n",
                    round + 1, ours.total(), ours_wall.back(), ours_cpu.back(), python.total(),
                    python_wall.back(), python_cpu.back(), ours_wall.back() / python_wall.back(),
                    ours_cpu.back() / python_cpu.back());
    }

    // Values count as the same only if format_real gives exactly the text the script printed; no
    // tolerance is applied. The reference row is the one from the last round.
    size_t same = 0;
    for (const auto& [name, value] : first) {
        auto it = reference_row.find(name);
        if (it != reference_row.end() && it->second == format_real(value)) ++same;
    }
    // The second size check catches names that only the reference has: 100 of 100 matching against
    // a reference of 101 is still a mismatch.
    const bool values_match = same == first.size() && first.size() == reference_row.size();
    std::printf("first excerpt: %zu of %zu values identical to the reference (%zu there); "
                "key counts per excerpt %s\n",
                same, first.size(), reference_row.size(), counts_match ? "match" : "DIFFER");
    // These are medians over rounds of the medians per excerpt, so with the default single round
    // they equal that round's figures.
    std::printf("median per excerpt over rounds: wall ours %.4f s / python %.4f s = %.3f; "
                "cpu ours %.4f s / python %.4f s = %.3f (target <= 1.10)\n",
                median(ours_wall), median(python_wall), median(ours_wall) / median(python_wall),
                median(ours_cpu), median(python_cpu), median(ours_cpu) / median(python_cpu));
    fs::remove_all(dir);
    // The exit status reflects matching values and counts only; missing the time target does not
    // change it.
    return values_match && counts_match ? 0 : 1;
}
