#pragma once
// Models trained on a user's own labelled folders: the training tables built from the corpus
// (as `corvane-cli build-tables`), a score of the window classifier on held-out files, the
// confidence calibration fitted on those files, and the models saved (as `corvane-cli models
// save`, in format 5 with the calibration). What the window's Train dialog runs.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "models/table.h"
#include "regions/confidence.h"
#include "regions/table_builder.h"
#include "runs/run_types.h"

namespace corvane {

struct FolderTrainingSettings {
    std::string corpus_dir;                  // fore/, back/ and backfore/ inside; may be empty
    std::optional<std::string> labels_dir;   // annotated recordings (build-tables --labels)
    std::optional<std::string> ratings_csv;  // absent: the affect models of the shipped tables
    std::string models_file;                 // written; its tables go beside it
    int jobs = 0;                            // analyses at once; 0: the machine's cores
};

struct FolderTrainingOutcome {
    TableBuildResult tables;
    std::string tables_dir;  // "{models_file}.tables"
    // Share of the windows of held-out files that the classifier trained on the other files
    // labels right; absent with fewer than two files.
    std::optional<double> held_out_accuracy;
    int folds = 0;
};

// Files are dealt to at most this many folds, in sorted order.
inline constexpr int HELD_OUT_FOLDS = 5;

// Builds the tables into "{models_file}.tables", scores the window classifier on held-out folds
// of files, trains the models and saves them. `progress` hears the files analysed, `stop` is
// asked between files (RunStopped then ends it, before any model is saved). Errors of the build,
// the training and the writing pass through.
FolderTrainingOutcome train_models_from_folders(
    const FolderTrainingSettings& settings, const LogCallback& log,
    const std::function<void(std::size_t done, std::size_t total)>& progress = {},
    const std::function<bool()>& stop = {});

// The held-out share right of a classifier table whose rows came from `row_files`, and the
// confidence calibration fitted on the same held-out windows (folds as below); both absent with
// fewer than two files or when a training part lacks a label.
struct HeldOutScores {
    std::optional<double> accuracy;
    std::optional<ConfidenceCalibration> calibration;
};
HeldOutScores held_out_scores(const ml::Table& table, const std::vector<std::string>& row_files,
                              int* folds = nullptr);

// The held-out score of a classifier table whose rows came from `row_files` (one per row):
// files dealt in sorted order to min(HELD_OUT_FOLDS, files) folds, each fold labelled by the
// classifier trained on the others. Absent with fewer than two files, or when a training part
// lacks a label.
std::optional<double> held_out_accuracy(const std::string& classifier_table,
                                        const std::vector<std::string>& row_files, int* folds = nullptr);

}  // namespace corvane
