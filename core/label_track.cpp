/*
 * Writes label spans as Audacity label text and reads spans back from Audacity tracks, Raven
 * tables and Label Studio JSON. The two line-based readers get their lines from each_line, whose
 * line number ends up in spans and messages, and accept times only through read_seconds. The JSON
 * reader parses the whole text first, gathers regions from either of two layouts and checks their
 * times itself. In each reader the first bad entry throws with the caller's file name in front, so
 * no partial result comes back. The functions share no state.
 */
#include "core/label_track.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "util/json.h"
#include "util/text_format.h"

namespace corvane {

namespace {

// Each character is replaced one for one in a copy, so the caller's label stays as it was.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return text;
}

// The comma is changed only when the field has no point: "1,500000" reads as 1.5, while "1,234.5"
// keeps its comma and is refused.
bool read_seconds(std::string_view field, double& out) {
    std::string text(field);
    // Some locales made Audacity write "1,500000"; a label time never holds a thousands mark.
    if (text.find('.') == std::string::npos)
        for (char& c : text)
            if (c == ',') c = '.';
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    // The number must fill the whole field, so "1.5s" and " 1.5" are refused. from_chars accepts
    // "inf" and "nan", hence the finite test. `out` may have been written even when the result is
    // false.
    return ec == std::errc() && ptr == end && !text.empty() && std::isfinite(out) && out >= 0.0;
}

// Each line of a UTF-8 text that is not blank, without its line end, with its number from 1; a
// byte order mark before the first is dropped.
template <class Each>
void each_line(std::string_view text, Each each) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    long long line_no = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without "\n" takes the rest of the text; npos + 1 would wrap to 0 and the
        // loop would never end.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Counted before the blank test, so the number matches the line in the file.
        ++line_no;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find_first_not_of(" \t") != std::string_view::npos) each(line, line_no);
    }
}

// The bytes of a URL's %XX escapes.
std::string url_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // Both hex digits must be consumed: "%20" becomes a space, but "%4g" or a "%2" at the very
        // end is copied as it stands.
        if (text[i] == '%' && i + 3 <= text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Where a task's audio is: what its "source" says, or the file its local-files URL serves.
std::string task_source(const JsonValue& data) {
    // A "source" string wins over "audio" even when it is empty, which the caller then refuses.
    if (data["source"].is_string()) return data["source"].string_or_empty();
    const std::string& audio = data["audio"].string_or_empty();
    constexpr std::string_view LOCAL = "/data/local-files/?d=";
    // Whatever precedes the marker is dropped and only what follows is decoded:
    // "/data/local-files/?d=music/a%20b.wav" gives "/music/a b.wav". Audio text without the marker
    // is returned unchanged.
    const auto at = audio.find(LOCAL);
    return at == std::string::npos ? audio : "/" + url_decoded(std::string_view(audio).substr(at + LOCAL.size()));
}

}  // namespace

std::string write_audacity_labels(const std::vector<LabelSpan>& spans) {
    std::string out;
    for (const LabelSpan& s : spans)
        out += format_fixed(s.start, 6) + "\t" + format_fixed(s.end, 6) + "\t" + one_line(s.label) + "\n";
    return out;
}

std::vector<LabelSpan> read_audacity_labels(std::string_view text, const std::string& file) {
    std::vector<LabelSpan> spans;
    each_line(text, [&](std::string_view line, long long line_no) {
        if (line.starts_with('\\')) return;  // the frequency range of the label above
        // Throws on every call, so the code after a failed check can rely on that check.
        auto fail = [&](const std::string& why) {
            throw std::runtime_error(file + ", line " + std::to_string(line_no) + ": " + why);
        };
        const auto tab1 = line.find('\t');
        if (tab1 == std::string_view::npos) fail("not a label (start<TAB>end<TAB>label)");
        const auto tab2 = line.find('\t', tab1 + 1);
        LabelSpan span;
        span.line = line_no;
        if (!read_seconds(line.substr(0, tab1), span.start))
            fail("the start '" + std::string(line.substr(0, tab1)) + "' is not a time in seconds");
        // Without a second tab the end time runs to the end of the line and the label stays empty.
        const std::string_view end_text =
            line.substr(tab1 + 1, tab2 == std::string_view::npos ? std::string_view::npos : tab2 - tab1 - 1);
        if (!read_seconds(end_text, span.end))
            fail("the end '" + std::string(end_text) + "' is not a time in seconds");
        // Equal times pass, so a label may mark a single point.
        if (span.end < span.start) fail("the label ends before it starts");
        // Further tabs stay in the label.
        if (tab2 != std::string_view::npos) span.label = std::string(line.substr(tab2 + 1));
        spans.push_back(std::move(span));
    });
    return spans;
}

// Sees the raw text rather than each_line's output, so it drops the byte order mark itself; a
// blank line before the header makes the answer false.
bool is_raven_selections(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text.starts_with("Selection\t");
}

