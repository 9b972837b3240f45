#pragma once
// Builds the three training tables of the region classifier from a labelled corpus folder:
//
//   CORPUS/fore/...      windows labelled 1
//   CORPUS/back/...      windows labelled 2
//   CORPUS/backfore/...  windows labelled 3
//
// or annotated long recordings, each audio file with its Audacity label track beside it
// ("{stem}.txt", start, end and label per line) or the corrected labels/ of a region run
// (regions/run_labels.h), whose windows take the label of the span they lie wholly inside; and, optionally, a ratings CSV ("file,arousal,valence", file relative to CORPUS) whose files
// give the rows of the two affect tables. Every row is one analysis window of a file, its
// features the window feature vector that the Segmenter computes for the same window. Earlier
// run folders inside the label folders are skipped, with a log line each.

#include <array>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis_types.h"
#include "core/label_track.h"
#include "core/run_words.h"

namespace corvane {

// A training corpus has one folder per region type.
inline constexpr std::array<const char*, 3> LABEL_FOLDERS = {TYPE_FORE, TYPE_BACK, TYPE_BACKFORE};

struct Rating {
    double arousal = 0;
    double valence = 0;
};

// Reads "file,arousal,valence" (header line first). Keys are the file column as written, with
// '\\' turned into '/'. Throws std::runtime_error naming the line of a malformed row, a value
// that is not a finite number, or a file rated twice.
std::map<std::string, Rating> read_ratings(const std::string& path);

// The label of a span in a label track: the first word of its text ("fore 0.93 written" is
// "fore"), so that the label files a run writes read back as they were, once corrected. 1, 2, 3
// for "fore", "back", "backfore"; 0 for "none" (not one of the three; its windows are left
// out). Throws std::runtime_error naming `file` and the span's line for any other word.
int span_label(const LabelSpan& span, const std::string& file);

struct TableBuildSettings {
    std::string corpus_dir;                  // empty: no label folders (labels_dir alone)
    std::optional<std::string> ratings_csv;
    std::string output_dir;                  // receives the three tables
    std::optional<std::string> row_sources;  // per classifier row: "{file}\t{window}", file in
                                             // escape_path_text's line_field form
    int digits = 0;                          // significant digits of feature values; 0: exact
    // Annotated recordings: every audio file under it (any depth) with a label track beside it;
    // or a region run folder, or its labels/ (or a folder or file of it); or a Label Studio export.
    std::optional<std::string> labels_dir{};
};

struct TableBuildResult {
    std::size_t files = 0;                 // analysed
    std::vector<std::string> failed;       // "{file}: {error}"
    std::array<std::size_t, 3> label_rows{};  // windows per label 1, 2, 3
    std::size_t affect_rows = 0;           // 0 when there are no ratings
    std::size_t columns = 0;               // feature columns
    std::vector<std::string> written;      // paths of the tables written
    // Windows of labelled recordings left out: across two labels, not wholly inside a span, in a
    // "none" span; and audio files under the labels folder without a label track.
    std::size_t straddling = 0;
    std::size_t outside = 0;
    std::size_t labelled_none = 0;
    std::vector<std::string> untracked;
};

// The window vectors of one file (the engine's file_window_vectors).
using WindowVectorsFn = std::function<std::vector<WindowVector>(const std::string& path)>;
// The same, started ahead: the program hands the files to the analysis workers.
using StartWindowVectors =
    std::function<std::future<std::vector<WindowVector>>(const std::string& path)>;

// Analyses every audio file of the three label folders (and every rated file), in sorted order,
// each once, then writes features_BF90.csv and, with ratings, arousal_data.csv and
// valence_data.csv into the output folder. A file that cannot be analysed is reported in the
// result and left out; the tables are written from the others. Throws std::runtime_error, and
// writes nothing, when no label has windows, when window vectors differ in length or names, or
// when a rated file does not exist.
TableBuildResult build_tables(const TableBuildSettings& settings, const WindowVectorsFn& vectors,
                              const std::function<void(const std::string&)>& log);
// A build's progress (files taken so far, of all) and its stop, asked between files and while a
// file is awaited: true ends the build with RunStopped, writing no table.
struct TableBuildControl {
    std::function<void(std::size_t done, std::size_t total)> progress;
    std::function<bool()> stop;
};

// The same with up to `jobs` files analysed at once; files are still taken, and the tables
// written, in the same order.
TableBuildResult build_tables(const TableBuildSettings& settings, const StartWindowVectors& start,
                              std::size_t jobs, const std::function<void(const std::string&)>& log,
                              const TableBuildControl& control = {});

// The same in the analysis workers, `jobs` at once (0: the CPUs this process may use): what
// `corvane-cli build-tables` and the window's training run. A missing analysis environment is
// reported once, before any file. `say` gets the lines about the number of workers.
TableBuildResult build_tables_with_workers(const TableBuildSettings& settings, int jobs,
                                           const std::function<void(const std::string&)>& log,
                                           const TableBuildControl& control = {},
                                           const std::function<void(const std::string&)>& say = {});

// A table number. A value that is exactly single precision (every descriptor is: Essentia
// computes in float) is written as the shortest text that rounds back to that float, which
// halves the size of a table; read as a double it lies within half a float step of the value.
// Any other value is written as the shortest text that reads back as the same double.
// With `digits` (1 to 17) a finite value is rounded to that many significant digits instead,
// unless the rounded text would not read back as a finite double (near the largest double).
std::string format_table_number(double value, int digits = 0);

}  // namespace corvane
