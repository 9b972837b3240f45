/*
 * Loads a comma-separated numeric table in two steps: the whole file is read into memory, then its
 * text is parsed into a feature matrix and a target vector taken from the last column. Parsing
 * walks the text through views, so lines and fields are not copied until a header name or an error
 * message needs them. Numbers collect in one flat row-major buffer that is split into features and
 * target at the end. Failed system calls raise std::system_error with the path; malformed content
 * raises std::runtime_error.
 */
#include "models/table.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace corvane::ml {
namespace {

std::system_error file_error(int err, const std::string& path) {
    return std::system_error(err, std::generic_category(), path);
}

// Carriage return counts as space, so the last field of a line ending in CRLF still parses.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_blank(std::string_view line) { return trim(line).empty(); }

// Splits `text` into lines without copying; a final line without its newline still counts.
class Lines {
public:
    explicit Lines(std::string_view text) : rest_(text) {}
    // "a\nb" and "a\nb\n" both give two lines: an empty remainder after the last newline is not a
    // line, while an empty line before a newline is returned.
    bool next(std::string_view& line) {
        if (done_) return false;
        size_t nl = rest_.find('\n');
        if (nl == std::string_view::npos) {
            line = rest_;
            done_ = true;
            return !line.empty();
        }
        line = rest_.substr(0, nl);
        rest_.remove_prefix(nl + 1);
        return true;
    }

private:
    std::string_view rest_;
    bool done_ = false;
};

// Counts commas plus one, so "1,,2" has 3 fields and an empty line has 1; blank lines must be
// filtered out first.
size_t count_fields(std::string_view line) {
    size_t n = 1;
    for (char c : line) n += (c == ',');
    return n;
}

[[noreturn]] void bad_field(const std::string& path, size_t line_no, size_t column,
                            std::string_view field, const char* what) {
    throw std::runtime_error(path + ": line " + std::to_string(line_no) + ", column " +
                             std::to_string(column) + ": \"" + std::string(field) + "\" " + what);
}

}  // namespace

TableFile open_table(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw file_error(errno, path);
    TableFile file{path, {}};
    char buf[1 << 16];
    for (;;) {
        // A read may deliver less than the buffer holds, so only a result of 0 ends the loop.
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            int err = errno;
            ::close(fd);
            throw file_error(err, path);
        }
        if (got == 0) break;
        file.text.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    return file;
}

Table parse_table(const TableFile& file) {
    const std::string& path = file.path;
    Table table;
    Lines lines(file.text);
    std::string_view line;
    size_t line_no = 0;

    // Line 1 is the header, taken as it stands (only its line ending removed).
    if (lines.next(line)) {
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t start = 0;
        for (;;) {
            size_t comma = line.find(',', start);
            // Without a further comma the count is huge, and substr cuts it at the end of the
            // line.
            table.header.emplace_back(line.substr(start, comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }

    // Data lines: the first one fixes the width, every other must match it.
    size_t width = 0, width_line = 0;
    std::vector<double> values;  // row-major
    while (lines.next(line)) {
        // Blank lines are counted before being skipped, so reported numbers match the file.
        ++line_no;
        if (is_blank(line)) continue;
        size_t fields = count_fields(line);
        if (width == 0) {
            width = fields;
            width_line = line_no;
            if (width < 2)
                throw std::runtime_error(path + ": line " + std::to_string(line_no) +
                                         " has 1 field; a row needs features and a target");
            // A guess from the first row's length: 1000 bytes of text, a 9-character row and width
            // 3 reserve 3 * (1000 / 10 + 1) = 303 values. Longer data just makes the vector grow.
            values.reserve(width * (file.text.size() / (line.size() + 1) + 1));
        } else if (fields != width) {
            throw std::runtime_error(path + ": line " + std::to_string(line_no) + " has " +
                                     std::to_string(fields) + " fields, expected " +
                                     std::to_string(width) + " as on line " +
                                     std::to_string(width_line));
        }
        size_t column = 0, start = 0;
        while (column < width) {
            size_t comma = line.find(',', start);
            std::string_view raw = line.substr(start, comma - start);
            ++column;
            std::string_view field = trim(raw);
            // std::from_chars does not accept a leading plus sign.
            if (!field.empty() && field.front() == '+') field.remove_prefix(1);
            double v = 0;
            auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
            // Parsing stops at the first character that does not fit, so "1.5x" succeeds with 1.5;
            // comparing end with the field's end rejects it.
            if (field.empty() || ec != std::errc() || end != field.data() + field.size()) {
                if (ec == std::errc::result_out_of_range) bad_field(path, line_no, column, raw, "is out of range");
                bad_field(path, line_no, column, raw, "is not a number");
            }
            // std::from_chars also reads "inf" and "nan" as valid numbers.
            if (!std::isfinite(v)) bad_field(path, line_no, column, raw, "is not a finite number");
            values.push_back(v);
            // After the last field comma is npos and start wraps to 0, but column has reached
            // width and the loop ends.
            start = comma + 1;
        }
    }
    if (width == 0) throw std::runtime_error(path + ": no data rows after the header");

    // Divides exactly, since each accepted row added width values.
    const Eigen::Index rows = static_cast<Eigen::Index>(values.size() / width);
    const Eigen::Index cols = static_cast<Eigen::Index>(width);
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> all(
        values.data(), rows, cols);
    // The map views the buffer without copying it; with width 4, columns 0 to 2 go to X and column
    // 3 to y.
    table.X = all.leftCols(cols - 1);
    table.y = all.col(cols - 1);
    return table;
}

}  // namespace corvane::ml
