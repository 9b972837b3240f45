// Region analysis throughput: Segmenter::segment on a generated file, against the same
// per-window Essentia loop (MonoLoader, FrameGenerator, Extractor, PoolAggregator, flattening)
// written in plain Python and run by the project's interpreter in the same run. Runs alternate;
// medians are reported.
//
//   bench_regions [minutes=10] [repeats=3]
//
// The trained models are used when the shipped tables are present; otherwise a trivial scorer
// stands in (the models' cost per window is a few dot products, far below Essentia's).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/paths.h"
#include "regions/segmenter.h"

// posix_spawn takes the environment as an argument; passing this one gives the interpreter the
// same variables as the benchmark.
extern char** environ;

namespace fs = std::filesystem;
using corvane::Segmenter;

namespace {

// The clocks start after the imports and after the extractor is built, so interpreter start-up and
// library loading stay out of the measured time. The final print gives wall seconds, CPU seconds
// and the window count; python_loop reads the first two by position, so their order must stay.
const char* PYTHON_LOOP = R"PY(
import sys, time
import numpy as np
import essentia.standard as es

extractor = es.Extractor(lowLevelFrameSize=2048, lowLevelHopSize=1024,
                         dynamicsFrameSize=2048, dynamicsHopSize=1024)
stats = ["mean", "stdev", "skew", "dmean", "dvar", "dmean2", "dvar2"]

def run(path):
    rows = []
    audio = es.MonoLoader(filename=path, sampleRate=22050)()
    aggregator = es.PoolAggregator(defaultStats=stats)
    for frame in es.FrameGenerator(audio, frameSize=32768, hopSize=32768,
                                   startFromZero=True, lastFrameToEndOfFile=True):
        pool = extractor(frame)
        agg = aggregator(pool)
        features = {}
        for name in agg.descriptorNames():
            if "tonal" in name or "rhythm" in name:
                continue
            value = agg[name]
            if isinstance(value, str):
                continue
            if isinstance(value, (float, int)):
                features[name] = value
            else:
                for i, v in enumerate(value):
                    features[name + "." + str(i)] = v
        pool.clear()
        agg.clear()
        vector = np.nan_to_num(np.array(list(features.values()), dtype=float),
                               nan=0.0, posinf=sys.float_info.max, neginf=-sys.float_info.max)
        rows.append(vector)
    return len(rows)

start, cpu = time.perf_counter(), time.process_time()
windows = run(sys.argv[1])
print(time.perf_counter() - start, time.process_time() - cpu, windows)
)PY";

// Answers are constants or come from the first two elements of the vector, so predict needs at
// least two values and the affect calls at least one.
class FixedScorer : public corvane::WindowScorer {
public:
    // Labels that move with the audio, so the passes have runs and gaps to work on.
    int predict(const std::vector<double>& v) const override {
        // fmod leaves a value in [0, 3), the cast drops its fraction and adding 1 gives a label
        // from 1 to 3. For v[1] = -0.0047 that is 4.7, then 1.7, then 1, so label 2.
        return 1 + static_cast<int>(std::fmod(std::fabs(v[1]) * 1000.0, 3.0));
    }
    std::array<double, 3> predict_prob(const std::vector<double>&) const override { return {0.4, 0.3, 0.3}; }
    double predict_arousal(const std::vector<double>& Z) const override { return Z[0]; }
    double predict_valence(const std::vector<double>& Z) const override { return Z[0]; }
};

// 44.1 kHz mono: tones that move, noise bursts, some silence, so windows differ.
void write_test_file(const fs::path& path, double minutes) {
    const int rate = 44100;
    // Ten minutes give 26,460,000 samples, or 52,920,000 bytes of audio data, all held in memory
    // before being written.
    const auto n = static_cast<std::size_t>(minutes * 60 * rate);
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    // The RIFF size leaves out the first 8 bytes of the file: 36 more header bytes plus 2 bytes
    // per sample.
    u32(static_cast<std::uint32_t>(36 + n * 2));
    f.write("WAVEfmt ", 8);
    // The format chunk in field order: 16 bytes long, PCM, one channel, sample rate, bytes per
    // second, 2 bytes per frame, 16 bits per sample.
    u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
    f.write("data", 4);
    u32(static_cast<std::uint32_t>(n * 2));
    // The constant seed makes the noise repeat from one invocation to the next, so timings are
    // taken on the same signal.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<std::int16_t> buf(n);
    for (std::size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / rate;
        // Sections last 3 s and repeat every 12 s: t = 7.5 gives section 2, the tone with noise.
        // Section 3 matches none of the branches below and stays silent.
        int section = static_cast<int>(t / 3.0) % 4;
        double x = 0.0;
        if (section == 0) x = 0.4 * std::sin(2 * M_PI * (200 + 50 * std::sin(t)) * t);
        if (section == 1) x = noise(rng);
        if (section == 2) x = 0.3 * std::sin(2 * M_PI * 440 * t) + 0.5 * noise(rng);
        // Clamping first bounds the scaled value to ±32767, so a rare large noise value cannot
        // wrap around in 16 bits.
        buf[i] = static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0, 1.0) * 32767));
    }
    f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n * 2));
}

