#include "regions/table_builder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "analysis/analysis_pool.h"
#include "audio/audio_shape.h"
#include "regions/run_labels.h"
#include "runs/run_types.h"
#include "util/file_io.h"
#include "core/inputs.h"
#include "util/ordered_ahead.h"
#include "util/file_names.h"
#include "util/path_text.h"

namespace corvane {

namespace {

// The affect masks reach this column.
constexpr std::size_t AFFECT_MIN_COLUMNS = 603;
// A span that ends this close to its file's end reaches it: a run's label files give durations
// in whole milliseconds.
constexpr double FILE_END_SLACK_SEC = 0.001;

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    // For blank text substr would otherwise start at npos and throw std::out_of_range.
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Splits one CSV line; a field may be double-quoted (the file column can hold commas).
std::vector<std::string> split_csv_line(const std::string& line) {
    // Starting with one field means an empty line gives one empty field, and a line with two
    // separating commas gives three.
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            // A doubled quote inside quotes stands for one, so "a ""b"", c" becomes the single
            // field a "b", c. The extra increment skips the second quote of the pair.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                out.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                out.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else if (c != '\r') {
            // read_ratings opens the file in binary mode, so a CRLF line still ends in \r here;
            // outside quotes it is dropped.
            out.back() += c;
        }
    }
    return out;
}

// The whole trimmed field must be one finite number, so "0.5x", "nan" and an empty field are
// refused. from_chars ignores the locale and takes no leading plus sign, so "+0.5" is refused too.
// `value` may already have changed when the result is false.
bool parse_finite(const std::string& text, double& value) {
    std::string t = trim(text);
    if (t.empty()) return false;
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, value);
    return ec == std::errc() && ptr == end && std::isfinite(value);
}

// Lets differently written relative paths compare equal as text: `.\fore\a.wav` and
// `././fore/a.wav` both become `fore/a.wav`. A "./" further inside the path is left as it is.
std::string normalise_key(std::string key) {
    for (char& c : key)
        if (c == '\\') c = '/';
    while (key.rfind("./", 0) == 0) key.erase(0, 2);
    return key;
}

// The target arrives as ready text, so `digits` rounds the features only. The 12 characters per
// value are just an estimate for the reservation; longer numbers make the string grow.
std::string table_row(const std::vector<double>& features, const std::string& target, int digits) {
    std::string row;
    row.reserve(features.size() * 12 + target.size() + 1);
    for (double v : features) {
        row += format_table_number(v, digits);
        row += ',';
    }
    row += target;
    row += '\n';
    return row;
}

std::string header_line(const std::vector<std::string>& names, const std::string& target) {
    std::string line;
    for (const auto& n : names) {
        line += n;
        line += ',';
    }
    return line + target + "\n";
}

// A window's label from the spans of its recording's track: the one label of every span it
// overlaps, when spans of that label cover it wholly; -1 across two labels, -2 not wholly
// covered (or in no span). Bounds may lie a few microseconds off: the track keeps six decimals,
// and a run-wide table's times within a file are sums of such (a sample lasts 45 microseconds).
int window_label(const std::vector<std::pair<LabelSpan, int>>& track, double t0, double t1) {
    constexpr double EPS = 5e-6;
    std::vector<const LabelSpan*> over;
    int label = -3;
    for (const auto& [span, l] : track) {
        if (!(span.start < t1 - EPS && span.end > t0 + EPS)) continue;
        if (label != -3 && l != label) return -1;
        label = l;
        over.push_back(&span);
    }
    if (over.empty()) return -2;
    std::sort(over.begin(), over.end(), [](const LabelSpan* a, const LabelSpan* b) { return a->start < b->start; });
    double covered = t0;
    for (const LabelSpan* s : over) {
        if (s->start > covered + EPS) return -2;
        covered = std::max(covered, s->end);
    }
    return covered + EPS >= t1 ? label : -2;
}

}  // namespace

int span_label(const LabelSpan& span, const std::string& file) {
    const auto b = span.label.find_first_not_of(" \t");
    const std::string word = b == std::string::npos ? "" : span.label.substr(b, span.label.find_first_of(" \t", b) - b);
    for (int l = 0; l < 3; ++l)
        if (word == LABEL_FOLDERS[l]) return l + 1;
    if (word == "none") return 0;
    throw std::runtime_error(file + (span.line ? ", line " + std::to_string(span.line) : "") + ": unknown label '" +
                             span.label + "' (fore, back, backfore or none)");
}

