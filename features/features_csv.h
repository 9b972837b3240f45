#pragma once
// The table features.csv: its rows and its writer. No analysis library here; the program that
// writes the table never loads Essentia.

#include <string>
#include <utility>
#include <vector>

#include "analysis/analysis_types.h"

namespace corvane {

// One line of features.csv: the excerpt's file name (last path component) and its map.
struct FeatureRow {
    std::string file_name;
    FeatureMap features;
};

// Writes features.csv whole at `csv_path`, replacing any file there: "file_name", then every key
// in first-seen order over the rows; an empty cell where a row lacks a key; numbers in their
// shortest round-trip text. Throws std::system_error when the file cannot be written.
void write_features_csv(const std::vector<FeatureRow>& rows, const std::string& csv_path);

}  // namespace corvane
