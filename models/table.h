#pragma once
// Training tables: a header line, then rows of comma-separated numbers with the target last.

#include <string>
#include <vector>

#include <Eigen/Core>

namespace corvane::ml {

// The bytes of one table file, read whole. Opening is separate from parsing so that a caller
// with several tables finds a missing one before it spends time on the others.
struct TableFile {
    std::string path;
    std::string text;
};

struct Table {
    std::vector<std::string> header;  // line 1 split on commas, whatever it holds
    Eigen::MatrixXd X;                // one row per data line, every field but the last
    Eigen::VectorXd y;                // the last field of each data line
};

// Throws std::system_error with the file system's message ("{path}: No such file or directory").
TableFile open_table(const std::string& path);

// Every data line must hold the same number of fields (at least two), each a finite decimal
// number; blank lines are skipped. Errors name the file, the line and, for a bad field, the
// column (both counted from 1).
Table parse_table(const TableFile& file);

inline Table read_table(const std::string& path) { return parse_table(open_table(path)); }

}  // namespace corvane::ml
