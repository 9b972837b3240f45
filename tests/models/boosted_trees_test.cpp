#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/boosted_trees.h"

extern char** environ;

namespace corvane {
namespace {

// Three classes with the given labels, each standing out in its own column, plus noise columns.
void separable(int rows, const double (&labels)[3], Eigen::MatrixXd& X, Eigen::VectorXd& y, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    X.resize(rows, 8);
    y.resize(rows);
    for (int r = 0; r < rows; ++r) {
        const int c = r % 3;
        for (int f = 0; f < 8; ++f) X(r, f) = noise(rng) + (f == c ? 5.0 : 0.0);
        y(r) = labels[c];
    }
}

ml::BoostedTreesClassifier small_model() {
    ml::BoostedTreesClassifier clf;
    clf.settings.rounds = 20;
    clf.settings.max_depth = 3;
    clf.settings.colsample_bytree = 0.5;  // so the seed matters
    clf.settings.threads = 1;
    return clf;
}

TEST(BoostedTrees, SameTableGivesTheSameModelBytes) {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    separable(90, {1, 2, 3}, X, y, 3);
    auto a = small_model(), b = small_model();
    a.fit(X, y);
    b.fit(X, y);
    const std::string bytes = a.model_bytes();
    EXPECT_GT(bytes.size(), 1000u);
    EXPECT_EQ(bytes, b.model_bytes());
    // Trained again on the same object: nothing of the first training is kept.
    a.fit(X, y);
    EXPECT_EQ(a.model_bytes(), bytes);
}

// Set in the child of OneCpuGivesTheSameModelBytes: the file it writes its CPU count and bytes to.
constexpr char CHILD_OUT[] = "CORVANE_TEST_BOOSTED_BYTES";

TEST(BoostedTrees, OneCpuGivesTheSameModelBytesAsAll) {
    // The settings a run trains with, but fewer rounds.
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    separable(300, {1, 2, 3}, X, y, 8);
    ml::BoostedTreesClassifier clf;
    clf.settings.rounds = 20;
    if (const char* out = std::getenv(CHILD_OUT)) {
        cpu_set_t set;
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        clf.fit(X, y);
        std::ofstream(out, std::ios::binary) << CPU_COUNT(&set) << '\n' << clf.model_bytes();
        return;
    }

    // This program again, in a child held to one CPU: XGBoost and OpenMP size themselves by the
    // CPUs a process may use. Everything is prepared before the fork, which only sets the CPU.
    const std::string out = (std::filesystem::temp_directory_path() /
                             ("corvane-boosted-one-cpu-" + std::to_string(getpid()))).string();
    std::filesystem::remove(out);
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    const std::string filter = "--gtest_filter=BoostedTrees.OneCpuGivesTheSameModelBytesAsAll";
    std::vector<std::string> env_text{std::string(CHILD_OUT) + "=" + out};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char* const argv[] = {const_cast<char*>("test_models"), const_cast<char*>(filter.c_str()), nullptr};
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(3);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execve("/proc/self/exe", argv, env.data());
        _exit(127);
    }
    clf.fit(X, y);  // meanwhile, here, with every CPU
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::ifstream in(out, std::ios::binary);
    int child_cpus = 0;
    in >> child_cpus;
    in.get();
    const std::string child_bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove(out);
    EXPECT_EQ(child_cpus, 1);
    EXPECT_GE(CPU_COUNT(&all), 1);
    ASSERT_FALSE(child_bytes.empty());
    EXPECT_EQ(child_bytes, clf.model_bytes());
}

TEST(BoostedTrees, ProbabilitiesFollowTheClassOrderOfAnyLabels) {
    // Labels that are not 0..K-1 and not in row order: each must come back as itself.
    const double labels[3] = {9, -2, 5};
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    separable(90, labels, X, y, 4);
    auto clf = small_model();
    clf.fit(X, y);
    EXPECT_EQ(clf.classes, (std::vector<double>{-2, 5, 9}));
    EXPECT_EQ(clf.n_features(), 8);
    EXPECT_EQ(clf.boosted_rounds(), 20);
    Eigen::MatrixXd test;
    Eigen::VectorXd truth;
    separable(30, labels, test, truth, 5);
    const Eigen::MatrixXd P = clf.predict_proba(test);
    ASSERT_EQ(P.rows(), 30);
    ASSERT_EQ(P.cols(), 3);
    for (Eigen::Index i = 0; i < test.rows(); ++i) {
        EXPECT_NEAR(P.row(i).sum(), 1.0, 1e-6) << i;
        EXPECT_EQ(clf.predict(test.row(i).transpose()), truth(i)) << i;
        const Eigen::VectorXd p = clf.predict_proba(Eigen::VectorXd(test.row(i).transpose()));
        EXPECT_EQ(p, P.row(i).transpose()) << i;
    }
    // Fewer rounds: less sure of the right class.
    const Eigen::MatrixXd early = clf.predict_proba(test, 2);
    EXPECT_LT(early(0, 2), P(0, 2));  // row 0 is label 9, the third class
}

TEST(BoostedTrees, ValuesBeyondTheFloatRangeTrainAndPredict) {
    // The window vector stands in the largest double for an infinite descriptor; as a float it
    // would be an infinity, which XGBoost refuses.
    const double labels[3] = {1, 2, 3};
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    separable(90, labels, X, y, 6);
    X(0, 7) = std::numeric_limits<double>::max();
    X(1, 7) = -std::numeric_limits<double>::max();
    auto clf = small_model();
    ASSERT_NO_THROW(clf.fit(X, y));
    Eigen::VectorXd row = X.row(2).transpose();
    row(7) = std::numeric_limits<double>::max();
    Eigen::VectorXd p;
    ASSERT_NO_THROW(p = clf.predict_proba(row));
    EXPECT_NEAR(p.sum(), 1.0, 1e-6);
}

TEST(BoostedTrees, RestoredModelPredictsBitForBit) {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    separable(60, {1, 2, 3}, X, y, 6);
    auto clf = small_model();
    clf.fit(X, y);
    ml::BoostedTreesClassifier back;
    back.load_model_bytes(clf.model_bytes(), clf.classes);
    EXPECT_EQ(back.n_features(), 8);
    std::mt19937 rng(1);
    std::normal_distribution<double> wide(0.0, 10.0);
    for (int k = 0; k < 50; ++k) {
        Eigen::VectorXd x(8);
        for (auto& v : x) v = wide(rng);
        const Eigen::VectorXd p = clf.predict_proba(x), q = back.predict_proba(x);
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(p(c)), std::bit_cast<std::uint64_t>(q(c))) << k;
    }
    EXPECT_EQ(back.model_bytes(), clf.model_bytes());
}

TEST(BoostedTrees, RefusesWhatItCannotUse) {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    separable(30, {1, 2, 3}, X, y, 7);
    auto clf = small_model();
    EXPECT_THROW(clf.fit(X, Eigen::VectorXd::Constant(30, 1.0)), std::invalid_argument);
    EXPECT_THROW(clf.fit(X, Eigen::VectorXd::Constant(29, 1.0)), std::invalid_argument);
    EXPECT_FALSE(clf.fitted());
    EXPECT_THROW(clf.model_bytes(), std::logic_error);
    clf.fit(X, y);

    ml::BoostedTreesClassifier back;
    EXPECT_THROW(back.load_model_bytes("not a model", {1, 2, 3}), std::runtime_error);
    // A model of three classes given as two: its probabilities would be misnamed.
    EXPECT_THROW(back.load_model_bytes(clf.model_bytes(), {1, 2}), std::runtime_error);
    EXPECT_FALSE(back.fitted());
}

}  // namespace
}  // namespace corvane
