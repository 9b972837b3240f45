#include "models/random_forest.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

#include "models/parallel.h"

namespace corvane::ml {
namespace {

using Index = Eigen::Index;

// Grows one tree. Every feature keeps the node's rows sorted by its values, so a node's best
// split is one linear scan per feature with running sums, and the children inherit sorted lists
// by a stable partition: no sorting below the root. A list entry carries the dense rank of the
// row's value, so the scan tells distinct values apart without touching the inputs.
class TreeBuilder {
public:
    struct Entry { std::uint32_t rank, row; };

    TreeBuilder(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const std::vector<Entry>& sorted,
                const ForestSettings& settings)
        : X_(X), y_(y), sorted_(sorted), settings_(settings), n_(X.rows()), f_(X.cols()),
          count_(static_cast<size_t>(n_)), goes_left_(static_cast<size_t>(n_)),
          features_(static_cast<size_t>(f_)) {}

    // counts[r]: how often row r was drawn.
    RegressionTree grow(const std::vector<std::uint32_t>& counts, std::mt19937_64& rng) {
        rng_ = &rng;
        m0_ = 0;
        for (Index r = 0; r < n_; ++r) {
            count_[r] = static_cast<double>(counts[r]);
            m0_ += counts[r] > 0;
        }
        lists_.resize(static_cast<size_t>(f_) * m0_ + 1);  // +1: the branch-free fill writes one past
        tmp_.resize(m0_);
        for (Index f = 0; f < f_; ++f) {
            const Entry* src = sorted_.data() + f * n_;
            Entry* dst = list(f);
            Index put = 0;
            for (Index k = 0; k < n_; ++k) {  // branch-free: about a third of the rows are out
                dst[put] = src[k];
                put += counts[src[k].row] > 0;
            }
        }
        std::iota(features_.begin(), features_.end(), 0);

        RegressionTree tree;
        struct Pending { Index begin, end; int depth; std::int32_t node; };
        std::vector<Pending> stack;
        tree.nodes.emplace_back();
        stack.push_back({0, m0_, 0, 0});
        while (!stack.empty()) {
            Pending p = stack.back();
            stack.pop_back();
            Split s = split_node(p.begin, p.end, p.depth);
            tree.nodes[p.node].value = s.value;
            tree.nodes[p.node].samples = static_cast<std::int32_t>(p.end - p.begin);
            if (s.feature < 0) continue;
            const auto left = static_cast<std::int32_t>(tree.nodes.size());
            tree.nodes.emplace_back();
            tree.nodes.emplace_back();
            auto& node = tree.nodes[p.node];
            node.feature = s.feature;
            node.threshold = s.threshold;
            node.left = left;
            node.right = left + 1;
            stack.push_back({s.mid, p.end, p.depth + 1, left + 1});
            stack.push_back({p.begin, s.mid, p.depth + 1, left});
        }
        return tree;
    }

private:
    struct Split {
        double value = 0;
        std::int32_t feature = -1;
        double threshold = 0;
        Index mid = 0;  // the left child's rows are [begin, mid)
    };

    Entry* list(Index f) { return lists_.data() + f * m0_; }

    bool must_stop(Index rows, int depth) const {
        return (settings_.max_depth && depth >= *settings_.max_depth) ||
               rows < settings_.min_samples_split || rows < 2 * Index(settings_.min_samples_leaf);
    }

