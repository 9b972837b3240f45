/*
 * Gives each row of a classifier table probabilities from a classifier that was not trained on its
 * file, and turns them into samples for fitting a confidence calibration. dealt_folds assigns
 * whole files to folds, held_out_probabilities trains once per fold and fills in that fold's rows,
 * and region_samples rebuilds the regions of each recording from the result. Everything is matched
 * by row position, so the table, the folds, the probabilities and the row files must have the same
 * length and order. held_out_calibration chains the steps.
 */
#include "regions/held_out.h"

#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <streambuf>

#include "regions/segmenter.h"
#include "models/ridge_classifier.h"
#include "models/standard_scaler.h"

namespace corvane {

namespace {

// The diagnostics of the passes go nowhere here.
class NullBuffer : public std::streambuf {
protected:
    // No buffer is ever set, so each character arrives here. Returning it reports success; the
    // base class would return end-of-file and put the stream into a failed state.
    int overflow(int c) override { return c; }
};

}  // namespace

std::vector<std::array<double, 3>> held_out_probabilities(const ml::Table& table, const std::vector<int>& fold,
                                                          ClassifierKind kind, const ml::BoostedTreesSettings& trees) {
    if (fold.size() != static_cast<std::size_t>(table.X.rows()))
        throw std::invalid_argument("one fold per row is needed");
    int folds = 0;
    // Fold numbers may have gaps: a number without rows is skipped below, before its training
    // labels are checked.
    for (int f : fold) folds = std::max(folds, f + 1);
    std::vector<std::array<double, 3>> out(fold.size());
    for (int k = 0; k < folds; ++k) {
        std::vector<Eigen::Index> train, test;
        for (Eigen::Index i = 0; i < table.X.rows(); ++i) (fold[static_cast<std::size_t>(i)] == k ? test : train).push_back(i);
        if (test.empty()) continue;
        std::set<double> labels;
        for (Eigen::Index i : train) labels.insert(table.y[i]);
        // The set must match exactly, so a missing label and an unexpected fourth one both throw.
        // With a single fold the training part is empty and this throws too.
        if (labels != std::set<double>{1.0, 2.0, 3.0})
            throw std::runtime_error("held-out fold " + std::to_string(k + 1) + ": the other folds lack a label");
        const Eigen::MatrixXd X = table.X(train, Eigen::all);
        const Eigen::VectorXd y = table.y(train);
        if (kind == ClassifierKind::boosted) {
            ml::BoostedTreesClassifier clf;
            clf.settings = trees;
            clf.fit(X, y);
            const Eigen::MatrixXd P = clf.predict_proba(Eigen::MatrixXd(table.X(test, Eigen::all)));
            // Row j of P belongs to table row test[j]; writing through that index keeps the output
            // in table order whatever the folds.
            for (std::size_t j = 0; j < test.size(); ++j)
                out[static_cast<std::size_t>(test[j])] = {P(static_cast<Eigen::Index>(j), 0),
                                                           P(static_cast<Eigen::Index>(j), 1),
                                                           P(static_cast<Eigen::Index>(j), 2)};
        } else {
            ml::StandardScaler scaler;
            // The scaler is fitted on the training rows alone and then applied to the held-out
            // ones, so their values do not influence the scaling. The boosted trees above take the
            // features unscaled.
            scaler.fit(X);
            ml::RidgeClassifierCV ridge;
            ridge.fit(scaler.transform(X), y);
            for (Eigen::Index i : test) {
                const Eigen::VectorXd p =
                    ml::softmax(ridge.decision_function(scaler.transform(Eigen::VectorXd(table.X.row(i).transpose()))));
                out[static_cast<std::size_t>(i)] = {p[0], p[1], p[2]};
            }
        }
    }
    return out;
}

std::vector<ConfidenceSample> region_samples(const std::vector<std::array<double, 3>>& probabilities,
                                             const ml::Table& table, const std::vector<std::string>& row_files,
                                             RegionConfidenceFn confidence) {
    if (probabilities.size() != row_files.size() || row_files.size() != static_cast<std::size_t>(table.y.size()))
        throw std::invalid_argument("probabilities, rows and row sources differ in number");
    NullBuffer none;
    std::ostream quiet(&none);
    std::vector<ConfidenceSample> out;
    out.reserve(row_files.size());
    // A recording is a run of consecutive rows with the same file name. Rows of one file separated
    // by another file's rows would be handled as two recordings.
    for (std::size_t begin = 0; begin < row_files.size();) {
        std::size_t end = begin;
        while (end < row_files.size() && row_files[end] == row_files[begin]) ++end;
        std::vector<WindowRecord> windows(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            WindowRecord& w = windows[i - begin];
            const auto& p = probabilities[i];
            // The most probable label, the first of equals, as the classifiers predict.
            int best = 0;
            for (int c = 1; c < 3; ++c)
                if (p[static_cast<std::size_t>(c)] > p[static_cast<std::size_t>(best)]) best = c;
            w.type = region_type_name(best + 1);
            w.probabilities = p;
        }
        // The passes may change window types, so regions are cut only after this call. Windows
        // must stay one per row and in order, because begin + i below maps them back to table
        // rows.
        label_passes(windows, quiet);
        for (std::size_t a = 0; a < windows.size();) {
            std::size_t b = a;
            std::vector<std::array<double, 3>> run;
            while (b < windows.size() && windows[b].type == windows[a].type) run.push_back(windows[b++].probabilities);
            const double raw = confidence(run, windows[a].type);
            const int type = region_type_index(windows[a].type);
            // The neighbours come from this file's windows only, so a region at either end gets
            // null instead of a window of the next recording.
            const RegionFeatures features = region_features(
                {run, a > 0 ? &windows[a - 1].probabilities : nullptr,
                 b < windows.size() ? &windows[b].probabilities : nullptr},
                type);
            // Each window yields one sample, in row order. Type, raw confidence and features are
            // shared by the whole region, while `right` and `own` are the window's, so a long
            // region weighs more in the fit.
            for (std::size_t i = a; i < b; ++i)
                out.push_back({type, raw, static_cast<int>(table.y[static_cast<Eigen::Index>(begin + i)]) == type + 1,
                               windows[i].probabilities[static_cast<std::size_t>(type)], features});
            a = b;
        }
        begin = end;
    }
    return out;
}

std::vector<std::string> read_row_files(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::string> files;
    // A line without a tab is kept whole, since find then returns npos. An empty line still counts
    // as a row, with an empty name.
    for (std::string line; std::getline(in, line);) files.push_back(line.substr(0, line.find('\t')));
    return files;
}

std::vector<int> dealt_folds(const std::vector<std::string>& row_files, int folds) {
    std::map<std::string, int> fold_of;
    for (const auto& f : row_files) fold_of.emplace(f, 0);
    // No more folds than files, so no fold is left empty. Without files k is 0, but the loop below
    // then has nothing to divide.
    const int k = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(folds, 1)), fold_of.size()));
    int n = 0;
    // The map iterates in name order, so the deal depends on the set of names and not on the order
    // of rows. Seven files in 5 folds get 0, 1, 2, 3, 4, 0, 1.
    for (auto& [file, fold] : fold_of) fold = k > 1 ? n++ % k : 0;
    std::vector<int> out;
    out.reserve(row_files.size());
    for (const auto& f : row_files) out.push_back(fold_of[f]);
    return out;
}

// Unlike held_out_scores, this lets the error for a training part without all three labels reach
// the caller, which includes a table whose rows all come from one file.
ConfidenceCalibration held_out_calibration(const ml::Table& table, const std::vector<std::string>& row_files,
                                           ClassifierKind kind, int folds) {
    const std::vector<int> fold = dealt_folds(row_files, folds);
    return fit_calibration(region_samples(held_out_probabilities(table, fold, kind), table, row_files));
}

}  // namespace corvane
