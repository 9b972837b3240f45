#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/csv.h"

namespace corvane {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// The rows of `text` read one character at a time, so that every pair the reader looks at
// ("" inside quotes, CR LF) falls across two pieces of the source.
Rows read_by_characters(const std::string& text, std::size_t& rows_read) {
    std::size_t at = 0;
    CsvReader reader([&]() -> std::string_view {
        if (at == text.size()) return {};
        return std::string_view(text).substr(at++, 1);
    });
    Rows rows;
    for (std::vector<std::string> row; reader.next(row);) rows.push_back(row);
    rows_read = reader.rows_read();
    return rows;
}

// Both ways of reading give the rows, or the same error for text cut short inside quotes.
TEST(Csv, ReadsRowsTheSameFromTheWholeTextAndFromPieces) {
    struct Case {
        std::string text;
        Rows rows;
        const char* error = nullptr;
    };
    const Case cases[] = {
        {"", {}},
        {csv_row({"a,b", "q\"x", "", "line\r\nend"}) + csv_row({"1"}) + "x,y\nlast",
         {{"a,b", "q\"x", "", "line\r\nend"}, {"1"}, {"x", "y"}, {"last"}}},
        {"a,\r\n,\r\n", {{"a", ""}, {"", ""}}},
        {"a\n\nb\rc\r\n", {{"a"}, {""}, {"b"}, {"c"}}},
        {"\"\",\"\"\"\"\r\n", {{"", "\""}}},
        {"x\"y,z\"w,v", {{"xy,zw", "v"}}},
        {"in/a%FF.wav,100%\r\n", {{"in/a\xff.wav", "100%"}}},
        {"\"/in/a,b", {}, "line 1: a quoted field does not end"},
        {"h\r\n\"a\nb\",c\r\n\"d\"\"", {}, "line 3: a quoted field does not end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<Rows> whole, pieces;
        std::string whole_error, pieces_error;
        std::size_t rows_read = 0;
        try {
            whole = parse_csv(c.text);
        } catch (const CsvError& e) {
            whole_error = e.what();
        }
        try {
            pieces = read_by_characters(c.text, rows_read);
        } catch (const CsvError& e) {
            pieces_error = e.what();
        }
        if (c.error) {
            EXPECT_EQ(whole_error, c.error);
            EXPECT_EQ(pieces_error, c.error);
            continue;
        }
        ASSERT_TRUE(whole && pieces) << whole_error << pieces_error;
        EXPECT_EQ(*whole, c.rows);
        EXPECT_EQ(*pieces, c.rows);
        EXPECT_EQ(rows_read, c.rows.size());
    }
}

}  // namespace
}  // namespace corvane
