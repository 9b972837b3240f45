// How well the training tables do, with the models the program trains from them.
//
//   corvane-eval-tables --table T.csv --rows ROWS.tsv [--hand H.csv --hand-rows HROWS.tsv]
//                       [--arousal A.csv --valence V.csv] [--predictions OUT.tsv]
//                       [--packages PKGS.tsv] [--cross T2.csv --cross-rows ROWS2.tsv]
//                       [--hand-versus T0.csv] [--hand-predictions OUT.tsv]
//                       [--classifier ridge|boosted] [--depth D --learning-rate E --rounds R
//                        --colsample C] [--threads N] [--grid [--grid-depth LIST ...]]
//
// --classifier chooses the window classifier as a region run does (default ridge); the boosted
// trees take the program's settings unless --depth, --learning-rate, --rounds or --colsample
// say otherwise. --grid (with --rows) scores every setting of a small grid of the boosted trees
// on the held-out folds, and nothing else: hyper-parameters are chosen there, never on the
// hand-labelled set.
//
// Window classifier: cross-validation over the folds that the corpus file names carry ("k3_..."
// is fold 3): the model is trained on the other folds and scored on the windows of this one, so
// no recording is on both sides. With --hand, a classifier trained on the whole table is scored
// on a table of hand-labelled recordings (built by `corvane-cli build-tables` from them). With
// --hand-rows it also gives each recording's score and an interval for the accuracy: the windows
// of one recording err together, so the recordings are resampled, not the windows.
// --hand-versus T0.csv does the same for the difference from the classifier of another table
// (the tables shipped before, say), both scored on the same windows.
// Affect models: the out-of-bag R^2 the program prints, and R^2 on held-out folds.
//
// --packages (clip file, tab, the packages it draws on, comma-separated) adds a stricter score:
// for each package, a classifier trained on the clips that use none of its recordings is scored
// on the clips made from it alone, as if the package were a source the corpus never saw.
//
// --cross scores the fold models on the held-out folds of another corpus's table. Folds follow
// the source recordings, so this never tests on a recording the model saw; it compares two
// corpora on the same windows, which their own fold scores cannot.
//
// --confidence (with --rows) measures confidence instead: the held-out probabilities of every fold
// window, then the passes over each clip; precision of the kept windows at 90/80/70/60% kept and
// the expected calibration error, for the windows alone (ranked by the lead of their top
// probability) and for the regions' confidence, raw, calibrated and by the region model (on the
// folds the calibration and the model of each fold are fitted on the other folds). With --hand
// and --hand-rows the same for the hand-labelled windows, scored by the classifier trained on the
// whole table and the calibration fitted on all folds, which --calibration-out appends to a
// calibration file beside the tables.
// --held-out FILE keeps the folds' probabilities, to measure again without training.
//
// ROWS files are what `corvane-cli build-tables --row-sources` writes. --predictions writes the
// held-out prediction of every window (file, window, true and predicted label, the three ridge
// scores or the three boosted-tree probabilities), to find which clips the errors come from; --hand-predictions the same for the
// hand-labelled windows.

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "regions/affect_predictor.h"
#include "regions/bf_classifier.h"
#include "regions/confidence.h"
#include "regions/held_out.h"
#include "models/boosted_trees.h"
#include "models/random_forest.h"
#include "models/ridge_classifier.h"
#include "models/standard_scaler.h"
#include "models/table.h"
#include "util/md5.h"

namespace {

using namespace corvane;

struct RowSource {
    std::string file;
    std::string window;
};

std::vector<RowSource> read_row_sources(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<RowSource> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto tab = line.find('\t');
        out.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
    }
    return out;
}

std::vector<std::string> read_rows(const std::string& path) {
    std::vector<std::string> files;
    for (auto& r : read_row_sources(path)) files.push_back(r.file);
    return files;
}

int fold_of(const std::string& file) {
    auto slash = file.rfind('/');
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    if (base.size() < 3 || base[0] != 'k' || base[2] != '_' || base[1] < '0' || base[1] > '9')
        throw std::runtime_error("no fold prefix (k0_ ... k9_) in " + file);
    return base[1] - '0';
}

