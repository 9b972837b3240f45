#include "regions/run_labels.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include "core/inputs.h"
#include "core/run_layout.h"
#include "report/labels.h"
#include "runs/run_journal.h"
#include "util/file_io.h"
#include "util/file_names.h"
#include "util/path_text.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Times pass through six-decimal text, and a run-wide table's are sums of such: a change smaller
// than a tenth of a sample at 22050 Hz is no correction.
constexpr double SAME_TIME_SEC = 5e-6;

std::string canonical_text(const std::string& path) { return fs::weakly_canonical(fs::path(path)).string(); }

bool at_or_under(const std::string& path, const std::string& top) {
    return path == top || path.starts_with(path_join(top, ""));
}

// A label's first word, which is all a window takes from it; the rest is a note.
std::string label_word(const std::string& text) {
    const auto b = text.find_first_not_of(" \t");
    return b == std::string::npos ? "" : text.substr(b, text.find_first_of(" \t", b) - b);
}

// The same spans and labels in any order (a tool may keep its regions in another), up to the file's
// end: a Raven table cuts a span there that a label track lets run on over the padded window.
bool same_spans(std::vector<LabelSpan> a, std::vector<LabelSpan> b, double duration_sec) {
    if (a.size() != b.size()) return false;
    for (auto* spans : {&a, &b})
        for (LabelSpan& s : *spans) {
            s.label = label_word(s.label);
            s.start = std::min(s.start, duration_sec);
            s.end = std::min(s.end, duration_sec);
        }
    const auto order = [](const LabelSpan& x, const LabelSpan& y) {
        return std::tie(x.start, x.end, x.label) < std::tie(y.start, y.end, y.label);
    };
    std::sort(a.begin(), a.end(), order);
    std::sort(b.begin(), b.end(), order);
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::fabs(a[i].start - b[i].start) > SAME_TIME_SEC || std::fabs(a[i].end - b[i].end) > SAME_TIME_SEC ||
            a[i].label != b[i].label)
            return false;
    return true;
}

// One place a file's labels may be: what the run wrote there, and what is there now.
struct Place {
    std::string shown;  // its path (and task), escaped for messages
    std::vector<LabelSpan> written, now;
};

// The spans of a run-wide table by Begin Path; `known` refuses a path that is no file of the run.
std::map<std::string, std::vector<LabelSpan>> spans_by_path(const std::vector<LabelSpan>& spans,
                                                            const std::string& shown,
                                                            const std::set<std::string>* known) {
    std::map<std::string, std::vector<LabelSpan>> out;
    for (const LabelSpan& s : spans) {
        if (known && !known->count(s.begin_path))
            throw std::runtime_error(shown + ", line " + std::to_string(s.line) + ": the Begin Path '" + s.begin_path +
                                     "' is no file of the run; give each selection the path of its file as the "
                                     "run wrote it");
        out[s.begin_path].push_back(s);
    }
    return out;
}

// Refuses a file in `dir` with the tail `tail` whose name is no file of the run: its labels would
// be left out unseen.
void refuse_strangers(const std::string& dir, const std::string& tail, const std::set<std::string>& names) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(tail) || name.size() == tail.size() || names.count(name.substr(0, name.size() - tail.size())))
            continue;
        std::string some;
        int n = 0;
        for (auto it = names.begin(); it != names.end() && n < 3; ++it, ++n) some += (n ? ", " : "") + *it + tail;
        throw std::runtime_error(escape_path_text(entry.path().string()) +
                                 ": no file of the run has this name; keep the name the run gave it (" + some +
                                 (names.size() > 3 ? ", ..." : "") + ")");
    }
}

}  // namespace

