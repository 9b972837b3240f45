/*
 * Trains the window classifier and the affect models from a user's labelled folders, and scores
 * the classifier on files its training did not see. The run has a fixed order: the tables are
 * written to disk, held_out_scores works on them together with their row sources, and the models
 * to keep are then made from the complete tables and saved. The classifiers trained per fold are
 * thrown away; just their accuracy and the calibration survive. The stop callback is asked again
 * between stages, the last time right before the save.
 */
#include "regions/folder_training.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "models/table.h"
#include "regions/affect_predictor.h"
#include "regions/bf_classifier.h"
#include "regions/held_out.h"
#include "regions/model_file.h"
#include "regions/model_parts.h"
#include "util/file_names.h"
#include "util/paths.h"
#include "util/text_format.h"

namespace corvane {

std::optional<double> held_out_accuracy(const std::string& classifier_table,
                                        const std::vector<std::string>& row_files, int* folds_out) {
    const ml::Table table = ml::read_table(classifier_table);
    // Checked here as well as in held_out_scores because only this function knows the path to put
    // in the message.
    if (static_cast<std::size_t>(table.X.rows()) != row_files.size())
        throw std::runtime_error(classifier_table + ": the table and its row sources differ in length");
    return held_out_scores(table, row_files, folds_out).accuracy;
}

HeldOutScores held_out_scores(const ml::Table& table, const std::vector<std::string>& row_files, int* folds_out) {
    if (static_cast<std::size_t>(table.X.rows()) != row_files.size())
        throw std::runtime_error("the classifier table and its row sources differ in length");
    const std::vector<int> fold = dealt_folds(row_files, HELD_OUT_FOLDS);
    // Folds count from 0, so the highest number plus one is their count. A single file gives 1,
    // and the return below then leaves folds_out untouched.
    const int folds = fold.empty() ? 0 : *std::max_element(fold.begin(), fold.end()) + 1;
    HeldOutScores out;
    if (folds < 2) return out;
    if (folds_out) *folds_out = folds;
    std::vector<std::array<double, 3>> probs;
    try {
        probs = held_out_probabilities(table, fold, ClassifierKind::ridge);
    } catch (const std::runtime_error&) {
        return out;  // a training part lacks a label
    }
    long long right = 0;
    for (std::size_t i = 0; i < probs.size(); ++i) {
        const auto& p = probs[i];
        // Ties go to the lower index: {0.4, 0.4, 0.2} gives 0, which is label 1 in the table.
        const int best = p[1] > p[0] ? (p[2] > p[1] ? 2 : 1) : (p[2] > p[0] ? 2 : 0);
        right += best + 1 == static_cast<int>(table.y[static_cast<Eigen::Index>(i)]);
    }
    if (!probs.empty()) out.accuracy = static_cast<double>(right) / static_cast<double>(probs.size());
    // The accuracy above judges each window's own top label, while the calibration is fitted on
    // the labels left after the passes.
    out.calibration = fit_calibration(region_samples(probs, table, row_files));
    return out;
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
    build.labels_dir = settings.labels_dir;
    build.ratings_csv = settings.ratings_csv;
    build.output_dir = outcome.tables_dir;
    build.row_sources = path_join(outcome.tables_dir, "row_sources.tsv");
    // With an empty corpus_dir, labels_dir must hold a value, since it is dereferenced here.
    say("Building the training tables from " +
        (settings.corpus_dir.empty() ? *settings.labels_dir
                                     : settings.corpus_dir + (settings.labels_dir ? " and " + *settings.labels_dir : "")) +
        "...");
    outcome.tables = build_tables_with_workers(build, settings.jobs, say, {progress, stop});
    // Files that failed are reported but do not end the run; training goes on with the rows that
    // were built.
    for (const auto& f : outcome.tables.failed) say("FAILED " + f);
    if (stop && stop()) throw RunStopped();

    const std::string classifier_table = path_join(outcome.tables_dir, "features_BF90.csv");
    say("Scoring the window classifier on held-out files...");
    // Absent scores do not stop the training: the models are still made, without a calibration
    // from this data.
    const HeldOutScores scores =
        held_out_scores(ml::read_table(classifier_table), read_row_files(*build.row_sources), &outcome.folds);
    outcome.held_out_accuracy = scores.accuracy;
    if (stop && stop()) throw RunStopped();

    say("Training the models...");
    // Arousal and valence switch together, so the affect models never mix a user's table with a
    // shipped one.
    const bool rated = outcome.tables.affect_rows > 0;
    const std::string arousal = rated ? path_join(outcome.tables_dir, "arousal_data.csv")
                                      : data_path("datasets", "arousal_data.csv");
    const std::string valence = rated ? path_join(outcome.tables_dir, "valence_data.csv")
                                      : data_path("datasets", "valence_data.csv");
    BFClassifier classifier(classifier_table);
    // Fitted on the held-out folds, so the models file keeps it (format 5, or 4 without a region model).
    if (scores.calibration) {
        classifier.calibration = scores.calibration;
        classifier.calibration_shipped = false;
    }
    // The seed is drawn afresh on each run, so two runs over the same tables need not give
    // identical affect models.
    AffectPredict affect(arousal, valence, std::random_device{}());
    if (stop && stop()) throw RunStopped();
    save_models(settings.models_file, classifier, affect, tables_info(classifier_table, arousal, valence));
    say("Wrote models: " + settings.models_file);
    return outcome;
}

}  // namespace corvane