Eigen::MatrixXd take_rows(const Eigen::MatrixXd& X, const std::vector<Eigen::Index>& idx) {
    Eigen::MatrixXd out(static_cast<Eigen::Index>(idx.size()), X.cols());
    for (size_t i = 0; i < idx.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = X.row(idx[i]);
    return out;
}

Eigen::VectorXd take(const Eigen::VectorXd& y, const std::vector<Eigen::Index>& idx) {
    Eigen::VectorXd out(static_cast<Eigen::Index>(idx.size()));
    for (size_t i = 0; i < idx.size(); ++i) out(static_cast<Eigen::Index>(i)) = y(idx[i]);
    return out;
}

// The window classifier the program trains for a run's --classifier.
ClassifierKind classifier_choice = ClassifierKind::ridge;
ml::BoostedTreesSettings boosted_choice;

struct Classifier {
    ClassifierKind kind = classifier_choice;
    ml::StandardScaler scaler;
    ml::RidgeClassifierCV ridge;
    ml::BoostedTreesClassifier boosted;
    void fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
        if (kind == ClassifierKind::boosted) {
            boosted.settings = boosted_choice;
            boosted.fit(X, y);
            return;
        }
        scaler.fit(X);
        ridge.fit(scaler.transform(X), y);
    }
    int predict(const Eigen::VectorXd& x) const {
        if (kind == ClassifierKind::boosted) return static_cast<int>(boosted.predict(x));
        return static_cast<int>(ridge.predict(scaler.transform(x)));
    }
    // The ridge's three scores, or the trees' three probabilities.
    Eigen::VectorXd scores(const Eigen::VectorXd& x) const {
        if (kind == ClassifierKind::boosted) return boosted.predict_proba(x);
        return ridge.decision_function(scaler.transform(x));
    }
    std::string note() const {
        if (kind == ClassifierKind::boosted) return "boosted trees";
        char buf[64];
        std::snprintf(buf, sizeof buf, "penalty %g", ridge.alpha);
        return buf;
    }
};

const char* const PREDICTIONS_HEADER = "file\twindow\ttrue\tpredicted\tscore_fore\tscore_back\tscore_backfore\n";

void write_prediction(std::ostream& out, const RowSource& source, const Classifier& clf,
                      const Eigen::VectorXd& raw, double truth) {
    Eigen::VectorXd s = clf.scores(raw);
    out << source.file << '\t' << source.window << '\t' << truth << '\t' << clf.predict(raw)
        << '\t' << s(0) << '\t' << s(1) << '\t' << s(2) << '\n';
}

using Confusion = std::array<std::array<long, 3>, 3>;  // [true][predicted], labels 1..3

void score(const Classifier& clf, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
           Confusion& m) {
    for (Eigen::Index i = 0; i < X.rows(); ++i)
        ++m[static_cast<int>(y(i)) - 1][clf.predict(X.row(i).transpose()) - 1];
}

void print_confusion(const Confusion& m) {
    const char* names[] = {"fore", "back", "backfore"};
    long right = 0, all = 0;
    std::printf("| true \\ predicted | fore | back | backfore | recall |\n|---|---|---|---|---|\n");
    for (int t = 0; t < 3; ++t) {
        long row = m[t][0] + m[t][1] + m[t][2];
        std::printf("| %s | %ld | %ld | %ld | %.1f%% |\n", names[t], m[t][0], m[t][1], m[t][2],
                    row ? 100.0 * m[t][t] / row : 0.0);
        right += m[t][t];
        all += row;
    }
    std::printf("\nwindow accuracy: %.1f%% (%ld of %ld windows)\n", all ? 100.0 * right / all : 0.0,
                right, all);
}

template <size_t N>
Eigen::MatrixXd masked(const Eigen::MatrixXd& X, const std::array<int, N>& mask) {
    Eigen::MatrixXd out(X.rows(), static_cast<Eigen::Index>(N));
    for (size_t j = 0; j < N; ++j) out.col(static_cast<Eigen::Index>(j)) = X.col(mask[j]);
    return out;
}

