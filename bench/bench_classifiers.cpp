// The boosted-trees window classifier against the ridge, in the same run, on the tables under a
// data folder (default: the program's own, datasets/ under the base directory):
//
//   bench_classifiers [--data DIR] [--repeat N] [--windows N] [--analysis-ms MS]
//
// For each classifier: training wall and CPU time (median of N trainings), prediction time of
// one window (median over N passes of the median over --windows table rows, each predicted as a
// region run predicts it: label, then probabilities), and the size of the models file it gives
// (with the same affect forests, which take most of it; the classifier's own part beside it). Then the ratios boosted / ridge and the budgets: training at
// most 60 s of wall time, a window's prediction at most 2% of its analysis time (--analysis-ms,
// default 118, the median measured for one window by bench_regions), a models file of at most
// 20 MB. Exit status 1 when a budget is missed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "util/paths.h"
#include "regions/affect_predictor.h"
#include "regions/bf_classifier.h"
#include "regions/model_file.h"
#include "regions/model_parts.h"
#include "models/table.h"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double TRAINING_BUDGET_S = 60.0;
constexpr double PREDICTION_SHARE = 0.02;
constexpr double FILE_BUDGET_MB = 20.0;

double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Figures {
    double train_wall = 0, train_cpu = 0, predict_ms = 0;
    std::size_t file_bytes = 0, classifier_bytes = 0;  // the file, and the classifier's part of it
};

Figures measure(ClassifierKind kind, int repeat, const std::vector<std::vector<double>>& windows,
                const AffectPredict& affect) {
    Figures f;
    std::vector<double> walls, cpus, predicts;
    std::unique_ptr<BFClassifier> clf;
    for (int r = 0; r < repeat; ++r) {
        const double c0 = cpu_seconds();
        const auto t0 = Clock::now();
        clf = std::make_unique<BFClassifier>(kind);
        walls.push_back(seconds_since(t0));
        cpus.push_back(cpu_seconds() - c0);
        std::vector<double> each;
        int sink = 0;
        for (const auto& w : windows) {
            const auto p0 = Clock::now();
            sink += clf->predict(w);
            sink += clf->predict_prob(w)[0] > 0.5;
            each.push_back(1e3 * seconds_since(p0));
        }
        if (sink < 0) std::puts("");
        predicts.push_back(median(each));
    }
    f.train_wall = median(walls);
    f.train_cpu = median(cpus);
    f.predict_ms = median(predicts);
    f.file_bytes = models_bytes(*clf, affect, ModelsInfo{}).size();
    const auto& pipe = clf->pipe();
    f.classifier_bytes = kind == ClassifierKind::boosted
                             ? pipe.boosted.model_bytes().size()
                             : sizeof(double) * static_cast<std::size_t>(pipe.ridge.coef.size() + pipe.ridge.intercept.size() +
                                                                         pipe.scaler.mean.size() + pipe.scaler.scale.size());
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 3;
    std::size_t window_count = 2000;
    double analysis_ms = 118.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--data") {
            setenv("CORVANE_PACKAGED", "1", 1);
            setenv("CORVANE_RESOURCE_DIR", value.c_str(), 1);
        } else if (key == "--repeat") {
            repeat = std::max(1, std::stoi(value));
        } else if (key == "--windows") {
            window_count = static_cast<std::size_t>(std::max(1, std::stoi(value)));
        } else if (key == "--analysis-ms") {
            analysis_ms = std::stod(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    try {
        const ml::Table table = ml::read_table(data_path("datasets", "features_BF90.csv"));
        // Rows spread over the whole table, so every label is among them.
        std::vector<std::vector<double>> windows;
        const auto rows = static_cast<std::size_t>(table.X.rows());
        for (std::size_t k = 0; k < std::min(window_count, rows); ++k) {
            const auto i = static_cast<Eigen::Index>(k * rows / std::min(window_count, rows));
            std::vector<double> w(static_cast<std::size_t>(table.X.cols()));
            for (Eigen::Index j = 0; j < table.X.cols(); ++j) w[static_cast<std::size_t>(j)] = table.X(i, j);
            windows.push_back(std::move(w));
        }
        std::printf("%ld windows x %ld columns; %zu predicted per pass; %d repeats\n",
                    static_cast<long>(table.X.rows()), static_cast<long>(table.X.cols()), windows.size(), repeat);
        std::fflush(stdout);
        const AffectPredict affect;
        const Figures ridge = measure(ClassifierKind::ridge, repeat, windows, affect);
        const Figures boosted = measure(ClassifierKind::boosted, repeat, windows, affect);

        std::printf("\n| classifier | training wall s | training CPU s | prediction ms per window | models file MB | "
                    "classifier's part MB |\n|---|---|---|---|---|---|\n");
        for (const auto& [name, f] : {std::pair{"ridge", ridge}, std::pair{"boosted", boosted}})
            std::printf("| %s | %.2f | %.2f | %.4f | %.2f | %.2f |\n", name, f.train_wall, f.train_cpu, f.predict_ms,
                        static_cast<double>(f.file_bytes) / 1e6, static_cast<double>(f.classifier_bytes) / 1e6);
        std::printf("| boosted / ridge | %.2f | %.2f | %.2f | %.2f | %.2f |\n", boosted.train_wall / ridge.train_wall,
                    boosted.train_cpu / ridge.train_cpu, boosted.predict_ms / ridge.predict_ms,
                    static_cast<double>(boosted.file_bytes) / static_cast<double>(ridge.file_bytes),
                    static_cast<double>(boosted.classifier_bytes) / static_cast<double>(ridge.classifier_bytes));

        const double share = boosted.predict_ms / analysis_ms;
        const bool train_ok = boosted.train_wall <= TRAINING_BUDGET_S;
        const bool predict_ok = share <= PREDICTION_SHARE;
        const bool file_ok = static_cast<double>(boosted.file_bytes) / 1e6 <= FILE_BUDGET_MB;
        std::printf("\nbudgets (boosted): training %.1f s of %.0f s: %s; prediction %.3f%% of a window's "
                    "%.0f ms analysis (at most %.0f%%): %s; models file %.2f MB of %.0f MB: %s\n",
                    boosted.train_wall, TRAINING_BUDGET_S, train_ok ? "ok" : "MISSED", 100.0 * share, analysis_ms,
                    100.0 * PREDICTION_SHARE, predict_ok ? "ok" : "MISSED",
                    static_cast<double>(boosted.file_bytes) / 1e6, FILE_BUDGET_MB, file_ok ? "ok" : "MISSED");
        return train_ok && predict_ok && file_ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_classifiers: %s\n", e.what());
        return 1;
    }
}