std::vector<LabelSpan> read_raven_selections(std::string_view text, const std::string& file) {
    // Empty fields are kept, so positions agree with the header: "1<TAB><TAB>3" gives three
    // fields.
    auto split = [](std::string_view line) {
        std::vector<std::string_view> fields;
        for (std::size_t at = 0;;) {
            const auto tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
            if (tab == std::string_view::npos) return fields;
            at = tab + 1;
        }
    };
    std::vector<LabelSpan> spans;
    // Set by the header line and used for each later line, so they live outside the callback.
    std::size_t begin = 0, end = 0, label = 0;
    std::optional<std::size_t> path, offset;
    bool header = false;
    each_line(text, [&](std::string_view line, long long line_no) {
        const auto fields = split(line);
        if (!header) {
            std::optional<std::size_t> b, e, l;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i] == "Begin Time (s)") b = i;
                if (fields[i] == "End Time (s)") e = i;
                // The first "Label" or "Annotation" column wins; for the other names a later
                // duplicate replaces an earlier one.
                if (!l && (fields[i] == "Label" || fields[i] == "Annotation")) l = i;
                if (fields[i] == "Begin Path") path = i;
                if (fields[i] == "File Offset (s)") offset = i;
            }
            if (!path || !offset) path = offset = std::nullopt;  // one without the other places nothing
            if (!b || !e || !l)
                throw std::runtime_error(file + ": a selection table needs the columns \"Begin Time (s)\", "
                                         "\"End Time (s)\" and \"Label\"");
            begin = *b;
            end = *e;
            label = *l;
            header = true;
            return;
        }
        auto fail = [&](const std::string& why) {
            throw std::runtime_error(file + ", line " + std::to_string(line_no) + ": " + why);
        };
        // Checks the rightmost needed column once, so the indexing below stays in range: with
        // columns 3, 4 and 7 a row needs at least 8 fields. An absent path or offset counts as 0
        // and changes nothing.
        if (fields.size() <= std::max({begin, end, label, path.value_or(0), offset.value_or(0)}))
            fail("a selection without its times and label");
        LabelSpan span;
        span.line = line_no;
        if (!read_seconds(fields[begin], span.start))
            fail("the start '" + std::string(fields[begin]) + "' is not a time in seconds");
        if (!read_seconds(fields[end], span.end))
            fail("the end '" + std::string(fields[end]) + "' is not a time in seconds");
        if (span.end < span.start) fail("the label ends before it starts");
        span.label = std::string(fields[label]);
        if (path) {
            double at = 0.0;
            if (!read_seconds(fields[*offset], at))
                fail("the file offset '" + std::string(fields[*offset]) + "' is not a time in seconds");
            // The end must be computed before the start is overwritten, as it needs the old
            // duration: 130 to 132.5 at offset 10 becomes 10 to 12.5.
            span.end = at + (span.end - span.start);
            span.start = at;
            span.begin_path = std::string(fields[*path]);
        }
        spans.push_back(std::move(span));
    });
    return spans;
}

std::vector<LabelStudioTask> read_label_studio_export(std::string_view text, const std::string& file) {
    JsonValue doc;
    try {
        doc = json_parse(text);
    } catch (const std::exception& e) {
        throw std::runtime_error(file + ": not a Label Studio export (" + e.what() + ")");
    }
    if (!doc.is_array()) throw std::runtime_error(file + ": not a Label Studio export (a list of tasks)");
    std::vector<LabelStudioTask> tasks;
    for (std::size_t t = 0; t < doc.items().size(); ++t) {
        const JsonValue& task = doc.items()[t];
        // The full export nests the task's data and its annotations; the minimal one ("JSON-MIN")
        // is one flat object per annotation, its regions under their control's name.
        const bool nested = task["data"].is_object();
        LabelStudioTask out{task_source(nested ? task["data"] : task), file + ", task " + std::to_string(t + 1), {}};
        // Runs before an annotation is chosen, so a task without audio is an error even if it has
        // no annotation.
        if (!task.is_object() || out.source.empty())
            throw std::runtime_error(out.shown + ": a task without the audio it labels (\"data\": \"source\" or \"audio\")");
        // Holds addresses, not copies, so `doc` must stay alive and unchanged until the spans are
        // built.
        std::vector<const JsonValue*> values;
        if (nested) {
            const JsonValue* annotation = nullptr;
            // Each match replaces the one before, which leaves the last; a missing "was_cancelled"
            // counts as not cancelled.
            for (const JsonValue& a : task["annotations"].items())
                if (!a["was_cancelled"].bool_or(false)) annotation = &a;
            // The task gets no entry in the result, but the number in `shown` still counts it.
            if (!annotation) continue;
            for (const JsonValue& r : (*annotation)["result"].items())
                if (r["type"].string_or_empty() == "labels") values.push_back(&r["value"]);
        } else {
            // The control's name is not known here, so each member is tried, both as a region and
            // as a list of regions.
            for (const auto& [name, member] : task.members()) {
                if (member.is_object()) values.push_back(&member);
                for (const JsonValue& item : member.items()) values.push_back(&item);
            }
        }
        for (const JsonValue* value : values) {
            // Drops values without labels before their times are checked; in the flat layout this
            // is what separates regions from other members.
            if ((*value)["labels"].items().empty()) continue;
            LabelSpan span;
            // NAN stands in for a missing number so that the finite test below refuses it; 0 would
            // pass as a real time.
            span.start = (*value)["start"].number_or(NAN);
            span.end = (*value)["end"].number_or(NAN);
            span.label = (*value)["labels"].items().front().string_or_empty();
            if (!(std::isfinite(span.start) && std::isfinite(span.end) && span.start >= 0.0 && span.end >= span.start))
                throw std::runtime_error(out.shown + ": a region whose \"start\" and \"end\" are not times in seconds, "
                                         "or that ends before it starts");
            out.spans.push_back(std::move(span));
        }
        // Stable, so regions with equal starts keep the export's order.
        std::stable_sort(out.spans.begin(), out.spans.end(),
                         [](const LabelSpan& a, const LabelSpan& b) { return a.start < b.start; });
        tasks.push_back(std::move(out));
    }
    return tasks;
}

}  // namespace corvane