template <size_t N>
void affect_report(const char* what, const std::string& path, const std::array<int, N>& mask,
                   ml::ForestSettings settings, const std::vector<std::string>& rows) {
    auto table = ml::read_table(path);
    Eigen::MatrixXd X = masked(table.X, mask);
    ml::RandomForestRegressor all;
    all.settings = settings;
    all.fit(X, table.y, 1);
    std::printf("%s: out-of-bag R^2 %.3f over %ld windows\n", what, all.oob_score,
                static_cast<long>(X.rows()));
    if (rows.size() != static_cast<size_t>(X.rows())) return;
    Eigen::VectorXd held(X.rows());
    for (int k = 0; k < 10; ++k) {
        std::vector<Eigen::Index> train, test;
        for (Eigen::Index i = 0; i < X.rows(); ++i) (fold_of(rows[i]) == k ? test : train).push_back(i);
        if (test.empty()) continue;
        ml::RandomForestRegressor f;
        f.settings = settings;
        f.fit(take_rows(X, train), take(table.y, train), 2 + k);
        for (auto i : test) held(i) = f.predict(X.row(i).transpose());
        std::printf("%s: fold %d R^2 %.3f over %zu windows\n", what, k,
                    ml::r2_score(take(table.y, test), take(held, test)), test.size());
    }
    std::printf("%s: R^2 on held-out folds %.3f\n", what, ml::r2_score(table.y, held));
}

std::map<std::string, std::vector<std::string>> read_packages(const std::string& path) {
    std::map<std::string, std::vector<std::string>> out;
    for (auto& r : read_row_sources(path)) {
        auto& list = out[r.file];
        std::string rest = r.window;
        for (size_t start = 0; start <= rest.size();) {
            auto comma = rest.find(',', start);
            if (comma == std::string::npos) comma = rest.size();
            if (comma > start) list.push_back(rest.substr(start, comma - start));
            start = comma + 1;
        }
    }
    return out;
}

void leave_package_out(const ml::Table& table, const std::vector<std::string>& rows,
                       const std::string& packages_path) {
    auto packages = read_packages(packages_path);
    std::set<std::string> seen;
    std::vector<const std::vector<std::string>*> of_row;
    for (const auto& f : rows) {
        auto it = packages.find(f);
        if (it == packages.end()) throw std::runtime_error("no packages listed for " + f);
        of_row.push_back(&it->second);
        seen.insert(it->second.begin(), it->second.end());
    }
    std::printf("\n## Leave one package out\n\n| package | test windows | right |\n|---|---|---|\n");
    Confusion total{};
    for (const auto& pkg : seen) {
        std::vector<Eigen::Index> train, test;
        for (Eigen::Index i = 0; i < table.X.rows(); ++i) {
            const auto& list = *of_row[static_cast<size_t>(i)];
            long mine = std::count(list.begin(), list.end(), pkg);
            if (mine == static_cast<long>(list.size())) test.push_back(i);
            else if (mine == 0) train.push_back(i);
        }
        if (test.empty()) continue;
        Classifier clf;
        clf.fit(take_rows(table.X, train), take(table.y, train));
        Confusion m{};
        score(clf, take_rows(table.X, test), take(table.y, test), m);
        long right = m[0][0] + m[1][1] + m[2][2];
        for (int t = 0; t < 3; ++t)
            for (int p = 0; p < 3; ++p) total[t][p] += m[t][p];
        std::printf("| %s | %zu | %.1f%% |\n", pkg.c_str(), test.size(), 100.0 * right / test.size());
        std::fflush(stdout);
    }
    std::printf("\n");
    print_confusion(total);
}

// 95% interval of sum(right) / sum(all) over recordings drawn with replacement.
std::pair<double, double> recording_interval(const std::vector<std::array<long, 2>>& per_recording) {
    std::mt19937_64 gen(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, per_recording.size() - 1);
    std::vector<double> draws(20000);
    for (double& d : draws) {
        long right = 0, all = 0;
        for (std::size_t i = 0; i < per_recording.size(); ++i) {
            const auto& r = per_recording[pick(gen)];
            right += r[0];
            all += r[1];
        }
        d = all ? 100.0 * static_cast<double>(right) / static_cast<double>(all) : 0.0;
    }
    std::sort(draws.begin(), draws.end());
    return {draws[draws.size() * 25 / 1000], draws[draws.size() * 975 / 1000]};
}

std::optional<std::string> arg(int argc, char** argv, const std::string& name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == "--" + name) return std::string(argv[i + 1]);
    return std::nullopt;
}

bool flag(int argc, char** argv, const std::string& name) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == "--" + name) return true;
    return false;
}

// Held-out fold accuracy of every setting of a small grid. Rounds cost nothing extra: each model
// is trained for the most rounds and scored after each count of the grid.
std::vector<double> number_list(const std::string& text) {
    std::vector<double> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) out.push_back(std::stod(part));
    return out;
}

