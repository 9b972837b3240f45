// The passes that turn window labels into regions, driven by label sequences and a scorer that
// reads its answers out of the window vectors: no audio, no models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "regions/affect_predictor.h"
#include "regions/segmenter.h"
#include "worker/essentia_engine.h"

namespace corvane {
namespace {

// Must stay above 602, the highest entry the affect masks read, and below 1000, so that the values
// make_window() writes do not overlap between windows.
constexpr std::size_t VECTOR_LENGTH = 607;

// Letters for label sequences: F "fore", B "back", X "backfore".
std::string type_of(char c) {
    // A letter outside the three falls through to the throw, so a typing error in a case table
    // stops the test instead of passing as some label.
    switch (c) {
        case 'F': return TYPE_FORE;
        case 'B': return TYPE_BACK;
        case 'X': return TYPE_BACKFORE;
    }
    throw std::invalid_argument(std::string("bad label letter ") + c);
}

// The reverse of type_of(), with two more answers: "-" for a window whose type was set to none by
// a merge, and "?" for an unknown type, which then shows up in the failed comparison.
char letter_of(const std::string& type) {
    if (type == TYPE_FORE) return 'F';
    if (type == TYPE_BACK) return 'B';
    if (type == TYPE_BACKFORE) return 'X';
    if (type == TYPE_NONE) return '-';
    return '?';
}

// Window k carries values that tell it apart from every other window.
WindowRecord make_window(char label, int k) {
    WindowRecord w;
    w.type = type_of(label);
    w.start = window_time(k);
    w.end = window_time(k + 1);
    // The names are not in alphabetical order, so a pass that sorted them would fail the checks
    // that compare names by position.
    w.features = {{"loudness", 1.0 + k}, {"centroid.0", 10.0 * (k + 1)}, {"centroid.1", 0.5 * k}};
    w.vector.resize(VECTOR_LENGTH);
    // Entry i of window k is 1000 * k + i, so entry 5 of window 2 is 2005 and each value points
    // back to one window and one position.
    for (std::size_t i = 0; i < VECTOR_LENGTH; ++i) w.vector[i] = 1000.0 * k + static_cast<double>(i);
    w.count = 1;
    // These mark the window and are not real probabilities: window 4 gets about 0.4, 0.8 and -0.2.
    w.probabilities = {0.1 * k, 0.2 * k, 1.0 - 0.3 * k};
    return w;
}

std::vector<WindowRecord> make_windows(const std::string& labels) {
    std::vector<WindowRecord> out;
    // The size before the push is the index of the new window, so window times follow the letters'
    // positions.
    for (char c : labels) out.push_back(make_window(c, static_cast<int>(out.size())));
    return out;
}

std::string labels_of(const std::vector<WindowRecord>& windows) {
    std::string s;
    for (const auto& w : windows) s += letter_of(w.type);
    return s;
}

std::string labels_of(const std::vector<RegionRecord>& regions) {
    std::string s;
    for (const auto& r : regions) s += letter_of(r.type);
    return s;
}

// Affect answers are sums of what it was handed, and every call is written down, so a test
// can see which entries reached which model and in what order.
class RecordingScorer : public WindowScorer {
public:
    // The label is read from entry 0 and the probabilities from entries 1 to 3, so a test picks
    // the answers by what it puts in the vector. at() throws std::out_of_range when the vector is
    // too short.
    int predict(const std::vector<double>& v) const override { return static_cast<int>(v.at(0)); }
    std::array<double, 3> predict_prob(const std::vector<double>& v) const override {
        return {v.at(1), v.at(2), v.at(3)};
    }
    double predict_arousal(const std::vector<double>& Z) const override {
        calls.push_back({"arousal", Z});
        return std::accumulate(Z.begin(), Z.end(), 0.0);
    }
    // The added 0.5 keeps the two models apart: given the same input, valence never equals arousal
    // for sums of this size.
    double predict_valence(const std::vector<double>& Z) const override {
        calls.push_back({"valence", Z});
        return std::accumulate(Z.begin(), Z.end(), 0.0) + 0.5;
    }
    struct Call {
        std::string model;
        std::vector<double> Z;
    };
    // Filled by const methods, hence mutable. Entries stay in call order, and tests index into
    // them by that order.
    mutable std::vector<Call> calls;
};

// Picks the entries in mask order, as the models are expected to receive them. The index is not
// checked, so v must be longer than the largest mask entry.
template <std::size_t N>
std::vector<double> select(const std::vector<double>& v, const std::array<int, N>& mask) {
    std::vector<double> z;
    for (int i : mask) z.push_back(v[i]);
    return z;
}

TEST(GapFilling, FillsShortGapsOfForeThenBackfore) {
    struct Case {
        std::string in, out;
    };
    // With depth 2 a window reaches across at most two others. In "FBFBBBF" window 0 reaches
    // window 2 and fills window 1, but the gap of three before window 6 stays. In "FFFBBF" the
    // scan steps from window 0 to window 2, which reaches window 5. The empty and one-letter rows
    // cover lists that have nothing to reach for.
    const std::vector<Case> cases = {
        {"FBF", "FFF"},
        {"FBBF", "FFFF"},
        {"BFBFBBF", "BFFFFFF"},
        {"FBBBF", "FBBBF"},    // a gap of three is out of reach
        {"FFBBF", "FFBBF"},    // the scan steps from window 0 over window 1 to window 2
        {"FFFBBF", "FFFFFF"},
        {"XFFX", "XXXX"},      // "backfore" takes windows that are "fore"
        {"XFBFX", "XFFFX"},    // "fore" fills first, leaving a gap of three for "backfore"
        {"BFB", "BFB"},
        {"BBFBB", "BBFBB"},
        {"FBXF", "FFFF"},      // any type in the gap is overwritten
        {"XBBX", "XXXX"},
        {"BXBBBX", "BXBBBX"},
        {"F", "F"},
        {"", ""},
        {"FBFBBBF", "FFFBBBF"},
        {"FBBFBBF", "FFFFFFF"},
        {"BFBBBFBF", "BFBBBFFF"},
    };
    for (const auto& c : cases) {
        auto windows = make_windows(c.in);
        kmeans_clustering(windows, 2, TYPE_FORE);
        // Works on the list the first call has already changed, so it sees the filled "fore" runs
        // and not the input labels.
        kmeans_clustering(windows, 2, TYPE_BACKFORE);
        EXPECT_EQ(labels_of(windows), c.out) << "input " << c.in;
    }
}

TEST(GapFilling, DepthSetsTheReach) {
    struct Case {
        std::string in;
        int depth;
        std::string out;
    };
    // Depth is the longest gap that can be filled: "FBBBF" fills at depth 3, and "FBBF" stays open
    // at depth 1. A greater depth also means a longer step, which is why "FFBBF" stays as it is at
    // depth 2.
    const std::vector<Case> cases = {
        {"FBBBF", 3, "FFFFF"},
        {"FBBF", 1, "FBBF"},
        {"FBF", 1, "FFF"},
        {"FFBF", 1, "FFFF"},  // depth 1 steps to window 1, which then reaches window 3
        {"FFBF", 2, "FFFF"},
        {"FFBBF", 2, "FFBBF"},
    };
    for (const auto& c : cases) {
        auto windows = make_windows(c.in);
        kmeans_clustering(windows, c.depth, TYPE_FORE);
        EXPECT_EQ(labels_of(windows), c.out) << "input " << c.in << " depth " << c.depth;
    }
}

TEST(MarginSmoothing, RelabelsForeEndsByVotesAndPrintsTheLastWindowsVoters) {
    struct Case {
        std::string in, out, printed;
    };
    // A first window labelled "fore" takes the majority of up to two windows after it, and a last
    // one that of up to two windows before it. Ties go to "fore", then "back", then "backfore". In
    // "BBBBF" windows 2 and 3 vote, both "back", so window 4 becomes "back" and "i =  2" and "i =
    // 3" are printed. A last window with another label prints nothing, and a single window has no
    // voters and keeps its label.
    const std::vector<Case> cases = {
        {"F", "F", ""},
        {"B", "B", ""},
        {"X", "X", ""},
        {"FB", "BB", ""},
        {"BF", "BB", "i =  0\n"},
        {"FF", "FF", "i =  0\n"},
        {"XF", "XX", "i =  0\n"},
        {"FX", "XX", ""},
        {"FBX", "BBX", ""},                // tie of "back" and "backfore" goes to "back"
        {"FXB", "BXB", ""},
        {"BXF", "BXB", "i =  0\ni =  1\n"},
        {"FFF", "FFF", "i =  0\ni =  1\n"},
        {"FBF", "FBF", "i =  0\ni =  1\n"},  // one vote each for "fore" and "back": "fore"
        {"FXXB", "XXXB", ""},
        {"BBBBF", "BBBBB", "i =  2\ni =  3\n"},
        {"XXFBF", "XXFBF", "i =  2\ni =  3\n"},
        {"FBBXXF", "BBBXXX", "i =  3\ni =  4\n"},
        {"BFFFFB", "BFFFFB", ""},          // only the end windows move
    };
    for (const auto& c : cases) {
        auto windows = make_windows(c.in);
        std::ostringstream out;
        margin_smoothing(windows, out);
        EXPECT_EQ(labels_of(windows), c.out) << "input " << c.in;
        EXPECT_EQ(out.str(), c.printed) << "input " << c.in;
    }
}

struct RegionCase {
    std::string labels;
    std::string regions;            // one letter per region
    // Holds one entry more than there are regions: {0, 1, 7, 8} stands for windows 0, 1 to 6, and
    // 7.
    std::vector<int> boundaries;    // window index at each region start, then n
    std::string printed;            // "i = " lines, then "Finished conjunction"
};

TEST(Segment, LabelSequencesBecomeRegionsWithStoredTimes) {
    // In "BFBFBBFB" the gaps at window 2 and at windows 4 and 5 fill with "fore", which leaves one
    // region over windows 1 to 6. In "BXFFXB" the "backfore" windows 1 and 4 take the two "fore"
    // windows between them. In "FB" the first window takes the label of its only neighbour, so one
    // region is left.
    const std::vector<RegionCase> cases = {
        {"F", "F", {0, 1}, ""},
        {"B", "B", {0, 1}, ""},
        {"X", "X", {0, 1}, ""},
        {"FB", "B", {0, 2}, ""},
        {"BF", "B", {0, 2}, "i =  0\n"},
        {"FF", "F", {0, 2}, "i =  0\n"},
        {"FBX", "BX", {0, 2, 3}, ""},
        {"BXF", "BXB", {0, 1, 2, 3}, "i =  0\ni =  1\n"},
        {"BFBFBBFB", "BFB", {0, 1, 7, 8}, ""},
        {"BXFFXB", "BXB", {0, 1, 5, 6}, ""},
        {"BBBXXXBB", "BXB", {0, 3, 6, 8}, ""},
        {"XBBBFBBBX", "XBFBX", {0, 1, 4, 5, 8, 9}, ""},
    };
    for (const auto& c : cases) {
        RecordingScorer scorer;
        std::ostringstream out;
        auto result = segment_windows("some/file.wav", make_windows(c.labels), scorer, out);
        EXPECT_EQ(result.afile, "some/file.wav");
        EXPECT_EQ(labels_of(result.regions), c.regions) << "labels " << c.labels;
        EXPECT_EQ(out.str(), c.printed + "Finished conjunction\n") << "labels " << c.labels;
        // Must stop the case on a mismatch, because the loop below reads boundaries[r + 1].
        ASSERT_EQ(result.regions.size() + 1, c.boundaries.size()) << "labels " << c.labels;
        for (std::size_t r = 0; r < result.regions.size(); ++r) {
            const auto& region = result.regions[r];
            // Exact comparison works because bounds are carried over from the windows as stored
            // and not worked out again from durations.
            EXPECT_EQ(region.start, window_time(c.boundaries[r])) << "labels " << c.labels;
            EXPECT_EQ(region.end, window_time(c.boundaries[r + 1])) << "labels " << c.labels;
            EXPECT_EQ(region.duration, region.end - region.start) << "labels " << c.labels;
        }
    }
}

TEST(Segment, DurationsAreDifferencesOfStoredTimes) {
    struct Case {
        std::string labels;
        std::size_t region;
        double start, end, duration;
    };
    // The last two rows tell a difference of stored times from a count of windows times their
    // length. Three windows starting at 0 last 4.458231292517007, but three starting at window 2
    // last 4.458231292517008, because the subtraction rounds differently. One window starting at
    // window 2 likewise gives 1.4860770975056687 and not 1.486077097505669.
    const std::vector<Case> cases = {
        {"F", 0, 0.0, 1.486077097505669, 1.486077097505669},
        {"FB", 0, 0.0, 2.972154195011338, 2.972154195011338},
        {"XXXBB", 0, 0.0, 4.458231292517007, 4.458231292517007},
        {"BBXXXBB", 1, 2.972154195011338, window_time(5), 4.458231292517008},
        {"BBXBB", 1, 2.972154195011338, 4.458231292517007, 1.4860770975056687},
    };
    for (const auto& c : cases) {
        RecordingScorer scorer;
        std::ostringstream out;
        auto regions = segment_windows("f.wav", make_windows(c.labels), scorer, out).regions;
        ASSERT_GT(regions.size(), c.region) << c.labels;
        EXPECT_EQ(regions[c.region].start, c.start) << c.labels;
        EXPECT_EQ(regions[c.region].end, c.end) << c.labels;
        EXPECT_EQ(regions[c.region].duration, c.duration) << c.labels;
    }
}

TEST(Segment, RegionsAverageTheirWindowsAndScoreTheLastOne) {
    // Windows 2..4 form one "backfore" region between two "back" ones.
    RecordingScorer scorer;
    std::ostringstream out;
    const auto windows = make_windows("BBXXXB");
    auto regions = segment_windows("f.wav", windows, scorer, out).regions;
    ASSERT_EQ(labels_of(regions), "BXB");

    const RegionRecord& mid = regions[1];
    ASSERT_EQ(mid.features.size(), 3u);
    const char* names[] = {"loudness", "centroid.0", "centroid.1"};
    for (std::size_t f = 0; f < 3; ++f) {
        EXPECT_EQ(mid.features[f].first, names[f]);
        // The values are multiples of 0.5 and add up exactly, so the order of adding does not
        // matter here. For "centroid.1" the sum is 2.0 + 1.5 + 1.0 = 4.5, and the mean is 1.5.
        double sum = windows[4].features[f].second + windows[3].features[f].second;
        sum = sum + windows[2].features[f].second;
        EXPECT_EQ(mid.features[f].second, sum / 3.0) << names[f];
    }
    EXPECT_EQ(mid.features[0].second, 4.0);   // mean of 3, 4, 5
    EXPECT_EQ(mid.features[1].second, 40.0);  // mean of 30, 40, 50

    // Probabilities are not averaged like the features; the region takes those of its last window.
    EXPECT_EQ(mid.probabilities, windows[4].probabilities);

    // Per region, arousal then valence, from the last window's entries in mask order.
    ASSERT_EQ(scorer.calls.size(), 6u);
    // Region r makes calls 2 * r and 2 * r + 1, so the middle region owns calls 2 and 3.
    const auto& arousal = scorer.calls[2];
    const auto& valence = scorer.calls[3];
    EXPECT_EQ(arousal.model, "arousal");
    EXPECT_EQ(valence.model, "valence");
    EXPECT_EQ(arousal.Z, select(windows[4].vector, AffectPredict::AROUSAL_MASK));
    EXPECT_EQ(valence.Z, select(windows[4].vector, AffectPredict::VALENCE_MASK));
    EXPECT_EQ(arousal.Z.size(), 85u);
    EXPECT_EQ(valence.Z.size(), 183u);
    const auto& az = arousal.Z;
    const auto& vz = valence.Z;
    // Adding the same entries in the same order gives the same rounding, so the sums can be
    // compared exactly.
    EXPECT_EQ(mid.arousal, std::accumulate(az.begin(), az.end(), 0.0));
    EXPECT_EQ(mid.valence, std::accumulate(vz.begin(), vz.end(), 0.0) + 0.5);

    // A one-window region keeps that window's own features.
    EXPECT_EQ(regions[2].features, windows[5].features);
}

TEST(Segment, RegionListKeepsItsShapeForAnyLabels) {
    // Random label sequences: neighbours differ, no "none", regions tile the windows exactly.
    std::mt19937 rng(20240611);
    const char letters[] = {'F', 'B', 'X'};
    for (int trial = 0; trial < 500; ++trial) {
        std::string labels;
        // Gives 1 to 30 windows. Zero is left out because an empty list throws, which has its own
        // test.
        const int n = 1 + static_cast<int>(rng() % 30);
        for (int i = 0; i < n; ++i) labels += letters[rng() % 3];
        RecordingScorer scorer;
        std::ostringstream out;
        auto regions = segment_windows("f.wav", make_windows(labels), scorer, out).regions;
        // Has to come before front() and back(), which are undefined on an empty vector.
        ASSERT_FALSE(regions.empty()) << labels;
        EXPECT_EQ(regions.front().start, 0.0) << labels;
        EXPECT_EQ(regions.back().end, window_time(n)) << labels;
        for (std::size_t r = 0; r < regions.size(); ++r) {
            EXPECT_NE(regions[r].type, TYPE_NONE) << labels;
            if (r > 0) {
                EXPECT_NE(regions[r].type, regions[r - 1].type) << labels;
                // Together with the checks on the first start and the last end, shared bounds
                // between neighbours mean no gap and no overlap.
                EXPECT_EQ(regions[r].start, regions[r - 1].end) << labels;
            }
        }
        // Two calls for each region and none for windows merged away: the affect models run after
        // the runs are joined.
        EXPECT_EQ(scorer.calls.size(), 2 * regions.size()) << labels;
    }
}

TEST(Segment, FailsWithoutWindowsBeforeAnyPass) {
    RecordingScorer scorer;
    std::ostringstream out;
    try {
        segment_windows("quiet.wav", {}, scorer, out);
        // Reached only if nothing was thrown. An exception of a type outside std::runtime_error is
        // not caught here and fails the test too.
        FAIL() << "an empty window list was accepted";
    } catch (const std::runtime_error& e) {
        // HandRegions throws the same wording for a path it does not know, so a change to this
        // message has to be made there as well.
        EXPECT_EQ(std::string(e.what()), "no analysis window in quiet.wav: the file holds no audio");
    }
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(scorer.calls.empty());
}

TEST(Segment, AVectorTooShortForTheMasksFailsTheFile) {
    RecordingScorer scorer;
    std::ostringstream out;
    auto windows = make_windows("FF");
    // 602 entries end at index 601, one short of what the masks need; 603 would be enough.
    for (auto& w : windows) w.vector.resize(602);  // the masks reach entry 602
    EXPECT_THROW(segment_windows("f.wav", windows, scorer, out), std::runtime_error);
}

TEST(Conjunction, CarriesEachRunOnItsLastWindow) {
    RecordingScorer scorer;
    std::ostringstream out;
    // Calling conjunction() directly leaves out smoothing and gap filling, so the final "fore"
    // keeps its label. The list is changed in place and is checked after the call.
    auto windows = make_windows("BBBXF");
    auto regions = conjunction(windows, scorer, out);
    EXPECT_EQ(out.str(), "Finished conjunction\n");
    // Windows 0 and 1 are emptied to none as their content moves forward, and window 2 stands for
    // the whole run.
    EXPECT_EQ(labels_of(windows), "--BXF");
    EXPECT_EQ(windows[2].start, 0.0);
    EXPECT_EQ(windows[2].count, 3);
    // The carrying window holds the plain sum, here 6.0, next to a count of 3. The mean is formed
    // for the region and not stored back here.
    EXPECT_EQ(windows[2].features[0].second, 1.0 + 2.0 + 3.0);
    EXPECT_EQ(windows[2].end, window_time(3));
    EXPECT_EQ(windows[3].count, 1);
    EXPECT_EQ(labels_of(regions), "BXF");
}

TEST(Conjunction, MergeFailsWhenTheEarlierWindowLacksAFeature) {
    RecordingScorer scorer;
    std::ostringstream out;
    auto windows = make_windows("BB");
    // Removes "centroid.1" from window 0 only. The merge looks up each feature of the later window
    // in the earlier one, so the missing name has to raise an error and not count as zero.
    windows[0].features.pop_back();
    EXPECT_THROW(conjunction(windows, scorer, out), std::runtime_error);
}

TEST(FeatureDicts, SumFollowsTheFirstMapAndLooksUpTheSecond) {
    const FeatureMap a = {{"z", 1.0}, {"a", 2.0}, {"m", 0.25}};
    const FeatureMap same_order = {{"z", 10.0}, {"a", 20.0}, {"m", 0.5}};
    // "extra" is absent from the first map and must not reach the result, whose names and order
    // come from the first map alone.
    const FeatureMap other_order = {{"m", 0.5}, {"extra", 7.0}, {"a", 20.0}, {"z", 10.0}};
    const FeatureMap expected = {{"z", 11.0}, {"a", 22.0}, {"m", 0.75}};
    EXPECT_EQ(sum_feature_dicts(a, same_order), expected);
    EXPECT_EQ(sum_feature_dicts(a, other_order), expected);
    // "m" exists in the first map but not in the second, which is an error in this direction.
    EXPECT_THROW(sum_feature_dicts(a, {{"z", 1.0}, {"a", 1.0}}), std::runtime_error);
    EXPECT_EQ(Segmenter::sum_feature_dicts(a, same_order), expected);
}

TEST(FeatureDicts, AverageDividesEveryValueAsADouble) {
    const FeatureMap d = {{"b", 7.0}, {"a", -3.0}, {"c", 0.0}};
    // 7 / 2 has to give 3.5 and -3 / 2 has to give -1.5; whole-number division would lose the
    // halves.
    const FeatureMap expected = {{"b", 3.5}, {"a", -1.5}, {"c", 0.0}};
    EXPECT_EQ(avg_dict_items(d, 2), expected);
    EXPECT_EQ(avg_dict_items(d, 1), d);
    EXPECT_EQ(Segmenter::avg_dict_items({{"x", 1.0}}, 3)[0].second, 1.0 / 3.0);
}

TEST(WindowLabels, NameLabelsOneToThreeAndRejectOthers) {
    EXPECT_EQ(region_type_name(1), "fore");
    EXPECT_EQ(region_type_name(2), "back");
    EXPECT_EQ(region_type_name(3), "backfore");
    // 0 and 4 are the values just outside the valid range on either side.
    for (int label : {0, 4, -1}) EXPECT_THROW(region_type_name(label), std::runtime_error) << label;
}

TEST(WindowTimes, AreIndexTimesWindowOverRate) {
    // The index is multiplied by 32768 before the single division by 22050, so window 3 starts at
    // 98304 / 22050. Adding up window lengths would round at each step.
    EXPECT_EQ(window_time(0), 0.0);
    EXPECT_EQ(window_time(1), 1.486077097505669);
    EXPECT_EQ(window_time(2), 2.972154195011338);
    EXPECT_EQ(window_time(3), 4.458231292517007);
    // The product stays exact far past any real file length.
    EXPECT_EQ(window_time(100000000), 3276800000000.0 / 22050.0);
}

// Records the order of the classifier's calls.
class OrderScorer : public RecordingScorer {
public:
    // Notes the call and then leaves the answer to the base class, so the label still comes from
    // entry 0.
    int predict(const std::vector<double>& v) const override {
        order += "predict,";
        return RecordingScorer::predict(v);
    }
    std::array<double, 3> predict_prob(const std::vector<double>& v) const override {
        order += "predict_prob,";
        return RecordingScorer::predict_prob(v);
    }
    mutable std::string order;
};

TEST(WindowRecords, CleanValuesReachBothTheVectorAndTheFeatures) {
    const double inf = std::numeric_limits<double>::infinity();
    const double big = std::numeric_limits<double>::max();
    // Entry 0 is the label the test scorer answers, 1..3 its probabilities.
    const std::vector<std::pair<std::string, double>> flat = {
        {"label", 3.0}, {"p.0", 0.25}, {"p.1", 0.25}, {"p.2", 0.5},
        {"nan", std::nan("")}, {"pos", inf}, {"neg", -inf}, {"tiny", 1.401298464324817e-45}};
    OrderScorer scorer;
    // Index 2 sets the times to window_time(2) and window_time(3), and the label 3 in entry 0
    // becomes "backfore".
    WindowRecord w = make_window_record(2, clean_flattened(flat), scorer);

    // NaN becomes 0 and the infinities become the largest finite doubles of their sign, while the
    // tiny positive value passes through unchanged.
    const std::vector<double> expected = {3.0, 0.25, 0.25, 0.5, 0.0, big, -big, 1.401298464324817e-45};
    EXPECT_EQ(w.vector, expected);
    ASSERT_EQ(w.features.size(), flat.size());
    for (std::size_t i = 0; i < flat.size(); ++i) {
        EXPECT_EQ(w.features[i].first, flat[i].first);
        EXPECT_EQ(w.features[i].second, expected[i]) << flat[i].first;
    }
    EXPECT_EQ(w.type, "backfore");
    EXPECT_EQ(w.probabilities, (std::array<double, 3>{0.25, 0.25, 0.5}));
    EXPECT_EQ(w.start, 2.972154195011338);
    EXPECT_EQ(w.end, 4.458231292517007);
    EXPECT_EQ(w.count, 1);
    // One call to each method, label first. A second predict() for the same window would upset a
    // scorer that counts its calls, such as AlternatingScorer.
    EXPECT_EQ(scorer.order, "predict,predict_prob,");
}

TEST(WindowRecords, ALabelWithoutANameFailsTheWindow) {
    RecordingScorer scorer;
    // The three extra entries let predict_prob() read positions 1 to 3. Without them at() could
    // throw std::out_of_range, which is not a std::runtime_error, and the test would not be about
    // the label.
    EXPECT_THROW(make_window_record(0, clean_flattened({{"label", 4.0}, {"a", 0}, {"b", 0}, {"c", 0}}), scorer),
                 std::runtime_error);
}

TEST(Cleaning, ReplacesNonFiniteValues) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in, out;
    };
    // Only non-finite input changes. The largest float and the subnormal 1e-320 come back as they
    // went in, neither clamped nor flushed to zero.
    const std::vector<Case> cases = {
        {std::nan(""), 0.0},
        {inf, 1.7976931348623157e308},
        {-inf, -1.7976931348623157e308},
        {0.0, 0.0},
        {-2.5, -2.5},
        {3.4028234663852886e38, 3.4028234663852886e38},
        {1e-320, 1e-320},
    };
    // NaN never compares equal, so a NaN that slipped through would fail its row.
    for (const auto& c : cases) EXPECT_EQ(clean_feature_value(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane
