#include "report/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/run_layout.h"
#include "core/run_words.h"
#include "audio/audio_clip.h"
#include "util/csv.h"
#include "util/file_io.h"
#include "audio/envelope.h"
#include "core/inputs.h"
#include "util/json.h"
#include "core/manifest.h"
#include "report/labels.h"
#include "report/report_data.h"
#include "core/segment_record.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Placeholders in the page template. build_report_page replaces the first occurrence of each and
// needs the title marker to come first.
const char* const TITLE_MARKER = "__CORVANE_TITLE__";
const char* const DATA_MARKER = "__CORVANE_DATA__";

// The statuses and types in the order the page lists them; others found are added after.
const char* const KNOWN_STATUSES[] = {STATUS_WRITTEN, STATUS_SKIPPED_SILENT,
                                      STATUS_SKIPPED_DUPLICATE, STATUS_SKIPPED_NOT_SELECTED,
                                      STATUS_SKIPPED_TOO_SHORT};

// One source file, pieced together from several places: outcome and error from run.json, split
// from the manifest, envelope and regions from the sidecar. Absent `regions` mean that none were
// recorded, which is different from a recorded list that is empty.
struct FileEntry {
    std::string source;
    std::string outcome;  // "ok", "failed", "not_run"; empty when unknown (no run.json)
    std::string error;
    std::string split;
    std::optional<Envelope> envelope;
    std::optional<std::vector<ReportRegion>> regions;
};

// One manifest row. `file`, `status` and `type` are positions in the shared lists, and a type of
// -1 means that the row names none. Numbers that could not be read are held as NAN and end up as
// null.
struct Candidate {
    std::size_t file = 0;
    long long index = 0;
    double start = 0, end = 0, dbfs = 0;
    int status = 0, type = -1;
    double arousal = NAN, valence = NAN;
    std::string out, dup;
};


// The whole text must be a number: "12.5 dB" and an empty field both give NAN, which append_number
// later writes as null.
double number_field(const std::string& text) {
    if (text == "-inf") return -INFINITY;
    double value = NAN;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return NAN;
    return value;
}

// The excerpt's path relative to the run folder: the run writes into "{run_dir}/corpus" (and its
// split folders), so the part from the last "/corpus/" on still names it after the folder was
// moved. Anything that would lead out of the folder gives no link.
std::string run_relative(const std::string& output_path) {
    if (output_path.empty()) return "";
    static const std::string corpus = std::string(RunLayout::CORPUS) + "/";
    std::string rel;
    if (output_path.rfind(corpus, 0) == 0) {
        rel = output_path;
    } else {
        const auto at = output_path.rfind("/" + corpus);
        if (at == std::string::npos) return "";
        rel = output_path.substr(at + 1);
    }
    for (std::size_t begin = 0; begin <= rel.size();) {
        std::size_t end = rel.find('/', begin);
        if (end == std::string::npos) end = rel.size();
        const std::string_view part(rel.data() + begin, end - begin);
        if (part == ".." || part == "." || part.empty()) return "";
        begin = end + 1;
    }
    return rel;
}

// Returns the position of `name`, adding it at the end when it is new. Entries are never moved, so
// codes handed out earlier stay valid. The linear search suits the short lists of statuses and
// types.
int code_of(std::vector<std::string>& names, const std::string& name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i);
    names.push_back(name);
    return static_cast<int>(names.size() - 1);
}

// Appends "key":[f(item0),f(item1),...] for a column of the data; `format` appends one item.
template <class Items, class Format>
void column(std::string& out, const char* key, const Items& items, Format format) {
    // The key is written without escaping, so it must be plain text, as the literals passed below
    // are. `format` has to append exactly one JSON value for each item, or the columns of a
    // section no longer line up.
    out += '"';
    out += key;
    out += "\":[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        format(out, item);
    }
    out += ']';
}

