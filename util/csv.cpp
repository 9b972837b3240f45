#include "util/csv.h"

#include "util/path_text.h"

namespace corvane {

std::string csv_field(const std::string& raw) {
    const std::string text = escape_path_text(raw);
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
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

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false, row_open = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoted = false;
            }
            continue;
        }
        row_open = true;
        if (c != '"' && c != ',' && c != '\r' && c != '\n') {
            // A run of plain characters in one piece.
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != '"' && text[end] != ',' && text[end] != '\r' &&
                   text[end] != '\n')
                ++end;
            field.append(text.data() + i, end - i);
            i = end - 1;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(unescape_path_text(field));
            field.clear();
        } else if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            row.push_back(unescape_path_text(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
            row_open = false;
        }
    }
    if (row_open || quoted) {
        row.push_back(unescape_path_text(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace corvane
