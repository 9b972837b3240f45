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

// Writes `contents` to `path` whole: into a temporary file in the same folder, then renamed over
// the target, so a crash or a full disk never leaves a half-written file over a good one.
// Throws std::system_error with the system's message. `sync` false skips the fsync, for caches
// that may be lost in a crash.
void write_file_atomically(const std::string& path, const std::string& contents, bool sync = true);

// The rows of CSV text in the form above (quoted fields may hold commas, quotes and line ends);
// LF alone also ends a row. A last row without its line end is kept. Fields written in
// escape_path_text's form come back as their bytes.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

// The same, but only when nothing is at `path` yet: of several processes writing the same path
// at once exactly one succeeds (the temporary file is linked to the name, which fails when the
// name exists). Returns false, writing nothing, when the name was taken.
bool write_file_exclusively(const std::string& path, const std::string& contents);

}  // namespace corvane