// Numbers straight into the text, without a string each: a large run has a million of them.
void append_number(std::string& out, double value) {
    // JSON has no notation for NaN or infinity, so a missing value and a level of -inf both become
    // null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Enough for the shortest form of any double, which takes at most 24 characters, as in
    // -2.2250738585072014e-308.
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// Region bounds and predictions to the thousandth, as the manifest and the page show them.
void append_milli(std::string& out, double value) {
    // 12.34567 becomes 12346 and then 12.346. A NaN passes through the rounding and comes out as
    // null.
    append_number(out, std::round(value * 1000.0) / 1000.0);
}

void append_integer(std::string& out, long long value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// Used for the title in the data, the title of the page and the guess at the mode, so all three
// work from the same name.
std::string run_name_of(const std::string& run_dir) {
    return base_name(absolute_path_text(run_dir));
}

// One region the classifier found in a file (of any type), for the page's region columns, with
// the status of its candidates.
struct FoundRegion {
    std::size_t file, region;
    int type;
    std::string status;
};

// What the page is drawn from, as read from the run folder.
struct ReportInput {
    std::optional<JsonValue> run_json;  // report_data/run.json, when the run kept it
    std::vector<FileEntry> files;
    std::unordered_map<std::string, std::size_t> file_of;  // source -> index in `files`
    std::vector<std::string> statuses{std::begin(KNOWN_STATUSES), std::end(KNOWN_STATUSES)};
    std::vector<std::string> types{REGION_TYPE_WORDS.begin(), REGION_TYPE_WORDS.end()};
    std::vector<Candidate> candidates;  // each file's together, in manifest order within it
    std::string mode;
    std::string version;  // the release that made the run; empty for runs before it was recorded
    std::vector<FoundRegion> regions;
    std::vector<std::size_t> labelled;  // files with regions (the page then has the columns)

    std::size_t add_file(const std::string& source) {
        if (auto found = file_of.find(source); found != file_of.end()) return found->second;
        file_of.emplace(source, files.size());
        files.push_back(FileEntry{source, {}, {}, {}, {}, {}});
        return files.size() - 1;
    }
};

// report_data/run.json; a damaged one is as good as none, and the report comes from the
// manifest alone.
std::optional<JsonValue> read_run_json(const std::string& run_dir) {
    auto text = read_file_if_present(RunLayout(run_dir).report_run());
    if (!text) return std::nullopt;
    try {
        JsonValue json = json_parse(*text);
        if (json.is_object()) return json;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void read_file_outcomes(ReportInput& in) {
    for (const JsonValue& f : (*in.run_json)["files"].items()) {
        const std::size_t at = in.add_file(f["source"].string_or_empty());
        in.files[at].outcome = f["outcome"].string_or_empty();
        in.files[at].error = f["error"].string_or_empty();
    }
}

void read_candidates(const std::string& manifest, const std::string& manifest_path, ReportInput& in) {
    std::vector<ManifestLine> lines = parse_manifest(manifest, manifest_path);
    in.candidates.reserve(lines.size());
    for (ManifestLine& line : lines) {
        Candidate c;
        c.file = in.add_file(line.source);
        const double index = number_field(line.segment_index);
        // Beyond 1e18 a cast to long long would overflow; no run has that many excerpts.
        c.index = std::abs(index) <= 1e18 ? static_cast<long long>(index) : -1;
        c.start = number_field(line.start_sec);
        c.end = number_field(line.end_sec);
        c.dbfs = number_field(line.dbfs);
        c.status = code_of(in.statuses, line.status);
        c.type = line.region_type.empty() ? -1 : code_of(in.types, line.region_type);
        c.arousal = number_field(line.arousal);
        c.valence = number_field(line.valence);
        c.out = run_relative(line.output_path);
        c.dup = run_relative(line.duplicate_of);
        FileEntry& file = in.files[c.file];
        if (file.split.empty()) file.split = std::move(line.split);
        in.candidates.push_back(std::move(c));
    }
    std::stable_sort(in.candidates.begin(), in.candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.file < b.file; });
}

// The run's mode as run.json names it; for older folders, from the candidates' types and the
// folder's name.
std::string run_mode(const std::string& run_dir, const ReportInput& in) {
    std::string mode = in.run_json ? (*in.run_json)["mode"].string_or_empty() : "";
    if (mode == FIXED_WORDS.name || mode == REGIONS_WORDS.name) return mode;
    const bool typed = std::any_of(in.candidates.begin(), in.candidates.end(),
                                   [](const Candidate& c) { return c.type >= 0; });
    const bool region_folder = run_name_of(run_dir).rfind(REGIONS_WORDS.run_prefix, 0) == 0;
    return std::string(typed || region_folder ? REGIONS_WORDS.name : FIXED_WORDS.name);
}

// run.json and manifest.csv: the files, their outcomes and the candidates.
ReportInput read_report_input(const std::string& run_dir) {
    ReportInput in;
    in.run_json = read_run_json(run_dir);
    const auto manifest = read_file_if_present(RunLayout(run_dir).manifest());
    if (!manifest && !in.run_json)
        throw std::runtime_error("nothing to report: " + run_dir + " has no manifest.csv");
    if (in.run_json) read_file_outcomes(in);
    if (manifest) read_candidates(*manifest, RunLayout(run_dir).manifest(), in);
    in.mode = run_mode(run_dir, in);
    if (in.run_json) in.version = (*in.run_json)["corvane_version"].string_or_empty();
    return in;
}

// A source's waveform levels, decoded from the file itself; nothing when it does not decode.
std::optional<Envelope> decode_levels(const std::string& source) {
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) return std::nullopt;
    try {
        return compute_envelope(decode_audio_file(source));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Keeps decoded levels in report_data/, so the next report need not decode; a cache, so a
// failure to write it is no failure of the report.
void keep_levels(const std::string& run_dir, const std::string& source, const Envelope& levels) {
    FileSidecar sidecar;
    sidecar.source = source;
    sidecar.envelope = levels;
    try {
        write_file_sidecar(run_dir, sidecar);
    } catch (const std::exception&) {
    }
}

// Each file's levels (and regions) from its sidecar. A run with the report option wrote a sidecar
// for every file it decoded, so a file without one failed to decode; only older folders (without
// run.json) decode their sources here, when the options allow.
void load_levels(const std::string& run_dir, const ReportOptions& options, ReportInput& in) {
    for (FileEntry& file : in.files) {
        if (auto sidecar = read_file_sidecar(run_dir, file.source)) {
            file.envelope = std::move(sidecar->envelope);
            if (sidecar->has_regions) file.regions = std::move(sidecar->regions);
            continue;
        }
        if (in.run_json || !options.decode_sources) continue;
        if (auto levels = decode_levels(file.source)) {
            file.envelope = std::move(*levels);
            keep_levels(run_dir, file.source, *file.envelope);
        }
    }
}

// Every region the classifier found (of any type), when the run kept them, with the statuses
// of its candidates: the page's downloads write what labels/ holds, with the reviewer's labels.
void find_regions(ReportInput& in) {
    const auto exported = exported_types(in.run_json ? (*in.run_json)["settings"] : JsonValue());
    std::vector<std::vector<CandidateMark>> marks(in.files.size());
    for (const Candidate& c : in.candidates)
        marks[c.file].push_back({c.start, c.type < 0 ? "" : in.types[c.type], in.statuses[c.status]});
    for (std::size_t i = 0; i < in.files.size(); ++i) {
        if (!in.files[i].regions) continue;
        in.labelled.push_back(i);
        const auto& regions = *in.files[i].regions;
        const std::vector<std::string> region_status = region_statuses(regions, marks[i], exported);
        for (std::size_t k = 0; k < regions.size(); ++k)
            in.regions.push_back({i, k, code_of(in.types, regions[k].type), region_status[k]});
    }
}

void append_word_list(std::string& out, const std::vector<std::string>& words) {
    out += '[';
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? "," : "") + json_string(words[i]);
    out += ']';
}

void append_file_columns(std::string& out, const std::vector<FileEntry>& files, std::size_t envelope_frames) {
    out += "\"files\":{";
    column(out, "source", files, [](std::string& o, const FileEntry& f) { o += json_string(f.source); });
    out += ',';
    column(out, "name", files, [](std::string& o, const FileEntry& f) { o += json_string(base_name(f.source)); });
    out += ',';
    column(out, "split", files, [](std::string& o, const FileEntry& f) { o += json_string(f.split); });
    out += ',';
    column(out, "outcome", files, [](std::string& o, const FileEntry& f) { o += json_string(f.outcome); });
    out += ',';
    column(out, "error", files, [](std::string& o, const FileEntry& f) { o += json_string(f.error); });
    out += ',';
    column(out, "duration", files, [](std::string& o, const FileEntry& f) {
        append_number(o, f.envelope ? static_cast<double>(f.envelope->duration_ms) / 1000.0 : NAN);
    });
    out += ",\n";
    // Large runs get coarser outlines, so the page stays quick to load (10,000 files: 200).
    const std::size_t frames = std::min<std::size_t>(
        envelope_frames, std::max<std::size_t>(200, 2'000'000 / std::max<std::size_t>(files.size(), 1)));
    column(out, "envelope", files, [&](std::string& o, const FileEntry& f) {
        if (!f.envelope) {
            o += "null";
            return;
        }
        const Envelope env = coarsen(*f.envelope, frames);
        o += '[';
        append_integer(o, env.frame_ms);
        o += ",\"" + base64_encode(env.peak) + "\",\"" + base64_encode(env.rms) + "\"]";
    });
    out += "}";
}

void append_candidate_columns(std::string& out, const std::vector<Candidate>& candidates) {
    out += "\"candidates\":{";
    column(out, "file", candidates, [](std::string& o, const Candidate& c) { append_integer(o, static_cast<long long>(c.file)); });
    out += ',';
    column(out, "index", candidates, [](std::string& o, const Candidate& c) { append_integer(o, c.index); });
    out += ',';
    column(out, "start", candidates, [](std::string& o, const Candidate& c) { append_number(o, c.start); });
    out += ',';
    column(out, "end", candidates, [](std::string& o, const Candidate& c) { append_number(o, c.end); });
    out += ',';
    column(out, "dbfs", candidates, [](std::string& o, const Candidate& c) { append_number(o, c.dbfs); });
    out += ',';
    column(out, "status", candidates, [](std::string& o, const Candidate& c) { append_integer(o, c.status); });
    out += ',';
    column(out, "type", candidates, [](std::string& o, const Candidate& c) { append_integer(o, c.type); });
    out += ',';
    column(out, "arousal", candidates, [](std::string& o, const Candidate& c) { append_number(o, c.arousal); });
    out += ',';
    column(out, "valence", candidates, [](std::string& o, const Candidate& c) { append_number(o, c.valence); });
    out += ',';
    column(out, "output", candidates, [](std::string& o, const Candidate& c) { o += json_string(c.out); });
    out += ',';
    column(out, "duplicate_of", candidates, [](std::string& o, const Candidate& c) { o += json_string(c.dup); });
    out += "}";
}

void append_region_columns(std::string& out, const ReportInput& in) {
    auto region = [&in](const FoundRegion& f) -> const ReportRegion& { return (*in.files[f.file].regions)[f.region]; };
    out += "\"regions\":{";
    column(out, "file", in.regions, [](std::string& o, const FoundRegion& f) { append_integer(o, static_cast<long long>(f.file)); });
    out += ',';
    column(out, "type", in.regions, [](std::string& o, const FoundRegion& f) { append_integer(o, f.type); });
    out += ',';
    // Exact bounds: the downloads give them to the microsecond, as labels/ does.
    column(out, "start", in.regions, [&](std::string& o, const FoundRegion& f) { append_number(o, region(f).start); });
    out += ',';
    column(out, "end", in.regions, [&](std::string& o, const FoundRegion& f) { append_number(o, region(f).end); });
    out += ',';
    column(out, "arousal", in.regions, [&](std::string& o, const FoundRegion& f) { append_milli(o, region(f).arousal); });
    out += ',';
    column(out, "valence", in.regions, [&](std::string& o, const FoundRegion& f) { append_milli(o, region(f).valence); });
    out += ',';
    column(out, "confidence", in.regions, [&](std::string& o, const FoundRegion& f) {
        append_number(o, region(f).confidence.value_or(NAN));
    });
    out += ',';
    column(out, "status", in.regions, [](std::string& o, const FoundRegion& f) { o += json_string(f.status); });
    out += "}";
}

// The names labels/ gives the files of the regions, for the page's downloads.
void append_label_file_columns(std::string& out, const ReportInput& in) {
    std::vector<std::string> sources;
    for (std::size_t i : in.labelled) sources.push_back(in.files[i].source);
    const std::vector<std::string> names = label_file_names(sources);
    out += "\"label_files\":{";
    column(out, "file", in.labelled, [](std::string& o, std::size_t i) { append_integer(o, static_cast<long long>(i)); });
    out += ',';
    column(out, "name", names, [](std::string& o, const std::string& n) { o += json_string(n); });
    out += ',';
    column(out, "begin_path", sources, [](std::string& o, const std::string& s) { o += json_string(label_begin_path(s)); });
    out += "}";
}

// The page's data as one JSON text: its head, then the columns of files, candidates and regions.
std::string report_data_json(const ReportInput& in, const std::string& title, const ReportOptions& options) {
    std::string out;
    out.reserve(256 + in.candidates.size() * 96 + in.files.size() * (options.envelope_frames * 3 + 160));
    out += "{\"format\":1,\"title\":" + json_string(title) + ",\"mode\":" + json_string(in.mode) +
           ",\"sidecar\":" + json_bool(in.run_json.has_value()) +
           ",\"version\":" + (in.version.empty() ? "null" : json_string(in.version)) +
           ",\"settings\":" + (in.run_json ? json_serialize((*in.run_json)["settings"]) : "null") +
           ",\"stopped\":" + json_bool(in.run_json && (*in.run_json)["stopped"].bool_or(false)) +
           ",\"statuses\":";
    append_word_list(out, in.statuses);
    out += ",\"types\":";
    append_word_list(out, in.types);
    out += ",\n";
    append_file_columns(out, in.files, options.envelope_frames);
    out += ",\n";
    append_candidate_columns(out, in.candidates);
    if (!in.labelled.empty()) {
        out += ",\n";
        append_region_columns(out, in);
        out += ",\n";
        append_label_file_columns(out, in);
    }
    out += "}";
    return out;
}

}  // namespace

std::string collect_report_data(const std::string& run_dir, const ReportOptions& options) {
    ReportInput in = read_report_input(run_dir);
    load_levels(run_dir, options, in);
    find_regions(in);
    return report_data_json(in, run_name_of(run_dir), options);
}

// Only the run name is escaped here; data_json goes into the page unchanged. Working character by
// character keeps the ampersand of an entity just added from being escaped again.
std::string build_report_page(const std::string& data_json, const std::string& run_name) {
    std::string title;
    for (char c : run_name) {
        switch (c) {
            case '&': title += "&amp;"; break;
            case '<': title += "&lt;"; break;
            case '>': title += "&gt;"; break;
            case '"': title += "&quot;"; break;
            case '\'': title += "&#39;"; break;
            default: title += c;
        }
    }
    // Both markers are found in the template first, so neither text can land in the other.
    const std::string_view page = REPORT_PAGE_TEMPLATE;
    const auto title_at = page.find(TITLE_MARKER);
    const auto data_at = page.find(DATA_MARKER);
    // The copying below runs forward through the template, so the data marker must lie behind the
    // title marker. A violation is a fault of the program's own template, hence logic_error.
    if (title_at == std::string_view::npos || data_at == std::string_view::npos || data_at < title_at)
        throw std::logic_error("the report template lacks its markers");
    const std::size_t title_end = title_at + std::strlen(TITLE_MARKER);
    std::string out;
    out.reserve(page.size() + title.size() + data_json.size());
    out.append(page.substr(0, title_at));
    out += title;
    out.append(page.substr(title_end, data_at - title_end));
    out += data_json;
    out.append(page.substr(data_at + std::strlen(DATA_MARKER)));
    return out;
}

std::string write_report(const std::string& run_dir, const ReportOptions& options) {
    const std::string page = build_report_page(collect_report_data(run_dir, options), run_name_of(run_dir));
    const std::string path = RunLayout(run_dir).report_page();
    write_file_atomically(path, page);
    return path;
}

}  // namespace corvane