struct Timing {
    double wall = 0;
    double cpu = 0;
};

// Adds user and system time over all threads of this process. Child processes are not included, so
// the Python run never leaks into our figure.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the script to its end and returns the times it measured itself, so process creation is not
// part of them. Throws when the interpreter cannot be started, dies by a signal or exits with a
// nonzero status.
Timing python_loop(const std::string& python, const fs::path& script, const fs::path& wav) {
    fs::path out = script.parent_path() / "python_out.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes to the file; Python's error text still reaches the terminal.
    // O_TRUNC clears the result of the previous repeat.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {python, script.string(), wav.string()};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn.
    // The null entry ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + python);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waiting here keeps the two measurements from overlapping and ensures that the output is
    // complete before it is read.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("python loop failed");
    std::ifstream in(out);
    Timing t;
    in >> t.wall >> t.cpu;
    return t;
}

// Takes a copy because it sorts, and needs at least one value. {3, 1, 2} gives 2; {4, 1, 3, 2}
// gives the mean of the middle pair, 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::stod(argv[1]) : 10.0;
    const int repeats = argc > 2 ? std::stoi(argv[2]) : 3;
    const std::string python = corvane::base_dir() + "/.venv/bin/python";

    // The process id keeps benchmarks running at the same time out of each other's folders.
    fs::path dir = fs::temp_directory_path() / ("corvane_bench_regions_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path wav = dir / "long.wav";
    const fs::path script = dir / "loop.py";
    write_test_file(wav, minutes);
    // The temporary stream is closed at the end of this statement, so the script is fully on disk
    // before Python opens it.
    std::ofstream(script) << PYTHON_LOOP;

    const bool trained = fs::exists(corvane::data_path("datasets", "features_BF90.csv"));
    std::unique_ptr<corvane::WindowScorer> scorer;
    if (trained)
        scorer = std::make_unique<corvane::ModelScorer>();
    else
        scorer = std::make_unique<FixedScorer>();
    std::printf("scorer: %s\n", trained ? "trained models" : "stand-in (no shipped tables)");
    // Built once, before any clock starts, so constructing the scorer and the segmenter is not
    // counted in a run.
    Segmenter segmenter(std::move(scorer));
    std::ostringstream diagnostics;
    segmenter.set_diagnostics(diagnostics);

    const double audio_seconds = minutes * 60;
    std::vector<double> ours, plain, ratios, cpu_ratios;
    // Each pass times our analysis and then the Python loop, so a slow spell of the machine tends
    // to affect both sides.
    for (int r = 0; r < repeats; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        const double c0 = process_cpu_seconds();
        auto result = segmenter.segment(wav.string());
        const double ours_cpu = process_cpu_seconds() - c0;
        const double ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const Timing plain_t = python_loop(python, script, wav);
        ours.push_back(ours_s);
        plain.push_back(plain_t.wall);
        // Ratios are taken within a pass, and their median can differ from the ratio of the
        // medians: 10, 12, 20 s against 10, 20, 16 s gives 1.0, not 12/16 = 0.75.
        ratios.push_back(ours_s / plain_t.wall);
        cpu_ratios.push_back(ours_cpu / plain_t.cpu);
        std::printf("run %d: ours %.2f s wall, %.2f s cpu (%zu regions); plain Python loop %.2f s wall, "
                    "%.2f s cpu; ratio wall %.3f, cpu %.3f\n",
                    r + 1, ours_s, ours_cpu, result.regions.size(), plain_t.wall, plain_t.cpu,
                    ours_s / plain_t.wall, ours_cpu / plain_t.cpu);
        std::fflush(stdout);
    }
    std::printf("audio: %.0f s at 44.1 kHz, analysed at 22050 Hz in windows of 32768 samples\n",
                audio_seconds);
    std::printf("ours:  median %.2f s = %.2f s of audio per wall second\n", median(ours),
                audio_seconds / median(ours));
    std::printf("plain: median %.2f s = %.2f s of audio per wall second\n", median(plain),
                audio_seconds / median(plain));
    std::printf("time ratio ours/plain: median %.3f wall (target <= 1.10), %.3f cpu\n",
                median(ratios), median(cpu_ratios));
    fs::remove_all(dir);
    return 0;
}
