// The Extractor with only the kept parts against the standard Extractor, in the same process: every
// flattened value must be the same double, bit for bit, and every failure the same failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "analysis/analysis_types.h"
#include "worker/audio_features.h"
#include "worker/essentia_engine.h"
#include "worker/flattened_extractor.h"

namespace corvane {
namespace {

using Flat = std::vector<std::pair<std::string, double>>;

constexpr double RATE = ANALYSIS_SAMPLE_RATE;

std::vector<float> samples(std::size_t n, const std::function<double(std::size_t, double)>& f) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(f(i, static_cast<double>(i) / RATE));
    return s;
}

double noise(std::mt19937& rng) { return std::normal_distribution<double>(0.0, 1.0)(rng); }

// Voiced syllables: a glottal pulse train with a gliding pitch through three formant resonators,
// an envelope per syllable, and pauses between them.
std::vector<float> speech_like(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<float> out(n);
    const double formants[3][2] = {{700, 110}, {1220, 120}, {2600, 160}};
    double state[3][2] = {};
    double phase = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / RATE;
        const double syllable = std::fmod(t, 0.31) / 0.31;
        const bool voiced = syllable < 0.7;
        const double f0 = 110 + 30 * std::sin(2 * M_PI * 1.3 * t);
        phase += f0 / RATE;
        double source = 0;
        if (phase >= 1) {
            phase -= 1;
            source = voiced ? 1.0 : 0.0;
        }
        if (!voiced) source = 0.02 * noise(rng) * (syllable < 0.8);  // a fricative, then a pause
        double y = 0;
        for (int k = 0; k < 3; ++k) {
            const double r = std::exp(-M_PI * formants[k][1] / RATE);
            const double c = 2 * r * std::cos(2 * M_PI * formants[k][0] * (1 + 0.1 * std::sin(t * 4 + k)) / RATE);
            const double v = source + c * state[k][0] - r * r * state[k][1];
            state[k][1] = state[k][0];
            state[k][0] = v;
            y += v / (k + 1);
        }
        out[i] = static_cast<float>(0.05 * y * std::sin(M_PI * std::min(syllable / 0.7, 1.0)));
    }
    return out;
}

// A melody of decaying harmonic notes over a kick and a hi-hat at 120 beats a minute.
std::vector<float> music_like(std::size_t n) {
    std::mt19937 rng(5);
    const double notes[] = {261.6, 329.6, 392.0, 523.3, 440.0, 349.2};
    return samples(n, [&](std::size_t, double t) {
        const int note = static_cast<int>(t / 0.25);
        const double since = t - note * 0.25;
        const double f = notes[note % 6];
        double v = 0;
        for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * f * h * t) / (h * h);
        v *= 0.3 * std::exp(-6 * since);
        const double beat = std::fmod(t, 0.5);
        v += 0.5 * std::sin(2 * M_PI * (50 + 100 * std::exp(-30 * beat)) * beat) * std::exp(-12 * beat);
        const double half = std::fmod(t + 0.25, 0.5);
        if (half < 0.03) v += 0.1 * noise(rng) * (1 - half / 0.03);
        return v;
    });
}

struct Signal {
    const char* name;
    std::vector<float> samples;
};

std::vector<Signal> signals(std::size_t n) {
    std::mt19937 rng(3);
    const double big = 16777216.0;  // the largest magnitude a run lets through
    std::vector<Signal> out = {
        {"digital silence", std::vector<float>(n, 0.0f)},
        {"zero-padded after a tone", samples(n, [&](std::size_t i, double t) {
             return i < n / 5 ? 0.4 * std::sin(2 * M_PI * 500 * t) : 0.0;
         })},
        {"zero-padded after one sample", samples(n, [](std::size_t i, double) { return i == 0 ? 0.25 : 0.0; })},
        {"silence under the noise threshold", samples(n, [&](std::size_t, double) { return 1e-9 * noise(rng); })},
        {"subnormal samples", samples(n, [](std::size_t i, double) { return (i % 2 ? 1 : -1) * 1e-42; })},
        {"white noise", samples(n, [&](std::size_t, double) { return 0.3 * noise(rng); })},
        {"brown noise", [&] {
             double y = 0;
             return samples(n, [&](std::size_t, double) { return (y = 0.995 * y + 0.02 * noise(rng)); });
         }()},
        {"tone 440 Hz", samples(n, [](std::size_t, double t) { return 0.5 * std::sin(2 * M_PI * 440 * t); })},
        {"tone 30 Hz", samples(n, [](std::size_t, double t) { return 0.8 * std::sin(2 * M_PI * 30 * t); })},
        {"tone 9 kHz", samples(n, [](std::size_t, double t) { return 0.1 * std::sin(2 * M_PI * 9000 * t); })},
        {"chord and a glide", samples(n, [](std::size_t, double t) {
             return 0.2 * (std::sin(2 * M_PI * 220 * t) + std::sin(2 * M_PI * 277.2 * t) +
                           std::sin(2 * M_PI * (330 + 400 * t) * t));
         })},
        {"speech-like", speech_like(n, 1)},
        {"speech-like over noise", [&] {
             auto s = speech_like(n, 2);
             for (float& v : s) v += static_cast<float>(0.01 * noise(rng));
             return s;
         }()},
        {"music-like", music_like(n)},
        {"tone, then silence, then noise", samples(n, [&](std::size_t i, double t) {
             return i < n / 3 ? 0.3 * std::sin(2 * M_PI * 700 * t) : i < 2 * n / 3 ? 0.0 : 0.2 * noise(rng);
         })},
        {"full-scale square", samples(n, [](std::size_t, double t) { return std::sin(2 * M_PI * 100 * t) < 0 ? -1.0 : 1.0; })},
        {"clipped sine", samples(n, [](std::size_t, double t) { return std::clamp(3 * std::sin(2 * M_PI * 200 * t), -1.0, 1.0); })},
        {"largest samples at Nyquist", samples(n, [&](std::size_t i, double) { return i % 2 ? big : -big; })},
        {"largest constant", std::vector<float>(n, static_cast<float>(big))},
        {"largest random", samples(n, [&](std::size_t, double) {
             return big * std::uniform_real_distribution<double>(-1, 1)(rng);
         })},
        {"one largest spike", samples(n, [&](std::size_t i, double) { return i == n / 2 ? big : 0.0; })},
    };
    return out;
}

