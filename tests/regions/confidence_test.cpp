// Region confidence over the windows the passes leave in a region, its calibration and the
// measures that choose and check it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "regions/confidence.h"
#include "regions/segmenter.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

// Affect answers are 0; the calibration, when asked for, halves the raw value.
class FlatScorer : public WindowScorer {
public:
    explicit FlatScorer(bool halve = false) : halve_(halve) {}
    int predict(const std::vector<double>&) const override { return 1; }
    std::array<double, 3> predict_prob(const std::vector<double>&) const override { return {1, 0, 0}; }
    double predict_arousal(const std::vector<double>&) const override { return 0; }
    double predict_valence(const std::vector<double>&) const override { return 0; }
    double calibrated_confidence(const std::string& type, double raw) const override {
        return halve_ ? raw / 2 : WindowScorer::calibrated_confidence(type, raw);
    }

private:
    bool halve_;
};

std::vector<WindowRecord> windows(const std::vector<std::pair<const char*, std::array<double, 3>>>& labelled) {
    std::vector<WindowRecord> out;
    for (const auto& [type, p] : labelled) {
        WindowRecord w;
        const long long k = static_cast<long long>(out.size());
        w.type = type;
        w.start = window_time(k);
        w.end = window_time(k + 1);
        w.features = {{"x", 1.0}};
        w.vector.assign(607, 0.0);
        w.probabilities = p;
        out.push_back(std::move(w));
    }
    return out;
}

TEST(RegionConfidence, IsTheMeanOfItsWindowsProbabilityForTheRegionsType) {
    // Gap filling makes window 1 "fore" although the classifier saw "back": it counts with its
    // probability for "fore", and lowers the region's confidence.
    const auto in = windows({{TYPE_FORE, {0.9, 0.05, 0.05}},
                             {TYPE_BACK, {0.2, 0.7, 0.1}},
                             {TYPE_FORE, {0.8, 0.1, 0.1}},
                             {TYPE_BACK, {0.1, 0.6, 0.3}},
                             {TYPE_BACK, {0.1, 0.8, 0.1}}});
    std::ostringstream out;
    const auto regions = segment_windows("f.wav", in, FlatScorer(), out).regions;
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].type, TYPE_FORE);
    ASSERT_EQ(regions[0].window_probabilities.size(), 3u);
    EXPECT_EQ(regions[0].window_probabilities[1], in[1].probabilities);
    EXPECT_DOUBLE_EQ(regions[0].confidence, (0.9 + 0.2 + 0.8) / 3);
    ASSERT_EQ(regions[1].window_probabilities.size(), 2u);
    EXPECT_DOUBLE_EQ(regions[1].confidence, (0.6 + 0.8) / 2);
    // The scorer's calibration maps the raw value.
    const auto calibrated = segment_windows("f.wav", in, FlatScorer(true), out).regions;
    EXPECT_DOUBLE_EQ(calibrated[1].confidence, (0.6 + 0.8) / 4);

    EXPECT_EQ(region_confidence({}, TYPE_FORE), 0.0);
    const std::array<double, 3> p{0.2, 0.3, 0.5};
    EXPECT_EQ(region_confidence(std::span(&p, 1), TYPE_NONE), 0.0);
    EXPECT_EQ(region_confidence(std::span(&p, 1), TYPE_BACKFORE), 0.5);
}