std::optional<std::string> labels_run_folder(const std::string& path) {
    const fs::path given = fs::weakly_canonical(fs::path(path));
    // labels/ and its folders lie at most three levels below the run folder.
    fs::path dir = given;
    for (int up = 0; up < 4; ++up, dir = dir.parent_path()) {
        if (!is_run_folder(dir.string())) continue;
        const std::string labels = RunLayout(dir.string()).labels();
        if (up == 0 && !fs::is_directory(labels))
            throw std::runtime_error(escape_path_text(path) + " holds no labels/: write them with 'corvane-cli labels " +
                                     escape_path_text(path) + "', correct them, then build the tables from them");
        if (up == 0 || at_or_under(given.string(), labels)) return dir.string();
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<RunTrack> read_run_tracks(const std::string& run_dir, const std::string& path,
                                      std::vector<std::string>& untracked) {
    const RunLayout run(canonical_text(run_dir));
    const std::string given = canonical_text(path);
    std::vector<LabelFile> files = read_label_files(run_dir);
    // The sources as run.files holds them, absolute from where the run was started.
    std::map<std::string, std::string> absolute;
    for (const RunInput& in : read_run_inputs(run_dir)) absolute.emplace(in.path, in.absolute);
    std::vector<std::string> given_sources;
    std::set<std::string> names, begin_paths;
    for (LabelFile& f : files) {
        given_sources.push_back(f.source);
        const auto a = absolute.find(f.source);
        f.source = a != absolute.end() ? a->second : absolute_path_text(f.source);
        names.insert(f.name);
        begin_paths.insert(label_begin_path(f.source));
    }
    for (const auto& [dir, tail] : {std::pair{run.labels_audacity(), ".txt"}, {run.labels_raven(), ".selections.txt"}})
        if (at_or_under(dir, given) || at_or_under(given, dir)) refuse_strangers(dir, tail, names);

    // The run-wide table, as the run wrote it and as it is now.
    const std::string run_wide = run.labels_raven_run();
    std::map<std::string, std::vector<LabelSpan>> run_wide_written, run_wide_now;
    std::optional<std::string> run_wide_text;
    if (at_or_under(run_wide, given) && (run_wide_text = read_file_if_present(run_wide))) {
        const std::string shown = escape_path_text(run_wide);
        run_wide_now = spans_by_path(read_raven_selections(*run_wide_text, shown), shown, &begin_paths);
        run_wide_written = spans_by_path(read_raven_selections(raven_table(files, true), shown), shown, nullptr);
    }

    // Label Studio exports of the tasks the run wrote, by the source each task names.
    std::map<std::string, std::vector<std::pair<std::string, std::vector<LabelSpan>>>> exported;
    std::set<std::string> task_sources;
    for (const LabelFile& f : files) task_sources.insert(escape_path_text(f.source));
    std::error_code ec;
    std::vector<std::string> exports;
    for (const auto& entry : fs::directory_iterator(run.labels_studio(), ec))
        if (entry.path().extension() == ".json" && entry.path() != fs::path(run.labels_studio_tasks()) &&
            at_or_under(entry.path().string(), given))
            exports.push_back(entry.path().string());
    std::sort(exports.begin(), exports.end());
    for (const std::string& where : exports) {
        for (LabelStudioTask& task : read_label_studio_export(read_whole_file(where), escape_path_text(where))) {
            if (!task_sources.count(task.source))
                throw std::runtime_error(task.shown + ": its audio " + task.source +
                                         " is no file of the run; export the tasks of this run's tasks.json only");
            exported[task.source].emplace_back(task.shown, std::move(task.spans));
        }
    }

    std::vector<RunTrack> tracks;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const LabelFile& file = files[i];
        std::vector<Place> places;
        auto add = [&](const std::string& where, const std::string& written, bool raven) {
            if (!at_or_under(where, given)) return;
            const auto text = read_file_if_present(where);
            if (!text) return;
            const std::string shown = escape_path_text(where);
            auto read = [&](const std::string& t, bool as_raven) {
                return as_raven ? read_raven_selections(t, shown) : read_audacity_labels(t, shown);
            };
            // A person may have saved a Raven table over the track, or the other way round.
            places.push_back({shown, read(written, raven), read(*text, is_raven_selections(*text))});
        };
        add(run.labels_audacity(file.name), audacity_track(file), false);
        add(run.labels_raven(file.name), raven_table({file}, false), true);
        const std::string begin_path = label_begin_path(file.source);
        if (run_wide_text)
            places.push_back({escape_path_text(run_wide), run_wide_written[begin_path], run_wide_now[begin_path]});
        std::vector<LabelSpan> predicted;
        for (const LabelRegion& r : file.regions) predicted.push_back({r.start, r.end, r.label});
        for (auto& [shown, spans] : exported[escape_path_text(file.source)]) places.push_back({shown, predicted, spans});
        if (places.empty()) {
            untracked.push_back(given_sources[i]);
            continue;
        }
        const Place* taken = &places.front();
        const Place* changed = nullptr;
        for (const Place& p : places) {
            if (same_spans(p.written, p.now, file.duration_sec)) continue;
            // The report's downloads give every format the same corrections.
            if (changed && same_spans(changed->now, p.now, file.duration_sec)) continue;
            if (changed)
                throw std::runtime_error(escape_path_text(file.source) + ": its labels were changed in two files, " +
                                         changed->shown + " and " + p.shown +
                                         ": keep the corrections in one of them, or give that one alone to --labels");
            changed = taken = &p;
        }
        if (!fs::is_regular_file(file.source))
            throw std::runtime_error(taken->shown + ": the audio it labels, " +
                                     escape_path_text(file.source) +
                                     ", is missing: put it back where the run found it, or copy the track beside the "
                                     "audio as " + escape_path_text(file_stem(file.source)) +
                                     ".txt and give that folder to --labels");
        tracks.push_back({file.source, taken->shown, file.duration_sec, taken->now});
    }
    return tracks;
}

}  // namespace corvane
