#pragma once
// File names are bytes; our CSV files are UTF-8. A path whose bytes are not valid UTF-8 is
// written with a reversible percent escape, and every other text stands as it is:
//
// - Escaped form: each byte that does not belong to a valid UTF-8 sequence becomes "%XX" (two
//   upper-case hexadecimal digits) and each "%" becomes "%25"; everything else is kept.
// - A text is escaped when it is not valid UTF-8, or when it already holds "%25" or a "%XX" with
//   XX from 80 to FF (upper case), so a valid name can never read like an escaped one.
// - Reading back: a text holding "%25" or such a "%XX" has every "%XX" turned back into its
//   byte; any other text is the bytes themselves.
//
// A field of a line-based file (a tab-separated list) must not hold a tab or a line break
// either: in that form the bytes tab, line feed and carriage return are escaped too (%09, %0A,
// %0D), and "%09", "%0A" and "%0D" join the forms that only an escaped text may hold. A log line
// likewise escapes every control character (bytes 00 to 1F and 7F), and those forms join the
// ones only an escaped line may hold.

#include <string>
#include <string_view>

namespace corvane {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

enum class PathTextField {
    csv_cell,    // a cell of manifest.csv or features.csv
    line_field,  // a field of a tab-separated, line-based file
    log_line,    // a line of a run's log, or of status
};

// The text as our files hold it (above).
std::string escape_path_text(std::string_view text, PathTextField field = PathTextField::csv_cell);

// The bytes back from escape_path_text's form.
std::string unescape_path_text(std::string_view text, PathTextField field = PathTextField::csv_cell);

}  // namespace corvane
