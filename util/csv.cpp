/*
 * Turns rows of fields into CSV text and back. Writing escapes a field first and then quotes it
 * where needed; reading undoes both in reverse order. The reader walks one piece of text at a time
 * through has_char, which swaps in the next piece when the current one is used up, so a field, a
 * doubled quote or a CR LF may be split between pieces.
 */
#include "util/csv.h"

#include <algorithm>

#include "util/path_text.h"

namespace corvane {

std::string csv_field(const std::string& raw) {
    const std::string text = escape_path_text(raw);
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        // A quote inside the field is doubled: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csv_row(const std::vector<std::string>& fields) {
    std::string row;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) row += ',';
        row += csv_field(fields[i]);
    }
    row += "\r\n";
    return row;
}

namespace {

constexpr bool ends_plain_run(char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; }

}  // namespace

// Ensures piece_[at_] can be read, or returns false at the end of the text. A swap may end the old
// view's validity, so next copies characters into its field before asking again. After the first
// empty piece the source is not called again.
bool CsvReader::has_char() {
    while (at_ == piece_.size()) {
        if (ended_) return false;
        piece_ = source_();
        at_ = 0;
        ended_ = piece_.empty();
    }
    return true;
}

bool CsvReader::next(std::vector<std::string>& row) {
    row.clear();
    std::string field;
    bool quoted = false, any = false;
    auto end_field = [&] {
        row.push_back(unescape_path_text(field));
        field.clear();
    };
    while (has_char()) {
        any = true;
        // Runs of ordinary characters are taken in one piece: a manifest is mostly paths.
        if (quoted) {
            const std::size_t quote = std::min(piece_.find('"', at_), piece_.size());
            field.append(piece_.substr(at_, quote - at_));
            at_ = quote;
            if (at_ == piece_.size()) continue;
            ++at_;
            // The quote may be the last character of its piece, so the next piece is fetched to
            // tell a doubled quote from a closing one.
            if (has_char() && piece_[at_] == '"') {
                field += '"';
                ++at_;
            } else {
                quoted = false;
            }
            continue;
        }
        const char c = piece_[at_];
        if (c == '"') {
            quoted = true;
            ++at_;
        } else if (c == ',') {
            ++at_;
            end_field();
        } else if (c == '\r' || c == '\n') {
            ++at_;
            if (c == '\r' && has_char() && piece_[at_] == '\n') ++at_;
            ++rows_;
            end_field();
            return true;
        } else {
            std::size_t stop = at_ + 1;
            while (stop < piece_.size() && !ends_plain_run(piece_[stop])) ++stop;
            field.append(piece_.substr(at_, stop - at_));
            at_ = stop;
        }
    }
    if (quoted) throw CsvError("line " + std::to_string(rows_ + 1) + ": a quoted field does not end");
    // Text that ends right after a line end gives no extra row, while an empty line gives a row of
    // one empty field.
    if (!any) return false;
    ++rows_;
    end_field();
    return true;
}

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
    CsvReader reader([text, given = false]() mutable {
        const std::string_view piece = given ? std::string_view() : text;
        given = true;
        return piece;
    });
    std::vector<std::vector<std::string>> rows;
    for (std::vector<std::string> row; reader.next(row);) rows.push_back(std::move(row));
    return rows;
}

}  // namespace corvane
