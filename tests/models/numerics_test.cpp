/*
 * Checks the numeric models three ways: against values worked out by hand, against a slow
 * reference solution, and against properties that fitted trees must have. The ridge tests use
 * brute_force, which calls ridge_fit on the data with one row removed at a time and then on the
 * full data. The forest tests read the fitted nodes directly, so they depend on the node layout as
 * well as on predictions. Random inputs come from generators with fixed seeds, so the bounds are
 * tuned to repeatable data; changing a seed, a size or the order of draws changes the data behind
 * them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Dense>

#include "models/random_forest.h"
#include "models/ridge_classifier.h"
#include "models/standard_scaler.h"

namespace corvane {
namespace {

TEST(StandardScaler, PopulationDeviationAndConstantColumnsOnlyCentred) {
    Eigen::MatrixXd X(4, 3);
    X << 1, 0.1, -5,
         2, 0.1, -5,
         3, 0.1, -5,
         4, 0.1, -5;
    ml::StandardScaler s;
    s.fit(X);
    // Squared deviations are 2.25 + 0.25 + 0.25 + 2.25 = 5, and 5 / 4 = 1.25; dividing by n - 1
    // would give 5 / 3.
    EXPECT_DOUBLE_EQ(s.mean[0], 2.5);
    EXPECT_DOUBLE_EQ(s.scale[0], std::sqrt(1.25));  // divided by n, not n - 1
    // A constant column has zero deviation. A scale of 1 leaves it centred, where dividing by 0
    // would turn 0 / 0 into NaN.
    EXPECT_EQ(s.scale[1], 1.0);
    EXPECT_EQ(s.scale[2], 1.0);
    const Eigen::MatrixXd Z = s.transform(X);
    EXPECT_NEAR(Z.col(0).mean(), 0.0, 1e-15);
    EXPECT_NEAR((Z.col(0).array().square().mean()), 1.0, 1e-15);
    // 0.1 * 3 / 3 is not 0.1 in binary; a constant column must still come out exactly 0.
    EXPECT_TRUE((Z.col(1).array() == 0.0).all()) << Z.col(1).transpose();
    EXPECT_TRUE((Z.col(2).array() == 0.0).all());
    Eigen::VectorXd x(3);
    // A new point uses the fitted mean and scale, not its own: 5 - 2.5, 1.1 - 0.1 and -4 + 5
    // before scaling.
    x << 5.0, 1.1, -4.0;
    const Eigen::VectorXd z = s.transform(x);
    EXPECT_DOUBLE_EQ(z[0], 2.5 / std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(z[1], 1.1 - 0.1);
    EXPECT_DOUBLE_EQ(z[2], 1.0);
}

TEST(Softmax, FiniteForEveryScore) {
    struct Case { Eigen::Vector3d scores; Eigen::Vector3d expected; };
    const double third = 1.0 / 3.0;
    // exp(1000) overflows to infinity and exp(-1000) underflows to 0, so a plain exp-and-divide
    // would give NaN for the large and small rows. Even summing three scores of 1e308 overflows.
    // In the last row the weights are 1, 2 and 5 with sum 8, hence 1/8, 2/8 and 5/8.
    const Case cases[] = {
        {{0.0, 0.0, 0.0}, {third, third, third}},
        {{-1000.0, -1000.0, -1000.0}, {third, third, third}},
        {{1e308, 1e308, 1e308}, {third, third, third}},
        {{1000.0, 0.0, -1000.0}, {1.0, 0.0, 0.0}},
        {{-1000.0, 1000.0, 0.0}, {0.0, 1.0, 0.0}},
        {{std::log(1.0), std::log(2.0), std::log(5.0)}, {0.125, 0.25, 0.625}},
    };
    for (const auto& c : cases) {
        const Eigen::VectorXd p = ml::softmax(c.scores);
        EXPECT_TRUE(p.allFinite()) << c.scores.transpose();
        EXPECT_NEAR(p.sum(), 1.0, 1e-15) << c.scores.transpose();
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], c.expected[i], 1e-15) << c.scores.transpose();
    }
}

// Leave-one-out by refitting without each row: the slow definition the fast formula must match.
struct BruteForce {
    // Squared residual averaged over rows and classes, the quantity compared with loo_errors.
    double error;
    // One row per class and one column per feature, the transpose of the W that ridge_fit solves
    // for.
    Eigen::MatrixXd coef;
    Eigen::VectorXd intercept;
};

// Solves the normal equations on centred data, so the penalty falls on the weights but not on the
// intercept. Each column of Y is an independent regression sharing the same matrix A.
void ridge_fit(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y, double alpha, Eigen::MatrixXd& W,
               Eigen::RowVectorXd& b) {
    const Eigen::RowVectorXd xm = X.colwise().mean(), ym = Y.colwise().mean();
    const Eigen::MatrixXd Xc = X.rowwise() - xm, Yc = Y.rowwise() - ym;
    // With alpha above 0 this matrix is positive definite even when there are more features than
    // rows, as in the 9 by 20 case; without the penalty it would be singular there.
    const Eigen::MatrixXd A = Xc.transpose() * Xc + alpha * Eigen::MatrixXd::Identity(X.cols(), X.cols());
    W = A.ldlt().solve(Xc.transpose() * Yc);
    // Undoes the centring: the fitted plane passes through the means of X and Y.
    b = ym - xm * W;
}

BruteForce brute_force(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const std::vector<double>& classes,
                       double alpha) {
    const Eigen::Index n = X.rows(), k = static_cast<Eigen::Index>(classes.size());
    Eigen::MatrixXd Y(n, k);
    // One target column per class, +1 for its own rows and -1 for the others. With classes 1, 2, 3
    // a label of 2 becomes -1, 1, -1.
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index c = 0; c < k; ++c) Y(i, c) = y[i] == classes[c] ? 1.0 : -1.0;
    double sum = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        Eigen::MatrixXd Xo(n - 1, X.cols()), Yo(n - 1, k);
        // o counts the rows kept, so it advances only when a row is copied. The comma keeps both
        // assignments under the if; o++ must stay in the second one so X and Y rows remain
        // aligned.
        for (Eigen::Index r = 0, o = 0; r < n; ++r)
            if (r != i) Xo.row(o) = X.row(r), Yo.row(o++) = Y.row(r);
        Eigen::MatrixXd W;
        Eigen::RowVectorXd b;
        ridge_fit(Xo, Yo, alpha, W, b);
        // The residual is taken on the row the fit did not see. The means are also recomputed
        // without it, since ridge_fit centres what it is given.
        sum += (Y.row(i) - (X.row(i) * W + b)).squaredNorm();
    }
    BruteForce out;
    out.error = sum / static_cast<double>(n * k);
    Eigen::MatrixXd W;
    Eigen::RowVectorXd b;
    // The returned model is fitted on all rows; the reduced fits serve only the error.
    ridge_fit(X, Y, alpha, W, b);
    out.coef = W.transpose();
    out.intercept = b.transpose();
    return out;
}

TEST(RidgeClassifierCV, LeaveOneOutErrorsAndChoiceMatchRefittingWithoutEachRow) {
    struct Case { const char* name; int rows, features; double spread; unsigned seed; };
    const Case cases[] = {
        {"more rows than features, clean classes", 30, 4, 3.0, 1},
        {"more rows than features, noisy classes", 30, 6, 0.2, 2},
        {"more features than rows", 9, 20, 1.0, 3},
        {"four classes", 24, 5, 1.5, 4},
    };
    for (const auto& c : cases) {
        std::mt19937 rng(c.seed);
        std::normal_distribution<double> noise(0.0, 1.0);
        // The class count hangs on the first letter of the case name: only "four classes" starts
        // with f. Renaming a case can change its data.
        const int k = c.name[0] == 'f' ? 4 : 3;
        Eigen::MatrixXd X(c.rows, c.features);
        Eigen::VectorXd y(c.rows);
        for (int i = 0; i < c.rows; ++i) {
            y[i] = 1 + i % k;
            // Class j shifts the features whose index is j modulo k. With k = 3 and spread 3, row
            // 0 gets +3 on features 0 and 3, so a small spread makes the classes overlap.
            for (int f = 0; f < c.features; ++f) X(i, f) = noise(rng) + (f % k == i % k ? c.spread : 0.0);
        }
        X.col(1) *= 50.0;  // unequal scales make the penalty matter column by column

        ml::RidgeClassifierCV ridge;
        ridge.fit(X, y);
        // Fatal on purpose, because the loop below indexes loo_errors by the position in alphas.
        ASSERT_EQ(ridge.loo_errors.size(), ridge.alphas.size()) << c.name;
        std::vector<double> classes;
        for (int i = 1; i <= k; ++i) classes.push_back(i);
        EXPECT_EQ(ridge.classes, classes) << c.name;
        size_t best = 0;
        for (size_t a = 0; a < ridge.alphas.size(); ++a) {
            const BruteForce bf = brute_force(X, y, classes, ridge.alphas[a]);
            // The tolerance is relative to the error, so it stays meaningful for both small and
            // large errors.
            EXPECT_NEAR(ridge.loo_errors[a], bf.error, 1e-9 * bf.error) << c.name << " alpha " << ridge.alphas[a];
            // Strictly less keeps the earliest candidate on a tie, the same rule the tie test
            // below expects of fit.
            if (ridge.loo_errors[a] < ridge.loo_errors[best]) best = a;
        }
        EXPECT_EQ(ridge.alpha, ridge.alphas[best]) << c.name;
        const BruteForce chosen = brute_force(X, y, classes, ridge.alpha);
        EXPECT_LT((ridge.coef - chosen.coef).cwiseAbs().maxCoeff(), 1e-9) << c.name;
        EXPECT_LT((ridge.intercept - chosen.intercept).cwiseAbs().maxCoeff(), 1e-9) << c.name;
    }
}

TEST(RidgeClassifierCV, ChoosesEachCandidateWhenItIsBestAndTheFirstOnATie) {
    // Pure noise favours the strongest penalty; a clean signal the weakest.
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    Eigen::MatrixXd X(40, 8);
    Eigen::VectorXd y(40);
    for (int i = 0; i < 40; ++i) {
        y[i] = 1 + i % 2;
        for (int f = 0; f < 8; ++f) X(i, f) = noise(rng);
    }
    ml::RidgeClassifierCV ridge;
    ridge.fit(X, y);
    EXPECT_EQ(ridge.alpha, 10.0);
    // Column 0 now gives the label exactly, so shrinking its weight only adds error. Refitting the
    // same object also shows that the earlier choice does not linger.
    for (int i = 0; i < 40; ++i) X(i, 0) = y[i] == 1 ? -1.0 : 1.0;
    ridge.fit(X, y);
    EXPECT_EQ(ridge.alpha, 0.1);

    // Constant inputs leave nothing to penalise: every candidate ties and the first is kept.
    X.setConstant(3.0);
    // The middle value goes first, so keeping the first candidate differs from picking the
    // smallest or the largest.
    ridge.alphas = {1.0, 0.1, 10.0};
    ridge.fit(X, y);
    // Centred inputs are all zero, so the weights are zero whatever alpha is and only the
    // intercept predicts. The errors must be equal exactly, not just nearly.
    EXPECT_EQ(ridge.loo_errors[0], ridge.loo_errors[1]);
    EXPECT_EQ(ridge.loo_errors[0], ridge.loo_errors[2]);
    EXPECT_EQ(ridge.alpha, 1.0);
}

TEST(RidgeClassifierCV, PredictsTheLargestScoreAndRejectsBadInput) {
    Eigen::MatrixXd X(6, 1);
    X << -3, -2, -1, 1, 2, 3;
    Eigen::VectorXd y(6);
    // Labels 5 and 7 differ from their positions 0 and 1, so returning a class index instead of
    // its label would fail here.
    y << 5, 5, 5, 7, 7, 7;
    ml::RidgeClassifierCV ridge;
    ridge.fit(X, y);
    EXPECT_EQ(ridge.predict(Eigen::VectorXd::Constant(1, -2.0)), 5.0);
    EXPECT_EQ(ridge.predict(Eigen::VectorXd::Constant(1, 2.0)), 7.0);
    // Two classes get mirror-image models: at 0 the scores tie and the first class wins.
    const Eigen::VectorXd s = ridge.decision_function(Eigen::VectorXd::Zero(1));
    // X has mean 0 and each class has three rows, so both target columns average (3 - 3) / 6 = 0
    // and both intercepts vanish.
    EXPECT_EQ(s[0], s[1]);
    EXPECT_EQ(ridge.predict(Eigen::VectorXd::Zero(1)), 5.0);

    // A single class leaves nothing to separate, and below, a penalty of zero is refused even
    // though X and y are valid.
    EXPECT_THROW(ridge.fit(X, Eigen::VectorXd::Constant(6, 1.0)), std::invalid_argument);
    ridge.alphas = {0.0};
    EXPECT_THROW(ridge.fit(X, y), std::invalid_argument);
}

TEST(RandomForest, OutOfBagScoreIsHighOnALearnableFunction) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    const int n = 400;
    Eigen::MatrixXd X(n, 6);
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) {
        for (int f = 0; f < 6; ++f) X(i, f) = u(rng);
        // Only the first three columns carry signal, one curved, one periodic and one a step; the
        // other three are distractors.
        y[i] = X(i, 0) * X(i, 0) + std::sin(2 * X(i, 1)) + (X(i, 2) > 0 ? 1.0 : -1.0);
    }
    for (const auto& settings : {ml::ForestSettings{100, 20, 5, 1, true}, ml::ForestSettings{100, 30, 5, 2, true}}) {
        ml::RandomForestRegressor forest;
        forest.settings = settings;
        forest.fit(X, y, 42);
        EXPECT_EQ(forest.trees.size(), 100u);
        EXPECT_GT(forest.oob_score, 0.85);
        // A row is drawn for a given tree with probability about 0.63, so missing from no
        // bootstrap sample in 100 has a chance of about 0.63^100, below 1e-19. A row without any
        // out-of-bag tree would have no such prediction.
        EXPECT_TRUE(forest.oob_prediction.allFinite());  // 100 trees leave every row out somewhere
        Eigen::VectorXd fitted(n);
        for (int i = 0; i < n; ++i) fitted[i] = forest.predict(X.row(i).transpose());
        // The score is the coefficient of determination of the out-of-bag predictions.
        EXPECT_NEAR(forest.oob_score, ml::r2_score(y, forest.oob_prediction), 1e-12);
        EXPECT_GT(ml::r2_score(y, fitted), forest.oob_score);  // in-bag fits better
    }
}

TEST(RandomForest, SameSeedSameForestDepthLimitAndNoiseScoresLow) {
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0.0, 1.0);
    const int n = 200;
    Eigen::MatrixXd X(n, 4);
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) {
        for (int f = 0; f < 4; ++f) X(i, f) = noise(rng);
        y[i] = noise(rng);  // unrelated to X
    }
    ml::RandomForestRegressor a, b;
    a.settings.max_depth = b.settings.max_depth = 3;
    a.fit(X, y, 7);
    b.fit(X, y, 7);
    Eigen::VectorXd probe = Eigen::VectorXd::Constant(4, 0.3);
    // Exact equality is intended: the same seed and data must reproduce the same trees, not merely
    // similar ones.
    EXPECT_EQ(a.predict(probe), b.predict(probe));
    EXPECT_EQ(a.oob_score, b.oob_score);
    for (const auto& t : a.trees) EXPECT_LE(t.depth(), 3);
    // With no signal, honest out-of-bag predictions do no better than the mean, which scores 0. A
    // high score here would mean that rows leak into their own predictions.
    EXPECT_LT(a.oob_score, 0.1);
}

TEST(RandomForest, ThresholdsSitBetweenNeighbouringValues) {
    // Two values one ulp apart whose midpoint rounds up to the larger: the split must still
    // separate them.
    const double lo = std::nextafter(1.0, 2.0), hi = std::nextafter(lo, 2.0);
    // lo is 1 + 1 ulp and hi is 1 + 2 ulps. Halving is exact, and the sum falls on the tie 1 + 1.5
    // ulps, which rounds to the even mantissa, hi. The assertion confirms that the awkward case
    // really arises.
    ASSERT_EQ(lo / 2 + hi / 2, hi);
    const int n = 100;
    Eigen::MatrixXd X(n, 1);
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) {
        X(i, 0) = i < n / 2 ? lo : hi;
        y[i] = i < n / 2 ? -3.0 : 8.0;
    }
    ml::RandomForestRegressor forest;
    forest.settings.n_estimators = 5;
    forest.fit(X, y, 1);
    for (const auto& t : forest.trees) {
        // A root and two leaves: each side has a constant target, so nothing is left to split.
        ASSERT_EQ(t.nodes.size(), 3u);
        // Values equal to the threshold go left, so a threshold of hi would send both values the
        // same way.
        EXPECT_EQ(t.nodes[0].threshold, lo);
    }
    EXPECT_EQ(forest.predict(Eigen::VectorXd::Constant(1, lo)), -3.0);
    EXPECT_EQ(forest.predict(Eigen::VectorXd::Constant(1, hi)), 8.0);

    // Here the midpoint is exact and lies strictly between the values, so it is used as it is.
    for (int i = 0; i < n; ++i) X(i, 0) = i < n / 2 ? 2.0 : 3.0;
    forest.fit(X, y, 1);
    for (const auto& t : forest.trees) EXPECT_EQ(t.nodes[0].threshold, 2.5);
}

TEST(RandomForest, SplitAndLeafLimitsCountDistinctRows) {
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 1.0);
    const int n = 120;
    Eigen::MatrixXd X(n, 3);
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) {
        for (int f = 0; f < 3; ++f) X(i, f) = noise(rng);
        y[i] = X(i, 0) + noise(rng);
    }
    struct Case { int min_split, min_leaf; };
    // In the last case the leaf limit governs: two leaves of 4 need 8 rows, although 3 would
    // satisfy the split limit.
    for (const Case c : {Case{2, 1}, Case{5, 1}, Case{5, 2}, Case{3, 4}}) {
        ml::RandomForestRegressor forest;
        forest.settings.n_estimators = 10;
        forest.settings.min_samples_split = c.min_split;
        forest.settings.min_samples_leaf = c.min_leaf;
        forest.fit(X, y, 3);
        int smallest_leaf = n;
        for (const auto& t : forest.trees) {
            // About 63% of the rows are drawn at least once.
            EXPECT_GT(t.nodes[0].samples, n / 2);
            EXPECT_LT(t.nodes[0].samples, n * 3 / 4);
            for (const auto& node : t.nodes) {
                // A negative feature marks a leaf, which is skipped before its child indices are
                // used.
                if (node.feature < 0) {
                    EXPECT_GE(node.samples, c.min_leaf);
                    smallest_leaf = std::min(smallest_leaf, node.samples);
                    continue;
                }
                EXPECT_GE(node.samples, c.min_split);
                EXPECT_EQ(node.samples, t.nodes[node.left].samples + t.nodes[node.right].samples);
            }
        }
        // The lower bounds alone would also pass for trees that stop too early; some leaf among
        // the ten trees must reach the limit exactly.
        EXPECT_EQ(smallest_leaf, c.min_leaf) << "trees grow down to the limit";
    }
}

}  // namespace
}  // namespace corvane
