// The review round trip as a user makes it: a region run writes labels/, a person corrects them
// where they lie (an Audacity track, a Raven table, a Label Studio export), build-tables --labels
// reads them from the run folder, and models trained on those tables give the corrected labels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "support/wav_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::read_whole;
using testing::run_command;

constexpr int WINDOW = 32768;
constexpr int SECTION_WINDOWS = 10;
// The label a person gives each section of the recording: not what it sounds like, so that only
// training on the corrected labels gives them back.
const char* const CORRECTED[] = {"back", "backfore", "fore"};

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);) out.push_back(part);
    return out;
}

// The section that holds the time `t` (seconds).
int section_at(double t) {
    const int s = static_cast<int>(t * 22050.0 / (SECTION_WINDOWS * WINDOW));
    return s < 2 ? s : 2;
}

std::string seconds(double t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", t);
    return buf;
}

// Where a tab-separated label file keeps a row's times and label: `begin` and `end` are its
// columns, within the file, or, with `offset`, in a sequence of files whose offset column gives
// the start within the file.
struct Columns {
    int begin = 0, end = 1, label = 2, offset = -1;
    bool header = false;
};

// The file as a person corrects it: each row cut where a section ends, each piece labelled by its
// section.
std::string corrected(const std::string& text, const Columns& c) {
    const double bounds[] = {SECTION_WINDOWS * WINDOW / 22050.0, 2 * SECTION_WINDOWS * WINDOW / 22050.0, 1e9};
    std::string out;
    bool header = c.header;
    for (const std::string& line : split(text, '\n')) {
        if (header) {
            header = false;
            out += line + "\n";
            continue;
        }
        auto f = split(line, '\t');
        const double b = std::stod(f[c.begin]), e = std::stod(f[c.end]);
        const double start = c.offset < 0 ? b : std::stod(f[c.offset]), end = start + (e - b);
        for (double at = start; at < end - 1e-6;) {
            double to = end;
            for (double bound : bounds)
                if (bound > at + 1e-6 && bound < to) to = bound;
            f[c.begin] = seconds(b + (at - start));
            f[c.end] = seconds(b + (to - start));
            if (c.offset >= 0) f[c.offset] = seconds(at);
            f[c.label] = CORRECTED[section_at((at + to) / 2)];
            for (std::size_t i = 0; i < f.size(); ++i) out += (i ? "\t" : "") + f[i];
            out += "\n";
            at = to;
        }
    }
    return out;
}

// The label of the region of an Audacity track that holds the middle of section `s`.
std::string label_in_section(const std::string& track, int s) {
    const double middle = (s + 0.5) * SECTION_WINDOWS * WINDOW / 22050.0;
    for (const std::string& line : split(track, '\n')) {
        const auto f = split(line, '\t');
        if (std::stod(f[0]) <= middle && middle < std::stod(f[1])) return split(f[2], ' ')[0];
    }
    return "";
}

const Columns AUDACITY{};
const Columns RAVEN{3, 4, 7, -1, true};
const Columns RAVEN_RUN{3, 4, 9, 8, true};

