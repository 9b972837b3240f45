#include "regions/ml/ridge_classifier.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Eigenvalues>

#include "regions/ml/parallel.h"

namespace corvane::ml {
namespace {

// A^T A for a tall A, the row blocks summed over the workers.
Eigen::MatrixXd gram_of_columns(const Eigen::MatrixXd& A) {
    const Eigen::Index f = A.cols();
    std::vector<Eigen::MatrixXd> parts(worker_count(), Eigen::MatrixXd::Zero(f, f));
    parallel_blocks(A.rows(), [&](int w, Eigen::Index begin, Eigen::Index end) {
        parts[w].selfadjointView<Eigen::Lower>().rankUpdate(A.middleRows(begin, end - begin).transpose());
    });
    Eigen::MatrixXd sum = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) sum += parts[i];
    return sum.selfadjointView<Eigen::Lower>();
}

// A * B computed in row blocks over the workers.
Eigen::MatrixXd multiply_rows(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B) {
    Eigen::MatrixXd out(A.rows(), B.cols());
    parallel_blocks(A.rows(), [&](int, Eigen::Index begin, Eigen::Index end) {
        out.middleRows(begin, end - begin).noalias() = A.middleRows(begin, end - begin) * B;
    });
    return out;
}

}  // namespace

void RidgeClassifierCV::fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    const Eigen::Index n = X.rows(), f = X.cols();
    if (n != y.size()) throw std::invalid_argument("ridge: inputs and targets differ in rows");
    if (alphas.empty()) throw std::invalid_argument("ridge: no candidate penalties");
    for (double a : alphas)
        if (!(a > 0)) throw std::invalid_argument("ridge: candidate penalties must be > 0");

    classes.assign(y.data(), y.data() + n);
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    if (classes.size() < 2) throw std::invalid_argument("ridge: the targets hold fewer than two classes");
    const Eigen::Index k = static_cast<Eigen::Index>(classes.size());

    // +1 on the rows of a class, -1 elsewhere.
    Eigen::MatrixXd Y = Eigen::MatrixXd::Constant(n, k, -1.0);
    for (Eigen::Index i = 0; i < n; ++i) {
        auto at = std::lower_bound(classes.begin(), classes.end(), y[i]) - classes.begin();
        Y(i, at) = 1.0;
    }

    // Centring removes the intercept from the penalised problem; it returns as 1/n in the
    // leverage of every row.
    const Eigen::RowVectorXd x_mean = X.colwise().mean();
    const Eigen::RowVectorXd y_mean = Y.colwise().mean();
    const Eigen::MatrixXd Xc = X.rowwise() - x_mean;
    const Eigen::MatrixXd Yc = Y.rowwise() - y_mean;
    const double inv_n = 1.0 / static_cast<double>(n);

    // With Xc = U S V^T, every candidate penalty costs only diagonal scalings:
    //   fitted Yc = U diag(s^2 / (s^2 + a)) U^T Yc, leverage h_i = 1/n + sum_j U_ij^2 s_j^2 / (s_j^2 + a),
    //   leave-one-out residual = (Yc - fitted) / (1 - h).
    // U S comes from the eigenvectors of the smaller of Xc^T Xc and Xc Xc^T.
    const bool tall = n > f;
    Eigen::VectorXd lambda;
    Eigen::MatrixXd basis;  // tall: V; wide: U
    Eigen::MatrixXd US;     // Xc V = U S (tall) or U (wide)
    {
        Eigen::MatrixXd G = tall ? gram_of_columns(Xc) : gram_of_columns(Xc.transpose());
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(G);
        if (eig.info() != Eigen::Success) throw std::runtime_error("ridge: eigendecomposition failed");
        lambda = eig.eigenvalues().cwiseMax(0.0);
        basis = eig.eigenvectors();
    }
    if (tall) US = multiply_rows(Xc, basis);
    const Eigen::MatrixXd& P = tall ? US : basis;              // n x r
    const Eigen::MatrixXd P2 = P.array().square().matrix();    // for the leverages
    const Eigen::MatrixXd Q = P.transpose() * Yc;              // r x k

    // Per-direction gain of the fitted values for penalty a: 1/(l + a) on U S, l/(l + a) on U.
    auto gains = [&](double a) -> Eigen::VectorXd {
        if (tall) return (lambda.array() + a).inverse().matrix();
        return (lambda.array() / (lambda.array() + a)).matrix();
    };

    loo_errors.clear();
    double best = std::numeric_limits<double>::infinity();
    size_t best_at = 0;
    for (size_t c = 0; c < alphas.size(); ++c) {
        const Eigen::VectorXd g = gains(alphas[c]);
        const Eigen::MatrixXd fitted = P * (g.asDiagonal() * Q);
        const Eigen::ArrayXd one_minus_h = 1.0 - (inv_n + (P2 * g).array());
        const Eigen::ArrayXXd loo = (Yc - fitted).array().colwise() / one_minus_h;
        const double err = loo.square().mean();
        loo_errors.push_back(err);
        if (err < best) {
            best = err;
            best_at = c;
        }
    }
    alpha = alphas[best_at];

    // Weights: V diag(1/(l + a)) V^T Xc^T Yc (tall), Xc^T U diag(1/(l + a)) U^T Yc (wide).
    const Eigen::VectorXd inv = (lambda.array() + alpha).inverse().matrix();
    Eigen::MatrixXd W = tall ? Eigen::MatrixXd(basis * (inv.asDiagonal() * Q))
                             : Eigen::MatrixXd(Xc.transpose() * (basis * (inv.asDiagonal() * Q)));
    coef = W.transpose();
    intercept = (y_mean - x_mean * W).transpose();
}

Eigen::VectorXd RidgeClassifierCV::decision_function(const Eigen::VectorXd& x) const {
    return coef * x + intercept;
}

double RidgeClassifierCV::predict(const Eigen::VectorXd& x) const {
    const Eigen::VectorXd s = decision_function(x);
    Eigen::Index at = 0;
    for (Eigen::Index i = 1; i < s.size(); ++i)
        if (s[i] > s[at]) at = i;
    return classes[static_cast<size_t>(at)];
}

Eigen::VectorXd softmax(const Eigen::VectorXd& scores) {
    const double m = scores.maxCoeff();
    const Eigen::ArrayXd e = (scores.array() - m).exp();
    return (e / e.sum()).matrix();
}

}  // namespace corvane::ml
