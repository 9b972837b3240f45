#pragma once
// Ridge classification: one L2-penalised least-squares model per class on +1/-1 targets, with an
// unpenalised intercept. The penalty is chosen among candidates by exact leave-one-out
// cross-validation computed from one tridiagonalisation of the centred inputs' Gram matrix.

#include <vector>

#include <Eigen/Core>

namespace corvane::ml {

struct RidgeClassifierCV {
    std::vector<double> alphas{0.1, 1.0, 10.0};  // candidates, each > 0

    // Fitted state.
    std::vector<double> classes;     // distinct targets, ascending
    double alpha = 0;                // the chosen penalty
    std::vector<double> loo_errors;  // per candidate: mean squared leave-one-out error
    Eigen::MatrixXd coef;            // one row per class
    Eigen::VectorXd intercept;       // one per class

    // Needs at least two distinct targets. The smallest error wins, the earlier candidate on a tie.
    void fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y);

    Eigen::VectorXd decision_function(const Eigen::VectorXd& x) const;
    // The class with the largest score; the first in class order when scores are equal.
    double predict(const Eigen::VectorXd& x) const;
};

// exp(s_i - max) / sum_j exp(s_j - max): finite for every finite score.
Eigen::VectorXd softmax(const Eigen::VectorXd& scores);

}  // namespace corvane::ml
