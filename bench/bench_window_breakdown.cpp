// Where one analysis window's time goes, stage by stage, in one run:
//   bench_window_breakdown [--windows W] [--rounds R]
// Pin it to one core (taskset -c N) on a shared machine; see bench/README.md.
//
// - The Extractor by parts (window settings, frame/hop 2048/1024): each part alone, on one frame
//   (2048 samples: mostly building and configuring its network, which the Extractor does on every
//   call) and on a window (32768 samples); the difference is its compute on a window.
// - The rest of a window: aggregation, fetching and flattening the kept descriptors, the
//   protocol (a window's reply encoded and decoded, its progress frame), and decoding and
//   resampling its 1.49 s of a 44.1 kHz WAV.
// Medians over W windows of a varied signal (tones, noise, a chirp, a quiet stretch), R rounds.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "analysis/protocol.h"
#include "support/analysis_fixtures.h"
#include "support/temp_dir.h"
#include "worker/essentia_engine.h"
#include "worker/flattened_extractor.h"

using namespace corvane;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median milliseconds of one call of `f(w)` over windows 0..W-1, R rounds.
double per_window_ms(int windows, int rounds, const std::function<void(int)>& f) {
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r)
        for (int w = 0; w < windows; ++w) {
            const auto start = Clock::now();
            f(w);
            t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    return median(t);
}

std::vector<float> varied_signal(int windows) {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> s(static_cast<std::size_t>(windows) * ANALYSIS_WINDOW);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / ANALYSIS_SAMPLE_RATE;
        const int kind = static_cast<int>(i / 50000) % 4;
        double v = 0.3 * std::sin(2 * M_PI * (220.0 + 40 * kind) * t);
        if (kind == 1) v += 0.2 * noise(rng);
        if (kind == 2) v = 0.3 * std::sin(2 * M_PI * (200 + 300 * std::fmod(t, 3.0)) * t);
        if (kind == 3) v = 0.001 * noise(rng);
        s[i] = static_cast<float>(v);
    }
    return s;
}

ess::Parameters window_parameters() {
    return {{"lowLevelFrameSize", ANALYSIS_FRAME_SIZE}, {"lowLevelHopSize", ANALYSIS_HOP_SIZE},
            {"dynamicsFrameSize", ANALYSIS_FRAME_SIZE}, {"dynamicsHopSize", ANALYSIS_HOP_SIZE}};
}