// The kept descriptors of a pool, aggregated and flattened, before cleaning.
Flat flattened(const ess::Pool& pool, const std::vector<std::string>& stats) {
    const ess::PoolAggregator aggregator(stats);
    return ess::flatten_descriptors(aggregator(pool).descriptors(ess::kept_by_flattening));
}

// The flattened pool of `run`, or its failure's message.
struct Outcome {
    Flat flat;
    std::string error;
};
Outcome outcome(const std::function<ess::Pool()>& run, const std::vector<std::string>& stats) {
    try {
        return {flattened(run(), stats), ""};
    } catch (const ess::EssentiaError& e) {
        return {{}, e.what()};
    }
}

void expect_same_outcome(const Outcome& got, const Outcome& standard, const std::string& what) {
    EXPECT_EQ(got.error, standard.error) << what;
    ASSERT_EQ(got.flat.size(), standard.flat.size()) << what;
    for (std::size_t i = 0; i < got.flat.size(); ++i) {
        ASSERT_EQ(got.flat[i].first, standard.flat[i].first) << what;
        EXPECT_EQ(std::memcmp(&got.flat[i].second, &standard.flat[i].second, sizeof(double)), 0)
            << what << ": " << got.flat[i].first << " " << got.flat[i].second << " against "
            << standard.flat[i].second;
    }
}

// The same names and bits as the standard Extractor, or its failure; and where it succeeds, the
// kept parts succeed themselves, so the standard one never stands in for them.
void expect_same(const FlattenedExtractor& ex, const std::vector<float>& s, const std::vector<std::string>& stats,
                 const std::string& what) {
    const Outcome standard = outcome([&] { return ex.standard(s.data(), s.size()); }, stats);
    expect_same_outcome(outcome([&] { return ex(s.data(), s.size()); }, stats), standard, what);
    if (standard.error.empty())
        expect_same_outcome(outcome([&] { return ex.kept(s.data(), s.size()); }, stats), standard, what + ", kept parts alone");
}

std::vector<std::string> window_stats() { return WINDOW_STATS; }
std::vector<std::string> feature_stats() { return {STATS.begin(), STATS.end()}; }

TEST(FlattenedExtractor, WindowsGiveTheStandardExtractorsVectorsBitForBit) {
    const EssentiaEngine engine(ANALYSIS_SAMPLE_RATE, ANALYSIS_FRAME_SIZE, ANALYSIS_HOP_SIZE);
    const auto table = signals(ANALYSIS_WINDOW);
    // Twice through, so that each window also follows every other kind, silent ones included.
    for (int pass = 0; pass < 2; ++pass)
        for (const Signal& s : table) expect_same(engine.extractor, s.samples, window_stats(), s.name);
}

TEST(FlattenedExtractor, ExcerptsOfAnyLengthGiveTheStandardDescriptors) {
    const FlattenedExtractor ex({{"lowLevelFrameSize", FRAME_SIZE}, {"lowLevelHopSize", HOP_SIZE},
                                 {"dynamicsFrameSize", FRAME_SIZE}, {"dynamicsHopSize", HOP_SIZE}});
    for (std::size_t n : {std::size_t{1}, std::size_t{100}, std::size_t{511}, std::size_t{513},
                          std::size_t{4096}, std::size_t{5 * SAMPLE_RATE}})
        for (const Signal& s : signals(n))
            expect_same(ex, s.samples, feature_stats(), std::string(s.name) + ", " + std::to_string(n) + " samples");
}

TEST(FlattenedExtractor, AFailureIsTheStandardOneAndLeavesNothingBehind) {
    const EssentiaEngine engine(ANALYSIS_SAMPLE_RATE, ANALYSIS_FRAME_SIZE, ANALYSIS_HOP_SIZE);
    const std::vector<float> none;
    // The kept parts fail on an empty signal in another step than the standard Extractor does.
    expect_same(engine.extractor, none, window_stats(), "an empty signal");
    EXPECT_THROW(engine.extractor(none.data(), 0), ess::EssentiaError);
    const auto table = signals(ANALYSIS_WINDOW);
    for (const Signal& s : table) {
        EXPECT_THROW(engine.extractor(none.data(), 0), ess::EssentiaError);
        expect_same(engine.extractor, s.samples, window_stats(), std::string(s.name) + ", after a failure");
    }
}

}  // namespace
}  // namespace corvane