// The grid's values; --grid-depth, --grid-rate, --grid-colsample and --grid-rounds (lists
// separated by commas) give others, so that parts of the grid can run in separate processes.
void boosted_grid(const ml::Table& table, const std::vector<std::string>& rows, int argc, char** argv) {
    auto list = [&](const char* name, const char* initial) { return number_list(arg(argc, argv, name).value_or(initial)); };
    const std::vector<double> depths = list("grid-depth", "3,4,6"), rates = list("grid-rate", "0.05,0.1"),
                              colsamples = list("grid-colsample", "0.3,0.6");
    std::vector<int> rounds;
    for (double r : list("grid-rounds", "100,200,300,400")) rounds.push_back(static_cast<int>(r));
    std::printf("## Boosted trees on the held-out folds (%ld windows)\n\n"
                "| depth | learning rate | column share | rounds | accuracy | fore | back | backfore | folds |\n"
                "|---|---|---|---|---|---|---|---|---|\n",
                static_cast<long>(table.X.rows()));
    for (double depth : depths)
        for (double rate : rates)
            for (double colsample : colsamples) {
                std::vector<Confusion> m(rounds.size(), Confusion{});
                std::vector<std::string> per_fold(rounds.size());
                for (int k = 0; k < 10; ++k) {
                    std::vector<Eigen::Index> train, test;
                    for (Eigen::Index i = 0; i < table.X.rows(); ++i)
                        (fold_of(rows[static_cast<size_t>(i)]) == k ? test : train).push_back(i);
                    if (test.empty()) continue;
                    ml::BoostedTreesClassifier clf;
                    clf.settings = boosted_choice;
                    clf.settings.max_depth = static_cast<int>(depth);
                    clf.settings.learning_rate = rate;
                    clf.settings.colsample_bytree = colsample;
                    clf.settings.rounds = rounds.back();
                    clf.fit(take_rows(table.X, train), take(table.y, train));
                    const Eigen::MatrixXd X = take_rows(table.X, test);
                    for (size_t r = 0; r < rounds.size(); ++r) {
                        const Eigen::MatrixXd P = clf.predict_proba(X, rounds[r]);
                        long right = 0;
                        for (Eigen::Index i = 0; i < P.rows(); ++i) {
                            Eigen::Index best = 0;
                            for (Eigen::Index j = 1; j < P.cols(); ++j)
                                if (P(i, j) > P(i, best)) best = j;
                            const int truth = static_cast<int>(table.y(test[static_cast<size_t>(i)]));
                            ++m[r][truth - 1][best];
                            right += truth == best + 1;
                        }
                        char buf[16];
                        std::snprintf(buf, sizeof buf, "%s%.1f", per_fold[r].empty() ? "" : ", ",
                                      100.0 * right / P.rows());
                        per_fold[r] += buf;
                    }
                }
                for (size_t r = 0; r < rounds.size(); ++r) {
                    long right = 0, all = 0;
                    double recall[3];
                    for (int t = 0; t < 3; ++t) {
                        const long row = m[r][t][0] + m[r][t][1] + m[r][t][2];
                        recall[t] = row ? 100.0 * m[r][t][t] / row : 0.0;
                        right += m[r][t][t];
                        all += row;
                    }
                    std::printf("| %g | %g | %g | %d | %.1f%% | %.1f%% | %.1f%% | %.1f%% | %s |\n", depth, rate,
                                colsample, rounds[r], all ? 100.0 * right / all : 0.0, recall[0], recall[1],
                                recall[2], per_fold[r].c_str());
                }
                std::fflush(stdout);
            }
}


// Region confidences of other definitions, to compare on the folds: the least or the greatest
// window probability of the type.
template <bool greatest>
double extreme_window(std::span<const std::array<double, 3>> p, const std::string& type) {
    const int t = region_type_index(type);
    if (t < 0 || p.empty()) return 0.0;
    double m = p.front()[static_cast<size_t>(t)];
    for (const auto& w : p) m = greatest ? std::max(m, w[static_cast<size_t>(t)]) : std::min(m, w[static_cast<size_t>(t)]);
    return m;
}

// The mean lead of the region's type over the best other label, mapped to [0, 1].
double mean_lead(std::span<const std::array<double, 3>> p, const std::string& type) {
    const int t = region_type_index(type);
    if (t < 0 || p.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& w : p) {
        double other = 0.0;
        for (int c = 0; c < 3; ++c)
            if (c != t) other = std::max(other, w[static_cast<size_t>(c)]);
        sum += w[static_cast<size_t>(t)] - other;
    }
    return 0.5 + 0.5 * sum / static_cast<double>(p.size());
}