    Split split_node(Index begin, Index end, int depth) {
        Split out;
        const Entry* rows = list(0);
        double W = 0, S = 0;
        double lo = y_[rows[begin].row], hi = lo;
        for (Index k = begin; k < end; ++k) {
            const Index r = rows[k].row;
            W += count_[r];
            S += count_[r] * y_[r];
            lo = std::min(lo, y_[r]);
            hi = std::max(hi, y_[r]);
        }
        out.value = S / W;
        const Index m = end - begin;
        if (must_stop(m, depth) || lo == hi) return out;

        // The split maximises sl^2/wl + sr^2/wr (the weighted squared error it removes, up to a
        // constant); candidates are compared as fractions num/den without dividing.
        const Index min_leaf = settings_.min_samples_leaf;
        double best_num = -1, best_den = 1;
        Index best_k = -1;
        std::int32_t best_f = -1;
        // Features in random order, so that exactly tied splits are not always won by the
        // lowest column.
        for (Index i = 0; i < f_; ++i) {
            std::uniform_int_distribution<Index> pick(i, f_ - 1);
            std::swap(features_[i], features_[pick(*rng_)]);
            const Index f = features_[i];
            const Entry* seg = list(f);
            if (seg[begin].rank == seg[end - 1].rank) continue;  // constant in this node
            double wl = 0, sl = 0;
            const Index last = end - min_leaf;  // the right side keeps at least min_leaf rows
            for (Index k = begin; k < last; ++k) {
                const Index r = seg[k].row;
                const double c = count_[r];
                wl += c;
                sl += c * y_[r];
                if (seg[k + 1].rank == seg[k].rank || k + 1 - begin < min_leaf) continue;
                const double sr = S - sl, wr = W - wl;
                const double num = sl * sl * wr + sr * sr * wl, den = wl * wr;
                if (num * best_den > best_num * den) [[unlikely]] {
                    best_num = num;
                    best_den = den;
                    best_k = k;
                    best_f = static_cast<std::int32_t>(f);
                }
            }
        }
        if (best_f < 0) return out;

        Entry* seg = list(best_f);
        const double* x = X_.data() + best_f * n_;
        const double a = x[seg[best_k].row], b = x[seg[best_k + 1].row];
        double threshold = a / 2.0 + b / 2.0;
        if (threshold >= b) threshold = a;  // rounding must not send b's rows left
        out.feature = best_f;
        out.threshold = threshold;
        out.mid = best_k + 1;

        // Children that will be leaves need no sorted lists: their rows are already the two
        // halves of the winning feature's list, which is all a leaf's value reads.
        const Index nl = out.mid - begin, nr = end - out.mid;
        if (must_stop(nl, depth + 1) && must_stop(nr, depth + 1)) {
            if (best_f != 0) std::copy(seg + begin, seg + end, list(0) + begin);
            return out;
        }
        for (Index k = begin; k < end; ++k) goes_left_[seg[k].row] = k < out.mid;
        for (Index f = 0; f < f_; ++f) {
            if (f == best_f) continue;
            Entry* s = list(f);
            Index put = begin, spill = 0;
            // Branch-free: the side of a row is a coin toss to the branch predictor.
            for (Index k = begin; k < end; ++k) {
                const Entry e = s[k];
                const Index g = goes_left_[e.row];
                s[put] = e;
                tmp_[spill] = e;
                put += g;
                spill += 1 - g;
            }
            std::copy(tmp_.begin(), tmp_.begin() + spill, s + put);
        }
        return out;
    }

