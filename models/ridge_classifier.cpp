#include "models/ridge_classifier.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Eigenvalues>  // Tridiagonalization

#include "models/parallel.h"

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

// T + a I for a symmetric tridiagonal T (diagonal d, off-diagonal e) and a > 0, factored as
// L D L^T with L unit lower bidiagonal: positive definite, so no pivoting is needed.
class ShiftedTridiagonal {
public:
    ShiftedTridiagonal(const Eigen::VectorXd& d, const Eigen::VectorXd& e, double a)
        : l_(e.size()), inv_d_(d.size()) {
        double pivot = d[0] + a;
        inv_d_[0] = 1.0 / pivot;
        for (Eigen::Index j = 1; j < d.size(); ++j) {
            l_[j - 1] = e[j - 1] / pivot;
            pivot = d[j] + a - l_[j - 1] * e[j - 1];
            inv_d_[j] = 1.0 / pivot;
        }
    }

    // (T + a I)^-1 B.
    Eigen::MatrixXd solve(const Eigen::MatrixXd& B) const {
        Eigen::MatrixXd Z = B;
        const Eigen::Index m = Z.rows();
        for (Eigen::Index j = 1; j < m; ++j) Z.row(j) -= l_[j - 1] * Z.row(j - 1);
        for (Eigen::Index j = 0; j < m; ++j) Z.row(j) *= inv_d_[j];
        for (Eigen::Index j = m - 2; j >= 0; --j) Z.row(j) -= l_[j] * Z.row(j + 1);
        return Z;
    }

    // p_i (T + a I)^-1 p_i^T for every row p_i of P: the sum of y_j^2 / D_j with y = L^-1 p_i^T,
    // run column by column so that all rows advance together.
    Eigen::ArrayXd row_quadratic_forms(const Eigen::MatrixXd& P) const {
        Eigen::ArrayXd y = P.col(0).array();
        Eigen::ArrayXd sum = y.square() * inv_d_[0];
        for (Eigen::Index j = 1; j < P.cols(); ++j) {
            y = P.col(j).array() - l_[j - 1] * y;
            sum += y.square() * inv_d_[j];
        }
        return sum;
    }

private:
    Eigen::VectorXd l_, inv_d_;
};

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

    // Let M be the smaller of Xc^T Xc (tall) and Xc Xc^T (wide), tridiagonalised once as
    // M = Q T Q^T, and S = T + a I for a candidate a. Then, with P = Xc Q (tall) or Q (wide):
    //   tall: fitted Yc = P S^-1 P^T Yc,            leverage h_i = 1/n + p_i S^-1 p_i^T
    //   wide: fitted Yc = Yc - a P S^-1 P^T Yc,     leverage h_i = 1/n + 1 - a p_i S^-1 p_i^T
    // and the leave-one-out residual is (Yc - fitted) / (1 - h). S is tridiagonal, so each
    // candidate costs O(n f) once Q is known; no eigenvectors are needed.
    const bool tall = n > f;
    Eigen::MatrixXd Q, XcQ;
    Eigen::VectorXd diag, sub;
    {
        Eigen::Tridiagonalization<Eigen::MatrixXd> tri(tall ? gram_of_columns(Xc)
                                                            : gram_of_columns(Xc.transpose()));
        diag = tri.diagonal();
        sub = tri.subDiagonal();
        Q = tri.matrixQ();
    }
    if (tall) XcQ = multiply_rows(Xc, Q);
    const Eigen::MatrixXd& P = tall ? XcQ : Q;
    const Eigen::MatrixXd PtY = P.transpose() * Yc;  // r x k

    loo_errors.clear();
    double best = std::numeric_limits<double>::infinity();
    size_t best_at = 0;
    for (size_t c = 0; c < alphas.size(); ++c) {
        const double a = alphas[c];
        const ShiftedTridiagonal S(diag, sub, a);
        const Eigen::MatrixXd Z = S.solve(PtY);
        const Eigen::ArrayXd quad = S.row_quadratic_forms(P);
        const Eigen::MatrixXd fitted = tall ? Eigen::MatrixXd(P * Z) : Eigen::MatrixXd(Yc - a * (P * Z));
        const Eigen::ArrayXd h = tall ? Eigen::ArrayXd(inv_n + quad) : Eigen::ArrayXd(inv_n + 1.0 - a * quad);
        const Eigen::ArrayXXd loo = (Yc - fitted).array().colwise() / (1.0 - h);
        const double err = loo.square().mean();
        loo_errors.push_back(err);
        if (err < best) {
            best = err;
            best_at = c;
        }
    }
    alpha = alphas[best_at];

    // Weights: Q S^-1 Q^T Xc^T Yc (tall), Xc^T Q S^-1 Q^T Yc (wide), with P^T Yc standing for
    // Q^T Xc^T Yc and Q^T Yc respectively.
    const Eigen::MatrixXd Z = ShiftedTridiagonal(diag, sub, alpha).solve(PtY);
    const Eigen::MatrixXd W = tall ? Eigen::MatrixXd(Q * Z) : Eigen::MatrixXd(Xc.transpose() * (Q * Z));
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