const double KEPT[] = {0.9, 0.8, 0.7, 0.6};

void measure_line(const char* what, const std::vector<double>& conf, const std::vector<bool>& right, bool ece = true) {
    long good = 0;
    for (bool r : right) good += r;
    std::printf("| %s | %.1f%% |", what, right.empty() ? 0.0 : 100.0 * good / right.size());
    for (double k : KEPT) std::printf(" %.1f%% |", 100.0 * kept_precision(conf, right, k));
    if (ece) std::printf(" %.3f |\n", expected_calibration_error(conf, right));
    else std::printf(" - |\n");
}

void measure_header(const char* title, std::size_t windows) {
    std::printf("\n### %s (%zu windows)\n\n| ranking | all right | 90%% kept | 80%% kept | 70%% kept | 60%% kept | ECE |\n"
                "|---|---|---|---|---|---|---|\n", title, windows);
}

// Windows alone: the top label, ranked by the top probability's lead over the second (and its
// calibration error as the top probability).
void window_lines(const std::vector<std::array<double, 3>>& probs, const Eigen::VectorXd& y) {
    std::vector<double> top, lead;
    std::vector<bool> right;
    for (std::size_t i = 0; i < probs.size(); ++i) {
        std::array<double, 3> p = probs[i];
        int best = 0;
        for (int c = 1; c < 3; ++c)
            if (p[c] > p[best]) best = c;
        std::array<double, 3> sorted = p;
        std::sort(sorted.begin(), sorted.end());
        top.push_back(sorted[2]);
        lead.push_back(sorted[2] - sorted[1]);
        right.push_back(static_cast<int>(y(static_cast<Eigen::Index>(i))) == best + 1);
    }
    measure_line("windows, top probability (ECE) / its lead (kept)", lead, right, false);
    std::printf("| windows, top probability | | | | | | %.3f |\n", expected_calibration_error(top, right));
}

std::vector<double> raws(const std::vector<ConfidenceSample>& s) {
    std::vector<double> out;
    for (const auto& x : s) out.push_back(x.raw);
    return out;
}

std::vector<bool> rights(const std::vector<ConfidenceSample>& s) {
    std::vector<bool> out;
    for (const auto& x : s) out.push_back(x.right);
    return out;
}

std::vector<double> calibrated(const std::vector<ConfidenceSample>& s, const ConfidenceCalibration& c) {
    const char* names[] = {"fore", "back", "backfore"};
    std::vector<double> out;
    for (const auto& x : s) out.push_back(c.apply(names[x.type], x.raw));
    return out;
}

void write_held_out(const std::string& path, const std::vector<std::array<double, 3>>& p) {
    std::ofstream out(path);
    out.precision(17);
    for (const auto& w : p) out << w[0] << '\t' << w[1] << '\t' << w[2] << '\n';
}

std::vector<std::array<double, 3>> read_held_out(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::array<double, 3>> p;
    std::array<double, 3> w;
    while (in >> w[0] >> w[1] >> w[2]) p.push_back(w);
    return p;
}

void confidence_report(const ml::Table& table, const std::vector<std::string>& rows, int argc, char** argv);
}  // namespace

