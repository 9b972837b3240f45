#pragma once
// The CSV text form of manifest.csv and features.csv: comma separated, minimal double quoting,
// CR LF after every row, UTF-8 without a byte-order mark.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// One field, quoted only when it holds a comma, a double quote, CR or LF. Text that is not valid
// UTF-8 (a file name's bytes) is written in escape_path_text's form, so the file stays UTF-8.
std::string csv_field(const std::string& text);

// One row with its CR LF.
std::string csv_row(const std::vector<std::string>& fields);

// Text that is not CSV of the form above: "line {n}: a quoted field does not end", n counting
// rows from 1. A file cut short inside a quoted field ends that way, so it is refused rather
// than read with its last field swallowing the rest.
class CsvError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The rows of CSV text in the form above, read from a source of text pieces: the whole text at
// once, or a file a chunk at a time, so that memory does not grow with the rows. Quoted fields
// may hold commas, quotes and line ends; CR or LF alone also ends a row; a last row without its
// line end is kept. Fields written in escape_path_text's form come back as their bytes.
class CsvReader {
public:
    // The next piece of the text, empty at its end; a piece stays valid until the next call.
    using Source = std::function<std::string_view()>;

    explicit CsvReader(Source source) : source_(std::move(source)) {}

    // The next row's fields; false at the end of the text. Throws CsvError, or what the source
    // throws.
    bool next(std::vector<std::string>& row);
    // The rows given so far, so the last one's number (a line end inside quotes starts none).
    std::size_t rows_read() const { return rows_; }

private:
    bool has_char();
    Source source_;
    std::string_view piece_;
    std::size_t at_ = 0;
    std::size_t rows_ = 0;
    bool ended_ = false;
};

// Every row of `text`, as CsvReader reads them. Throws CsvError.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

}  // namespace corvane
