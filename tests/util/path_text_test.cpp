#include <gtest/gtest.h>

#include <set>

#include "util/csv.h"
#include "util/path_text.h"

namespace corvane {
namespace {

TEST(PathText, Utf8Validity) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain/ascii.wav", true},
        {"caf\xc3\xa9/\xe6\x97\xa5\xf0\x9f\x8e\xb5.wav", true},  // 2, 3 and 4-byte forms
        {"\xff", false},
        {"a\xc3", false},                 // cut short
        {"\xc0\xaf", false},              // overlong "/"
        {"\xe0\x80\xaf", false},          // overlong
        {"\xed\xa0\x80", false},          // a surrogate
        {"\xf4\x90\x80\x80", false},      // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xc3\xa9\x80", false},          // a stray continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
}

// Valid names stand as they are unless they could be read as escaped; every escaped form is
// UTF-8 and reads back to the same bytes, and no two names share one form.
TEST(PathText, EscapeIsReversibleAndLeavesOrdinaryNamesAlone) {
    const struct {
        std::string raw;
        std::string written;
    } cases[] = {
        {"/data/in/rain.wav", "/data/in/rain.wav"},
        {"/data/caf\xc3\xa9.wav", "/data/caf\xc3\xa9.wav"},
        {"100%.wav", "100%.wav"},
        {"song%20one.wav", "song%20one.wav"},    // a % that cannot be an escape of ours
        {"lower%ff.wav", "lower%ff.wav"},
        {"/in/tone\xff\xfe.wav", "/in/tone%FF%FE.wav"},
        {"50%\xe9.wav", "50%25%E9.wav"},
        {"\xc3\xa9\xc3", "\xc3\xa9%C3"},        // the valid part of a name is kept
        {"looks%FF.wav", "looks%25FF.wav"},      // valid, but reads like an escape
        {"looks%25.wav", "looks%2525.wav"},
    };
    std::set<std::string> forms;
    for (const auto& c : cases) {
        const std::string written = escape_path_text(c.raw);
        EXPECT_EQ(written, c.written) << c.raw;
        EXPECT_TRUE(valid_utf8(written)) << c.raw;
        EXPECT_EQ(unescape_path_text(written), c.raw) << c.raw;
        EXPECT_TRUE(forms.insert(written).second) << c.raw;
    }
    // Every single byte value, on its own and after a valid character, reads back.
    for (int b = 0; b < 256; ++b) {
        for (std::string raw : {std::string(1, static_cast<char>(b)), "\xc3\xa9" + std::string(1, static_cast<char>(b))}) {
            EXPECT_EQ(unescape_path_text(escape_path_text(raw)), raw) << b;
            EXPECT_TRUE(valid_utf8(escape_path_text(raw))) << b;
        }
    }
}

// In a line field, tabs and line breaks are escaped too, and their escapes mark a name as
// escaped; a manifest cell keeps them (CSV quoting carries them).
TEST(PathText, LineFieldsEscapeTabsAndLineBreaks) {
    const struct {
        std::string raw;
        std::string line, cell;
    } cases[] = {
        {"/in/rain.wav", "/in/rain.wav", "/in/rain.wav"},
        {"a\tb\nc\rd.wav", "a%09b%0Ac%0Dd.wav", "a\tb\nc\rd.wav"},
        {"a%09.wav", "a%2509.wav", "a%09.wav"},
        {"a%0a.wav", "a%0a.wav", "a%0a.wav"},  // lower case is no escape of ours
        {"x\xff\t.wav", "x%FF%09.wav", "x%FF\t.wav"},
        {"50%\n", "50%25%0A", "50%\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_path_text(c.raw, PathTextField::line_field), c.line) << c.raw;
        EXPECT_EQ(unescape_path_text(c.line, PathTextField::line_field), c.raw) << c.raw;
        EXPECT_EQ(escape_path_text(c.raw), c.cell) << c.raw;
        EXPECT_EQ(unescape_path_text(c.cell), c.raw) << c.raw;
    }
    for (int b = 0; b < 256; ++b) {
        const std::string raw = "a" + std::string(1, static_cast<char>(b)) + "%0D";
        const std::string line = escape_path_text(raw, PathTextField::line_field);
        EXPECT_EQ(unescape_path_text(line, PathTextField::line_field), raw) << b;
        EXPECT_EQ(line.find_first_of("\t\n\r"), std::string::npos) << b;
        EXPECT_TRUE(valid_utf8(line)) << b;
    }
}

// A log line escapes every control character, so a name or a program's message can neither split
// the line nor send a terminal its escape sequences; a tab, line feed or ESC form marks it escaped.
TEST(PathText, LogLinesEscapeControlCharacters) {
    const struct {
        std::string raw, line;
    } cases[] = {
        {"a.wav: wrote 3", "a.wav: wrote 3"},
        {"a\nb.wav: FAILED - x\nmore", "a%0Ab.wav: FAILED - x%0Amore"},
        {"\x1b[31mred\x7f.wav", "%1B[31mred%7F.wav"},
        {"tab\there", "tab%09here"},
        {"a%0A.wav", "a%250A.wav"},
        {"a%1b.wav", "a%1b.wav"},  // lower case is no escape of ours
        {"x\xff\n", "x%FF%0A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_path_text(c.raw, PathTextField::log_line), c.line) << c.raw;
        EXPECT_EQ(unescape_path_text(c.line, PathTextField::log_line), c.raw) << c.raw;
    }
    for (int b = 0; b < 256; ++b) {
        const std::string raw = "a" + std::string(1, static_cast<char>(b)) + "%1F";
        const std::string line = escape_path_text(raw, PathTextField::log_line);
        EXPECT_EQ(unescape_path_text(line, PathTextField::log_line), raw) << b;
        for (char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << b;
        EXPECT_TRUE(valid_utf8(line)) << b;
    }
}

TEST(PathText, CsvFieldsOfOddNamesStayUtf8) {
    EXPECT_EQ(csv_row({"in/a\xff.wav", "x,\xfe"}), "in/a%FF.wav,\"x,%FE\"\r\n");
    EXPECT_EQ(csv_field("-31.27"), "-31.27");
    // The reader gives the bytes back.
    const std::vector<std::vector<std::string>> rows = {{"in/a\xff.wav", "a%FF", "x,\xfe", "100%"}};
    EXPECT_EQ(parse_csv(csv_row(rows[0])), rows);
}

}  // namespace
}  // namespace corvane
