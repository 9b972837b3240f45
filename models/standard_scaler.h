#pragma once
// Per-column standardisation: (x - mean) / deviation, with the population deviation (divided by
// the number of rows). A column whose deviation is 0 is only centred.

#include <Eigen/Core>

namespace corvane::ml {

struct StandardScaler {
    Eigen::VectorXd mean;
    Eigen::VectorXd scale;  // the deviation, 1 for a constant column

    void fit(const Eigen::MatrixXd& X);
    Eigen::MatrixXd transform(const Eigen::MatrixXd& X) const;
    // One row given as a vector; its length must equal the number of fitted columns.
    Eigen::VectorXd transform(const Eigen::VectorXd& x) const;
};

}  // namespace corvane::ml
