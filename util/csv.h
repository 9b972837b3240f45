#pragma once
// The CSV text form of manifest.csv and features.csv: comma separated, minimal double quoting,
// CR LF after every row, UTF-8 without a byte-order mark.

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One field, quoted only when it holds a comma, a double quote, CR or LF. Text that is not valid
// UTF-8 (a file name's bytes) is written in escape_path_text's form, so the file stays UTF-8.
std::string csv_field(const std::string& text);

// One row with its CR LF.
std::string csv_row(const std::vector<std::string>& fields);

// The rows of CSV text in the form above (quoted fields may hold commas, quotes and line ends);
// LF alone also ends a row. A last row without its line end is kept. Fields written in
// escape_path_text's form come back as their bytes.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

}  // namespace corvane
