/*
 * Turns the regions kept by a region run into review files for Audacity, Raven and Label Studio.
 * write_labels drives the work: read_label_files joins the regions in each source's sidecar with
 * the candidate statuses from the manifest and gives each source a distinct name, then the format
 * functions turn that list into text for write_labels to store. The list keeps the order of the
 * run record, and the run-wide Raven table and the Label Studio ids are built from that order. No
 * state is held between calls, so a later call builds everything again from the run folder.
 */
#include "report/labels.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <unordered_map>

#include "core/label_track.h"
#include "core/manifest.h"
#include "core/run_layout.h"
#include "core/run_words.h"
#include "util/csv.h"
#include "util/file_io.h"
#include "util/file_names.h"
#include "util/json.h"
#include "util/text_format.h"
#include "util/path_text.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A candidate's start is its region's start in whole milliseconds, so it may lie up to half a
// millisecond before the region's exact start.
constexpr double START_SLACK_SEC = 0.0005;

// The whole text has to be a number: "12.5" gives 12.5, while an empty text, "12.5x" or " 12.5"
// gives NAN, because from_chars skips no leading blanks and the end pointer must reach the end of
// the text.
double parse_number(const std::string& text) {
    double value = NAN;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return NAN;
    return value;
}

// The candidates of manifest.csv by source.
std::unordered_map<std::string, std::vector<CandidateMark>> manifest_marks(const RunLayout& run) {
    // Without a manifest the map stays empty and the labels are still made, with no candidate
    // statuses in them. Marks of one source keep the order of their manifest lines, which later
    // sets the order of joined statuses.
    std::unordered_map<std::string, std::vector<CandidateMark>> marks;
    const auto text = read_file_if_present(run.manifest());
    if (!text) return marks;
    for (const ManifestLine& line : parse_manifest(*text, run.manifest()))
        marks[line.source].push_back({parse_number(line.start_sec), line.region_type, line.status});
    return marks;
}

// Percent-encodes byte by byte and keeps '/' so that the path stays a path: "a b/c%.wav" becomes
// "a%20b/c%25.wav". The loop variable is unsigned because isalnum is undefined for negative values
// and the shift must give an index from 0 to 15.
std::string url_encoded(const std::string& text) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace

// Works in two passes: each candidate is first handed to one region, then each region's distinct
// statuses are joined. Candidates with statuses A, B, A in one region give "A+B". The result has
// one entry per region at the same index, which read_label_files relies on.
std::vector<std::string> region_statuses(const std::vector<ReportRegion>& regions,
                                         const std::vector<CandidateMark>& candidates,
                                         const std::optional<std::set<std::string>>& exported_types) {
    std::vector<std::vector<std::string>> found(regions.size());
    for (const CandidateMark& c : candidates) {
        for (std::size_t i = 0; i < regions.size(); ++i) {
            const ReportRegion& r = regions[i];
            // Both bounds move back by the slack, so regions of one type that touch do not compete
            // for a candidate. With regions 0 to 1.2344 and 1.2344 to 3, the second one's
            // candidate starts at 1.234; the first region stops at 1.2339 and the second begins
            // there, so the second gets it.
            if (r.type != c.type || c.start < r.start - START_SLACK_SEC || c.start >= r.end - START_SLACK_SEC)
                continue;
            auto& list = found[i];
            if (std::find(list.begin(), list.end(), c.status) == list.end()) list.push_back(c.status);
            // A candidate counts for one region, the first that fits in the order given.
            break;
        }
    }
    std::vector<std::string> out(regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
        for (const auto& status : found[i]) out[i] += (out[i].empty() ? "" : "+") + status;
        // The type is looked at only when no candidate was found, so a region with a manifest line
        // keeps the status from there. When the exported types are unknown the status stays empty.
        if (found[i].empty() && exported_types && !exported_types->count(regions[i].type))
            out[i] = STATUS_WRONG_TYPE;
    }
    return out;
}

std::optional<std::set<std::string>> exported_types(const JsonValue& settings) {
    // A missing list and an empty one differ: the first gives nullopt, meaning unknown, while the
    // second gives an empty set, under which every region without a candidate is marked as the
    // wrong type.
    if (!settings["include_types"].is_array()) return std::nullopt;
    std::set<std::string> types;
    for (const JsonValue& t : settings["include_types"].items()) types.insert(t.string_or_empty());
    return types;
}