    const Eigen::MatrixXd& X_;
    const Eigen::VectorXd& y_;
    const std::vector<Entry>& sorted_;
    const ForestSettings& settings_;
    const Index n_, f_;
    std::vector<double> count_;
    std::vector<std::uint8_t> goes_left_;
    std::vector<Index> features_;
    std::vector<Entry> lists_;  // f_ lists of m0_ rows each
    std::vector<Entry> tmp_;
    Index m0_ = 0;
    std::mt19937_64* rng_ = nullptr;
};

// Grows the forest's trees over the workers, adding each row's out-of-bag predictions to the
// worker's sums.
void grow_trees(RandomForestRegressor& forest, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                std::uint64_t seed, std::vector<Eigen::VectorXd>& oob_sum,
                std::vector<Eigen::VectorXi>& oob_count) {
    const Index n = X.rows(), f = X.cols();
    // Rows sorted by each feature once for all trees (ties keep row order), with dense ranks.
    using Entry = TreeBuilder::Entry;
    std::vector<Entry> sorted(static_cast<size_t>(n * f));
    parallel_blocks(f, [&](int, Index begin, Index end) {
        std::vector<std::uint32_t> o(static_cast<size_t>(n));
        for (Index c = begin; c < end; ++c) {
            std::iota(o.begin(), o.end(), 0u);
            const double* x = X.data() + c * n;
            std::stable_sort(o.begin(), o.end(), [x](std::uint32_t a, std::uint32_t b) { return x[a] < x[b]; });
            Entry* out = sorted.data() + c * n;
            std::uint32_t rank = 0;
            for (Index k = 0; k < n; ++k) {
                if (k > 0 && x[o[k]] != x[o[k - 1]]) ++rank;
                out[k] = {rank, o[k]};
            }
        }
    });

    const int t_count = forest.settings.n_estimators;
    std::vector<std::uint64_t> seeds(static_cast<size_t>(t_count));
    std::mt19937_64 master(seed);
    for (auto& s : seeds) s = master();

    forest.trees.assign(static_cast<size_t>(t_count), {});
    std::atomic<int> next{0};
    parallel_workers([&](int w) {
        TreeBuilder builder(X, y, sorted, forest.settings);
        std::vector<std::uint32_t> counts(static_cast<size_t>(n));
        for (int t; (t = next.fetch_add(1)) < t_count;) {
            std::mt19937_64 rng(seeds[t]);
            std::fill(counts.begin(), counts.end(), 0u);
            std::uniform_int_distribution<Index> draw(0, n - 1);
            for (Index i = 0; i < n; ++i) ++counts[draw(rng)];
            forest.trees[t] = builder.grow(counts, rng);
            if (!forest.settings.oob_score) continue;
            for (Index r = 0; r < n; ++r) {
                if (counts[r]) continue;
                oob_sum[w][r] += forest.trees[t].predict(X.data() + r, n);
                ++oob_count[w][r];
            }
        }
    });
}

}  // namespace

double RegressionTree::predict(const double* x, Eigen::Index stride) const {
    const Node* node = &nodes[0];
    while (node->feature >= 0)
        node = &nodes[x[node->feature * stride] <= node->threshold ? node->left : node->right];
    return node->value;
}

int RegressionTree::depth() const {
    std::vector<int> d(nodes.size(), 0);
    int deepest = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
        deepest = std::max(deepest, d[i]);
        if (nodes[i].feature >= 0) d[nodes[i].left] = d[nodes[i].right] = d[i] + 1;
    }
    return deepest;
}

void RandomForestRegressor::fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, std::uint64_t seed) {
    const Index n = X.rows(), f = X.cols();
    if (n != y.size()) throw std::invalid_argument("forest: inputs and targets differ in rows");
    if (n == 0 || f == 0) throw std::invalid_argument("forest: no training data");
    if (settings.n_estimators < 1 || settings.min_samples_split < 2 || settings.min_samples_leaf < 1 ||
        (settings.max_depth && *settings.max_depth < 1))
        throw std::invalid_argument("forest: invalid settings");
    n_features = f;

    std::vector<Eigen::VectorXd> oob_sum(worker_count(), Eigen::VectorXd::Zero(n));
    std::vector<Eigen::VectorXi> oob_count(worker_count(), Eigen::VectorXi::Zero(n));
    grow_trees(*this, X, y, seed, oob_sum, oob_count);

    oob_prediction = Eigen::VectorXd::Constant(n, std::numeric_limits<double>::quiet_NaN());
    oob_score = std::numeric_limits<double>::quiet_NaN();
    if (!settings.oob_score) return;
    Eigen::VectorXd sum = Eigen::VectorXd::Zero(n);
    Eigen::VectorXi count = Eigen::VectorXi::Zero(n);
    for (int w = 0; w < worker_count(); ++w) {
        sum += oob_sum[w];
        count += oob_count[w];
    }
    std::vector<Index> seen;
    for (Index r = 0; r < n; ++r)
        if (count[r]) {
            oob_prediction[r] = sum[r] / count[r];
            seen.push_back(r);
        }
    if (seen.empty()) return;
    Eigen::VectorXd yt(static_cast<Index>(seen.size())), pt(static_cast<Index>(seen.size()));
    for (size_t i = 0; i < seen.size(); ++i) {
        yt[i] = y[seen[i]];
        pt[i] = oob_prediction[seen[i]];
    }
    oob_score = r2_score(yt, pt);
}

double RandomForestRegressor::predict(const Eigen::VectorXd& x) const {
    double sum = 0;
    for (const auto& t : trees) sum += t.predict(x.data());
    return sum / static_cast<double>(trees.size());
}

double r2_score(const Eigen::VectorXd& y, const Eigen::VectorXd& predicted) {
    const double ss_res = (y - predicted).squaredNorm();
    const double ss_tot = (y.array() - y.mean()).square().sum();
    if (ss_tot == 0) return ss_res == 0 ? 1.0 : 0.0;
    return 1.0 - ss_res / ss_tot;
}

}  // namespace corvane::ml