std::string format_table_number(double value, int digits) {
    char buf[64];
    std::to_chars_result r;
    if (digits > 0 && std::isfinite(value)) {
        r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, std::min(digits, 17));
        // Rounding can push a value past the double range: the largest double, about 1.7977e308,
        // becomes 1.8e+308 at two digits. Such text fails to read back, and the exact form below
        // is used instead.
        double back = 0;
        auto [ptr, ec] = std::from_chars(buf, r.ptr, back);
        if (ec == std::errc() && ptr == r.ptr && std::isfinite(back)) return std::string(buf, r.ptr);
    }
    // The float nearest to 0.1, widened to a double, is 0.10000000149011612; recognising it as a
    // float lets it be written as 0.1. Infinities and NaN take the double branch.
    float f = static_cast<float>(value);
    if (std::isfinite(value) && static_cast<double>(f) == value)
        r = std::to_chars(buf, buf + sizeof buf, f);
    else
        r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::map<std::string, Rating> read_ratings(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": " + std::generic_category().message(errno));
    std::map<std::string, Rating> out;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Blank lines are skipped but still counted, so the numbers in error messages match the
        // lines of the file.
        if (number == 1 || trim(line).empty()) continue;  // header
        auto fields = split_csv_line(line);
        auto where = path + " line " + std::to_string(number) + ": ";
        if (fields.size() != 3)
            throw std::runtime_error(where + "expected file,arousal,valence, got " +
                                     std::to_string(fields.size()) + " fields");
        Rating r;
        if (!parse_finite(fields[1], r.arousal) || !parse_finite(fields[2], r.valence))
            throw std::runtime_error(where + "arousal and valence must be finite numbers");
        // The affect models are trained and read on this scale; a 1-9 or 0-100 scale would pass
        // silently and predict nonsense.
        if (std::fabs(r.arousal) > 1.0 || std::fabs(r.valence) > 1.0)
            throw std::runtime_error(where + "arousal and valence must lie in [-1, 1], got " +
                                     trim(fields[1]) + " and " + trim(fields[2]));
        std::string key = normalise_key(trim(fields[0]));
        if (key.empty()) throw std::runtime_error(where + "empty file name");
        // Duplicates are found after normalising, so `fore\a.wav` and `./fore/a.wav` count as the
        // same file.
        if (!out.emplace(key, r).second) throw std::runtime_error(where + key + " is rated twice");
    }
    return out;
}

TableBuildResult build_tables(const TableBuildSettings& settings, const WindowVectorsFn& vectors,
                              const std::function<void(const std::string&)>& log) {
    // A deferred future runs `vectors` in the thread that asks for its result, so this overload
    // starts no thread of its own.
    return build_tables(
        settings,
        [&](const std::string& path) { return std::async(std::launch::deferred, vectors, path); },
        1, log);
}

