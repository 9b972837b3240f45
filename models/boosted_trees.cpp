/*
 * Fits, saves, restores and queries a multi-class tree model through XGBoost's C API. Fitting and
 * restoring both build a local booster and put it in place as the last step, so a failure on the
 * way leaves the earlier model usable. XGBoost knows classes only as positions in `classes`, which
 * predict uses to turn the best position back into a target, so booster and classes must change
 * together. Prediction and saving hand back memory owned by the booster, so both copy it out under
 * that booster's mutex.
 */
#include "models/boosted_trees.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <xgboost/c_api.h>

namespace corvane::ml {

namespace {

void check(int status, const char* what) {
    if (status != 0) throw std::runtime_error(std::string("boosted trees: ") + what + ": " + XGBGetLastError());
}

struct Matrix {
    DMatrixHandle handle = nullptr;
    ~Matrix() {
        if (handle) XGDMatrixFree(handle);
    }
};

using RowMajorFloats = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// XGBoost refuses a matrix that holds an infinity, and a finite double beyond the float range
// (the window vector's stand-in for an infinite descriptor) becomes one: it is kept at the
// largest float instead, which every split threshold still lies below.
RowMajorFloats to_floats(const Eigen::MatrixXd& X) {
    // Clamped while still double: 1e300 ends as about 3.4e38 and -1e300 as about -3.4e38, where
    // casting first would give infinities.
    constexpr double top = std::numeric_limits<float>::max();
    return X.cwiseMax(-top).cwiseMin(top).cast<float>();
}

// XGBoost's in-place prediction of row-major floats, the first `rounds` rounds (0: all). The
// result lives in the booster until its next call: copy it out before.
const float* predict_dense(BoosterHandle handle, const RowMajorFloats& X, int rounds, bst_ulong& classes) {
    // Describes the matrix's own memory by address, marked read-only, as packed little-endian
    // 32-bit floats. The text holds no values, so X must stay alive until the call returns.
    const std::string values = R"({"data": [)" + std::to_string(reinterpret_cast<std::uintptr_t>(X.data())) +
                               R"(, true], "shape": [)" + std::to_string(X.rows()) + ", " +
                               std::to_string(X.cols()) + R"(], "typestr": "<f4", "version": 3})";
    // An iteration_end of 0 means all rounds, and a negative count is raised to 0. The strict
    // shape keeps the answer at rows by classes, which the check below relies on.
    const std::string config = R"({"type": 0, "training": false, "iteration_begin": 0, "iteration_end": )" +
                               std::to_string(std::max(rounds, 0)) +
                               R"(, "strict_shape": true, "cache_id": 0, "missing": NaN})";
    const bst_ulong* shape = nullptr;
    bst_ulong dim = 0;
    const float* out = nullptr;
    check(XGBoosterPredictFromDense(handle, values.c_str(), config.c_str(), nullptr, &shape, &dim, &out),
          "prediction");
    if (dim != 2 || static_cast<Eigen::Index>(shape[0]) != X.rows())
        throw std::runtime_error("boosted trees: prediction of an unexpected shape");
    classes = shape[1];
    return out;
}

std::string shortest(double v) {
    char buf[32];
    // 17 significant digits bring every finite double back exactly: 0.1 is written as
    // 0.10000000000000001. The longest such text, 24 characters, fits the buffer.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

}  // namespace

struct BoostedTreesClassifier::Booster {
    BoosterHandle handle = nullptr;
    Eigen::Index features = 0;
    // Prediction hands back a buffer of the booster's that the next call reuses.
    std::mutex predicting;
    ~Booster() {
        if (handle) XGBoosterFree(handle);
    }
};

// Defaulted here, where Booster is complete, because the unique_ptr needs its destructor. A
// moved-from classifier has no booster and counts as not fitted.
BoostedTreesClassifier::BoostedTreesClassifier() = default;
BoostedTreesClassifier::~BoostedTreesClassifier() = default;
BoostedTreesClassifier::BoostedTreesClassifier(BoostedTreesClassifier&&) noexcept = default;
BoostedTreesClassifier& BoostedTreesClassifier::operator=(BoostedTreesClassifier&&) noexcept = default;

void BoostedTreesClassifier::fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    if (X.rows() != y.size() || X.rows() == 0) throw std::invalid_argument("boosted trees: X and y differ in rows or are empty");
    std::vector<double> found(y.data(), y.data() + y.size());
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found.size() < 2) throw std::invalid_argument("boosted trees: need at least two classes");

    // Row-major floats, as XGBoost keeps them.
    const RowMajorFloats Xf = to_floats(X);
    // XGBoost wants labels counted from 0, so each target becomes its position among the sorted
    // distinct ones: 3, -1, 3, 0.5 gives classes -1, 0.5, 3 and labels 2, 0, 2, 1.
    std::vector<float> labels(static_cast<std::size_t>(y.size()));
    for (Eigen::Index i = 0; i < y.size(); ++i)
        labels[static_cast<std::size_t>(i)] =
            static_cast<float>(std::lower_bound(found.begin(), found.end(), y(i)) - found.begin());

    Matrix train;
    check(XGDMatrixCreateFromMat(Xf.data(), static_cast<bst_ulong>(Xf.rows()), static_cast<bst_ulong>(Xf.cols()),
                                 std::numeric_limits<float>::quiet_NaN(), &train.handle),
          "table");
    check(XGDMatrixSetFloatInfo(train.handle, "label", labels.data(), labels.size()), "labels");

