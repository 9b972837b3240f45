// Trains the window classifier and the two affect forests on the tables under a data folder and
// dumps what bench/compare_models.py compares against the reference toolkit: the chosen penalty,
// training-row labels and probabilities, out-of-bag scores and training times (median of runs).
//
//   bench_models --data DIR --out DIR [--repeat N] [--seed S]
//   bench_models --masks
//
// DIR holds datasets/features_BF90.csv, datasets/arousal_data.csv, datasets/valence_data.csv.
// --masks prints the affect models' column masks as JSON ({"arousal": [...], "valence": [...]}),
// so that the comparison reads the very columns the models are built from.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "util/paths.h"
#include "regions/affect_predictor.h"
#include "regions/bf_classifier.h"
#include "regions/model_parts.h"
#include "models/table.h"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of the whole process over all its threads. Training that runs in parallel can therefore
// show more CPU seconds than wall seconds.
double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Averages the two middle values for an even count and takes the middle one otherwise. It needs at
// least one value, which the lower limit of 1 on --repeat provides.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The length is deduced from the array type, so a mask of another size needs no change here. The
// values 3, 5, 8 give "[3, 5, 8]".
template <std::size_t N>
std::string json_list(const std::array<int, N>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

// 17 significant digits are enough to read back exactly the same double, so the comparison sees no
// rounding from the text: 0.1 is written as 0.10000000000000001.
std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the other options, since printing the masks needs neither a data folder nor
    // any training. It applies only when it is the sole argument.
    if (argc == 2 && std::string(argv[1]) == "--masks") {
        std::cout << "{\"arousal\": " << json_list(AffectPredict::AROUSAL_MASK)
                  << ", \"valence\": " << json_list(AffectPredict::VALENCE_MASK) << "}\n";
        return 0;
    }
    std::string data, out;
    int repeat = 3;
    unsigned long long seed = 12345;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--data") data = value;
        else if (key == "--out") out = value;
        else if (key == "--repeat") repeat = std::max(1, std::stoi(value));
        else if (key == "--seed") seed = std::stoull(value);
    }
    if (data.empty() || out.empty()) {
        std::cerr << "usage: bench_models --data DIR --out DIR [--repeat N] [--seed S] | --masks\n";
        return 2;
    }
    // Set before the first training and before data_path is called, so that the models and the
    // table read below come from the same DIR. The last argument 1 replaces values already in the
    // environment.
    setenv("CORVANE_PACKAGED", "1", 1);
    setenv("CORVANE_RESOURCE_DIR", data.c_str(), 1);

    std::vector<double> t_classifier, t_affect, t_total, cpu_classifier, cpu_affect, cpu_total;
    std::unique_ptr<BFClassifier> clf;
    std::unique_ptr<AffectPredict> affect;
    for (int r = 0; r < repeat; ++r) {
        // The models of the previous run are destroyed before the clocks start. Otherwise the
        // assignments below would destroy them inside the timed span.
        clf.reset();
        affect.reset();
        auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        clf = std::make_unique<BFClassifier>();
        t_classifier.push_back(seconds_since(t0));
        // One reading serves as the end of the classifier's CPU span and the start of the affect
        // models' span. The totals are measured from t0 and c0 and so cover both trainings.
        const double c1 = cpu_seconds();
        cpu_classifier.push_back(c1 - c0);
        auto t1 = Clock::now();
        // Each run gets its own seed: 12345, 12346 and 12347 by default. The models left after the
        // loop, used for all predictions and scores below, are those of the last seed.
        affect = std::make_unique<AffectPredict>(seed + r);
        t_affect.push_back(seconds_since(t1));
        t_total.push_back(seconds_since(t0));
        cpu_affect.push_back(cpu_seconds() - c1);
        cpu_total.push_back(cpu_seconds() - c0);
    }

    // Per-window predictions over the training rows, timed.
    ml::Table table = ml::read_table(data_path("datasets", "features_BF90.csv"));
    const auto rows = table.X.rows();
    std::vector<std::vector<double>> windows(static_cast<size_t>(rows));
    for (Eigen::Index i = 0; i < rows; ++i) {
        windows[i].resize(static_cast<size_t>(table.X.cols()));
        // The Map writes straight into the vector's storage, so the vector must already have its
        // full length. The copying is done here to keep it out of the prediction time.
        Eigen::Map<Eigen::RowVectorXd>(windows[i].data(), table.X.cols()) = table.X.row(i);
    }
    std::vector<int> labels(static_cast<size_t>(rows));
    std::vector<std::array<double, 3>> probs(static_cast<size_t>(rows));
    // Label and probabilities are timed together, so the figure per window is the cost of both
    // calls. The results go into vectors sized beforehand, without growth in the loop.
    auto tp = Clock::now();
    for (Eigen::Index i = 0; i < rows; ++i) {
        labels[i] = clf->predict(windows[i]);
        probs[i] = clf->predict_prob(windows[i]);
    }
    const double per_window_us = seconds_since(tp) * 1e6 / static_cast<double>(rows);

    // A reference into the object owned by affect, which must stay alive until the summary is
    // written.
    const auto& models = affect->models();
    // One buffer per model, reused for each row. The stored training rows must have as many
    // columns as the mask has entries, or the assignments below would not fit.
    std::vector<double> za(AffectPredict::AROUSAL_MASK.size()), zv(AffectPredict::VALENCE_MASK.size());
    auto ta = Clock::now();
    double sink = 0;
    const Eigen::Index arows = models.arousal_X.rows(), vrows = models.valence_X.rows();
    for (Eigen::Index i = 0; i < arows; ++i) {
        Eigen::Map<Eigen::RowVectorXd>(za.data(), za.size()) = models.arousal_X.row(i);
        // Summing the predictions gives the calls a used result; the sum ends up in the summary as
        // "checksum".
        sink += affect->predict_arousal(za);
    }
    for (Eigen::Index i = 0; i < vrows; ++i) {
        Eigen::Map<Eigen::RowVectorXd>(zv.data(), zv.size()) = models.valence_X.row(i);
        sink += affect->predict_valence(zv);
    }
    // One average over both models: the whole time is divided by the arousal rows plus the valence
    // rows.
    const double per_region_us = seconds_since(ta) * 1e6 / static_cast<double>(arows + vrows);

    // The output folder must already exist, since opening a stream does not create it.
    std::ofstream pred(out + "/classifier_predictions.csv");
    pred << "label,p1,p2,p3\n";
    // Rows are written in table order without an index, so a reader matches them to the training
    // table by position.
    for (Eigen::Index i = 0; i < rows; ++i)
        pred << labels[i] << ',' << number(probs[i][0]) << ',' << number(probs[i][1]) << ','
             << number(probs[i][2]) << '\n';

    const auto& ridge = clf->pipe().ridge;
    std::ofstream summary(out + "/summary.json");
    summary << "{\n  \"alpha\": " << number(ridge.alpha) << ",\n  \"loo_errors\": [";
    // The separator goes before each entry but the first, so an empty list still gives valid JSON.
    for (size_t i = 0; i < ridge.loo_errors.size(); ++i)
        summary << (i ? ", " : "") << number(ridge.loo_errors[i]);
    // The scores, like the penalty and the errors above, belong to the last run, while the
    // training times are medians over all runs.
    summary << "],\n  \"arousal_oob_r2\": " << number(models.arousal_model.oob_score)
            << ",\n  \"valence_oob_r2\": " << number(models.valence_model.oob_score)
            << ",\n  \"classifier_seconds\": " << number(median(t_classifier))
            << ",\n  \"affect_seconds\": " << number(median(t_affect))
            << ",\n  \"total_seconds\": " << number(median(t_total))
            << ",\n  \"classifier_cpu_seconds\": " << number(median(cpu_classifier))
            << ",\n  \"affect_cpu_seconds\": " << number(median(cpu_affect))
            << ",\n  \"total_cpu_seconds\": " << number(median(cpu_total))
            << ",\n  \"runs\": " << repeat
            << ",\n  \"classifier_predict_us\": " << number(per_window_us)
            << ",\n  \"affect_predict_us\": " << number(per_region_us)
            << ",\n  \"checksum\": " << number(sink) << "\n}\n";
    return 0;
}
