/*
 * Builds the table in two passes over the rows: the first collects the columns, the second places
 * each value by its column's number. The finished text then goes to disk in one atomic write.
 */
#include "features/features_csv.h"

#include <unordered_map>

#include "util/csv.h"
#include "util/file_io.h"
#include "util/text_format.h"

namespace corvane {

void write_features_csv(const std::vector<FeatureRow>& rows, const std::string& csv_path) {
    std::vector<std::string> header = {"file_name"};
    std::unordered_map<std::string, size_t> column;
    column.emplace("file_name", 0);
    for (const auto& row : rows)
        for (const auto& [key, value] : row.features)
            if (column.emplace(key, header.size()).second) header.push_back(key);

    std::string text = csv_row(header);
    std::vector<std::string> cells;
    for (const auto& row : rows) {
        cells.assign(header.size(), std::string());
        for (const auto& [key, value] : row.features) cells[column.at(key)] = format_real(value);
        // Set after the features, so one keyed "file_name" cannot replace the excerpt's name.
        cells[0] = row.file_name;
        text += csv_row(cells);
    }
    write_file_atomically(csv_path, text);
}

}  // namespace corvane
