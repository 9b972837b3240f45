/*
 * Runs build_tables on throwaway corpora, with a stub in place of the audio analysis, and checks
 * the CSV tables, the row-sources file, the log lines and the returned counts. The corpus helper
 * creates the files, and its analysis function derives each vector from the file's number and the
 * window's index while recording the call. A test can therefore tell which recordings were
 * analysed, in what order, and which window a table row came from. Label tracks, selection tables
 * and task exports are written as text before the build reads them. The last tests check the
 * ratings reader and the number formatting directly.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "util/path_text.h"
#include "models/table.h"
#include "regions/table_builder.h"
#include "core/label_track.h"
#include "util/text_format.h"
#include "support/temp_dir.h"
#include "regions/wav_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The header test expects these names in this order, followed by the label column. The descriptor
// test swaps the last two.
const std::vector<std::string> NAMES = {"lowlevel.a", "lowlevel.b.0", "lowlevel.b.1"};

// Window w of a file: values that tell the file and the window apart, all single precision;
// `width` > 3 pads with zeros (the affect masks need 603 entries).
WindowVector fake_window(int file_tag, int w, std::size_t width = 3) {
    // File 2, window 1 gives 2.25, -0.2f and 2e-7f. The first entry alone could clash, as file 1
    // window 4 and file 2 window 0 both give 2.0, but the second entry depends on the file number
    // alone and keeps them apart.
    WindowVector v{NAMES, {file_tag + 0.25 * w, -0.1f * static_cast<float>(file_tag), 1e-7f * (w + 1)}};
    // Names and values grow together, so the two lists stay the same length. A width of 603 adds
    // pad.3 up to pad.602, and a width of 3 or less adds nothing.
    for (std::size_t i = 3; i < width; ++i) {
        v.names.push_back("pad." + std::to_string(i));
        v.vector.push_back(0.0);
    }
    return v;
}

// A temporary corpus plus the analysis stub that goes with it. The stub captures this object's
// address, so a FakeCorpus must outlive the function from fn() and must not be moved while that
// function is in use.
struct FakeCorpus {
    TempDir tmp;
    // A negative number makes the analysis of that file throw, and 0 makes it succeed with no
    // windows.
    std::map<std::string, int> windows;  // file relative to the corpus -> number of windows
    std::map<std::string, int> tags;     // file -> its number, in the order added
    // A file is noted before its analysis can fail, so failing files appear here too.
    std::vector<std::string> calls;      // files analysed, in order
    std::vector<std::string> log;        // the build's log lines
    std::size_t width = 3;               // entries of every window vector
    int digits = 0;                      // the build's significant digits (0: exact)

    // The corpus is a subfolder of the temporary folder, so the ratings, the row sources and the
    // output lie outside the tree being scanned.
    std::string corpus() const { return tmp.path() + "/corpus"; }
    std::string out() const { return tmp.path() + "/out"; }

    void add(const std::string& rel, int n) {
        // An ofstream does not create folders and fails without an exception, so the parent has to
        // exist before the file is opened.
        fs::create_directories(fs::path(corpus() + "/" + rel).parent_path());
        // The stub goes by the name and never opens the file, so one byte is enough. A test that
        // needs a true duration overwrites it with a WAV.
        std::ofstream(corpus() + "/" + rel) << "x";
        windows[rel] = n;
        // Since C++17 the right side of an assignment is evaluated first, so the size is read
        // before tags[rel] inserts its entry: the first file gets 1, the second 2.
        tags[rel] = static_cast<int>(tags.size()) + 1;
    }

    WindowVectorsFn fn() {
        return [this](const std::string& path) {
            // Expects a path that starts with the corpus folder. The extra 1 drops the slash, so
            // "<corpus>/fore/a.wav" becomes "fore/a.wav".
            std::string rel = path.substr(corpus().size() + 1);
            calls.push_back(rel);
            auto it = windows.find(rel);
            // A file that was never added fails in the same way as one added with a negative
            // count.
            if (it == windows.end() || it->second < 0) throw std::runtime_error("cannot decode");
            std::vector<WindowVector> out;
            for (int w = 0; w < it->second; ++w) out.push_back(fake_window(tags.at(rel), w, width));
            return out;
        };
    }

    // Runs the build over the whole corpus folder. Ratings are passed as CSV text and written to a
    // file first; without them ratings_csv stays unset.
    TableBuildResult build(std::optional<std::string> ratings = std::nullopt,
                           bool row_sources = false) {
        TableBuildSettings s;
        s.corpus_dir = corpus();
        s.output_dir = out();
        if (ratings) {
            // The unnamed stream is destroyed at the end of the statement, which flushes and
            // closes the file before build_tables reads it.
            std::ofstream(tmp.path() + "/ratings.csv") << *ratings;
            s.ratings_csv = tmp.path() + "/ratings.csv";
        }
        if (row_sources) s.row_sources = tmp.path() + "/rows.tsv";
        s.digits = digits;
        return build_tables(s, fn(), [this](const std::string& line) { log.push_back(line); });
    }
};

// Binary mode keeps line endings as written. A file that cannot be opened reads as an empty
// string, so a comparison with expected text fails instead of throwing.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(TableBuilder, OneRowPerWindowWithTheFolderLabelLast) {
    FakeCorpus c;
    c.add("fore/a.wav", 2);
    c.add("back/deep/b.flac", 1);
    c.add("backfore/c.ogg", 3);
    // Five windows would show up clearly in the counts if the extension were ignored.
    c.add("fore/notes.txt", 5);  // not audio: never analysed
    auto r = c.build(std::nullopt, true);

    // The folder names test the label lookup: "backfore" begins with "back" but has a label of its
    // own, and a file in a subfolder of back/ still counts as back.
    EXPECT_EQ(c.calls, (std::vector<std::string>{"fore/a.wav", "back/deep/b.flac", "backfore/c.ogg"}));
    EXPECT_EQ(r.files, 3u);
    EXPECT_EQ(r.label_rows, (std::array<std::size_t, 3>{2, 1, 3}));
    EXPECT_EQ(r.columns, 3u);
    EXPECT_TRUE(r.failed.empty());
    EXPECT_FALSE(fs::exists(c.out() + "/arousal_data.csv"));  // no ratings, no affect tables

    auto table = ml::read_table(c.out() + "/features_BF90.csv");
    EXPECT_EQ(table.header, (std::vector<std::string>{"lowlevel.a", "lowlevel.b.0", "lowlevel.b.1", "label"}));
    ASSERT_EQ(table.X.rows(), 6);
    ASSERT_EQ(table.X.cols(), 3);
    const std::vector<double> labels = {1, 1, 2, 3, 3, 3};
    // Row i of the table must be this window of this file. The index starts again at 0 with each
    // file.
    const std::vector<std::pair<std::string, int>> origin = {
        {"fore/a.wav", 0}, {"fore/a.wav", 1}, {"back/deep/b.flac", 0},
        {"backfore/c.ogg", 0}, {"backfore/c.ogg", 1}, {"backfore/c.ogg", 2}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(table.y(i), labels[i]) << "row " << i;
        auto expected = fake_window(c.tags.at(origin[i].first), origin[i].second);
        // Compared as floats because the table holds a float's shortest text: -0.1f is written as
        // -0.1, which reads back as the double -0.1 and not as the widened float.
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(static_cast<float>(table.X(i, j)), static_cast<float>(expected.vector[j]))
                << "row " << i << " column " << j;
    }
    EXPECT_EQ(slurp(c.tmp.path() + "/rows.tsv"),
              "fore/a.wav\t0\nfore/a.wav\t1\nback/deep/b.flac\t0\nbackfore/c.ogg\t0\n"
              "backfore/c.ogg\t1\nbackfore/c.ogg\t2\n");
}

// Names that are not UTF-8 appear escaped as in the manifest, and earlier run folders in a label
// folder are left out with the line a run prints.
TEST(TableBuilder, LabelTracksLabelTheWindowsWhollyInsideASpan) {
    FakeCorpus c;
    c.add("rec/long.wav", 10);
    c.add("rec/sub/untracked.flac", 2);
    // Start of window k, which is also the end of window k - 1.
    auto t = [](int k) { return window_time(k); };
    // The text's first word is the label; two spans of one label cover the window between them.
    const std::string track = write_audacity_labels({
        {t(0), t(1) + 0.5, "fore 0.93 written"},
        {t(1) + 0.5, t(3), "fore"},
        {t(3), t(4), "none"},
        {t(4) + 0.5, t(7) + 0.3, "back 0.41 skipped_too_short"},
        {t(7) + 0.3, t(10), "backfore"},
    });
    std::ofstream(c.corpus() + "/rec/long.txt") << track;
    TableBuildSettings s;
    // The names in the results are relative to this folder, hence "sub/untracked.flac", while the
    // stub's calls stay relative to the corpus folder and keep "rec/".
    s.labels_dir = c.corpus() + "/rec";
    s.output_dir = c.out();
    s.row_sources = c.tmp.path() + "/rows.tsv";
    const auto r = build_tables(s, c.fn(), [&](const std::string& line) { c.log.push_back(line); });
    // A recording without a track is left out before analysis, so it costs no call.
    EXPECT_EQ(c.calls, std::vector<std::string>{"rec/long.wav"});
    EXPECT_EQ(r.label_rows, (std::array<std::size_t, 3>{3, 2, 2}));
    EXPECT_EQ(r.labelled_none, 1u);   // window 3
    EXPECT_EQ(r.outside, 1u);         // window 4 begins before the back span
    EXPECT_EQ(r.straddling, 1u);      // window 7 is half back, half backfore
    EXPECT_EQ(r.untracked, std::vector<std::string>{"sub/untracked.flac"});
    EXPECT_NE(std::find(c.log.begin(), c.log.end(), "sub/untracked.flac: no label track untracked.txt beside it; left out"),
              c.log.end());
    const ml::Table table = ml::read_table(c.out() + "/features_BF90.csv");
    // Copied into a std::vector so that one comparison covers the length and the values.
    std::vector<double> labels(table.y.data(), table.y.data() + table.y.size());
    EXPECT_EQ(labels, (std::vector<double>{1, 1, 1, 2, 2, 3, 3}));
    std::ifstream rows(c.tmp.path() + "/rows.tsv");
    std::stringstream text;
    text << rows.rdbuf();
    // The number is the window's place in its recording, not a running row number, so the gaps at
    // 3, 4 and 7 are the windows left out.
    EXPECT_EQ(text.str(), "long.wav\t0\nlong.wav\t1\nlong.wav\t2\nlong.wav\t5\nlong.wav\t6\nlong.wav\t8\nlong.wav\t9\n");
}

TEST(TableBuilder, ARavenTableBesideTheAudioLabelsItsWindowsToo) {
    FakeCorpus c;
    c.add("rec/a.wav", 3);
    c.add("rec/b.wav", 2);
    const std::string header = "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLabel\n";
    // The boundary is written with six decimals, so it may lie a fraction of a microsecond off the
    // window edge. Windows 0 and 1 must still count as back and window 2 as fore. Both file names,
    // with ".selections" and with ".Table.1.selections", have to find their audio.
    std::ofstream(c.corpus() + "/rec/a.selections.txt")
        << header << "1\tSpectrogram 1\t1\t0\t" << format_fixed(window_time(2), 6) << "\tback 0.81\n"
        << "2\tSpectrogram 1\t1\t" << format_fixed(window_time(2), 6) << "\t5\tfore\n";
    std::ofstream(c.corpus() + "/rec/b.Table.1.selections.txt") << header << "1\tSpectrogram 1\t1\t0\t9\tbackfore\n";
    TableBuildSettings s;
    s.labels_dir = c.corpus() + "/rec";
    s.output_dir = c.out();
    const auto r = build_tables(s, c.fn(), [](const std::string&) {});
    // One fore and two back windows from a.wav, and two backfore windows from b.wav, whose span
    // runs to 9 s.
    EXPECT_EQ(r.label_rows, (std::array<std::size_t, 3>{1, 2, 2}));
    EXPECT_TRUE(r.untracked.empty());
}

// A Label Studio export given as it is, wherever it was saved: each annotated task's audio by its
// source path.
TEST(TableBuilder, ALabelStudioExportLabelsTheRecordingsItsTasksName) {
    // Builds the JSON by plain joining, so the label must not contain characters that need
    // escaping. std::to_string gives the times six decimals.
    auto region = [](double start, double end, const char* label) {
        return "{\"type\":\"labels\",\"value\":{\"start\":" + std::to_string(start) + ",\"end\":" + std::to_string(end) +
               ",\"labels\":[\"" + label + "\"]}}";
    };
    // Tasks of files under {dir}, the corpus folder.
    auto task = [](const std::string& rel, const std::string& regions) {
        return "{\"data\":{\"source\":\"{dir}/" + rel + "\"},\"annotations\":[{\"result\":[" + regions + "]}]}";
    };
    // In a.wav windows 0 and 1 are back and window 2 is fore; both windows of b.wav are backfore.
    // These are the counts expected of the case that builds.
    const std::string a = task("rec/a.wav", region(0, window_time(2), "back") + "," + region(window_time(2), 9, "fore"));
    const std::string b = task("rec/b.wav", region(0, 9, "backfore"));
    struct Case {
        const char* what;
        std::string text;
        std::string message;  // empty: built
    };
    const Case cases[] = {
        {"two tasks", "[" + a + "," + b + "]", ""},
        {"a task of a file that is gone", "[" + task("rec/gone.wav", region(0, 1, "fore")) + "]",
         "{export}, task 1: the audio it labels, {dir}/rec/gone.wav, is missing: put it back, or give the task the "
         "audio's path as its \"source\""},
        {"one file in two tasks", "[" + a + "," + a + "]",
         "{export}, task 2: {dir}/rec/a.wav is labelled by {export}, task 1 too: export one annotation per task"},
    };
    for (const Case& k : cases) {
        FakeCorpus f;
        f.add("rec/a.wav", 3);
        f.add("rec/b.wav", 2);
        // The export lies outside the corpus folder, so its own location does not help to find the
        // audio: the source path in each task has to.
        const std::string export_path = f.tmp.path() + "/project-1.json";
        std::string text = k.text, message = k.message;
        // Each case gets its own temporary folder, so the paths are known only here and go into
        // both the input and the expected message.
        for (std::string* t : {&text, &message}) {
            // The search restarts from the beginning after each replacement, which ends because
            // the inserted path does not contain the placeholder. 5 and 8 are the lengths of
            // "{dir}" and "{export}".
            for (auto at = t->find("{dir}"); at != std::string::npos; at = t->find("{dir}")) t->replace(at, 5, f.corpus());
            for (auto at = t->find("{export}"); at != std::string::npos; at = t->find("{export}"))
                t->replace(at, 8, export_path);
        }
        std::ofstream(export_path) << text;
        TableBuildSettings s;
        s.labels_dir = export_path;
        s.output_dir = f.out();
        try {
            const auto r = build_tables(s, f.fn(), [](const std::string&) {});
            // Reached when the build returns, which is a failure for a case that names a message.
            EXPECT_TRUE(message.empty()) << k.what << ": built";
            EXPECT_EQ(r.label_rows, (std::array<std::size_t, 3>{1, 2, 2})) << k.what;
            EXPECT_EQ(f.calls, (std::vector<std::string>{"rec/a.wav", "rec/b.wav"})) << k.what;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message) << k.what;
            // The refusal has to come before the first recording is analysed.
            EXPECT_TRUE(f.calls.empty()) << k.what;
        }
    }
}

// The last window runs past the audio's end, padded. A span that reaches the end covers it,
// whether it ends there (as a Raven table cuts it, in whole milliseconds) or at the padded end
// (as a label track keeps it); one that ends before the end does not.
TEST(TableBuilder, ASpanToTheFilesEndCoversThePaddedLastWindowInEitherForm) {
    // The stub returns the three windows given to add() whatever the WAV holds, so the audio must
    // have a length that makes three windows as well.
    const std::size_t samples = 2 * ANALYSIS_WINDOW + 10000;  // 3 windows, the last padded
    const double duration = static_cast<double>(samples) / ANALYSIS_SAMPLE_RATE;
    // Rounding to milliseconds can move the end up to half a millisecond either way: 12.3452 s
    // would become 12.345 s, just before the audio stops. Such a span must still count as reaching
    // the end.
    const double end_ms = std::round(duration * 1000) / 1000;
    struct Case {
        const char* what;
        double end;
        std::size_t rows;  // of the 3 windows
    };
    // An end 50 ms early is more than rounding explains, so the padded window is lost and two rows
    // remain. An end 0.1 s before window 2 starts cuts window 1 as well and leaves one.
    const Case cases[] = {
        {"ends at the file's end", end_ms, 3},
        {"ends at the padded window's end", window_time(3), 3},
        {"ends 50 ms before the file's end", duration - 0.05, 2},
        {"ends in the window before", window_time(2) - 0.1, 1},
    };
    for (const Case& c : cases) {
        for (const bool raven : {false, true}) {
            FakeCorpus f;
            f.add("rec/a.wav", 3);
            // Comes after add(), which creates the folder and a one-byte file that this WAV
            // replaces.
            testing::write_wav(f.corpus() + "/rec/a.wav", std::vector<float>(samples, 0.1f), ANALYSIS_SAMPLE_RATE, 1);
            const std::string end = format_fixed(c.end, 6);
            std::ofstream(f.corpus() + "/rec/a.txt")
                << (raven ? "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLabel\n1\tSpectrogram 1\t1\t0\t" + end +
                                "\tfore\n"
                          : "0\t" + end + "\tfore\n");
            TableBuildSettings s;
            s.labels_dir = f.corpus() + "/rec";
            s.output_dir = f.out();
            // The other two labels from a corpus, so the tables can be written.
            f.add("back/b.wav", 1);
            f.add("backfore/c.wav", 1);
            // The rec folder lies inside the corpus too, but it is not a label folder, so a.wav
            // gives rows through its track and is not counted twice.
            s.corpus_dir = f.corpus();
            const auto r = build_tables(s, f.fn(), [](const std::string&) {});
            const std::string what = std::string(c.what) + (raven ? " (Raven table)" : " (label track)");
            EXPECT_EQ(r.label_rows[0], c.rows) << what;
            // A window that the span does not cover is counted as outside, so the rows and this
            // count add up to three.
            EXPECT_EQ(r.outside, 3 - c.rows) << what;
        }
    }
}

// An unknown label, or a track whose audio is a guess, stops the build before any file.
TEST(TableBuilder, TracksThatCannotBeReadAreRefusedBeforeAnyAnalysis) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // under rec/: name, text ("" for audio)
        std::string message;                                      // after the corpus folder
    };
    // Labels are matched with their case, so "Fore" is unknown, and the message counts lines from
    // 1. In the other two cases the pairing of track and audio is ambiguous, and the message names
    // both candidates.
    const Case cases[] = {
        {"an unknown label", {{"a.wav", ""}, {"a.txt", "0\t1\tfore\n1\t2\tFore\n"}},
         "/rec/a.txt, line 2: unknown label 'Fore' (fore, back, backfore or none)"},
        {"two tracks beside one file",
         {{"a.wav", ""}, {"a.txt", "0\t1\tfore\n"}, {"a.selections.txt", "Selection\tBegin Time (s)\tEnd Time (s)\tLabel\n"}},
         "/rec/a.wav: two label tracks beside it, {dir}/rec/a.txt and {dir}/rec/a.selections.txt: keep the one that "
         "labels it"},
        {"one track beside two files", {{"a.flac", ""}, {"a.wav", ""}, {"a.txt", "0\t1\tfore\n"}},
         "/rec/a.txt: beside two audio files of its name, {dir}/rec/a.flac and {dir}/rec/a.wav: move one of them (and "
         "its track) to a folder of its own"},
    };
    for (const Case& k : cases) {
        FakeCorpus c;
        for (const auto& [name, text] : k.files) {
            // Audio comes first in each list because add() creates the rec folder. A track written
            // before it would have no folder, and the stream would fail without a word.
            if (text.empty()) {
                c.add("rec/" + name, 3);
            } else {
                std::ofstream(c.corpus() + "/rec/" + name) << text;
            }
        }
        std::string message = k.message;
        for (auto at = message.find("{dir}"); at != std::string::npos; at = message.find("{dir}"))
            message.replace(at, 5, c.corpus());
        TableBuildSettings s;
        s.labels_dir = c.corpus() + "/rec";
        s.output_dir = c.out();
        try {
            build_tables(s, c.fn(), [](const std::string&) {});
            ADD_FAILURE() << k.what << ": built";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.corpus() + message) << k.what;
        }
        EXPECT_TRUE(c.calls.empty()) << k.what;
        // The output folder is not even created, so a refused build leaves nothing behind.
        EXPECT_FALSE(fs::exists(c.out())) << k.what;
    }
}

TEST(TableBuilder, OddNamesEscapedAndRunFoldersSkippedWithALine) {
    FakeCorpus c;
    // The bytes FF and FE cannot occur in UTF-8. The percent sign is the escape character, so in
    // such a name it is escaped as well, as %25; otherwise the text could not be turned back into
    // the same bytes.
    const std::string odd = "fore/tone\xff\xfe%.wav";
    c.add(odd, 1);
    c.add("fore/broken\xff.wav", -1);
    c.add("back/b.wav", 1);
    c.add("backfore/c.wav", 1);
    const std::string run = c.corpus() + "/back/fixed_length_extraction_20260101_120000";
    // Creates the run folder as well, so the manifest can be written into it next.
    c.add("back/fixed_length_extraction_20260101_120000/corpus/b_0000.wav", 1);
    std::ofstream(run + "/manifest.csv") << "source\r\n";
    auto r = c.build(std::nullopt, true);

    // The broken file was added second but comes first, because files within a label folder go by
    // name. The file in the run folder is missing from the calls.
    EXPECT_EQ(c.calls, (std::vector<std::string>{"fore/broken\xff.wav", odd, "back/b.wav", "backfore/c.wav"}));
    EXPECT_EQ(r.failed, (std::vector<std::string>{"fore/broken%FF.wav: cannot decode"}));
    const std::string rows = slurp(c.tmp.path() + "/rows.tsv");
    // The failed file leaves no row, and the rows after it keep their order.
    EXPECT_EQ(rows, "fore/tone%FF%FE%25.wav\t0\nback/b.wav\t0\nbackfore/c.wav\t0\n");
    EXPECT_EQ(unescape_path_text(rows.substr(0, rows.find('\t'))), odd);
    // The total of 4 includes the file that fails and leaves out the one in the run folder. A
    // failure still uses up its number.
    const std::vector<std::string> expected = {
        "Skipped earlier run folder: " + run,
        "1/4 fore/broken%FF.wav: FAILED - cannot decode",
        "2/4 fore/tone%FF%FE%25.wav: 1 windows",
        "3/4 back/b.wav: 1 windows",
        "4/4 backfore/c.wav: 1 windows",
    };
    EXPECT_EQ(c.log, expected);
    for (const auto& line : c.log) EXPECT_TRUE(valid_utf8(line)) << line;
}

// A tab or a line break in a name must not break the row-sources file: one line per row, one
// tab per line, and every name reads back to its bytes.
TEST(TableBuilder, RowSourcesHoldOneRowPerLineWhateverTheNames) {
    const struct {
        std::string rel, field;
    } cases[] = {
        {"fore/plain.wav", "fore/plain.wav"},
        {"fore/tab\there.wav", "fore/tab%09here.wav"},
        {"fore/two\nlines.wav", "fore/two%0Alines.wav"},
        {"fore/cr\r.wav", "fore/cr%0D.wav"},
        {"fore/looks%0A.wav", "fore/looks%250A.wav"},  // valid, but reads like an escape
        {"fore/odd\xff\t.wav", "fore/odd%FF%09.wav"},
    };
    FakeCorpus c;
    for (const auto& k : cases) c.add(k.rel, 1);
    c.add("back/b.wav", 1);
    c.add("backfore/c.wav", 1);
    c.build(std::nullopt, true);

    std::map<std::string, std::string> fields;  // name read back -> field as written
    std::istringstream rows(slurp(c.tmp.path() + "/rows.tsv"));
    // An unescaped line break would split a name in two, and the first piece, without a tab, would
    // stop the test at the assertion below.
    for (std::string line; std::getline(rows, line);) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        // Everything from the first tab on must be the window number, so an unescaped tab in the
        // name would leave extra text here and fail.
        EXPECT_EQ(line.substr(tab), "\t0") << line;
        const std::string field = line.substr(0, tab);
        fields[unescape_path_text(field, PathTextField::line_field)] = field;
    }
    // Six odd names and two plain ones. The map would merge names that read back alike, so the
    // size also shows that they stay distinct.
    EXPECT_EQ(fields.size(), std::size(cases) + 2);
    for (const auto& k : cases) EXPECT_EQ(fields[k.rel], k.field) << k.field;
}

TEST(TableBuilder, RatedFilesGiveTheAffectRowsWithTheirRatings) {
    FakeCorpus c;
    c.width = 603;
    c.add("fore/a.wav", 2);
    c.add("back/b.wav", 1);
    c.add("backfore/c.wav", 1);
    c.add("unlabelled/d.wav", 1);  // rated only: affect rows, no classifier row
    // The text mixes what a hand-made file may hold: CRLF line ends, a blank line, a leading "./"
    // and a backslash. The second entry must still match unlabelled/d.wav.
    auto r = c.build("file,arousal,valence\r\nfore/a.wav,0.5,-0.25\r\n./unlabelled\\d.wav,-1,1\r\n\r\n");

    EXPECT_EQ(r.label_rows, (std::array<std::size_t, 3>{2, 1, 1}));
    // Each window takes its file's rating: two rows from fore/a.wav and one from unlabelled/d.wav.
    EXPECT_EQ(r.affect_rows, 3u);
    // A file that is rated but has no label is analysed after the label folders.
    EXPECT_EQ(c.calls.back(), "unlabelled/d.wav");
    auto arousal = ml::read_table(c.out() + "/arousal_data.csv");
    auto valence = ml::read_table(c.out() + "/valence_data.csv");
    EXPECT_EQ(arousal.header.back(), "arousal");
    EXPECT_EQ(valence.header.back(), "valence");
    ASSERT_EQ(arousal.y.size(), 3);
    EXPECT_EQ(arousal.y(0), 0.5);
    EXPECT_EQ(arousal.y(1), 0.5);
    EXPECT_EQ(arousal.y(2), -1.0);
    EXPECT_EQ(valence.y(0), -0.25);
    EXPECT_EQ(valence.y(2), 1.0);
    EXPECT_EQ(arousal.X.cols(), 603);
    // The file was added fourth and this is its window 0, so the first entry is 4 + 0.25 * 0.
    EXPECT_EQ(arousal.X(2, 0), 4.0);  // the rated-only file's window
    EXPECT_EQ(ml::read_table(c.out() + "/features_BF90.csv").X.rows(), 4);
}

TEST(TableBuilder, RoundedTablesRoundTheFeaturesAndKeepTheTargets) {
    FakeCorpus c;
    c.width = 603;
    // Applies to the feature columns; the ratings below have nine digits to show that the target
    // column is left as given.
    c.digits = 3;
    c.add("fore/a.wav", 1);
    c.add("back/b.wav", 1);
    c.add("backfore/c.wav", 1);
    c.build("file,arousal,valence\nfore/a.wav,0.123456789,-0.987654321\n");
    auto classes = ml::read_table(c.out() + "/features_BF90.csv");
    auto arousal = ml::read_table(c.out() + "/arousal_data.csv");
    auto valence = ml::read_table(c.out() + "/valence_data.csv");
    // Row 0 of both tables is window 0 of fore/a.wav, whose second and third entries are -0.1f and
    // 1e-7f.
    for (const auto* t : {&classes, &arousal}) {
        EXPECT_EQ(t->X(0, 1), -0.1);   // the float -0.1f, rounded
        EXPECT_EQ(t->X(0, 2), 1e-7);
    }
    EXPECT_EQ(classes.y(2), 3.0);
    // Three digits would have made this 0.123.
    EXPECT_EQ(arousal.y(0), 0.123456789);
    EXPECT_EQ(valence.y(0), -0.987654321);
}

TEST(TableBuilder, AFileThatFailsIsReportedAndLeftOut) {
    FakeCorpus c;
    c.add("fore/a.wav", 1);
    c.add("fore/broken.wav", -1);
    c.add("back/b.wav", 1);
    c.add("backfore/c.wav", 1);
    auto r = c.build();
    // An assertion and not an expectation, because the next line reads the first element.
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_EQ(r.failed[0], "fore/broken.wav: cannot decode");
    // Counts the recordings that gave vectors, so the failed one is not among the three.
    EXPECT_EQ(r.files, 3u);
    EXPECT_EQ(ml::read_table(c.out() + "/features_BF90.csv").X.rows(), 3);
}

TEST(TableBuilder, RefusesCorporaItCannotMakeUsableTablesFrom) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> files;
        std::optional<std::string> ratings;
        const char* message_part;
    };
    // The cases fail at different points: a label that ends up with no rows, whether its folder is
    // absent or its file is empty, a rating without a file, and vectors of the default width 3
    // where the affect tables need 603.
    const std::vector<Case> cases = {
        {"a label without windows", {{"fore/a.wav", 1}, {"back/b.wav", 1}}, std::nullopt,
         "none came from"},
        {"a label whose only file is empty", {{"fore/a.wav", 1}, {"back/b.wav", 1}, {"backfore/c.wav", 0}},
         std::nullopt, "none came from"},
        {"a rated file that does not exist", {{"fore/a.wav", 1}, {"back/b.wav", 1}, {"backfore/c.wav", 1}},
         "file,arousal,valence\nfore/missing.wav,0,0\n", "rated file not found"},
        {"vectors too short for the affect masks", {{"fore/a.wav", 1}, {"back/b.wav", 1}, {"backfore/c.wav", 1}},
         "file,arousal,valence\nfore/a.wav,0,0\n", "at least 603"},
    };
    for (const auto& k : cases) {
        FakeCorpus c;
        for (const auto& [rel, n] : k.files) c.add(rel, n);
        try {
            c.build(k.ratings);
            ADD_FAILURE() << k.what << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(k.message_part), std::string::npos)
                << k.what << ": " << e.what();
        }
        // Whatever the point of failure, no classifier table may be left that a later training
        // could pick up.
        EXPECT_FALSE(fs::exists(c.out() + "/features_BF90.csv")) << k.what;
    }
}

TEST(TableBuilder, WindowsWithOtherDescriptorsStopTheBuild) {
    FakeCorpus c;
    c.add("fore/a.wav", 1);
    c.add("back/b.wav", 1);
    c.add("backfore/c.wav", 1);
    auto base = c.fn();
    auto fn = [&](const std::string& path) {
        auto w = base(path);
        // Swaps two names and leaves the values and the count alone, so a check of the vector's
        // length would not notice. "backfore/" does not contain "back/", so one file differs from
        // the others.
        if (path.find("back/") != std::string::npos) std::swap(w[0].names[1], w[0].names[2]);
        return w;
    };
    // The fields are filled by position, so this line depends on their order in
    // TableBuildSettings. Those not listed keep their defaults.
    TableBuildSettings s{c.corpus(), std::nullopt, c.out(), std::nullopt};
    EXPECT_THROW(build_tables(s, fn, [](const std::string&) {}), std::runtime_error);
    EXPECT_FALSE(fs::exists(c.out() + "/features_BF90.csv"));
}

TEST(TableBuilder, MalformedRatingsNameTheirLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"file,arousal,valence\na.wav,0.1\n", "line 2: expected file,arousal,valence"},
        {"file,arousal,valence\na.wav,high,0\n", "line 2: arousal and valence must be finite"},
        {"file,arousal,valence\na.wav,0,nan\n", "line 2: arousal and valence must be finite"},
        {"file,arousal,valence\na.wav,0,1e999\n", "line 2: arousal and valence must be finite"},
        {"file,arousal,valence\na.wav,0,0\n\nb.wav,0,0\n./a.wav,1,1\n", "line 5: a.wav is rated twice"},
        {"file,arousal,valence\n,0,0\n", "line 2: empty file name"},
        {"file,arousal,valence\na.wav,0,0\nb.wav,1.5,0\n", "line 3: arousal and valence must lie in [-1, 1], got 1.5 and 0"},
        {"file,arousal,valence\na.wav,0,-1.0001\n", "line 2: arousal and valence must lie in [-1, 1]"},
        {"file,arousal,valence\na.wav,7,5\n", "line 2: arousal and valence must lie in [-1, 1], got 7 and 5"},
    };
    TempDir tmp;
    for (const auto& [text, message] : cases) {
        std::ofstream(tmp.path() + "/r.csv", std::ios::trunc) << text;
        try {
            read_ratings(tmp.path() + "/r.csv");
            ADD_FAILURE() << text << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
    // Quotes keep the comma inside the file name, and the space before 0.5 is accepted.
    std::ofstream(tmp.path() + "/r.csv", std::ios::trunc)
        << "file,arousal,valence\n\"a, b.wav\",\" 0.5\",-1e-3\nc.wav,-1,1\n";
    auto r = read_ratings(tmp.path() + "/r.csv");
    // Checked first because operator[] on a map would add a missing entry with default ratings.
    ASSERT_EQ(r.count("a, b.wav"), 1u);
    EXPECT_EQ(r["a, b.wav"].arousal, 0.5);
    EXPECT_EQ(r["a, b.wav"].valence, -0.001);
}

TEST(TableBuilder, NumbersReadBackAsTheValueTheyStandFor) {
    const double max = std::numeric_limits<double>::max();
    // A double that equals some float is written with the shortest text that identifies the float:
    // 0.1f gives "0.1", not 0.10000000149011612. Other values get the digits a double needs.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0"},
        {static_cast<double>(0.1f), "0.1"},   // a float: its own shortest text
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},    // not a float: every digit a double needs
        {-2.5, "-2.5"},
        {static_cast<double>(1e-7f), "1e-07"},
        {max, "1.7976931348623157e+308"},     // what +inf becomes in a vector
        {-max, "-1.7976931348623157e+308"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(format_table_number(value), text);
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        // The text of a float value need not read back as the same double, only as the same float,
        // so the comparison depends on the kind of value.
        if (static_cast<double>(static_cast<float>(value)) == value)
            EXPECT_EQ(static_cast<float>(back), static_cast<float>(value)) << text;
        else
            EXPECT_EQ(back, value) << text;
    }
    // Rounded: the largest double would round past itself and read back out of range.
    const std::vector<std::tuple<double, int, std::string>> rounded = {
        {static_cast<double>(174787.66f), 4, "1.748e+05"},
        {static_cast<double>(0.0004582593f), 4, "0.0004583"},
        {-2.5, 4, "-2.5"},
        {0.0, 4, "0"},
        {1.0 / 3.0, 17, "0.33333333333333331"},
        {max, 4, "1.7976931348623157e+308"},
        {-max, 1, "-1.7976931348623157e+308"},
    };
    for (const auto& [value, digits, text] : rounded) EXPECT_EQ(format_table_number(value, digits), text);
}

}  // namespace
}  // namespace corvane