// The window parameters with only the named parts of the Extractor on.
ess::Parameters parts(std::initializer_list<const char*> on) {
    ess::Parameters p = window_parameters();
    for (const char* part : {"lowLevel", "tuning", "dynamics", "rhythm", "midLevel", "highLevel", "relativeIoi"})
        p.emplace_back(part, std::find_if(on.begin(), on.end(), [&](const char* o) {
                                 return std::strcmp(o, part) == 0;
                             }) != on.end());
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    int windows = 40, rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--windows") == 0) windows = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("%d windows x %d rounds, medians per window; load average %.1f at the start\n\n", windows,
                rounds, load[0]);
    const std::vector<float> signal = varied_signal(windows);
    const auto window = [&](int w) { return signal.data() + static_cast<std::size_t>(w) * ANALYSIS_WINDOW; };

    struct Part {
        const char* name;
        ess::Parameters parameters;
        double frame_ms = 0, window_ms = 0;
    };
    std::vector<Part> table = {
        {"every part (the standard Extractor)", window_parameters()},
        {"low level (spectral, eqloud)", parts({"lowLevel"})},
        {"dynamics (loudness)", parts({"dynamics"})},
        {"tuning frequency", parts({"tuning"})},
        {"tonal (mid level, on the tuning)", parts({"tuning", "midLevel"})},
        {"rhythm", parts({"rhythm"})},
        {"high level on its inputs", parts({"lowLevel", "dynamics", "tuning", "highLevel"})},
        {"the kept parts (the new path)", kept_parts_only(window_parameters())},
    };
    ess::ensure_ready();
    for (Part& part : table) {
        const ess::Extractor extractor(part.parameters);
        extractor(window(0), ANALYSIS_WINDOW);  // first use untimed
        // The relative IOI of a frame with a single onset fails; its time still counts.
        part.frame_ms = per_window_ms(windows, rounds, [&](int w) {
            try {
                extractor(window(w), ANALYSIS_FRAME_SIZE);
            } catch (const ess::EssentiaError&) {
            }
        });
        part.window_ms = per_window_ms(windows, rounds, [&](int w) { extractor(window(w), ANALYSIS_WINDOW); });
    }
    std::printf("%-38s %11s %11s %11s\n", "Extractor part", "one frame", "window", "compute");
    for (const Part& p : table)
        std::printf("%-38s %8.2f ms %8.2f ms %8.2f ms\n", p.name, p.frame_ms, p.window_ms, p.window_ms - p.frame_ms);
    const auto compute = [&](std::size_t i) { return table[i].window_ms - table[i].frame_ms; };
    // The tonal row's tuning is counted once, in its own row.
    const double tonal = compute(4) - compute(3);
    const double all_compute = compute(1) + compute(2) + compute(3) + tonal + compute(5);
    const double kept_compute = compute(6);
    std::printf("%-38s %35.2f ms\n", "sum of the parts' compute (all)", all_compute);
    std::printf("%-38s %35.2f ms\n", "sum of the kept parts' compute", kept_compute);

    // The rest of a window, on the new path.
    const FlattenedExtractor flattened(window_parameters());
    const ess::PoolAggregator aggregator(WINDOW_STATS);
    std::vector<ess::Pool> pools;
    for (int w = 0; w < windows; ++w) pools.push_back(flattened(window(w), ANALYSIS_WINDOW));
    std::vector<ess::Pool> aggregated;
    for (const ess::Pool& p : pools) aggregated.push_back(aggregator(p));
    const double aggregate_ms = per_window_ms(windows, rounds, [&](int w) { aggregator(pools[w]); });
    std::vector<std::vector<ess::Descriptor>> fetched(windows);
    const double fetch_ms = per_window_ms(windows, rounds, [&](int w) {
        fetched[w] = aggregated[w].descriptors(ess::kept_by_flattening);
    });
    WindowVector vector;
    const double flatten_ms = per_window_ms(windows, rounds, [&](int w) {
        vector = clean_flattened(ess::flatten_descriptors(fetched[w]));
    });
    // A reply holds a range of windows and their names once: one window's share of the whole.
    analysis::RegionReply reply;
    reply.total_windows = static_cast<std::uint64_t>(windows);
    reply.names = vector.names;
    for (int w = 0; w < windows; ++w) {
        reply.starts.push_back(window_time(w));
        reply.ends.push_back(window_time(w + 1));
        reply.vectors.push_back(vector.vector);
    }
    const double protocol_ms = per_window_ms(1, rounds * 5, [&](int) {
        const std::string bytes = analysis::encode(reply);
        for (int w = 0; w < windows; ++w) (void)analysis::encode(analysis::Progress{static_cast<std::uint64_t>(w)});
        (void)analysis::decode<analysis::RegionReply>(analysis::Frame{analysis::Message::RegionReply, bytes.substr(5)});
    }) / windows;
    double decode_ms = 0;
    {
        configure_ffmpeg();
        TempDir dir;
        const std::string wav = dir.path() + "/take.wav";
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(windows) * ANALYSIS_WINDOW * 2);
        for (std::size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.031) + 2000 * std::sin(i * 0.0007 * (i % 977)));
        fixture::write_wav(wav, pcm.data(), static_cast<std::uint32_t>(pcm.size() * 2), 1, 16, 44100, 1);
        std::vector<double> t;
        for (int r = 0; r < rounds; ++r) {
            const auto start = Clock::now();
            decode_signal_range(wav, 0, static_cast<std::uint64_t>(windows));
            t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / windows);
        }
        decode_ms = median(t);
    }
    const double standard_ms = table[0].window_ms, kept_ms = table.back().window_ms;
    const double rest = aggregate_ms + fetch_ms + flatten_ms + protocol_ms + decode_ms;
    std::printf("\n%-38s %8.2f ms\n", "aggregation (7 statistics)", aggregate_ms);
    std::printf("%-38s %8.2f ms\n", "fetching the kept descriptors", fetch_ms);
    std::printf("%-38s %8.2f ms\n", "flattening and cleaning", flatten_ms);
    std::printf("%-38s %8.2f ms\n", "protocol (reply and progress frames)", protocol_ms);
    std::printf("%-38s %8.2f ms\n", "decoding and resampling (44.1 kHz WAV)", decode_ms);
    std::printf("\n%-38s %8.2f ms\n", "a window, standard Extractor", standard_ms + rest);
    std::printf("%-38s %8.2f ms\n", "a window, new path", kept_ms + rest);
    std::printf("%-38s %8.2f ms (%.2fx)\n", "lower bound: kept compute + the rest", kept_compute + rest,
                (kept_ms + rest) / (kept_compute + rest));
    std::printf("%-38s %8.2fx\n", "standard / new path", (standard_ms + rest) / (kept_ms + rest));
    ::getloadavg(load, 3);
    std::printf("load average %.1f at the end\n", load[0]);
    return 0;
}
