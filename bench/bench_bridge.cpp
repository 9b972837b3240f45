// The Essentia bridge against the same loop in plain Python, in one run.
//   bench_bridge [windows] [repetitions]
// Each repetition runs the window-analysis Extractor (frame/hop 2048/1024) and a seven-statistic
// PoolAggregator over `windows` windows of 32768 samples, then flattens the pool; once through
// the bridge, once as a Python script in the same .venv. Prints medians and the ratio.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "util/paths.h"
#include "worker/essentia_bridge.h"

using namespace corvane::ess;
using Clock = std::chrono::steady_clock;

// For an even count this returns the larger of the two middle values: with 4 repetitions it is
// index 2. It needs at least one value.
static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main(int argc, char** argv) {
    int windows = argc > 1 ? std::atoi(argv[1]) : 200;
    int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::vector<std::string> stats = {"mean", "stdev", "skew", "dmean", "dvar", "dmean2", "dvar2"};

    // The same pseudo-random signal for both sides: written to a raw float file for Python.
    std::mt19937 gen(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    // The cast comes first so that the product is computed in size_t. The default 200 windows give
    // 6,553,600 samples, a raw file of about 26 MB.
    std::vector<float> signal(static_cast<size_t>(windows) * 32768);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * i / 22050.0)) + noise(gen);
    std::string raw = "/tmp/corvane_bench_bridge.f32";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before Python opens it.
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(signal.data()),
                                                static_cast<std::streamsize>(signal.size() * 4));

    // The sizes here and the statistics list above are repeated as literals in the script. A
    // change to one side only would make the two loops do different work. Both sides build these
    // objects before their clocks start.
    Extractor extractor({{"lowLevelFrameSize", 2048}, {"lowLevelHopSize", 1024},
                         {"dynamicsFrameSize", 2048}, {"dynamicsHopSize", 1024}});
    PoolAggregator aggregator(stats);

    std::vector<double> ours;
    size_t width = 0;
    for (int r = 0; r < reps; ++r) {
        auto t0 = Clock::now();
        for (int w = 0; w < windows; ++w) {
            // Window w starts at sample w * 32768, so window 3 starts at 98304; the script slices
            // at the same offsets.
            Pool pool = extractor(signal.data() + static_cast<size_t>(w) * 32768, 32768);
            // Flattening is inside the timed part, as in the script. The width kept is that of the
            // last window and is printed as the vector length.
            width = flatten_descriptors(aggregator(pool).descriptors()).size();
        }
        ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }

    std::string script = "/tmp/corvane_bench_bridge.py";
    // The script prints one elapsed time per repetition and nothing else on standard output. It
    // skips names containing "tonal" or "rhythm" and string values, and expands arrays into
    // name.index entries.
    std::ofstream(script) << R"(import sys, time, numpy as np, essentia, essentia.standard as es
essentia.log.infoActive = False
windows, reps = int(sys.argv[2]), int(sys.argv[3])
signal = np.fromfile(sys.argv[1], dtype=np.float32)
ex = es.Extractor(lowLevelFrameSize=2048, lowLevelHopSize=1024, dynamicsFrameSize=2048, dynamicsHopSize=1024)
agg = es.PoolAggregator(defaultStats=["mean", "stdev", "skew", "dmean", "dvar", "dmean2", "dvar2"])
for r in range(reps):
    t0 = time.perf_counter()
    for w in range(windows):
        pool = agg(ex(signal[w * 32768:(w + 1) * 32768]))
        flat = []
        for name in pool.descriptorNames():
            if "tonal" in name or "rhythm" in name:
                continue
            v = pool[name]
            if isinstance(v, str):
                continue
            if isinstance(v, np.ndarray):
                flat.extend((name + "." + str(i), float(x)) for i, x in enumerate(v))
            else:
                flat.append((name, float(v)))
    print(time.perf_counter() - t0)
)";
    std::string python = corvane::base_dir() + "/.venv/bin/python";
    // The argument order must match the script: sys.argv[1] is the raw file, [2] the windows, [3]
    // the repetitions.
    std::string cmd = python + " " + script + " " + raw + " " + std::to_string(windows) + " " + std::to_string(reps);
    std::vector<double> plain;
    // Reading ends at the first text that is not a number or at end of output. A failed popen
    // leaves the list empty, which the check below reports.
    if (FILE* p = popen(cmd.c_str(), "r")) {
        double t;
        while (std::fscanf(p, "%lf", &t) == 1) plain.push_back(t);
        pclose(p);
    }
    // Also catches a repetition count of zero, where Python prints no times, before median would
    // be given an empty vector.
    if (plain.empty()) {
        std::fprintf(stderr, "the Python reference did not run: %s\n", cmd.c_str());
        return 1;
    }
    std::printf("windows: %d x 32768 samples, %d repetitions, vector length %zu\n", windows, reps, width);
    std::printf("bridge (C++):  median %.3f s\n", median(ours));
    std::printf("plain Python:  median %.3f s\n", median(plain));
    // A ratio of 1.05 means the bridge took 5% longer. The target is only printed; the exit status
    // stays 0 either way.
    std::printf("ratio bridge / plain Python: %.3f (target <= 1.10)\n", median(ours) / median(plain));
    return 0;
}
