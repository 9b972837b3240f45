// Region confidence over the windows the passes leave in a region, its calibration and the
// measures that choose and check it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "regions/confidence.h"
#include "regions/held_out.h"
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
    double calibrated_confidence(const RegionWindows& region, const std::string& type) const override {
        const double raw = WindowScorer::calibrated_confidence(region, type);
        return halve_ ? raw / 2 : raw;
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

// Records what each region's confidence is computed from.
class WatchingScorer : public FlatScorer {
public:
    double calibrated_confidence(const RegionWindows& region, const std::string& type) const override {
        seen.push_back({region.windows.size(), region.before ? (*region.before)[0] : -1.0,
                        region.after ? (*region.after)[0] : -1.0});
        return FlatScorer::calibrated_confidence(region, type);
    }
    struct Seen {
        std::size_t windows;
        double before, after;  // their "fore" probability, -1 for none
        bool operator==(const Seen&) const = default;
    };
    mutable std::vector<Seen> seen;
};

TEST(RegionConfidence, SeesTheWindowsEitherSideOfTheRegion) {
    const auto in = windows({{TYPE_BACK, {0.1, 0.8, 0.1}},
                             {TYPE_FORE, {0.7, 0.2, 0.1}},
                             {TYPE_FORE, {0.6, 0.3, 0.1}},
                             {TYPE_BACKFORE, {0.2, 0.3, 0.5}}});
    std::ostringstream out;
    WatchingScorer scorer;
    segment_windows("f.wav", in, scorer, out);
    const std::vector<WatchingScorer::Seen> expected{{1, -1.0, 0.7}, {2, 0.1, 0.2}, {1, 0.6, -1.0}};
    EXPECT_EQ(scorer.seen, expected);
}

TEST(RegionFeatures, AreTheSameWhenFittedAndWhenARunScoresTheRegion) {
    // Two files: the fit reads each file's regions after the passes as a run does, with the
    // neighbours inside the same file only.
    const std::vector<std::array<double, 3>> p{{0.1, 0.8, 0.1}, {0.7, 0.2, 0.1}, {0.3, 0.6, 0.1}, {0.6, 0.3, 0.1},
                                               {0.2, 0.3, 0.5}, {0.9, 0.05, 0.05}, {0.2, 0.2, 0.6}};
    const std::vector<std::string> files{"a", "a", "a", "a", "a", "b", "b"};
    ml::Table table;
    table.X = Eigen::MatrixXd::Zero(7, 1);
    table.y = Eigen::VectorXd::Constant(7, 1.0);
    const auto samples = region_samples(p, table, files);

    class Features : public FlatScorer {
    public:
        double calibrated_confidence(const RegionWindows& region, const std::string& type) const override {
            for (std::size_t i = 0; i < region.windows.size(); ++i) seen.push_back(region_features(region, region_type_index(type)));
            return 0;
        }
        mutable std::vector<RegionFeatures> seen;
    } scorer;
    std::ostringstream out;
    for (const auto& [begin, end] : {std::pair{0, 5}, std::pair{5, 7}}) {
        std::vector<std::pair<const char*, std::array<double, 3>>> labelled;
        for (int i = begin; i < end; ++i) {
            const auto& w = p[static_cast<std::size_t>(i)];
            const int best = static_cast<int>(std::max_element(w.begin(), w.end()) - w.begin());
            labelled.push_back({best == 0 ? TYPE_FORE : best == 1 ? TYPE_BACK : TYPE_BACKFORE, w});
        }
        segment_windows("f.wav", windows(labelled), scorer, out);
    }
    ASSERT_EQ(scorer.seen.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].features, scorer.seen[i]) << i;
    // The gap filling made windows 1 to 3 one "fore" region between the back window and the backfore one.
    EXPECT_EQ(samples[2].features[5], 1.0 / 3);
    EXPECT_EQ(samples[2].features[6], 0.1);
    EXPECT_EQ(samples[2].features[7], 0.2);
    EXPECT_EQ(samples[5].features[6], -1.0);
}