// One recording of three sections of ten windows each (a tone, noise, tone and noise by turns)
// and a last, padded window; a first region run over it with --labels.
class LabelCorrections : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        fs::create_directories(in());
        fixture::Pcm p;
        p.rate = 22050;
        p.tone(15000, 440.0, 0.4);
        p.samples.resize(SECTION_WINDOWS * WINDOW);
        p.noise(15000, 5, 0.2);
        p.samples.resize(2 * SECTION_WINDOWS * WINDOW);
        for (int part = 0; part < 16; ++part) part % 2 ? p.tone(1000, 700.0, 0.3) : p.noise(1000, 9 + part, 0.2);
        p.samples.resize(3 * SECTION_WINDOWS * WINDOW + WINDOW / 3);
        fixture::write_wav(audio(), p);
        // Models from small random tables: what the first run calls the sections does not matter,
        // and the shipped tables take long to train from (minutes in a sanitized build).
        const std::string small = dir->path() + "/small/datasets";
        fs::create_directories(small);
        fixture::write_random_table(small + "/features_BF90.csv", 1, true);
        fixture::write_random_table(small + "/arousal_data.csv", 2, false);
        fixture::write_random_table(small + "/valence_data.csv", 3, false);
        first_result = new testing::CommandResult(save_models(dir->path() + "/small", models()));
        if (first_result->status == 0)
            *first_result = cli({"regions", "--run-dir", first(), "--labels", "--duration", "2", "--models", models(), in()});
        if (first_result->status == 0) fs::copy(labels(), pristine(), fs::copy_options::recursive);
    }
    static void TearDownTestSuite() {
        delete first_result;
        delete dir;
    }
    // Each test starts from the labels the run wrote.
    void SetUp() override {
        ASSERT_EQ(first_result->status, 0) << first_result->out << first_result->err;
        restore();
    }
    static void restore() {
        fs::remove_all(labels());
        fs::copy(pristine(), labels(), fs::copy_options::recursive);
    }

    static std::string in() { return dir->path() + "/in"; }
    static std::string audio() { return in() + "/long take.wav"; }
    static std::string first() { return dir->path() + "/first"; }
    static std::string labels() { return first() + "/labels"; }
    static std::string pristine() { return dir->path() + "/labels_written"; }
    static std::string models() { return dir->path() + "/small.bin"; }
    // `models save FILE` from the tables of resource folder `res`.
    static testing::CommandResult save_models(const std::string& res, const std::string& file) {
        setenv("CORVANE_PACKAGED", "1", 1);
        setenv("CORVANE_RESOURCE_DIR", res.c_str(), 1);
        auto r = cli({"models", "save", file});
        unsetenv("CORVANE_PACKAGED");
        unsetenv("CORVANE_RESOURCE_DIR");
        return r;
    }
    static testing::CommandResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), CORVANE_CLI);
        return run_command(args, dir->path(), dir->path());
    }
    // build-tables from `from` into `out`.
    static testing::CommandResult build(const std::string& from, const std::string& out) {
        return cli({"build-tables", "--labels", from, "--output", out, "--jobs", "1"});
    }

    static TempDir* dir;
    static testing::CommandResult* first_result;
};
TempDir* LabelCorrections::dir = nullptr;
testing::CommandResult* LabelCorrections::first_result = nullptr;

TEST_F(LabelCorrections, ACorrectedTrackTrainsModelsThatGiveItsLabels) {
    const std::string track = labels() + "/audacity/long take.txt";
    const std::string written = read_whole(track);
    bool wrong = false;
    for (int s = 0; s < 3; ++s) wrong = wrong || label_in_section(written, s) != CORRECTED[s];
    ASSERT_TRUE(wrong) << "the run already gives the labels the test corrects to\n" << written;
    std::ofstream(track) << corrected(written, AUDACITY);

    const std::string res = dir->path() + "/res", tables = res + "/datasets";
    auto r = build(first(), tables);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(audio() + ": labels from " + track), std::string::npos) << r.out;
    // 31 windows, the padded last one too; none across two labels, as the spans meet at windows.
    EXPECT_NE(r.out.find("windows: 11 fore, 10 back, 10 backfore"), std::string::npos) << r.out;

    // The classifier's table is the user's; the affect models come from small ones.
    for (const char* table : {"arousal_data.csv", "valence_data.csv"})
        fs::copy_file(dir->path() + "/small/datasets/" + table, tables + "/" + table);
    r = save_models(res, dir->path() + "/mine.bin");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string second = dir->path() + "/second";
    r = cli({"regions", "--run-dir", second, "--labels", "--duration", "2", "--models", dir->path() + "/mine.bin", in()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string again = read_whole(second + "/labels/audacity/long take.txt");
    for (int s = 0; s < 3; ++s) EXPECT_EQ(label_in_section(again, s), CORRECTED[s]) << "section " << s << "\n" << again;
}

// The same correction in any of the run's label files gives the same rows, and so does the
// padded last window, which the Raven tables cut at the file's end.
TEST_F(LabelCorrections, EveryFormatOfTheRunReadsBackTheSameCorrection) {
    const std::string source = audio();
    auto edit = [](const std::string& path, const std::function<std::string(const std::string&)>& change) {
        const std::string text = read_whole(path);
        std::ofstream(path, std::ios::trunc) << change(text);
    };
    // A Label Studio export of the tasks, the corrected regions as an annotation.
    auto studio_export = [&](const std::string&) {
        std::string results;
        for (const std::string& line : split(corrected(read_whole(pristine() + "/audacity/long take.txt"), AUDACITY), '\n')) {
            const auto f = split(line, '\t');
            results += std::string(results.empty() ? "" : ",") + "{\"type\":\"labels\",\"from_name\":\"label\",\"to_name\":"
                       "\"audio\",\"value\":{\"start\":" + f[0] + ",\"end\":" + f[1] + ",\"channel\":0,\"labels\":[\"" +
                       f[2] + "\"]}}";
        }
        return "[{\"id\":1,\"data\":{\"audio\":\"/data/local-files/?d=x\",\"source\":\"" + source +
               "\"},\"annotations\":[{\"id\":1,\"was_cancelled\":true,\"result\":[]},{\"id\":2,\"result\":[" + results +
               "]}],\"predictions\":[]}]";
    };
    struct Case {
        const char* what;
        std::string file;  // under labels/
        std::function<std::string(const std::string&)> change;
    };
    const std::vector<Case> cases = {
        {"audacity", "audacity/long take.txt", [](const std::string& t) { return corrected(t, AUDACITY); }},
        {"raven", "raven/long take.selections.txt", [](const std::string& t) { return corrected(t, RAVEN); }},
        {"raven_run", "raven_run.selections.txt", [](const std::string& t) { return corrected(t, RAVEN_RUN); }},
        {"label_studio", "label_studio/project-1-at-2027-01-04.json", studio_export},
    };
    std::string want;
    for (const Case& c : cases) {
        restore();
        edit(labels() + "/" + c.file, c.change);
        const std::string out = dir->path() + "/tables_" + c.what;
        const auto r = build(labels(), out);
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("labels from " + labels() + "/" + c.file), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find("windows left out: 0 across two labels, 0 not wholly inside a span"), std::string::npos)
            << c.what << "\n" << r.out;
        const std::string table = read_whole(out + "/features_BF90.csv");
        if (want.empty()) want = table;
        EXPECT_TRUE(table == want) << c.what << " gives other rows than " << cases[0].what;
    }
}