namespace {

// The ratings, each rated file checked to exist in the corpus.
std::map<std::string, Rating> checked_ratings(const TableBuildSettings& settings) {
    std::map<std::string, Rating> ratings;
    if (settings.ratings_csv) ratings = read_ratings(*settings.ratings_csv);
    for (const auto& [rel, rating] : ratings)
        if (!std::filesystem::is_regular_file(path_join(settings.corpus_dir, rel)))
            throw std::runtime_error("rated file not found: " + path_join(settings.corpus_dir, rel));
    return ratings;
}

struct CorpusItem {
    std::string rel;       // relative to `root`
    int label = 0;         // 1, 2, 3 by its label folder; 0: rated only, or labelled by its track
    std::string root;      // the corpus, or the folder of annotated recordings; empty: rel is absolute
    bool tracked = false;  // labelled by its track, window by window
    std::vector<std::pair<LabelSpan, int>> track;  // spans and their labels
    std::optional<double> duration_sec{};  // of the audio, when known before its analysis
};

// Each span with its label, every label checked.
std::vector<std::pair<LabelSpan, int>> labelled_spans(std::vector<LabelSpan> spans, const std::string& shown) {
    std::vector<std::pair<LabelSpan, int>> out;
    for (LabelSpan& span : spans) {
        const int l = span_label(span, shown);
        out.emplace_back(std::move(span), l);
    }
    return out;
}

// Files in analysis order: the label folders, then rated files found nowhere else.
std::vector<CorpusItem> corpus_items(const std::string& corpus, const std::map<std::string, Rating>& ratings,
                                     const std::function<void(const std::string&)>& log) {
    const std::string prefix = path_join(corpus, "");
    std::vector<CorpusItem> items;
    std::set<std::string> seen;
    for (int l = 0; l < 3 && !corpus.empty(); ++l) {
        std::vector<std::string> skipped;
        for (const auto& path : find_audio_files({path_join(corpus, LABEL_FOLDERS[l])}, {}, &skipped)) {
            std::string rel = path.substr(prefix.size());
            if (seen.insert(rel).second) items.push_back({rel, l + 1, corpus, false, {}});
        }
        for (const auto& dir : skipped) log(skipped_run_folder_line(dir));
    }
    for (const auto& [rel, rating] : ratings)
        if (seen.insert(rel).second) items.push_back({rel, 0, corpus, false, {}});
    return items;
}

// The annotated recordings under `root`, each with its track read, and refused, before any file
// is analysed; those without a track are listed in `result` and left out.
std::vector<CorpusItem> tracked_items(const std::string& root, TableBuildResult& result,
                                      const std::function<void(const std::string&)>& log) {
    const std::string root_prefix = path_join(root, "");
    std::vector<CorpusItem> items;
    std::vector<std::string> skipped;
    std::map<std::string, std::string> claimed;  // track -> the audio file it labels
    for (const auto& path : find_audio_files({root}, {}, &skipped)) {
        const std::string rel = path.substr(root_prefix.size());
        // An Audacity track or a Raven table, under the names either program saves it by; with
        // two, or one beside two audio files of its stem, which labels what would be a guess.
        const std::string folder = std::filesystem::path(path).parent_path().string(), stem = file_stem(path);
        std::string track_path;
        std::optional<std::string> text;
        for (const char* tail : {".txt", ".selections.txt", ".Table.1.selections.txt"}) {
            const std::string candidate = path_join(folder, stem + tail);
            std::optional<std::string> found = read_file_if_present(candidate);
            if (!found) continue;
            if (text)
                throw std::runtime_error(escape_path_text(path) + ": two label tracks beside it, " +
                                         escape_path_text(track_path) + " and " + escape_path_text(candidate) +
                                         ": keep the one that labels it");
            track_path = candidate;
            text = std::move(found);
        }
        if (text && !claimed.emplace(track_path, path).second)
            throw std::runtime_error(escape_path_text(track_path) + ": beside two audio files of its name, " +
                                     escape_path_text(claimed[track_path]) + " and " + escape_path_text(path) +
                                     ": move one of them (and its track) to a folder of its own");
        if (!text) {
            result.untracked.push_back(escape_path_text(rel));
            log(escape_path_text(rel) + ": no label track " + escape_path_text(stem + ".txt") + " beside it; left out");
            continue;
        }
        const std::string shown = escape_path_text(track_path);
        items.push_back({rel, 0, root, true,
                         labelled_spans(is_raven_selections(*text) ? read_raven_selections(*text, shown)
                                                                   : read_audacity_labels(*text, shown),
                                        shown),
                         std::nullopt});
    }
    for (const auto& dir : skipped) log(skipped_run_folder_line(dir));
    return items;
}

// The recordings a Label Studio export names, each labelled by its task's annotation.
std::vector<CorpusItem> exported_items(const std::string& path, const std::function<void(const std::string&)>& log) {
    const auto text = read_file_if_present(path);
    if (!text) throw std::runtime_error(escape_path_text(path) + ": not a file that can be read");
    std::vector<CorpusItem> items;
    std::map<std::string, std::string> tasks;  // audio -> the task that labels it
    for (LabelStudioTask& task : read_label_studio_export(*text, escape_path_text(path))) {
        const std::string audio = unescape_path_text(task.source);
        if (!std::filesystem::is_regular_file(audio))
            throw std::runtime_error(task.shown + ": the audio it labels, " + task.source +
                                     ", is missing: put it back, or give the task the audio's path as its \"source\"");
        if (!tasks.emplace(audio, task.shown).second)
            throw std::runtime_error(task.shown + ": " + task.source + " is labelled by " + tasks[audio] +
                                     " too: export one annotation per task");
        log(task.source + ": labels from " + task.shown);
        items.push_back({audio, 0, "", true, labelled_spans(std::move(task.spans), task.shown), std::nullopt});
    }
    return items;
}

// The recordings of run folder `run_dir`, labelled by the files of its labels/ at or under `path`.
std::vector<CorpusItem> run_tracked_items(const std::string& run_dir, const std::string& path,
                                          TableBuildResult& result, const std::function<void(const std::string&)>& log) {
    std::vector<std::string> untracked;
    std::vector<CorpusItem> items;
    for (RunTrack& t : read_run_tracks(run_dir, path, untracked)) {
        log(escape_path_text(t.audio) + ": labels from " + t.shown);
        items.push_back({t.audio, 0, "", true, labelled_spans(std::move(t.spans), t.shown), t.duration_sec});
    }
    for (const std::string& source : untracked) {
        result.untracked.push_back(escape_path_text(source));
        log(escape_path_text(source) + ": no label file under " + escape_path_text(path) + "; left out");
    }
    return items;
}

// The rows of the three tables (and the row sources) as text, file after file.
class TableRows {
public:
    TableRows(const TableBuildSettings& settings, TableBuildResult& result) : settings_(settings), result_(result) {}

