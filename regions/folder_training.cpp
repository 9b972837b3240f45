/*
 * Trains models from a user's labelled folders and scores the window classifier on files it has
 * not seen. train_models_from_folders runs the stages in a fixed order, because scoring and
 * training both read the tables that the build wrote. The score is only reported: the saved
 * classifier is built from the whole table, not from one of the folds.
 */
#include "regions/folder_training.h"

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "models/table.h"
#include "regions/affect_predictor.h"
#include "regions/bf_classifier.h"
#include "regions/model_file.h"
#include "regions/model_parts.h"
#include "util/file_names.h"
#include "util/paths.h"
#include "util/text_format.h"

namespace corvane {

namespace {

std::vector<std::string> read_row_files(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::string> files;
    // Keeps the text before the first tab; a line without a tab is kept whole, as find then
    // returns npos. Line order matters, since line i names the source of table row i.
    for (std::string line; std::getline(in, line);) files.push_back(line.substr(0, line.find('\t')));
    return files;
}

}  // namespace

std::optional<double> held_out_accuracy(const std::string& classifier_table,
                                        const std::vector<std::string>& row_files, int* folds_out) {
    const ml::Table table = ml::read_table(classifier_table);
    if (static_cast<std::size_t>(table.X.rows()) != row_files.size())
        throw std::runtime_error(classifier_table + ": the table and its row sources differ in length");
    std::map<std::string, int> fold_of;
    for (const auto& f : row_files) fold_of.emplace(f, 0);
    if (fold_of.size() < 2) return std::nullopt;
    const int folds = static_cast<int>(std::min<std::size_t>(HELD_OUT_FOLDS, fold_of.size()));
    int n = 0;
    // The map iterates in sorted order, so the deal does not depend on row order. Seven files get
    // folds 0, 1, 2, 3, 4, 0, 1. Dealing files rather than rows keeps the windows of one file on
    // the same side of the split.
    for (auto& [file, fold] : fold_of) fold = n++ % folds;
    if (folds_out) *folds_out = folds;

    long long right = 0, all = 0;
    for (int k = 0; k < folds; ++k) {
        std::vector<Eigen::Index> train, test;
        for (Eigen::Index i = 0; i < table.X.rows(); ++i)
            (fold_of[row_files[static_cast<std::size_t>(i)]] == k ? test : train).push_back(i);
        std::set<double> labels;
        for (Eigen::Index i : train) labels.insert(table.y[i]);
        // One fold short of a label drops the whole score, not just that fold.
        if (labels.size() < 3) return std::nullopt;
        ml::StandardScaler scaler;
        // Fitted on the training rows alone, so the held-out rows have no influence on the mean
        // and scale applied to them.
        scaler.fit(table.X(train, Eigen::all));
        ml::RidgeClassifierCV ridge;
        ridge.fit(scaler.transform(Eigen::MatrixXd(table.X(train, Eigen::all))), table.y(train));
        for (Eigen::Index i : test) {
            // Exact comparison works because predict returns one of the label values seen in
            // training. Each window counts once, so long files weigh more.
            right += ridge.predict(scaler.transform(Eigen::VectorXd(table.X.row(i).transpose()))) == table.y[i];
            ++all;
        }
    }
    return all ? std::optional<double>(static_cast<double>(right) / static_cast<double>(all)) : std::nullopt;
}

FolderTrainingOutcome train_models_from_folders(
    const FolderTrainingSettings& settings, const LogCallback& log,
    const std::function<void(std::size_t done, std::size_t total)>& progress,
    const std::function<bool()>& stop) {
    auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    FolderTrainingOutcome outcome;
    outcome.tables_dir = settings.models_file + ".tables";
    TableBuildSettings build;
    build.corpus_dir = settings.corpus_dir;
    build.ratings_csv = settings.ratings_csv;
    build.output_dir = outcome.tables_dir;
    build.row_sources = path_join(outcome.tables_dir, "row_sources.tsv");
    say("Building the training tables from " + settings.corpus_dir + "...");
    outcome.tables = build_tables_with_workers(build, settings.jobs, say, {progress, stop});
    for (const auto& f : outcome.tables.failed) say("FAILED " + f);
    if (stop && stop()) throw RunStopped();

    const std::string classifier_table = path_join(outcome.tables_dir, "features_BF90.csv");
    say("Scoring the window classifier on held-out files...");
    outcome.held_out_accuracy = held_out_accuracy(classifier_table, read_row_files(*build.row_sources), &outcome.folds);
    if (stop && stop()) throw RunStopped();

    say("Training the models...");
    // Without rated rows both affect models fall back on the shipped tables, while the classifier
    // still uses the new one.
    const bool rated = outcome.tables.affect_rows > 0;
    const std::string arousal = rated ? path_join(outcome.tables_dir, "arousal_data.csv")
                                      : data_path("datasets", "arousal_data.csv");
    const std::string valence = rated ? path_join(outcome.tables_dir, "valence_data.csv")
                                      : data_path("datasets", "valence_data.csv");
    BFClassifier classifier(classifier_table);
    // A fresh seed each run, so training twice on the same folders can give different affect
    // models.
    AffectPredict affect(arousal, valence, std::random_device{}());
    // The last point at which a stop is heard; after it the models are written.
    if (stop && stop()) throw RunStopped();
    save_models(settings.models_file, classifier, affect, tables_info(classifier_table, arousal, valence));
    say("Wrote models: " + settings.models_file);
    return outcome;
}

}  // namespace corvane