// What cannot be read as the person meant it is refused before any analysis, saying what to do;
// beside each, the form that is read.
TEST_F(LabelCorrections, ConflictsAndLostFilesAreRefusedSayingWhatToDo) {
    const std::string track = labels() + "/audacity/long take.txt";
    const std::string run_wide = labels() + "/raven_run.selections.txt";
    auto relabel_track = [&] { std::ofstream(track) << corrected(read_whole(pristine() + "/audacity/long take.txt"), AUDACITY); };
    // The run-wide table corrected as the track is, but its first span given no label.
    auto otherwise_relabel_run_wide = [&] {
        std::string text = corrected(read_whole(pristine() + "/raven_run.selections.txt"), RAVEN_RUN);
        text.replace(text.find("\tback\t"), 6, "\tnone\t");
        std::ofstream(run_wide) << text;
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<void()> undo;
        std::string from;  // what --labels is given
        std::string message;  // empty: read, from the track
    };
    const std::string moved = in() + "/moved.wav";
    const std::vector<Case> cases = {
        {"two files corrected alike",  // as the report's downloads give them: taken once
         [&] {
             relabel_track();
             std::ofstream(run_wide) << corrected(read_whole(pristine() + "/raven_run.selections.txt"), RAVEN_RUN);
         },
         [] {}, first(), ""},
        {"two files corrected differently", [&] { relabel_track(), otherwise_relabel_run_wide(); }, [] {}, first(),
         ": its labels were changed in two files, " + track + " and " + run_wide +
             ": keep the corrections in one of them, or give that one alone to --labels"},
        {"one of them given alone", [&] { relabel_track(), otherwise_relabel_run_wide(); }, [] {},
         labels() + "/audacity", ""},
        {"audio gone", [&] { fs::rename(audio(), moved); }, [&] { fs::rename(moved, audio()); }, labels(),
         track + ": the audio it labels, " + audio() +
             ", is missing: put it back where the run found it, or copy the track beside the audio as long take.txt "
             "and give that folder to --labels"},
        {"a track renamed", [&] { fs::rename(track, labels() + "/audacity/long take fixed.txt"); }, [] {}, labels(),
         labels() + "/audacity/long take fixed.txt: no file of the run has this name; keep the name the run gave it "
                    "(long take.txt)"},
        {"a path the run never had",
         [&] {
             std::string text = read_whole(pristine() + "/raven_run.selections.txt");
             text.replace(text.find(audio()), audio().size(), in() + "/other.wav");
             std::ofstream(run_wide) << text;
         },
         [] {}, labels(),
         run_wide + ", line 2: the Begin Path '" + in() + "/other.wav' is no file of the run; give each selection the "
                    "path of its file as the run wrote it"},
        {"a mistyped folder", [] {}, [] {}, labels() + "/audcity", labels() + "/audcity: no such file or folder"},
        {"no labels written", [&] { fs::remove_all(labels()); }, [] {}, first(),
         first() + " holds no labels/: write them with 'corvane-cli labels " + first() +
             "', correct them, then build the tables from them"},
    };
    for (const Case& c : cases) {
        restore();
        c.make();
        const auto r = build(c.from, dir->path() + "/refused");
        c.undo();
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
            EXPECT_NE(r.out.find(audio() + ": labels from " + track + "\n"), std::string::npos) << c.what << "\n" << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out.find("windows"), std::string::npos) << c.what << ": refused before any analysis\n" << r.out;
    }
}

}  // namespace
}  // namespace corvane