    auto booster = std::make_unique<Booster>();
    check(XGBoosterCreate(&train.handle, 1, &booster->handle), "create");
    const std::pair<const char*, std::string> params[] = {
        {"objective", "multi:softprob"},
        {"num_class", std::to_string(found.size())},
        {"tree_method", "hist"},
        {"max_depth", std::to_string(settings.max_depth)},
        {"eta", shortest(settings.learning_rate)},
        {"colsample_bytree", shortest(settings.colsample_bytree)},
        {"nthread", std::to_string(settings.threads)},
        {"seed", std::to_string(settings.seed)},
        {"verbosity", "1"},
    };
    for (const auto& [name, value] : params) check(XGBoosterSetParam(booster->handle, name, value.c_str()), name);
    for (int round = 0; round < settings.rounds; ++round)
        check(XGBoosterUpdateOneIter(booster->handle, round, train.handle), "training");
    // One window at a time: more threads only cost their start.
    check(XGBoosterSetParam(booster->handle, "nthread", "1"), "nthread");
    // Nothing from here on can throw, so column count, classes and booster change as one. The
    // mutex goes with the replaced booster, so no other thread may use the classifier meanwhile.
    booster->features = X.cols();
    classes = std::move(found);
    booster_ = std::move(booster);
}

std::string BoostedTreesClassifier::model_bytes() const {
    if (!booster_) throw std::logic_error("boosted trees: not fitted");
    std::lock_guard lock(booster_->predicting);
    bst_ulong size = 0;
    const char* data = nullptr;
    check(XGBoosterSaveModelToBuffer(booster_->handle, R"({"format": "ubj"})", &size, &data), "saving");
    // Copied by length, since binary data may hold zero bytes, and before the lock is released.
    return std::string(data, size);
}

void BoostedTreesClassifier::load_model_bytes(std::string_view bytes, std::vector<double> classes_) {
    auto booster = std::make_unique<Booster>();
    check(XGBoosterCreate(nullptr, 0, &booster->handle), "create");
    check(XGBoosterLoadModelFromBuffer(booster->handle, bytes.data(), bytes.size()), "loading");
    check(XGBoosterSetParam(booster->handle, "nthread", "1"), "nthread");
    // The model's own class count must be ours; a softprob model answers one value per class.
    bst_ulong features = 0;
    check(XGBoosterGetNumFeature(booster->handle, &features), "features");
    bst_ulong answers = 0;
    // One row of zeros is predicted just to learn how many values the model gives per row; the
    // width is at least 1 so that the row is never empty.
    predict_dense(booster->handle, RowMajorFloats::Zero(1, static_cast<Eigen::Index>(std::max<bst_ulong>(features, 1))), 0,
                  answers);
    if (answers != classes_.size() || classes_.size() < 2)
        throw std::runtime_error("boosted trees: the model does not give one probability per class");
    booster->features = static_cast<Eigen::Index>(features);
    // Their order is taken as given and must be the one used in training, as only their number was
    // checked.
    classes = std::move(classes_);
    booster_ = std::move(booster);
}

bool BoostedTreesClassifier::fitted() const { return booster_ != nullptr; }

Eigen::Index BoostedTreesClassifier::n_features() const { return booster_ ? booster_->features : 0; }

int BoostedTreesClassifier::boosted_rounds() const {
    if (!booster_) return 0;
    int n = 0;
    check(XGBoosterBoostedRounds(booster_->handle, &n), "rounds");
    return n;
}

Eigen::MatrixXd BoostedTreesClassifier::predict_proba(const Eigen::MatrixXd& X, int rounds) const {
    if (!booster_) throw std::logic_error("boosted trees: not fitted");
    const RowMajorFloats Xf = to_floats(X);
    // Held until the copy is done, because `out` points into the booster's buffer. The float
    // conversion needs no lock and stays outside it.
    std::lock_guard lock(booster_->predicting);
    bst_ulong answers = 0;
    const float* out = predict_dense(booster_->handle, Xf, rounds, answers);
    const auto k = static_cast<Eigen::Index>(classes.size());
    if (static_cast<Eigen::Index>(answers) != k) throw std::runtime_error("boosted trees: prediction of an unexpected shape");
    Eigen::MatrixXd P(X.rows(), k);
    // The buffer runs row by row: with 3 classes, row 2 and class 1 come from out[7].
    for (Eigen::Index i = 0; i < X.rows(); ++i)
        for (Eigen::Index j = 0; j < k; ++j) P(i, j) = out[i * k + j];
    return P;
}

Eigen::VectorXd BoostedTreesClassifier::predict_proba(const Eigen::VectorXd& x) const {
    // The explicit MatrixXd makes x a single row and selects the matrix overload, which uses all
    // rounds by default.
    return predict_proba(Eigen::MatrixXd(x.transpose())).row(0).transpose();
}

double BoostedTreesClassifier::predict(const Eigen::VectorXd& x) const {
    const Eigen::VectorXd p = predict_proba(x);
    Eigen::Index best = 0;
    // Strictly greater keeps the earlier class: 0.4, 0.4, 0.2 picks position 0.
    for (Eigen::Index j = 1; j < p.size(); ++j)
        if (p(j) > p(best)) best = j;
    return classes[static_cast<std::size_t>(best)];
}

std::string xgboost_release() {
    int major = 0, minor = 0, patch = 0;
    // Asks the library in use at run time, not the headers the program was built with.
    XGBoostVersion(&major, &minor, &patch);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace corvane::ml