    // The windows of `item` (shown as `shown`), with its rating when it has one.
    void add(const CorpusItem& item, const std::string& shown, const std::vector<WindowVector>& windows,
             const Rating* rating) {
        for (std::size_t w = 0; w < windows.size(); ++w) {
            const WindowVector& wv = windows[w];
            check_names(shown, w, wv);
            const int label = item.tracked ? tracked_label(item, w, w + 1 == windows.size()) : item.label;
            if (label) {
                class_rows_ += table_row(wv.vector, std::to_string(label), settings_.digits);
                ++result_.label_rows[label - 1];
                if (settings_.row_sources)
                    sources_ += escape_path_text(item.rel, PathTextField::line_field) + "\t" + std::to_string(w) + "\n";
            }
            if (rating && !item.tracked) {
                arousal_rows_ += table_row(wv.vector, format_table_number(rating->arousal), settings_.digits);
                valence_rows_ += table_row(wv.vector, format_table_number(rating->valence), settings_.digits);
                ++result_.affect_rows;
            }
        }
    }

    // Refuses tables the models cannot be trained from, and counts their feature columns.
    void check(bool rated) const {
        for (int l = 0; l < 3; ++l)
            if (result_.label_rows[l] == 0)
                throw std::runtime_error(
                    std::string("the classifier needs windows of all three labels; none came from ") +
                    (settings_.corpus_dir.empty()
                         ? "the label tracks (" + std::string(LABEL_FOLDERS[l]) + ")"
                         : path_join(settings_.corpus_dir, LABEL_FOLDERS[l]) +
                               (settings_.labels_dir ? " or the label tracks" : "")));
        result_.columns = names_.size();
        if (rated && result_.columns < AFFECT_MIN_COLUMNS)
            throw std::runtime_error("window vectors have " + std::to_string(result_.columns) +
                                     " entries; the affect models need at least " + std::to_string(AFFECT_MIN_COLUMNS));
    }

    void write(bool rated) const {
        std::filesystem::create_directories(settings_.output_dir);
        auto write_table = [&](const std::string& name, const std::string& target, const std::string& rows) {
            std::string path = path_join(settings_.output_dir, name);
            write_file_atomically(path, header_line(names_, target) + rows);
            result_.written.push_back(path);
        };
        write_table("features_BF90.csv", "label", class_rows_);
        if (rated && result_.affect_rows > 0) {
            write_table("arousal_data.csv", "arousal", arousal_rows_);
            write_table("valence_data.csv", "valence", valence_rows_);
        }
        if (settings_.row_sources) write_file_atomically(*settings_.row_sources, sources_);
    }

private:
    // Window w's label by the track: 0 (no row) across two labels, not wholly in a span, or in a
    // "none" span, each counted. The last window is padded past the audio's end, and a span that
    // reaches that end covers it: a Raven table cuts its spans there, a label track may not.
    int tracked_label(const CorpusItem& item, std::size_t w, bool last) {
        const double t0 = window_time(static_cast<long long>(w));
        double t1 = window_time(static_cast<long long>(w) + 1);
        if (last)
            if (const std::optional<double> d = duration_of(item); d && *d < t1)
                t1 = std::max(t0, *d - FILE_END_SLACK_SEC);
        const int label = window_label(item.track, t0, t1);
        if (label == -1) ++result_.straddling;
        if (label == -2) ++result_.outside;
        if (label == 0) ++result_.labelled_none;
        return label < 0 ? 0 : label;
    }