std::vector<std::string> label_file_names(const std::vector<std::string>& sources) {
    std::vector<std::string> out;
    std::set<std::string> taken;
    for (const std::string& source : sources) {
        // File names are the system's bytes; a name that is not UTF-8 is kept in its escaped form.
        const std::string stem = escape_path_text(file_stem(source), PathTextField::line_field);
        std::string name = stem;
        // The insert both tests and reserves the name, so made-up names are taken too. Stems "x",
        // "x", "x_2" become "x", "x_2", "x_2_2".
        for (int n = 2; !taken.insert(name).second; ++n) name = stem + "_" + std::to_string(n);
        out.push_back(std::move(name));
    }
    return out;
}

std::string label_begin_path(const std::string& source) {
    return escape_path_text(absolute_path_text(source), PathTextField::line_field);
}

std::string review_label_text(const LabelRegion& region) {
    std::string text = region.label;
    // Tests whether a confidence is present, not its value: 0.0 is still written, as "0.000".
    if (region.confidence) text += " " + format_fixed(*region.confidence, 3);
    if (!region.status.empty()) text += " " + region.status;
    return text;
}

std::vector<LabelFile> read_label_files(const std::string& run_dir) {
    const RunLayout layout(run_dir);
    const std::string run_json_path = layout.report_run();
    const auto run_text = read_file_if_present(run_json_path);
    // Tested before the general error, since an unmerged sharded run also lacks the merged record
    // but can be mended by merging.
    if (!run_text && fs::exists(layout.report_sharded_run()))
        throw std::runtime_error("the shards of " + run_dir + " are not merged yet: run 'corvane-cli merge' first");
    if (!run_text)
        throw std::runtime_error("no regions kept: " + run_dir +
                                 " was not made by a region run with --labels or --report");
    JsonValue run;
    try {
        run = json_parse(*run_text);
    } catch (const std::exception& e) {
        throw std::runtime_error(run_json_path + ": damaged (" + e.what() + ")");
    }
    if (run["mode"].string_or_empty() != REGIONS_WORDS.name)
        throw std::runtime_error("no regions kept: " + run_dir + " holds a fixed-length run");
    const auto exported = exported_types(run["settings"]);
    auto marks = manifest_marks(layout);

    std::vector<LabelFile> files;
    for (const JsonValue& f : run["files"].items()) {
        const std::string source = f["source"].string_or_empty();
        auto sidecar = read_file_sidecar(run_dir, source);
        // Sources without kept regions drop out here, before names are given, so they use up no
        // stem. A sidecar that has regions recorded but an empty list still yields a file.
        if (!sidecar || !sidecar->has_regions) continue;
        LabelFile file;
        file.source = source;
        file.duration_sec = static_cast<double>(sidecar->envelope.duration_ms) / 1000.0;
        const std::vector<std::string> statuses = region_statuses(sidecar->regions, marks[source], exported);
        for (std::size_t i = 0; i < sidecar->regions.size(); ++i) {
            const ReportRegion& r = sidecar->regions[i];
            file.regions.push_back({r.start, r.end, r.type, r.confidence, statuses[i]});
        }
        files.push_back(std::move(file));
    }
    std::vector<std::string> sources;
    for (const LabelFile& file : files) sources.push_back(file.source);
    const std::vector<std::string> names = label_file_names(sources);
    for (std::size_t i = 0; i < files.size(); ++i) files[i].name = names[i];
    return files;
}

std::string audacity_track(const LabelFile& file) {
    std::vector<LabelSpan> spans;
    spans.reserve(file.regions.size());
    for (const LabelRegion& r : file.regions) spans.push_back({r.start, r.end, review_label_text(r)});
    return write_audacity_labels(spans);
}

// Numbers selections from 1 across all the files given. In the run-wide form, after a first file
// of 10 s, a region at 2 to 3.5 s of the second gets begin 12, end 13.5 and file offset 2.
std::string raven_table(const std::vector<LabelFile>& files, bool run_wide) {
    std::string out = "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)";
    if (run_wide) out += "\tBegin Path\tFile Offset (s)";
    out += "\tLabel\tConfidence\tStatus\n";
    long long selection = 0;
    double offset = 0.0;  // where the file begins in the sequence
    for (const LabelFile& file : files) {
        const std::string path = label_begin_path(file.source);
        for (const LabelRegion& r : file.regions) {
            // The last window is padded past the audio's end; in a sequence of files the part
            // after it would lie in the next file.
            const double start = std::min(r.start, file.duration_sec), end = std::min(r.end, file.duration_sec);
            out += std::to_string(++selection) + "\tSpectrogram 1\t1\t" + format_fixed(offset + start, 6) + "\t" +
                   format_fixed(offset + end, 6) + "\t" + format_fixed(0.0, 1) + "\t" + format_fixed(LABEL_HIGH_FREQ_HZ, 1);
            if (run_wide) out += "\t" + path + "\t" + format_fixed(start, 6);
            // An unknown confidence leaves its column empty but keeps the tab, so the status stays
            // under its heading.
            out += "\t" + r.label + "\t" + (r.confidence ? format_fixed(*r.confidence, 3) : "") + "\t" + r.status + "\n";
        }
        // Added once per file, even one with no regions, or the times of all later files would be
        // too early.
        if (run_wide) offset += file.duration_sec;
    }
    return out;
}

