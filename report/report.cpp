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

const char* const TITLE_MARKER = "__CORVANE_TITLE__";
const char* const DATA_MARKER = "__CORVANE_DATA__";

// The statuses and types in the order the page lists them; others found are added after.
const char* const KNOWN_STATUSES[] = {STATUS_WRITTEN, STATUS_SKIPPED_SILENT,
                                      STATUS_SKIPPED_DUPLICATE, STATUS_SKIPPED_NOT_SELECTED,
                                      STATUS_SKIPPED_TOO_SHORT};

struct FileEntry {
    std::string source;
    std::string outcome;  // "ok", "failed", "not_run"; empty when unknown (no run.json)
    std::string error;
    std::string split;
    std::optional<Envelope> envelope;
    std::optional<std::vector<ReportRegion>> regions;
};

struct Candidate {
    std::size_t file = 0;
    long long index = 0;
    double start = 0, end = 0, dbfs = 0;
    int status = 0, type = -1;
    double arousal = NAN, valence = NAN;
    std::string out, dup;
};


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

int code_of(std::vector<std::string>& names, const std::string& name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i);
    names.push_back(name);
    return static_cast<int>(names.size() - 1);
}

// Appends "key":[f(item0),f(item1),...] for a column of the data; `format` appends one item.
template <class Items, class Format>
void column(std::string& out, const char* key, const Items& items, Format format) {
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
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// Region bounds and predictions to the thousandth, as the manifest and the page show them.
void append_milli(std::string& out, double value) {
    append_number(out, std::round(value * 1000.0) / 1000.0);
}

void append_integer(std::string& out, long long value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

std::string run_name_of(const std::string& run_dir) {
    return base_name(absolute_path_text(run_dir));
}

}  // namespace

std::string build_report_data(const std::string& run_dir, const ReportOptions& options) {
    std::optional<JsonValue> run_json;
    if (auto text = read_file_if_present(RunLayout(run_dir).report_run())) {
        try {
            run_json = json_parse(*text);
            if (!run_json->is_object()) run_json.reset();
        } catch (const std::exception&) {
            run_json.reset();  // a damaged sidecar: report from the manifest alone
        }
    }
    const auto manifest = read_file_if_present(RunLayout(run_dir).manifest());
    if (!manifest && !run_json)
        throw std::runtime_error("nothing to report: " + run_dir + " has no manifest.csv");

    std::vector<FileEntry> files;
    std::unordered_map<std::string, std::size_t> file_of;
    auto add_file = [&](const std::string& source) {
        if (auto found = file_of.find(source); found != file_of.end()) return found->second;
        file_of.emplace(source, files.size());
        files.push_back(FileEntry{source, {}, {}, {}, {}, {}});
        return files.size() - 1;
    };
    if (run_json) {
        for (const JsonValue& f : (*run_json)["files"].items()) {
            const std::size_t at = add_file(f["source"].string_or_empty());
            files[at].outcome = f["outcome"].string_or_empty();
            files[at].error = f["error"].string_or_empty();
        }
    }

    std::vector<std::string> statuses(std::begin(KNOWN_STATUSES), std::end(KNOWN_STATUSES));
    std::vector<std::string> types(REGION_TYPE_WORDS.begin(), REGION_TYPE_WORDS.end());
    std::vector<Candidate> candidates;
    if (manifest) {
        std::vector<ManifestLine> lines = parse_manifest(*manifest, RunLayout(run_dir).manifest());
        candidates.reserve(lines.size());
        for (ManifestLine& line : lines) {
            Candidate c;
            c.file = add_file(line.source);
            const double index = number_field(line.segment_index);
            // Beyond 1e18 a cast to long long would overflow; no run has that many excerpts.
            c.index = std::abs(index) <= 1e18 ? static_cast<long long>(index) : -1;
            c.start = number_field(line.start_sec);
            c.end = number_field(line.end_sec);
            c.dbfs = number_field(line.dbfs);
            c.status = code_of(statuses, line.status);
            c.type = line.region_type.empty() ? -1 : code_of(types, line.region_type);
            c.arousal = number_field(line.arousal);
            c.valence = number_field(line.valence);
            c.out = run_relative(line.output_path);
            c.dup = run_relative(line.duplicate_of);
            FileEntry& file = files[c.file];
            if (file.split.empty()) file.split = std::move(line.split);
            candidates.push_back(std::move(c));
        }
    }
    // Each file's candidates together, in manifest order within the file.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.file < b.file; });

    std::string mode;
    if (run_json) mode = (*run_json)["mode"].string_or_empty();
    // The release that made the run; runs of releases before it was recorded have none.
    const std::string version = run_json ? (*run_json)["corvane_version"].string_or_empty() : "";
    if (mode != FIXED_WORDS.name && mode != REGIONS_WORDS.name) {
        const bool typed = std::any_of(candidates.begin(), candidates.end(),
                                       [](const Candidate& c) { return c.type >= 0; });
        const bool region_folder = run_name_of(run_dir).rfind(REGIONS_WORDS.run_prefix, 0) == 0;
        mode = typed || region_folder ? REGIONS_WORDS.name : FIXED_WORDS.name;
    }

    for (FileEntry& file : files) {
        if (auto sidecar = read_file_sidecar(run_dir, file.source)) {
            file.envelope = std::move(sidecar->envelope);
            if (sidecar->has_regions) file.regions = std::move(sidecar->regions);
            continue;
        }
        // A run with the report option wrote a sidecar for every file it decoded; a file without
        // one failed to decode, so only older folders are decoded here.
        if (run_json || !options.decode_sources) continue;
        std::error_code ec;
        if (!fs::is_regular_file(file.source, ec)) continue;
        try {
            FileSidecar sidecar;
            sidecar.source = file.source;
            sidecar.envelope = compute_envelope(decode_audio_file(file.source));
            file.envelope = sidecar.envelope;
            try {
                write_file_sidecar(run_dir, sidecar);  // so the next report need not decode
            } catch (const std::exception&) {
            }
        } catch (const std::exception&) {
        }
    }

    // Every region the classifier found (of any type), when the run kept them, with the statuses
    // of its candidates, and the names labels/ gives their files: the page's downloads write
    // what labels/ holds, with the reviewer's labels.
    struct Found {
        std::size_t file;
        const ReportRegion* region;
        int type;
        std::string status;
    };
    std::vector<Found> found;
    std::vector<std::size_t> labelled;  // files with regions
    const auto exported = exported_types(run_json ? (*run_json)["settings"] : JsonValue());
    std::vector<std::vector<CandidateMark>> marks(files.size());
    for (const Candidate& c : candidates)
        marks[c.file].push_back({c.start, c.type < 0 ? "" : types[c.type], statuses[c.status]});
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].regions) continue;
        labelled.push_back(i);
        const std::vector<std::string> region_status = region_statuses(*files[i].regions, marks[i], exported);
        for (std::size_t k = 0; k < files[i].regions->size(); ++k) {
            const ReportRegion& r = (*files[i].regions)[k];
            found.push_back({i, &r, code_of(types, r.type), region_status[k]});
        }
    }
    const bool any_regions = !labelled.empty();
    std::string out;
    out.reserve(256 + candidates.size() * 96 + files.size() * (options.envelope_frames * 3 + 160));
    out += "{\"format\":1,\"title\":" + json_string(run_name_of(run_dir)) +
           ",\"mode\":" + json_string(mode) + ",\"sidecar\":" + json_bool(run_json.has_value()) +
           ",\"version\":" + (version.empty() ? "null" : json_string(version)) +
           ",\"settings\":" + (run_json ? json_serialize((*run_json)["settings"]) : "null") +
           ",\"stopped\":" + json_bool(run_json && (*run_json)["stopped"].bool_or(false)) +
           ",\"statuses\":";
    out += '[';
    for (std::size_t i = 0; i < statuses.size(); ++i) out += (i ? "," : "") + json_string(statuses[i]);
    out += "],\"types\":[";
    for (std::size_t i = 0; i < types.size(); ++i) out += (i ? "," : "") + json_string(types[i]);
    out += "],\n\"files\":{";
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
        options.envelope_frames, std::max<std::size_t>(200, 2'000'000 / std::max<std::size_t>(files.size(), 1)));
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
    out += "},\n\"candidates\":{";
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

    if (any_regions) {
        out += ",\n\"regions\":{";
        column(out, "file", found, [](std::string& o, const Found& f) { append_integer(o, static_cast<long long>(f.file)); });
        out += ',';
        column(out, "type", found, [](std::string& o, const Found& f) { append_integer(o, f.type); });
        out += ',';
        // Exact bounds: the downloads give them to the microsecond, as labels/ does.
        column(out, "start", found, [](std::string& o, const Found& f) { append_number(o, f.region->start); });
        out += ',';
        column(out, "end", found, [](std::string& o, const Found& f) { append_number(o, f.region->end); });
        out += ',';
        column(out, "arousal", found, [](std::string& o, const Found& f) { append_milli(o, f.region->arousal); });
        out += ',';
        column(out, "valence", found, [](std::string& o, const Found& f) { append_milli(o, f.region->valence); });
        out += ',';
        column(out, "confidence", found, [](std::string& o, const Found& f) {
            append_number(o, f.region->confidence.value_or(NAN));
        });
        out += ',';
        column(out, "status", found, [](std::string& o, const Found& f) { o += json_string(f.status); });
        out += "},\n\"label_files\":{";
        std::vector<std::string> sources;
        for (std::size_t i : labelled) sources.push_back(files[i].source);
        const std::vector<std::string> names = label_file_names(sources);
        column(out, "file", labelled, [](std::string& o, std::size_t i) { append_integer(o, static_cast<long long>(i)); });
        out += ',';
        column(out, "name", names, [](std::string& o, const std::string& n) { o += json_string(n); });
        out += ',';
        column(out, "begin_path", sources, [](std::string& o, const std::string& s) { o += json_string(label_begin_path(s)); });
        out += "}";
    }
    out += "}";
    return out;
}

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
    const std::string page = build_report_page(build_report_data(run_dir, options), run_name_of(run_dir));
    const std::string path = RunLayout(run_dir).report_page();
    write_file_atomically(path, page);
    return path;
}

}  // namespace corvane