    // The audio's length from its header (or decoded), read only for a last window; nothing when
    // it cannot be read, and the window then keeps its padded end.
    static std::optional<double> duration_of(const CorpusItem& item) {
        if (item.duration_sec) return item.duration_sec;
        try {
            const AudioShape shape = audio_shape(path_join(item.root, item.rel));
            if (shape.sample_rate > 0) return static_cast<double>(shape.frames) / shape.sample_rate;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }

    // Every window of every file has the first window's descriptors.
    void check_names(const std::string& shown, std::size_t w, const WindowVector& wv) {
        if (wv.names.size() != wv.vector.size())
            throw std::runtime_error(shown + ": a window has " + std::to_string(wv.names.size()) + " names for " +
                                     std::to_string(wv.vector.size()) + " values");
        if (names_.empty()) {
            names_ = wv.names;
        } else if (wv.names != names_) {
            throw std::runtime_error(shown + ": window " + std::to_string(w) + " has other descriptors (" +
                                     std::to_string(wv.names.size()) + ") than the first (" +
                                     std::to_string(names_.size()) + ")");
        }
    }

    const TableBuildSettings& settings_;
    TableBuildResult& result_;
    std::vector<std::string> names_;
    std::string class_rows_, arousal_rows_, valence_rows_, sources_;
};

}  // namespace

TableBuildResult build_tables(const TableBuildSettings& settings, const StartWindowVectors& start,
                              std::size_t jobs, const std::function<void(const std::string&)>& log,
                              const TableBuildControl& control) {
    const std::string& corpus = settings.corpus_dir;
    const std::map<std::string, Rating> ratings = checked_ratings(settings);
    TableBuildResult result;
    std::vector<CorpusItem> items = corpus_items(corpus, ratings, log);
    if (settings.labels_dir) {
        // A mistyped path would otherwise read as recordings without tracks.
        if (!std::filesystem::exists(*settings.labels_dir))
            throw std::runtime_error(escape_path_text(*settings.labels_dir) + ": no such file or folder");
        const std::optional<std::string> run_dir = labels_run_folder(*settings.labels_dir);
        const std::string& path = *settings.labels_dir;
        std::vector<CorpusItem> tracked = run_dir                               ? run_tracked_items(*run_dir, path, result, log)
                                          : std::filesystem::is_directory(path) ? tracked_items(path, result, log)
                                                                                : exported_items(path, log);
        std::move(tracked.begin(), tracked.end(), std::back_inserter(items));
    }
    OrderedAhead<std::vector<WindowVector>> ahead(
        items.size(), jobs, [&](std::size_t i) { return start(path_join(items[i].root, items[i].rel)); });
    TableRows rows(settings, result);
    const auto stop = [&] { return control.stop && control.stop(); };
    for (std::size_t i = 0; i < items.size(); ++i) {
        const CorpusItem& item = items[i];
        // Names in log lines and messages in the manifest's escaped form, so they stay UTF-8
        // and can be turned back into the file's bytes; the row sources escape tabs and line
        // breaks too.
        const std::string shown = escape_path_text(item.rel, PathTextField::log_line);
        const std::string counter = std::to_string(i + 1) + "/" + std::to_string(items.size()) + " ";
        std::vector<WindowVector> windows;
        if (stop()) throw RunStopped();
        try {
            windows = ahead.take(i, stop);
        } catch (const std::exception& e) {
            if (stop()) throw RunStopped();
            result.failed.push_back(shown + ": " + e.what());
            log(counter + shown + ": FAILED - " + e.what());
            continue;
        }
        ++result.files;
        auto rating = ratings.find(item.rel);
        rows.add(item, shown, windows, rating == ratings.end() ? nullptr : &rating->second);
        log(counter + shown + ": " + std::to_string(windows.size()) + " windows");
        if (control.progress) control.progress(i + 1, items.size());
    }
    rows.check(!ratings.empty());
    rows.write(!ratings.empty());
    return result;
}

TableBuildResult build_tables_with_workers(const TableBuildSettings& settings, int jobs,
                                           const std::function<void(const std::string&)>& log,
                                           const TableBuildControl& control,
                                           const std::function<void(const std::string&)>& say) {
    auto& pool = analysis::AnalysisPool::shared();
    jobs = pool.reserve_jobs(jobs, say ? say : [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
    pool.check_ready().get();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto start_analysis = [&pool, cancel](const std::string& path) {
        return std::async(std::launch::deferred, [windows = pool.analyse_regions(path, cancel)]() mutable {
            analysis::FileWindows w = windows.get();
            std::vector<WindowVector> out;
            out.reserve(w.vectors.size());
            for (auto& v : w.vectors) out.push_back({w.names, std::move(v)});
            return out;
        });
    };
    try {
        TableBuildResult result = build_tables(settings, start_analysis, static_cast<std::size_t>(jobs), log, control);
        cancel->store(true);
        return result;
    } catch (...) {
        cancel->store(true);  // analyses started ahead for files never taken
        throw;
    }
}

}  // namespace corvane
