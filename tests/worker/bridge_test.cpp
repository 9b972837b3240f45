/*
 * Runs the Essentia bridge on synthetic tones and checks what a caller relies on. A signal goes
 * through an Extractor into a Pool, a PoolAggregator reduces that to statistics, and
 * flatten_descriptors turns the result into named numbers; window_vector wraps this path for the
 * tests. The rest covers framing, file loading, use from two threads and the turning of library
 * errors into EssentiaError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "worker/essentia_bridge.h"

namespace corvane::ess {
namespace {

const std::vector<std::string> SEVEN_STATS = {"mean", "stdev", "skew", "dmean", "dvar", "dmean2", "dvar2"};

// A sine of amplitude 0.5; at the default rate 32768 samples last about 1.49 s.
std::vector<float> tone(double hz, size_t n, double rate = 22050.0) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / rate));
    return s;
}

Parameters window_parameters() {
    return {{"lowLevelFrameSize", 2048}, {"lowLevelHopSize", 1024},
            {"dynamicsFrameSize", 2048}, {"dynamicsHopSize", 1024}};
}

std::vector<std::pair<std::string, double>> window_vector(const Extractor& ex, const std::vector<float>& signal) {
    PoolAggregator agg(SEVEN_STATS);
    Pool pool = ex(signal);
    Pool aggregated = agg(pool);
    return flatten_descriptors(aggregated.descriptors());
}

TEST(EssentiaBridge, ExtractorGivesAFixedLengthWindowVector) {
    Extractor ex(window_parameters());
    auto a = window_vector(ex, tone(440, 32768));
    auto b = window_vector(ex, tone(1234, 32768));
    // A lower bound, not an exact count; the equal sizes and names checked next are what make the
    // length fixed.
    EXPECT_GE(a.size(), 603u);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].first, b[i].first);
        EXPECT_EQ(a[i].first.find("tonal"), std::string::npos);
        EXPECT_EQ(a[i].first.find("rhythm"), std::string::npos);
    }
    // Without this, an extractor that ignored its input would pass the checks above.
    bool differs = false;
    for (size_t i = 0; i < a.size(); ++i) differs = differs || a[i].second != b[i].second;
    EXPECT_TRUE(differs);
}

// Filtering inside descriptors() must give the same entries in the same order as filtering the
// full list afterwards.
TEST(EssentiaBridge, FilteredDescriptorsAreTheKeptOnesOfTheWholeList) {
    Extractor ex(window_parameters());
    PoolAggregator agg(SEVEN_STATS);
    Pool pool = ex(tone(440, 32768));
    Pool aggregated = agg(pool);
    auto all = aggregated.descriptors();
    auto kept = aggregated.descriptors(kept_by_flattening);
    std::vector<Descriptor> expected;
    for (const auto& d : all)
        if (kept_by_flattening(d.name)) expected.push_back(d);
    // The filter has to drop something here, or the comparison would prove nothing.
    ASSERT_LT(kept.size(), all.size());
    ASSERT_EQ(kept.size(), expected.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].name, expected[i].name);
        EXPECT_EQ(kept[i].value.kind, expected[i].value.kind) << kept[i].name;
        EXPECT_EQ(kept[i].value.scalar, expected[i].value.scalar) << kept[i].name;
        EXPECT_EQ(kept[i].value.array, expected[i].value.array) << kept[i].name;
    }
    EXPECT_EQ(flatten_descriptors(kept), flatten_descriptors(all));
    // The match is on part of a name, not on a whole group: "lowLevel.tonality" goes because it
    // contains "tonal".
    for (const char* name : {"tonal.key_key", "rhythm.bpm", "lowLevel.tonality"})
        EXPECT_FALSE(kept_by_flattening(name)) << name;
    EXPECT_TRUE(kept_by_flattening("lowLevel.hfc.mean"));
}

TEST(EssentiaBridge, ValuesAreSinglePrecisionWidenedExactly) {
    Extractor ex(window_parameters());
    for (const auto& [name, value] : window_vector(ex, tone(440, 32768))) {
        // nan does not equal itself, so non-finite values are left out of the round trip.
        if (std::isfinite(value)) {
            // A value computed in double would usually lose digits in the cast to float and fail
            // here.
            ASSERT_EQ(static_cast<double>(static_cast<float>(value)), value) << name;
        }
    }
}

TEST(EssentiaBridge, FrameGeneratorZeroPadsTheLastFrame) {
    auto frames = frame_generator(tone(440, 44100), 32768, 32768, true, true);
    // 44100 samples fill one frame of 32768 and leave 11332 for the second, whose other 21436
    // places are zeros.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].size(), 32768u);
    EXPECT_EQ(frames[1].back(), 0.0f);
    EXPECT_TRUE(frame_generator({}, 32768, 32768, true, true).empty());
}

TEST(EssentiaBridge, FlattenSkipsTonalRhythmAndTextAndExpandsArrays) {
    std::vector<Descriptor> items(5);
    items[0] = {"a.x", {PoolValue::Kind::Scalar, 1.5, {}, {}, {}}};
    items[1] = {"tonal.key", {PoolValue::Kind::Scalar, 2.0, {}, {}, {}}};
    // "rhythm" stands inside the name here, not at its start, and the entry is still dropped.
    items[2] = {"b.rhythm_x", {PoolValue::Kind::Array, 0, {1, 2}, {}, {}}};
    items[3] = {"c.arr", {PoolValue::Kind::Array, 0, {3, 4}, {}, {}}};
    items[4] = {"d.text", {PoolValue::Kind::Text, 0, {}, "C major", {}}};
    auto flat = flatten_descriptors(items);
    std::vector<std::pair<std::string, double>> expected = {{"a.x", 1.5}, {"c.arr.0", 3}, {"c.arr.1", 4}};
    EXPECT_EQ(flat, expected);

    // Text is skipped silently, but a value of kind Other is an error, so a column cannot vanish
    // unnoticed.
    std::vector<Descriptor> bad = {{"m", {PoolValue::Kind::Other, 0, {}, {}, "2-dimensional array"}}};
    EXPECT_THROW(flatten_descriptors(bad), EssentiaError);
}

TEST(EssentiaBridge, MonoLoaderReadsAFileAndReportsEssentiasErrors) {
    auto dir = std::filesystem::temp_directory_path() / "corvane_bridge_test";
    std::filesystem::create_directories(dir);
    auto path = (dir / "tone.wav").string();
    {
        // 0.5 s of 16-bit mono at 22050 Hz.
        const uint32_t n = 11025, rate = 22050;
        // The stream closes at the end of this block, so the file is complete before mono_loader
        // opens it.
        std::ofstream f(path, std::ios::binary);
        auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
        // The RIFF size counts what follows its own 8 bytes: 36 bytes of header and 22050 of
        // samples, 22086 in all.
        f.write("RIFF", 4); u32(36 + n * 2); f.write("WAVEfmt ", 8); u32(16); u16(1); u16(1);
        u32(rate); u32(rate * 2); u16(2); u16(16); f.write("data", 4); u32(n * 2);
        for (uint32_t i = 0; i < n; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 0.1))));
    }
    auto signal = mono_loader(path, 22050);
    EXPECT_EQ(signal.size(), 11025u);
    auto resampled = mono_loader(path, 44100);
    // Half a second at 44100 Hz is 22050 samples; the tolerance leaves room for the resampler's
    // edges.
    EXPECT_NEAR(static_cast<double>(resampled.size()), 22050.0, 64.0);

    try {
        mono_loader((dir / "missing.wav").string(), 22050);
        FAIL() << "expected an error";
    } catch (const EssentiaError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.wav"), std::string::npos) << e.what();
    }
    std::filesystem::remove_all(dir);
}

TEST(EssentiaBridge, TwoThreadsCanUseTheBridgeAtOnce) {
    std::vector<std::pair<std::string, double>> r1, r2, expected;
    {
        Extractor ex(window_parameters());
        expected = window_vector(ex, tone(300, 32768));
    }
    // Each thread builds its own Extractor, so the threads share no bridge object, only the
    // library beneath.
    auto work = [](std::vector<std::pair<std::string, double>>& out) {
        Extractor ex(window_parameters());
        for (int i = 0; i < 3; ++i) out = window_vector(ex, tone(300, 32768));
    };
    std::thread t1(work, std::ref(r1)), t2(work, std::ref(r2));
    t1.join();
    t2.join();
    // Exact equality with the single-threaded result: even a last-digit difference between threads
    // fails.
    EXPECT_EQ(r1, expected);
    EXPECT_EQ(r2, expected);
}

TEST(EssentiaBridge, ErrorsOfEssentiaBecomeExceptionsWithItsMessage) {
    try {
        // The bad frame size has to be refused in the constructor, before any signal is given.
        Extractor ex({{"lowLevelFrameSize", -5}});
        FAIL() << "expected an error";
    } catch (const EssentiaError& e) {
        EXPECT_NE(std::string(e.what()), "");
    }
}

}  // namespace
}  // namespace corvane::ess