TEST(RegionFeatures, OfAHandMadeRegion) {
    // Window 1's top label is "back": the passes gave it "fore".
    const std::vector<std::array<double, 3>> p{{0.9, 0.05, 0.05}, {0.3, 0.6, 0.1}, {0.6, 0.1, 0.3}};
    const std::array<double, 3> before{0.2, 0.7, 0.1}, after{0.1, 0.1, 0.8};
    const double mean = 0.6, spread = std::sqrt((0.09 + 0.09 + 0.0) / 3);
    const double lead = ((0.9 - 0.05) + (0.3 - 0.6) + (0.6 - 0.3)) / 3;
    struct Case {
        const std::array<double, 3>* before;
        const std::array<double, 3>* after;
        RegionFeatures want;
    } cases[] = {
        {&before, &after, {mean, 0.3, 0.9, spread, lead, 1.0 / 3, 0.2, 0.1, 1, 0, 0}},
        {nullptr, nullptr, {mean, 0.3, 0.9, spread, lead, 1.0 / 3, -1, -1, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        const RegionFeatures f = region_features({p, c.before, c.after}, 0);
        for (std::size_t j = 0; j < REGION_FEATURES; ++j)
            EXPECT_NEAR(f[j], c.want[j], 1e-12) << REGION_FEATURE_NAMES[j];
    }
    EXPECT_EQ(region_features({p}, 2)[REGION_FEATURES - 1], 1.0);
    EXPECT_EQ(region_features({p}, -1), RegionFeatures{});
}

TEST(RegionModel, ReplacesTheMapOfTheMeanWhenThereIsOne) {
    const std::vector<std::array<double, 3>> p{{0.9, 0.05, 0.05}, {0.5, 0.4, 0.1}};
    ConfidenceCalibration c;
    c.slope = {2.0, 1.0, 1.0};
    EXPECT_DOUBLE_EQ(c.region({p}, TYPE_FORE), c.apply(TYPE_FORE, 0.7));
    // The greatest "fore" probability is 0.9: above 0.8, so the second value.
    c.bias = 0.5;
    c.stumps = {{2, 0.8, -3.0, 1.0}};
    EXPECT_DOUBLE_EQ(c.region({p}, TYPE_FORE), 1 / (1 + std::exp(-1.5)));
    EXPECT_EQ(c.region({}, TYPE_FORE), 0.0);
    EXPECT_EQ(c.region({p}, TYPE_NONE), 0.0);
}

// Regions of two to four windows, half of them one sure window among unsure ones (right 97 times
// in 100), half evenly fairly sure (right 6 in 10). The mean ranks the even ones first.
std::vector<ConfidenceSample> peaked_regions(unsigned seed, int regions) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> sure(0.92, 0.99), unsure(0.4, 0.55), fair(0.7, 0.85), chance(0.0, 1.0);
    std::uniform_int_distribution<int> length(2, 4);
    std::vector<ConfidenceSample> out;
    for (int r = 0; r < regions; ++r) {
        const bool peaked = r % 2 == 0;
        std::vector<std::array<double, 3>> p(static_cast<std::size_t>(length(rng)));
        for (std::size_t i = 0; i < p.size(); ++i) {
            p[i][1] = peaked ? (i == 0 ? sure(rng) : unsure(rng)) : fair(rng);
            p[i][0] = p[i][2] = (1 - p[i][1]) / 2;
        }
        const RegionFeatures f = region_features({p}, 1);
        const bool right = chance(rng) < (peaked ? 0.97 : 0.6);
        for (std::size_t i = 0; i < p.size(); ++i) out.push_back({1, f[0], right, p[i][1], f});
    }
    return out;
}

TEST(RegionModel, LearnsWhatTheMeanMissesOnHeldOutRegions) {
    const auto train = peaked_regions(1, 2000), test = peaked_regions(2, 2000);
    ConfidenceCalibration c;
    fit_region_model(train, c);
    ASSERT_FALSE(c.stumps.empty());
    std::vector<double> mean, model;
    std::vector<bool> right;
    for (const auto& s : test) {
        mean.push_back(s.raw);
        model.push_back(c.model(s.features));
        right.push_back(s.right);
    }
    EXPECT_GT(kept_precision(model, right, 0.5), kept_precision(mean, right, 0.5) + 0.05);
    EXPECT_LT(expected_calibration_error(model, right), 0.05);
    // The same samples give the same model.
    ConfidenceCalibration again;
    fit_region_model(train, again);
    EXPECT_EQ(again, c);
    // Too few windows give none, and the map of the mean stays in use.
    fit_region_model(std::span(train).first(MIN_REGION_MODEL_WINDOWS - 1), again);
    EXPECT_TRUE(again.stumps.empty());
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

TEST(Calibration, StaysSaneWhenRawValuesCrowdNearOne) {
    // Boosted trees give many windows 0.9999 and more: a full Newton step from the identity ran
    // off to slopes in the thousands, which flattened the order of the regions into ties.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> digits(0.3, 5.0), chance(0.0, 1.0);
    std::vector<ConfidenceSample> samples;
    for (int i = 0; i < 3000; ++i) {
        const double raw = 1 - std::pow(10.0, -digits(rng));
        const double z = 0.5 * std::log(raw / (1 - raw));
        samples.push_back({0, raw, chance(rng) < 1 / (1 + std::exp(-z))});
    }
    const ConfidenceCalibration c = fit_calibration(samples);
    EXPECT_NEAR(c.slope[0], 0.5, 0.15);
    EXPECT_NEAR(c.offset[0], 0.0, 0.4);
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

    // A region model round trip, bit for bit, beside another classifier's; one appended again
    // for the same table replaces it.
    ConfidenceCalibration modelled = c;
    modelled.bias = 1.0 / 3;
    modelled.stumps = {{2, 0.9123456789, -0.1 / 3, 1e-7}, {10, 0.5, 0.25, -2.5}};
    std::ofstream(path) << shipped_calibration_lines("boosted", "abc", c) << shipped_calibration_lines("ridge", "abc", c)
                        << shipped_calibration_lines("ridge", "abc", modelled);
    EXPECT_EQ(read_shipped_calibration(path, "ridge", "abc"), modelled);
    EXPECT_EQ(read_shipped_calibration(path, "boosted", "abc"), c);

    for (const char* bad : {"ridge\tabc\tfore\t1\n", "ridge\tabc\tnone\t1\t0\n", "ridge\tabc\tfore\t-1\t0\n",
                            "ridge\tabc\tfore\t1,5\t0\n", "ridge\tabc\tfore\t1\tnan\n", "ridge\tabc\tbias\tinf\n",
                            "ridge\tabc\tstump\tloudness\t0.5\t1\t2\n", "ridge\tabc\tstump\tmean\t0.5\t1\n"}) {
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