int main(int argc, char** argv) {
    auto table_path = arg(argc, argv, "table");
    auto rows_path = arg(argc, argv, "rows");
    if (!table_path) {
        std::fputs("usage: corvane-eval-tables --table T.csv [--rows ROWS.tsv] [--hand H.csv "
                   "--hand-rows HROWS.tsv [--hand-versus T0.csv] [--hand-predictions OUT.tsv]] [--arousal A.csv --valence V.csv]\n"
                   "       [--classifier ridge|boosted] [--depth D] [--learning-rate E] [--rounds R] [--colsample C] [--grid]\n", stderr);
        return 2;
    }
    try {
        if (auto kind = arg(argc, argv, "classifier")) classifier_choice = classifier_kind(*kind);
        if (auto v = arg(argc, argv, "depth")) boosted_choice.max_depth = std::stoi(*v);
        if (auto v = arg(argc, argv, "learning-rate")) boosted_choice.learning_rate = std::stod(*v);
        if (auto v = arg(argc, argv, "rounds")) boosted_choice.rounds = std::stoi(*v);
        if (auto v = arg(argc, argv, "colsample")) boosted_choice.colsample_bytree = std::stod(*v);
        // The trees come out the same for any count; it only changes the time.
        if (auto v = arg(argc, argv, "threads")) boosted_choice.threads = std::stoi(*v);
        auto table = ml::read_table(*table_path);
        // Without the rows file (a table whose corpus is gone) only the hand-labelled set and
        // the out-of-bag scores can be given.
        std::vector<std::string> rows;
        if (rows_path) rows = read_rows(*rows_path);
        if (rows_path && rows.size() != static_cast<size_t>(table.X.rows()))
            throw std::runtime_error("the rows file does not match the table");

        if (flag(argc, argv, "confidence")) {
            if (!rows_path) throw std::runtime_error("--confidence needs --rows");
            confidence_report(table, rows, argc, argv);
            return 0;
        }
        if (flag(argc, argv, "grid")) {
            if (!rows_path) throw std::runtime_error("--grid needs --rows");
            boosted_grid(table, rows, argc, argv);
            return 0;
        }

        if (rows_path) {
            std::printf("## Held-out folds (%ld windows, %ld columns)\n\n",
                        static_cast<long>(table.X.rows()), static_cast<long>(table.X.cols()));
            Confusion total{};
            auto predictions_path = arg(argc, argv, "predictions");
            std::vector<RowSource> sources;
            std::ofstream predictions;
            if (predictions_path) {
                sources = read_row_sources(*rows_path);
                predictions.open(*predictions_path);
                if (!predictions) throw std::runtime_error("cannot write " + *predictions_path);
                predictions << PREDICTIONS_HEADER;
            }
            std::optional<ml::Table> cross;
            std::vector<std::string> cross_rows;
            if (auto c = arg(argc, argv, "cross")) {
                cross = ml::read_table(*c);
                auto cr = arg(argc, argv, "cross-rows");
                if (!cr) throw std::runtime_error("--cross needs --cross-rows");
                cross_rows = read_rows(*cr);
                if (cross_rows.size() != static_cast<size_t>(cross->X.rows()))
                    throw std::runtime_error("the cross rows file does not match its table");
            }
            Confusion cross_total{};
            for (int k = 0; k < 10; ++k) {
                std::vector<Eigen::Index> train, test;
                for (Eigen::Index i = 0; i < table.X.rows(); ++i)
                    (fold_of(rows[i]) == k ? test : train).push_back(i);
                if (test.empty()) continue;
                Classifier clf;
                clf.fit(take_rows(table.X, train), take(table.y, train));
                if (cross) {
                    std::vector<Eigen::Index> other;
                    for (Eigen::Index i = 0; i < cross->X.rows(); ++i)
                        if (fold_of(cross_rows[static_cast<size_t>(i)]) == k) other.push_back(i);
                    score(clf, take_rows(cross->X, other), take(cross->y, other), cross_total);
                }
                Confusion m{};
                score(clf, take_rows(table.X, test), take(table.y, test), m);
                if (predictions_path)
                    for (auto i : test) write_prediction(predictions, sources[i], clf, table.X.row(i), table.y(i));
                long right = m[0][0] + m[1][1] + m[2][2], all = 0;
                for (int t = 0; t < 3; ++t)
                    for (int p = 0; p < 3; ++p) {
                        all += m[t][p];
                        total[t][p] += m[t][p];
                    }
                std::printf("fold %d: %.1f%% of %ld windows (%s)\n", k, 100.0 * right / all,
                            all, clf.note().c_str());
                std::fflush(stdout);
            }
            std::printf("\n");
            print_confusion(total);
            if (cross) {
                std::printf("\n## Fold models on the held-out folds of %s\n\n",
                            arg(argc, argv, "cross")->c_str());
                print_confusion(cross_total);
            }
            if (auto packages = arg(argc, argv, "packages"))
                leave_package_out(table, rows, *packages);
        }

        if (auto hand = arg(argc, argv, "hand")) {
            auto h = ml::read_table(*hand);
            Classifier clf;
            clf.fit(table.X, table.y);
            std::printf("\n## Hand-labelled recordings (%ld windows)\n\n", static_cast<long>(h.X.rows()));
            Confusion m{};
            score(clf, h.X, h.y, m);
            print_confusion(m);
            if (auto hand_rows = arg(argc, argv, "hand-rows")) {
                const auto hand_sources = read_row_sources(*hand_rows);
                if (auto out_path = arg(argc, argv, "hand-predictions")) {
                    if (hand_sources.size() != static_cast<size_t>(h.X.rows()))
                        throw std::runtime_error("the hand rows file does not match its table");
                    std::ofstream out(*out_path);
                    if (!out) throw std::runtime_error("cannot write " + *out_path);
                    out << PREDICTIONS_HEADER;
                    for (Eigen::Index i = 0; i < h.X.rows(); ++i)
                        write_prediction(out, hand_sources[static_cast<size_t>(i)], clf, h.X.row(i), h.y(i));
                }
                std::optional<Classifier> before;
                if (auto versus = arg(argc, argv, "hand-versus")) {
                    auto t0 = ml::read_table(*versus);
                    before.emplace();
                    before->fit(t0.X, t0.y);
                }
                // per file: right, all, right minus right before, then windows predicted 1, 2, 3
                std::map<std::string, std::array<long, 6>> per_file;
                for (Eigen::Index i = 0; i < h.X.rows() && i < static_cast<Eigen::Index>(hand_sources.size()); ++i) {
                    auto& c = per_file[hand_sources[static_cast<size_t>(i)].file];
                    const int truth = static_cast<int>(h.y(i));
                    const int predicted = clf.predict(h.X.row(i).transpose());
                    const long right = predicted == truth;
                    c[0] += right;
                    ++c[static_cast<size_t>(2 + predicted)];
                    ++c[1];
                    if (before) c[2] += right - (before->predict(h.X.row(i).transpose()) == truth);
                }
                std::printf("\n| file | windows right | taken for fore | back | backfore |\n|---|---|---|---|---|\n");
                for (const auto& [f, c] : per_file)
                    std::printf("| %s | %ld of %ld | %ld | %ld | %ld |\n", f.c_str(), c[0], c[1], c[3], c[4], c[5]);
                std::vector<std::array<long, 2>> right, gained;
                long gain = 0, all = 0;
                for (const auto& [f, c] : per_file) {
                    right.push_back({c[0], c[1]});
                    gained.push_back({c[2], c[1]});
                    gain += c[2];
                    all += c[1];
                }
                auto [lo, hi] = recording_interval(right);
                std::printf("\nwindow accuracy, 95%% interval with the %zu recordings resampled: %.1f%% to %.1f%%\n",
                            right.size(), lo, hi);
                if (before && all) {
                    auto [dlo, dhi] = recording_interval(gained);
                    std::printf("difference from %s: %+.1f points, 95%% interval %+.1f to %+.1f\n",
                                arg(argc, argv, "hand-versus")->c_str(), 100.0 * gain / all, dlo, dhi);
                }
            }
        }

        auto arousal = arg(argc, argv, "arousal");
        auto valence = arg(argc, argv, "valence");
        if (arousal && valence) {
            std::printf("\n## Affect models\n\n");
            ml::ForestSettings a;
            a.max_depth = 20;
            a.min_samples_split = 5;
            ml::ForestSettings v;
            v.max_depth = 30;
            v.min_samples_split = 5;
            v.min_samples_leaf = 2;
            // The affect tables hold the same windows in the same order when every labelled file
            // is rated, as in the bootstrap corpus; otherwise only the out-of-bag score is given.
            affect_report("arousal", *arousal, AffectPredict::AROUSAL_MASK, a, rows);
            affect_report("valence", *valence, AffectPredict::VALENCE_MASK, v, rows);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-eval-tables: %s\n", e.what());
        return 1;
    }
    return 0;
}

namespace {

void confidence_report(const ml::Table& table, const std::vector<std::string>& rows, int argc, char** argv) {
    std::vector<int> fold;
    for (const auto& r : rows) fold.push_back(fold_of(r));
    std::vector<std::array<double, 3>> probs;
    const auto kept = arg(argc, argv, "held-out");
    if (kept && std::ifstream(*kept)) probs = read_held_out(*kept);
    if (probs.size() != rows.size()) {
        probs = held_out_probabilities(table, fold, classifier_choice, boosted_choice);
        if (kept) write_held_out(*kept, probs);
    }
    std::printf("## Confidence, %s\n", std::string(classifier_word(classifier_choice)).c_str());
    measure_header("Held-out folds", rows.size());
    window_lines(probs, table.y);
    struct Definition {
        const char* name;
        RegionConfidenceFn fn;
    };
    const Definition definitions[] = {{"mean probability of the region's type", region_confidence},
                                      {"least window probability of the type", extreme_window<false>},
                                      {"greatest window probability of the type", extreme_window<true>},
                                      {"mean lead of the type over the next label", mean_lead}};
    std::vector<ConfidenceSample> samples;
    for (const auto& d : definitions) {
        const auto s = region_samples(probs, table, rows, d.fn);
        measure_line((std::string("regions, raw: ") + d.name).c_str(), raws(s), rights(s));
        if (d.fn == region_confidence) samples = s;
    }
    {
        // Per window after the passes: its own probability for its region's type, alone and
        // averaged with the region's.
        std::vector<double> own, blend;
        for (const auto& x : samples) {
            own.push_back(x.own);
            blend.push_back(0.5 * (x.own + x.raw));
        }
        measure_line("windows after the passes, own probability of the region's type", own, rights(samples));
        measure_line("windows after the passes, mean of own and region", blend, rights(samples));
    }
    // Each fold calibrated by the map, and scored by the region model, fitted on the others.
    std::vector<double> cross(samples.size()), model(samples.size());
    int folds = 0;
    for (int f : fold) folds = std::max(folds, f + 1);
    for (int k = 0; k < folds; ++k) {
        std::vector<ConfidenceSample> others;
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (fold[i] != k) others.push_back(samples[i]);
        const ConfidenceCalibration c = fit_calibration(others);
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (fold[i] == k) {
                cross[i] = calibrated({samples[i]}, c)[0];
                model[i] = c.model(samples[i].features);
            }
    }
    measure_line("regions, calibrated (each fold by the other folds' fit)", cross, rights(samples));
    measure_line("regions, region model (each fold by the other folds' fit)", model, rights(samples));
    const ConfidenceCalibration all = fit_calibration(samples);
    std::printf("\ncalibration fitted on all folds (fore, back, backfore): slopes %.4f %.4f %.4f, offsets %.4f %.4f %.4f; "
                "region model: %zu stumps\n",
                all.slope[0], all.slope[1], all.slope[2], all.offset[0], all.offset[1], all.offset[2], all.stumps.size());
    if (auto out = arg(argc, argv, "calibration-out")) {
        std::ofstream f(*out, std::ios::app);
        f << shipped_calibration_lines(std::string(classifier_word(classifier_choice)),
                                       md5_hex(ml::open_table(*arg(argc, argv, "table")).text), all);
        if (!f) throw std::runtime_error("cannot write " + *out);
    }

    auto hand = arg(argc, argv, "hand");
    auto hand_rows = arg(argc, argv, "hand-rows");
    if (!hand || !hand_rows) return;
    const ml::Table h = ml::read_table(*hand);
    const std::vector<std::string> hrows = read_rows(*hand_rows);
    if (hrows.size() != static_cast<size_t>(h.X.rows())) throw std::runtime_error("the hand rows file does not match its table");
    // The whole table trains the classifier: one fold holding every row, and the hand rows none.
    ml::Table both = table;
    both.X.conservativeResize(table.X.rows() + h.X.rows(), Eigen::NoChange);
    both.X.bottomRows(h.X.rows()) = h.X;
    both.y.conservativeResize(table.y.size() + h.y.size());
    both.y.tail(h.y.size()) = h.y;
    std::vector<int> split(static_cast<size_t>(both.X.rows()), 1);
    for (Eigen::Index i = table.X.rows(); i < both.X.rows(); ++i) split[static_cast<size_t>(i)] = 0;
    auto all_probs = held_out_probabilities(both, split, classifier_choice, boosted_choice);
    std::vector<std::array<double, 3>> hp(all_probs.begin() + table.X.rows(), all_probs.end());
    measure_header("Hand-labelled recordings", hrows.size());
    window_lines(hp, h.y);
    const auto hs = region_samples(hp, h, hrows);
    measure_line("regions, raw", raws(hs), rights(hs));
    measure_line("regions, calibrated (fitted on all folds)", calibrated(hs, all), rights(hs));
    std::vector<double> hand_model;
    for (const auto& x : hs) hand_model.push_back(all.model(x.features));
    measure_line("regions, region model (fitted on all folds)", hand_model, rights(hs));
}

}  // namespace
