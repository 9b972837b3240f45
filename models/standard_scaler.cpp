#include "models/standard_scaler.h"

#include <cmath>

namespace corvane::ml {

void StandardScaler::fit(const Eigen::MatrixXd& X) {
    const Eigen::Index n = X.rows(), f = X.cols();
    mean.resize(f);
    scale.resize(f);
    for (Eigen::Index c = 0; c < f; ++c) {
        auto col = X.col(c);
        if (n == 0 || col.minCoeff() == col.maxCoeff()) {
            // Exactly constant: its rounded mean could differ from the value by an ulp and leave
            // a tiny non-zero deviation that would blow the column up; centre on the value itself.
            mean[c] = n ? col[0] : 0.0;
            scale[c] = 1.0;
            continue;
        }
        double m = col.mean();
        double var = (col.array() - m).square().sum() / static_cast<double>(n);
        double sd = std::sqrt(var);
        mean[c] = m;
        scale[c] = sd > 0 ? sd : 1.0;
    }
}

Eigen::MatrixXd StandardScaler::transform(const Eigen::MatrixXd& X) const {
    return ((X.rowwise() - mean.transpose()).array().rowwise() / scale.transpose().array()).matrix();
}

Eigen::VectorXd StandardScaler::transform(const Eigen::VectorXd& x) const {
    return ((x - mean).array() / scale.array()).matrix();
}

}  // namespace corvane::ml
