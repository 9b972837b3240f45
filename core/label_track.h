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
    std::string begin_path{};  // the file a table of several files gives it ("Begin Path"); else empty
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
// A table of several files laid end to end ("Begin Path" and "File Offset (s)" columns) gives
// each span its file and its times within that file.
// Throws std::runtime_error naming `file` for a header without those columns, and the line for a
// row without them or with a time as read_audacity_labels refuses it.
std::vector<LabelSpan> read_raven_selections(std::string_view text, const std::string& file);

// One task of a Label Studio export: the audio it names and the spans of its annotation.
struct LabelStudioTask {
    std::string source;  // its data's "source", else the path of its local-files "audio" URL
    std::string shown;   // "{file}, task {n}" (n from 1, in file order), for messages
    std::vector<LabelSpan> spans;
};

// The tasks of a Label Studio project's JSON export (a list of tasks, each with its
// "annotations") that have an annotation not cancelled: the "labels" results of the last such
// annotation, each as its value's "start", "end" (seconds) and first label, sorted by start. The
// minimal export ("JSON-MIN", one flat object per annotation) gives the same.
// Throws std::runtime_error naming `file` (and the task) for text that is not such an export, or
// a result whose times are not seconds from 0 or end before they start.
std::vector<LabelStudioTask> read_label_studio_export(std::string_view text, const std::string& file);

}  // namespace corvane
