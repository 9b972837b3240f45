#pragma once
// Held-out predictions of a classifier table: each fold of rows labelled by a classifier trained
// on the others, and the passes run over each recording's held-out windows, so that the
// confidence of a region is measured and calibrated on windows its classifier never saw.

#include <array>
#include <string>
#include <vector>

#include "models/boosted_trees.h"
#include "models/table.h"
#include "regions/bf_classifier.h"
#include "regions/confidence.h"

namespace corvane {

// The class probabilities of every row from the classifier (of `kind`, trees with `trees`)
// trained on the rows of the other folds; `fold` gives each row's fold (0 to K-1). Throws
// std::runtime_error when a training part lacks one of the three labels.
std::vector<std::array<double, 3>> held_out_probabilities(const ml::Table& table, const std::vector<int>& fold,
                                                          ClassifierKind kind,
                                                          const ml::BoostedTreesSettings& trees = {});

// The passes over each recording's windows (consecutive rows of one file, in window order) with
// these probabilities: per row, the type of its region, that region's raw confidence and
// whether the type is the row's label (1, 2, 3).
// `confidence` gives a region's raw value from its windows (region_confidence; another, to compare).
using RegionConfidenceFn = double (*)(std::span<const std::array<double, 3>>, const std::string&);
std::vector<ConfidenceSample> region_samples(const std::vector<std::array<double, 3>>& probabilities,
                                             const ml::Table& table, const std::vector<std::string>& row_files,
                                             RegionConfidenceFn confidence = region_confidence);

// The file of every row of a row-sources file (build-tables --row-sources), in its escaped form.
std::vector<std::string> read_row_files(const std::string& path);

// Rows' folds from their files: files dealt in sorted order to min(`folds`, files) folds, so the
// windows of one recording stay on one side. Fewer than two files give one fold.
std::vector<int> dealt_folds(const std::vector<std::string>& row_files, int folds);

// The calibration of a classifier of `kind` trained on `table`, fitted on its held-out folds.
ConfidenceCalibration held_out_calibration(const ml::Table& table, const std::vector<std::string>& row_files,
                                           ClassifierKind kind, int folds = 5);

}  // namespace corvane