// The names "label", "status" and "audio" and the "$audio" key must match what label_studio_tasks
// writes, and the label values the words in REVIEW_LABELS; change them together.
const char* const LABEL_STUDIO_CONFIG =
    "<View>\n"
    "  <Labels name=\"label\" toName=\"audio\" choice=\"single\">\n"
    "    <Label value=\"fore\"/>\n"
    "    <Label value=\"back\"/>\n"
    "    <Label value=\"backfore\"/>\n"
    "    <Label value=\"none\"/>\n"
    "  </Labels>\n"
    "  <Audio name=\"audio\" value=\"$audio\"/>\n"
    "  <TextArea name=\"status\" toName=\"audio\" perRegion=\"true\" editable=\"true\"/>\n"
    "</View>\n";

std::string label_studio_tasks(const std::vector<LabelFile>& files) {
    std::string out = "[";
    for (std::size_t f = 0; f < files.size(); ++f) {
        const LabelFile& file = files[f];
        const std::string path = escape_path_text(absolute_path_text(file.source));
        // Served by Label Studio's local files with its document root at "/".
        const std::string url = "/data/local-files/?d=" + url_encoded(path.substr(path.find_first_not_of('/')));
        std::string results;
        double sum = 0.0;
        std::size_t scored = 0;
        for (std::size_t i = 0; i < file.regions.size(); ++i) {
            const LabelRegion& r = file.regions[i];
            // Both results of a region, its label and its status text, carry this same id, which
            // ties the note to the region. File and region index make it unique within the tasks,
            // as in "f0r3".
            const std::string id = json_string("f" + std::to_string(f) + "r" + std::to_string(i));
            const std::string span = "\"start\":" + json_number(r.start) + ",\"end\":" + json_number(r.end);
            if (!results.empty()) results += ",";
            results += "\n   {\"id\":" + id +
                       ",\"from_name\":\"label\",\"to_name\":\"audio\",\"type\":\"labels\",\"original_length\":" +
                       json_number(file.duration_sec) + ",\"value\":{" + span + ",\"channel\":0,\"labels\":[" +
                       json_string(r.label) + "]}";
            if (r.confidence) {
                results += ",\"score\":" + json_number(*r.confidence);
                sum += *r.confidence;
                ++scored;
            }
            results += "},\n   {\"id\":" + id +
                       ",\"from_name\":\"status\",\"to_name\":\"audio\",\"type\":\"textarea\",\"value\":{" + span +
                       ",\"text\":[" + json_string(r.status) + "]}}";
        }
        out += std::string(f ? "," : "") + "\n {\"data\":{\"audio\":" + json_string(url) +
               ",\"source\":" + json_string(path) + "},\"predictions\":[{\"model_version\":\"corvane\"";
        // The task's score is the mean over regions that have a confidence: 0.9, 0.7 and one
        // unknown give 0.8. With none known it is left out, which also avoids dividing by zero.
        if (scored) out += ",\"score\":" + json_number(sum / static_cast<double>(scored));
        out += ",\"result\":[" + results + "]}]}";
    }
    return out + (files.empty() ? "]\n" : "\n]\n");
}

std::size_t write_labels(const std::string& run_dir) {
    // Reading comes first, so a run that cannot be labelled throws before any folder is created.
    const std::vector<LabelFile> files = read_label_files(run_dir);
    const RunLayout run(run_dir);
    for (const std::string& dir : {run.labels_audacity(), run.labels_raven(), run.labels_studio()})
        fs::create_directories(dir);
    // A lost file is written again by `corvane-cli labels`: no fsync per file.
    for (const LabelFile& file : files) {
        write_file_atomically(run.labels_audacity(file.name), audacity_track(file), false);
        write_file_atomically(run.labels_raven(file.name), raven_table({file}, false), false);
    }
    write_file_atomically(run.labels_raven_run(), raven_table(files, true), false);
    write_file_atomically(run.labels_studio_tasks(), label_studio_tasks(files), false);
    write_file_atomically(run.labels_studio_config(), LABEL_STUDIO_CONFIG, false);
    return files.size();
}

}  // namespace corvane
