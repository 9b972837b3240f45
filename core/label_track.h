#pragma once
// Audacity label tracks: one label per line, "start<TAB>end<TAB>text", times in seconds. What
// Audacity's "Export Labels" writes and "Import Labels" reads; a line that starts with a
// backslash carries the frequency range of the label before it and is skipped here.

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct LabelSpan {
    double start = 0.0;
    double end = 0.0;
    std::string label;
    long long line = 0;  // where the reader found it, counted from 1; 0 for a span not read
};

// One line per span, times with six decimals as Audacity writes them, lines ended by "\n".
// A tab or line break inside a label would split the line, so each becomes a space.
std::string write_audacity_labels(const std::vector<LabelSpan>& spans);

// The spans of a label track, in file order. Accepts a UTF-8 byte order mark, "\r\n" line ends,
// blank lines, a label with no text (or no tab before it) and a decimal comma (Audacity in some
// locales). Throws std::runtime_error naming `file` and the line for a line that is
// not a label, a time that is not a finite number of seconds from 0, or an end before its start.
std::vector<LabelSpan> read_audacity_labels(std::string_view text, const std::string& file);

// Whether `text` is a Raven selection table: its first line begins with "Selection<TAB>".
bool is_raven_selections(std::string_view text);

// The spans of a Raven selection table (tab-separated, a header line naming its columns): each
// row's "Begin Time (s)", "End Time (s)" and "Label" (or "Annotation") column, in file order.
// Throws std::runtime_error naming `file` for a header without those columns, and the line for a
// row without them or with a time as read_audacity_labels refuses it.
std::vector<LabelSpan> read_raven_selections(std::string_view text, const std::string& file);

}  // namespace corvane
