/*
 * Trains BFClassifier and AffectPredict from small synthetic CSV tables and checks what they
 * learn, print and refuse. Both read their tables and train inside the constructor, so a test has
 * to write the files first and then construct. Generated rows carry their target as the last
 * entry, which is cut off before a row is used for prediction. Standard output is captured around
 * classifier construction, since success is announced there in one exact line. Failures are
 * compared by their full message, path and line number included.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "models/table_fixture.h"
#include "regions/affect_predictor.h"
#include "regions/bf_classifier.h"
#include "regions/model_parts.h"

namespace corvane {
namespace {

using Classifier = testing::ResourceDir;
using Affect = testing::ResourceDir;

// Drops the last entry, the label. The row must not be empty, as end() - 1 would then be out of
// range.
std::vector<double> features_of(const std::vector<double>& row) { return {row.begin(), row.end() - 1}; }

TEST_F(Classifier, TrainsFromTheTableAndAnnouncesItself) {
    const auto rows = testing::three_classes(90, 12);
    write_rows("features_BF90.csv", "mfcc,zcr,whatever", rows);  // names neither match nor count
    ::testing::internal::CaptureStdout();
    BFClassifier clf;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "classifier initialized\n");
    EXPECT_EQ(clf.header, (std::vector<std::string>{"mfcc", "zcr", "whatever"}));
    EXPECT_EQ(clf.pipe().ridge.classes, (std::vector<double>{1, 2, 3}));
    // The width comes from the data rows: twelve features are found although the header line has
    // only three names.
    EXPECT_EQ(clf.pipe().scaler.mean.size(), 12);

    for (const auto& row : rows) {
        const auto x = features_of(row);
        // These are the training rows themselves, so the exact match shows that the classes can be
        // told apart, not that the model generalises.
        const int label = clf.predict(x);
        const auto p = clf.predict_prob(x);
        EXPECT_EQ(label, static_cast<int>(row.back()));
        EXPECT_NEAR(p[0] + p[1] + p[2], 1.0, 1e-12);
        // The label is the most probable class.
        EXPECT_EQ(label, 1 + std::max_element(p.begin(), p.end()) - p.begin());
    }
}

TEST_F(Classifier, NumbersOnLineOneAreTheHeaderNotARow) {
    auto rows = testing::three_classes(30, 4);
    // Line 1 holds numbers far from every other row: were it read as a row, the means would move.
    write_rows("features_BF90.csv", "1000,1000,1000,1000,1", rows);
    ::testing::internal::CaptureStdout();
    BFClassifier clf;
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(clf.header, (std::vector<std::string>{"1000", "1000", "1000", "1000", "1"}));
    // With 30 rows, one extra row of 1000 would shift each mean by roughly 1000 / 31, about 32,
    // against a tolerance of 1e-12.
    for (int f = 0; f < 4; ++f) {
        double mean = 0;
        for (const auto& r : rows) mean += r[f];
        EXPECT_NEAR(clf.pipe().scaler.mean[f], mean / rows.size(), 1e-12);
    }
}

TEST_F(Classifier, VectorOfTheWrongLengthFailsThePrediction) {
    write_rows("features_BF90.csv", "h", testing::three_classes(30, 7));
    ::testing::internal::CaptureStdout();
    BFClassifier clf;
    ::testing::internal::GetCapturedStdout();
    // An empty vector, one entry short and one entry long. predict and predict_prob are tried
    // separately, so a length check present in just one of them is noticed.
    for (size_t length : {0u, 6u, 8u}) {
        const std::vector<double> x(length, 0.5);
        const std::string message = "feature vector has " + std::to_string(length) +
                                    " entries, the model was trained on 7";
        // A try block rather than EXPECT_THROW, because the text is compared too. ADD_FAILURE does
        // not end the test, so the remaining lengths still run.
        try {
            clf.predict(x);
            ADD_FAILURE() << length;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), message);
        }
        try {
            clf.predict_prob(x);
            ADD_FAILURE() << length;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST_F(Classifier, ConstructionFailuresPrintNothing) {
    const std::string path = table_path("features_BF90.csv");
    struct Case { const char* name; const char* text; std::string message; };
    const Case cases[] = {
        {"missing table", nullptr, path + ": No such file or directory"},
        {"ragged row", "a,b,t\n1,2,1\n3,2\n", path + ": line 3 has 2 fields, expected 3 as on line 2"},
        {"not a number", "a,b,t\n1,2,1\n3,two,2\n", path + ": line 3, column 2: \"two\" is not a number"},
        {"labels other than 1, 2, 3", "a,t\n1,1\n2,2\n3,4\n",
         path + ": the class labels must be 1, 2 and 3, found 1, 2, 4"},
        {"a missing class", "a,t\n1,1\n2,2\n3,2.5\n",
         path + ": the class labels must be 1, 2 and 3, found 1, 2, 2.5"},
    };
    for (const auto& c : cases) {
        // Clears the table of the previous case. Removing a file that is not there returns false
        // and does not throw.
        std::filesystem::remove(path);
        if (c.text) write("features_BF90.csv", c.text);
        ::testing::internal::CaptureStdout();
        try {
            BFClassifier clf;
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
        // Read after the catch, so the capture is ended whether or not construction threw. The
        // announcement may come only once training has succeeded.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    }
}

// An affect table: `columns` feature columns of noise; the target follows columns 27 and
// 602 (in both masks) unless `noise_only` or the table is too narrow for that.
std::vector<std::vector<double>> affect_rows(int rows, int columns, unsigned seed, bool noise_only = false) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<std::vector<double>> out;
    for (int r = 0; r < rows; ++r) {
        std::vector<double> row;
        for (int c = 0; c < columns; ++c) row.push_back(noise(rng));
        // Column 602 exists only from 603 columns on. Narrower tables get a pure noise target,
        // since row[602] would read past the end.
        const bool learnable = !noise_only && columns > 602;
        // Column 602 counts by its sign alone: with column 27 at 1 and column 602 at 0.3 the
        // target is 2 + 1 = 3, give or take the small noise.
        row.push_back(learnable ? 2 * row[27] + (row[602] > 0 ? 1.0 : -1.0) + 0.1 * noise(rng) : noise(rng));
        out.push_back(row);
    }
    return out;
}

TEST(AffectMasks, AreAscendingWithoutRepeatsAndShare37Columns) {
    const auto& a = AffectPredict::AROUSAL_MASK;
    const auto& v = AffectPredict::VALENCE_MASK;
    // Searches for neighbours where the first is greater than or equal to the second. Finding none
    // proves strictly ascending order, which rules out repeats as well.
    EXPECT_TRUE(std::adjacent_find(a.begin(), a.end(), std::greater_equal<int>()) == a.end());
    EXPECT_TRUE(std::adjacent_find(v.begin(), v.end(), std::greater_equal<int>()) == v.end());
    std::vector<int> both;
    // set_intersection needs both inputs sorted, which the two checks above establish.
    std::set_intersection(a.begin(), a.end(), v.begin(), v.end(), std::back_inserter(both));
    EXPECT_EQ(both.size(), 37u);
    EXPECT_EQ(a.front(), 11);
    EXPECT_EQ(v.front(), 0);
    // Both masks end at column 602, so either table needs at least 603 feature columns.
    EXPECT_EQ(a.back(), 602);
    EXPECT_EQ(v.back(), 602);
}

TEST_F(Affect, TrainsBothForestsOnTheMaskedColumns) {
    // One table is wider than the masks need and the other is exactly wide enough. Their row
    // counts differ, so mixing up the two tables would show in the shapes below.
    const auto arousal = affect_rows(150, 610, 1), valence = affect_rows(120, 603, 2);
    write_rows("arousal_data.csv", "a,b", arousal);
    write_rows("valence_data.csv", "v", valence);
    ::testing::internal::CaptureStdout();
    AffectPredict ap(99);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ap.arousal_header, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ap.valence_header, (std::vector<std::string>{"v"}));

    const auto& m = ap.models();
    ASSERT_EQ(m.arousal_X.rows(), 150);
    ASSERT_EQ(m.arousal_X.cols(), 85);
    ASSERT_EQ(m.valence_X.rows(), 120);
    ASSERT_EQ(m.valence_X.cols(), 183);
    // First, middle and last row: each column of the training matrix must hold the table column
    // its mask entry names, in mask order.
    for (int r : {0, 77, 149})
        for (size_t j = 0; j < 85; ++j) ASSERT_EQ(m.arousal_X(r, j), arousal[r][AffectPredict::AROUSAL_MASK[j]]);
    for (int r : {0, 119})
        for (size_t j = 0; j < 183; ++j) ASSERT_EQ(m.valence_X(r, j), valence[r][AffectPredict::VALENCE_MASK[j]]);
    EXPECT_EQ(m.arousal_y[5], arousal[5].back());
    EXPECT_EQ(m.valence_y[7], valence[7].back());

    EXPECT_EQ(m.arousal_model.settings.max_depth, 20);
    EXPECT_EQ(m.arousal_model.settings.min_samples_split, 5);
    EXPECT_EQ(m.arousal_model.settings.min_samples_leaf, 1);
    EXPECT_EQ(m.valence_model.settings.max_depth, 30);
    EXPECT_EQ(m.valence_model.settings.min_samples_split, 5);
    EXPECT_EQ(m.valence_model.settings.min_samples_leaf, 2);
    EXPECT_GT(m.arousal_model.oob_score, 0.7);
    EXPECT_GT(m.valence_model.oob_score, 0.7);

    // Predictions follow the learnt function of columns 27 and 602.
    std::vector<double> z_a(85, 0.0), z_v(183, 0.0);
    // Turns a table column into its position in the masked vector, which is what the predict
    // methods take. The column must be in the mask; otherwise the result equals the mask's size
    // and indexes past the end.
    const auto at = [](const auto& mask, int column) {
        return std::find(mask.begin(), mask.end(), column) - mask.begin();
    };
    z_a[at(AffectPredict::AROUSAL_MASK, 27)] = 1.0;
    z_a[at(AffectPredict::AROUSAL_MASK, 602)] = 1.0;
    z_v[at(AffectPredict::VALENCE_MASK, 27)] = -1.0;
    z_v[at(AffectPredict::VALENCE_MASK, 602)] = -1.0;
    // The learnt function gives 2 + 1 = 3 here and -3 for valence below. Half of that is asked
    // for, because a forest averages training targets and falls short of the exact value.
    EXPECT_GT(ap.predict_arousal(z_a), 1.5);
    EXPECT_LT(ap.predict_valence(z_v), -1.5);

    // The same seed grows the same forests.
    AffectPredict again(99);
    EXPECT_EQ(again.predict_arousal(z_a), ap.predict_arousal(z_a));
    EXPECT_EQ(again.models().valence_model.oob_score, m.valence_model.oob_score);
}

TEST_F(Affect, WrongNumberOfEntriesFailsThePrediction) {
    write_rows("arousal_data.csv", "h", affect_rows(40, 603, 1));
    write_rows("valence_data.csv", "h", affect_rows(40, 603, 2));
    AffectPredict ap(1);
    struct Case { bool arousal; size_t length; const char* message; };
    // Besides one entry short and none at all, the lengths include the other model's size and the
    // unmasked table width, the likely mix-ups between the two vectors.
    const Case cases[] = {
        {true, 84, "feature vector has 84 entries, the model was trained on 85"},
        {true, 183, "feature vector has 183 entries, the model was trained on 85"},
        {true, 603, "feature vector has 603 entries, the model was trained on 85"},
        {false, 85, "feature vector has 85 entries, the model was trained on 183"},
        {false, 0, "feature vector has 0 entries, the model was trained on 183"},
    };
    for (const auto& c : cases) {
        const std::vector<double> z(c.length, 0.0);
        try {
            c.arousal ? ap.predict_arousal(z) : ap.predict_valence(z);
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(Affect, ModelStatsPrintsTwoDecimalsAndKeepsTheSign) {
    write_rows("arousal_data.csv", "h", affect_rows(80, 603, 1, true));
    write_rows("valence_data.csv", "h", affect_rows(80, 603, 2, true));
    AffectPredict ap(5);
    // models() gives const access only. ap itself is not const, and model_stats must print the
    // scores written through this reference.
    auto& m = const_cast<AffectPredict::Models&>(ap.models());
    struct Case { double arousal, valence; const char* text; };
    // Rounding works on the stored double: 0.995 lies slightly below its decimal value and prints
    // as 0.99, while -0.004 rounds to zero but keeps its minus.
    const Case cases[] = {
        {0.456, 0.5, "arousal r-squared score: 0.46\nvalence r-squared score: 0.50\n"},
        {-0.456, -1.0, "arousal r-squared score: -0.46\nvalence r-squared score: -1.00\n"},
        {1.0, 0.004, "arousal r-squared score: 1.00\nvalence r-squared score: 0.00\n"},
        {-0.004, 0.995, "arousal r-squared score: -0.00\nvalence r-squared score: 0.99\n"},
    };
    // Its own scores first: the printed figures are the forests' out-of-bag scores.
    ::testing::internal::CaptureStdout();
    ap.model_stats();
    const std::string own = ::testing::internal::GetCapturedStdout();
    // The matches point into own, so that string has to stay alive and unchanged while got is
    // read.
    std::smatch got;
    ASSERT_TRUE(std::regex_match(own, got, std::regex("arousal r-squared score: (-?\\d+\\.\\d\\d)\n"
                                                      "valence r-squared score: (-?\\d+\\.\\d\\d)\n")))
        << own;
    // Two decimals are off by at most half a hundredth: 0.456 prints as 0.46, a difference of
    // 0.004.
    EXPECT_NEAR(std::stod(got[1]), m.arousal_model.oob_score, 0.005);
    EXPECT_NEAR(std::stod(got[2]), m.valence_model.oob_score, 0.005);
    for (const auto& c : cases) {
        m.arousal_model.oob_score = c.arousal;
        m.valence_model.oob_score = c.valence;
        ::testing::internal::CaptureStdout();
        ap.model_stats();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.text);
    }
}

TEST_F(Affect, ConstructionFailures) {
    const std::string arousal = table_path("arousal_data.csv"), valence = table_path("valence_data.csv");
    struct Case { const char* name; int arousal_columns, valence_columns; std::string message; };
    // -1: file missing.
    const Case cases[] = {
        {"arousal missing", -1, 603, arousal + ": No such file or directory"},
        {"valence missing is found before either is parsed", 100, -1, valence + ": No such file or directory"},
        {"arousal table too narrow", 602, 603,
         arousal + ": the table has 602 feature columns, the arousal model reads column 602 and needs at least 603"},
        {"valence table too narrow", 700, 500,
         valence + ": the table has 500 feature columns, the valence model reads column 602 and needs at least 603"},
    };
    // In the second case the arousal table, at 100 columns, would be refused by itself. That the
    // missing valence table is reported instead shows the order of the checks.
    for (const auto& c : cases) {
        std::filesystem::remove(arousal);
        std::filesystem::remove(valence);
        if (c.arousal_columns > 0) write_rows("arousal_data.csv", "h", affect_rows(20, c.arousal_columns, 1));
        if (c.valence_columns > 0) write_rows("valence_data.csv", "h", affect_rows(20, c.valence_columns, 2));
        try {
            AffectPredict ap(1);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
    }
    // A bad row in either table fails construction.
    write_rows("arousal_data.csv", "h", affect_rows(20, 603, 1));
    write("valence_data.csv", "h\n1,2\n1,2,3\n");
    EXPECT_THROW(AffectPredict(1), std::runtime_error);
}

}  // namespace
}  // namespace corvane