TEST(Calibration, RecoversAKnownMapAndKeepsTheOrder) {
    // Windows right with probability sigmoid(2 logit(raw) - 0.5) for "fore", raw for "back";
    // "backfore" windows are all right.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.02, 0.98), chance(0.0, 1.0);
    std::vector<ConfidenceSample> samples;
    for (int i = 0; i < 20000; ++i) {
        const double raw = u(rng);
        const double z = 2 * std::log(raw / (1 - raw)) - 0.5;
        samples.push_back({0, raw, chance(rng) < 1 / (1 + std::exp(-z))});
        samples.push_back({1, raw, chance(rng) < raw});
        if (i < 50) samples.push_back({2, raw, true});
    }
    const ConfidenceCalibration c = fit_calibration(samples);
    EXPECT_NEAR(c.slope[0], 2.0, 0.15);
    EXPECT_NEAR(c.offset[0], -0.5, 0.1);
    EXPECT_NEAR(c.slope[1], 1.0, 0.1);
    EXPECT_NEAR(c.offset[1], 0.0, 0.1);
    // Held near the identity, still above it, and finite.
    EXPECT_GT(c.apply(TYPE_BACKFORE, 0.5), 0.5);
    EXPECT_TRUE(std::isfinite(c.offset[2]) && c.slope[2] > 0);

    std::vector<double> before, after;
    std::vector<bool> right;
    for (const auto& s : samples)
        if (s.type == 0) {
            before.push_back(s.raw);
            after.push_back(c.apply(TYPE_FORE, s.raw));
            right.push_back(s.right);
        }
    EXPECT_GT(expected_calibration_error(before, right), 0.05);
    EXPECT_LT(expected_calibration_error(after, right), 0.02);
    for (double keep : {0.9, 0.7, 0.6})
        EXPECT_DOUBLE_EQ(kept_precision(after, right, keep), kept_precision(before, right, keep));
    EXPECT_EQ(c.apply(TYPE_NONE, 0.3), 0.3);
    EXPECT_EQ(fit_calibration({}), ConfidenceCalibration{});
}

TEST(Calibration, MeasuresOnSmallSets) {
    const std::vector<double> conf{0.95, 0.9, 0.85, 0.4, 0.3};
    const std::vector<bool> right{true, false, true, true, false};
    // Bins 9 and 8 hold {0.95, 0.9} and {0.85}; bins 4 and 3 hold one each.
    EXPECT_NEAR(expected_calibration_error(conf, right),
                (std::abs(1 - 1.85) + std::abs(1 - 0.85) + std::abs(1 - 0.4) + std::abs(0 - 0.3)) / 5, 1e-12);
    EXPECT_EQ(expected_calibration_error({}, {}), 0.0);
    EXPECT_DOUBLE_EQ(kept_precision(conf, right, 0.6), 2.0 / 3);
    EXPECT_DOUBLE_EQ(kept_precision(conf, right, 1.0), 3.0 / 5);
    EXPECT_EQ(kept_precision(conf, right, 0.0), 0.0);
    // Ties keep the given order.
    EXPECT_EQ(kept_precision(std::vector<double>{0.5, 0.5}, std::vector<bool>{false, true}, 0.5), 0.0);
}

TEST(Calibration, ShippedFileHoldsOneMapPerClassifierAndTable) {
    TempDir dir;
    const std::string path = dir.path() + "/calibration.tsv";
    ConfidenceCalibration c;
    c.slope = {1.25, 0.1, 3.0};
    c.offset = {-1.0 / 3, 0.0, 2.5};
    std::ofstream(path) << "# fitted on the folds\n" << shipped_calibration_lines("ridge", "abc", c)
                        << shipped_calibration_lines("boosted", "abc", ConfidenceCalibration{});
    EXPECT_EQ(read_shipped_calibration(path, "ridge", "abc"), c);
    EXPECT_EQ(read_shipped_calibration(path, "boosted", "abc"), ConfidenceCalibration{});
    EXPECT_EQ(read_shipped_calibration(path, "ridge", "abd"), std::nullopt);
    EXPECT_EQ(read_shipped_calibration(path + ".none", "ridge", "abc"), std::nullopt);
    for (const char* bad : {"ridge\tabc\tfore\t1\n", "ridge\tabc\tnone\t1\t0\n", "ridge\tabc\tfore\t-1\t0\n",
                            "ridge\tabc\tfore\t1,5\t0\n", "ridge\tabc\tfore\t1\tnan\n"}) {
        std::ofstream(path) << "\n" << bad;
        try {
            read_shipped_calibration(path, "ridge", "abc");
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), path + ", line 2: not a calibration line");
        }
    }
}

}  // namespace
}  // namespace corvane
