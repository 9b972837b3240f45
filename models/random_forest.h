#pragma once
// Random-forest regression: bagged CART trees with squared-error splits, every feature tried at
// every split, thresholds midway between neighbouring distinct values, out-of-bag R^2.

#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>

namespace corvane::ml {

struct ForestSettings {
    int n_estimators = 100;
    std::optional<int> max_depth;  // absent: grow until the other limits stop it
    int min_samples_split = 2;     // distinct training rows a node needs to be split
    int min_samples_leaf = 1;      // distinct training rows each side of a split keeps
    bool oob_score = true;
};

struct RegressionTree {
    struct Node {
        std::int32_t feature = -1;  // -1 marks a leaf
        std::int32_t left = 0, right = 0;
        std::int32_t samples = 0;   // distinct training rows that reached the node
        double threshold = 0;       // x <= threshold goes left
        double value = 0;           // mean target of the training rows that reached the node
    };
    std::vector<Node> nodes;  // nodes[0] is the root

    // x points at one row whose entries are `stride` apart.
    double predict(const double* x, Eigen::Index stride = 1) const;
    int depth() const;
};

struct RandomForestRegressor {
    ForestSettings settings;

    // Fitted state.
    Eigen::Index n_features = 0;
    std::vector<RegressionTree> trees;
    Eigen::VectorXd oob_prediction;  // NaN for a row that every tree saw
    double oob_score = 0;            // R^2 over the rows that have an out-of-bag prediction

    // Each tree grows on a bootstrap draw of n rows (a row drawn several times weighs as many
    // times). Trees are spread over the training workers; the result depends only on `seed`.
    void fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, std::uint64_t seed);

    double predict(const Eigen::VectorXd& x) const;
};

// Coefficient of determination; 1 for a perfect fit of constant targets, 0 otherwise for them.
double r2_score(const Eigen::VectorXd& y, const Eigen::VectorXd& predicted);

}  // namespace corvane::ml
