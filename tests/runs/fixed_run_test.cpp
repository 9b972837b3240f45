/*
 * Runs the fixed-length extraction on small generated sources in a temporary folder and checks
 * what it leaves behind: log lines, totals, manifest.csv and the excerpts under corpus. One test
 * covers just the naming of run folders; the others prepare a run folder through the shared
 * fixture and pass callbacks that record what the run reports. Those callbacks also steer it, by
 * asking for a stop, by replacing the feature step or by supplying a journal of finished files.
 * They hold pointers to the recording objects, which therefore have to outlive the run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "audio/audio_clip.h"
#include "runs/fixed_run.h"
#include "runs/run_folder.h"
#include "util/path_text.h"
#include "util/text_format.h"
#include "support/language.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "support/wav_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fixture::read_text;
using fixture::Pcm;

// std::tm counts years from 1900 and months from 0, so 2025 and 3 are stored as 125 and 2. The
// fields not set here stay zero.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(MakeRunDir, NameCorpusAndAFolderOfItsOwn) {
    TempDir dir;
    const std::string out = dir.path() + "/gone/out";  // deleted since it was chosen
    // The time stamp is padded to a fixed width, so 9:05:03 on 7 March becomes 20250307_090503.
    // The parent folders do not exist yet and have to be created as well.
    const std::string run = make_run_dir(out, "fixed_length_extraction", at(2025, 3, 7, 9, 5, 3));
    EXPECT_EQ(run, out + "/fixed_length_extraction_20250307_090503");
    EXPECT_TRUE(fs::is_directory(run + "/corpus"));
    // A marker in the first folder: if a later call with the same time reused or emptied that
    // folder, the marker would be lost.
    std::ofstream(run + "/corpus/keep.wav") << "x";
    // The same second again: a folder of its own, the first one left as it was.
    EXPECT_EQ(make_run_dir(out + "/", "fixed_length_extraction", at(2025, 3, 7, 9, 5, 3)), run + "_2");
    EXPECT_TRUE(fs::is_directory(run + "_2/corpus"));
    // The suffix counts up until a name is free: the plain name and _2 are taken, so this one gets
    // _3.
    EXPECT_EQ(make_run_dir(out, "fixed_length_extraction", at(2025, 3, 7, 9, 5, 3)), run + "_3");
    EXPECT_TRUE(fs::exists(run + "/corpus/keep.wav"));
    // A file holding the name counts as taken too.
    std::ofstream(out + "/p_20250307_090503") << "x";
    EXPECT_EQ(make_run_dir(out, "p", at(2025, 3, 7, 9, 5, 3)), out + "/p_20250307_090503_2");
    // This stamp is not taken, so there is no suffix.
    EXPECT_EQ(make_run_dir(out, "p", at(1999, 12, 31, 23, 59, 59)), out + "/p_19991231_235959");

    std::ofstream(dir.path() + "/file") << "x";
    // The parent is a regular file, so no folder can be made below it, and the error has to reach
    // the caller.
    EXPECT_THROW(make_run_dir(dir.path() + "/file", "p"), fs::filesystem_error);
}

// Records everything a run reports through its callbacks, in order. They capture `this`, so the
// object must stay in place until the run returns; tests may still replace or add single callbacks
// on the returned struct.
struct RunLog {
    std::vector<std::string> lines;
    std::vector<std::string> details;
    std::vector<std::pair<int, int>> progress;
    RunCallbacks callbacks() {
        RunCallbacks cb;
        cb.log = [this](const std::string& l) { lines.push_back(l); };
        cb.progress = [this](int done, int total) { progress.push_back({done, total}); };
        cb.error_details = [this](const std::string& d) { details.push_back(d); };
        return cb;
    }
};

// Each test starts with an empty run folder that already has its corpus subfolder, and with
// helpers that write usable or undecodable sources next to it.
class FixedRun : public ::testing::Test {
protected:
    void SetUp() override {
        configure_ffmpeg();
        run_dir = dir.path() + "/run";
        fs::create_directories(run_dir + "/corpus");
    }
    // One test points the converter and the probe at programs that do not exist. Configuring them
    // again here keeps that from reaching the tests that run after it.
    void TearDown() override { configure_ffmpeg(); }
    std::string in(const std::string& name, const Pcm& pcm) {
        std::string path = dir.path() + "/in/" + name;
        fs::create_directories(fs::path(path).parent_path());
        fixture::write_wav(path, pcm);
        return path;
    }
    // Plain text under an audio file's name, so the file exists and can be opened but fails when
    // it is decoded.
    std::string corrupt(const std::string& name) {
        std::string path = dir.path() + "/in/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "definitely not audio";
        return path;
    }
    TempDir dir;
    std::string run_dir;
};

TEST_F(FixedRun, LogLinesTotalsAndManifest) {
    Pcm loud, quiet, twin, shorty;
    // loud lasts 3.5 s: two windows of noise, one of silence and half a second too short for a
    // window. twin repeats the first second of that noise, and shorty is shorter than one window.
    loud.noise(2000, 1).silence(1000).tone(500);
    twin.noise(1000, 1);
    shorty.tone(700);
    const std::vector<std::string> files = {
        in("a.wav", loud), corrupt("b.wav"), in("c.wav", twin), in("d.wav", shorty)};
    FixedSettings s;
    // A hop equal to the duration gives windows that touch without overlapping, starting at 0, 1
    // and 2 s.
    s.duration_sec = 1.0;
    s.hop_sec = 1.0;
    s.silence_thresh_dbfs = -40;
    s.dedup = true;
    RunLog log;
    FixedRunTotals t = run_fixed_length(files, run_dir, s, log.callbacks());

    // One line for each of the four files and one for the manifest.
    ASSERT_EQ(log.lines.size(), 5u);
    EXPECT_EQ(log.lines[0], "a.wav: wrote 2, skipped 1 silent, 0 duplicate, 0 not selected "
                            "(dropped short trailing remainder)");
    // Only the start is compared, because the rest is the text of the decoding error.
    EXPECT_EQ(log.lines[1].rfind("b.wav: FAILED - ", 0), 0u) << log.lines[1];
    EXPECT_EQ(log.lines[2], "c.wav: wrote 0, skipped 0 silent, 1 duplicate, 0 not selected");
    EXPECT_EQ(log.lines[3], "d.wav: wrote 0, skipped 0 silent, 0 duplicate, 0 not selected "
                            "(dropped short trailing remainder)");
    EXPECT_EQ(log.lines[4], "Wrote manifest: " + run_dir + "/manifest.csv");
    // Only the failed file has details, and they name it by its full path, whereas the log line
    // gives just the file name.
    ASSERT_EQ(log.details.size(), 1u);
    EXPECT_NE(log.details[0].find(files[1]), std::string::npos) << log.details[0];
    // Progress is reported after every file, including the one that failed.
    EXPECT_EQ(log.progress, (std::vector<std::pair<int, int>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
    // d.wav counts as ok although it produced nothing: only an error makes a file failed. The
    // single entry in total_other is c.wav's duplicate.
    EXPECT_EQ(t.ok, 3);
    EXPECT_EQ(t.failed, 1);
    EXPECT_EQ(t.total_written, 2);
    EXPECT_EQ(t.total_silent, 1);
    EXPECT_EQ(t.total_other, 1);
    EXPECT_FALSE(t.manifest_failed);

    // Four records: a's three in the order made, then c's duplicate; nothing of b.
    auto level = [](const std::string& file, long long start_ms) {
        // Measures the same one-second slice again from the source, so the expected level does not
        // depend on a fixed number. Two decimals match the manifest's dbfs column.
        return format_fixed(decode_audio_file(file).slice_ms(start_ms, start_ms + 1000).level_dbfs(), 2);
    };
    const std::string corpus = run_dir + "/corpus/";
    // Silent windows are recorded before the others, so a.wav's segment 2 comes first. The
    // duplicate's last path names an excerpt of a.wav, which shows that duplicates are found
    // across files. Skipped windows have no output path, and d.wav has no row because it had no
    // window.
    EXPECT_EQ(read_text(run_dir + "/manifest.csv"),
              "source,split,segment_index,start_sec,end_sec,dbfs,status,output_path,"
              "duplicate_of,region_type,arousal,valence\r\n" +
                  files[0] + ",,2,2.000,3.000,-inf,skipped_silent,,,,,\r\n" +
                  files[0] + ",,0,0.000,1.000," + level(files[0], 0) + ",written," + corpus +
                  "a_seg0000.wav,,,,\r\n" +
                  files[0] + ",,1,1.000,2.000," + level(files[0], 1000) + ",written," + corpus +
                  "a_seg0001.wav,,,,\r\n" +
                  files[2] + ",,0,0.000,1.000," + level(files[2], 0) + ",skipped_duplicate,," +
                  corpus + "a_seg0000.wav,,,\r\n");
}

// The log names files as manifest.csv does, so it stays UTF-8: a name that is not UTF-8, or
// one that reads like an escape, in its escaped form; a path inside an error's text too.
TEST_F(FixedRun, LogLinesNameOddFilesAsTheManifestDoes) {
    Pcm pcm;
    pcm.tone(1000);
    // A byte that is not valid UTF-8 becomes % and two hex digits. A % that already reads like
    // such an escape becomes %25, so "looks%FF" cannot be confused with a name that holds the byte
    // ff. Valid UTF-8 such as the é stays as it is.
    const struct {
        std::string name;
        bool audio;
        std::string line_start;
    } cases[] = {
        {"tone\xff.wav", true, "tone%FF.wav: wrote 1, "},
        {"bad\xfe.wav", false, "bad%FE.wav: FAILED - "},
        {"looks%FF.wav", true, "looks%25FF.wav: wrote 1, "},
        {"caf\xc3\xa9.wav", true, "caf\xc3\xa9.wav: wrote 1, "},
    };
    // Built in the order of the cases, so log line i belongs to case i.
    std::vector<std::string> files;
    for (const auto& c : cases) files.push_back(c.audio ? in(c.name, pcm) : corrupt(c.name));
    // Deduplication is not turned on, so the identical tones are each written.
    FixedSettings s;
    s.duration_sec = 1.0;
    s.hop_sec = 1.0;
    RunLog log;
    run_fixed_length(files, run_dir, s, log.callbacks());

    ASSERT_EQ(log.lines.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(log.lines[i].rfind(cases[i].line_start, 0), 0u) << log.lines[i];
    // This includes the failure's message, which may quote the path, and the manifest line.
    for (const auto& line : log.lines) EXPECT_TRUE(valid_utf8(line)) << line;
    const std::string manifest = read_text(run_dir + "/manifest.csv");
    // The text after the path is an empty split column and segment index 0, so the match has to be
    // in the source column.
    EXPECT_NE(manifest.find(escape_path_text(files[0]) + ",,0,"), std::string::npos) << manifest;
}

TEST_F(FixedRun, SplitNotesAndSubfolders) {
    Pcm pcm;
    pcm.tone(1000);
    FixedSettings s;
    s.duration_sec = 1.0;
    s.hop_sec = 1.0;
    s.split_enabled = true;
    // With everything assigned to one part, the result is certain however files are distributed.
    // The part then shows up in three places: the log line, the subfolder of corpus and the
    // manifest's second column.
    s.train_pct = 0;
    s.val_pct = 100;
    s.test_pct = 0;
    RunLog log;
    std::string file = in("v.wav", pcm);
    FixedRunTotals t = run_fixed_length({file}, run_dir, s, log.callbacks());
    EXPECT_EQ(t.ok, 1);
    EXPECT_EQ(log.lines[0], "v.wav [val]: wrote 1, skipped 0 silent, 0 duplicate, 0 not selected");
    EXPECT_TRUE(fs::exists(run_dir + "/corpus/val/v_seg0000.wav"));
    EXPECT_NE(read_text(run_dir + "/manifest.csv").find(file + ",val,0,"), std::string::npos);
}

// With no file done there is nothing to list, so the manifest is neither written nor mentioned in
// the log; the two failure lines are all there is.
TEST_F(FixedRun, EveryFileFailedWritesNoManifest) {
    RunLog log;
    FixedSettings s;
    FixedRunTotals t = run_fixed_length({corrupt("x.wav"), corrupt("y.mp3")}, run_dir, s,
                                        log.callbacks());
    EXPECT_EQ(t.ok, 0);
    EXPECT_EQ(t.failed, 2);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].rfind("x.wav: FAILED - ", 0), 0u);
    EXPECT_EQ(log.lines[1].rfind("y.mp3: FAILED - ", 0), 0u);
    EXPECT_FALSE(fs::exists(run_dir + "/manifest.csv"));
    // Progress still reaches the total, so a display that follows it does not stop short.
    EXPECT_EQ(log.progress.back(), (std::pair<int, int>{2, 2}));
}

// An ffmpeg that cannot be run fails the machine, not the file: the run stops at the first file
// that needs it, with the manifest of the files done, and journals nothing for that file.
TEST_F(FixedRun, AMissingFfmpegStopsTheRunAtTheFirstFileThatNeedsIt) {
    Pcm pcm;
    pcm.tone(1000);
    const std::string wav = in("w.wav", pcm);
    const std::string ogg = corrupt("o.ogg");  // needs ffmpeg to decode
    // The paths lie in a folder that does not exist, so starting either program fails whatever is
    // installed on the machine.
    set_converter_program(dir.path() + "/no/ffmpeg");
    set_probe_program(dir.path() + "/no/ffprobe");
    struct Case { const char* format; std::vector<std::string> lines; };
    // With wav output the first file needs no outside program, so it is finished and listed before
    // the ogg stops the run. With mp3 output the first excerpt already needs the converter, so no
    // file is done and no manifest line follows.
    const Case cases[] = {
        {"wav", {"w.wav: wrote 1, skipped 0 silent, 0 duplicate, 0 not selected", "o.ogg: NOT DONE - could not run ",
                 "Stopped by a failure of the machine, not of a file: 1 of 2 file(s) handled.", "Wrote manifest: "}},
        {"mp3", {"w.wav: NOT DONE - could not run ", "Stopped by a failure of the machine, not of a file: 0 of 2"}},
    };
    for (const auto& c : cases) {
        // Each case begins with an empty folder; otherwise the excerpt and manifest of the case
        // before would still be there.
        fs::remove_all(run_dir);
        fs::create_directories(run_dir + "/corpus");
        FixedSettings s;
        s.duration_sec = 1.0;
        s.hop_sec = 1.0;
        s.output_format = c.format;
        RunLog log;
        FixedRunTotals t = run_fixed_length({wav, ogg}, run_dir, s, log.callbacks());
        // The file that was not done is not counted as failed. The cause is reported in
        // machine_failure instead, with the path of the program that could not be run.
        EXPECT_EQ(t.failed, 0) << c.format;
        EXPECT_NE(t.machine_failure.find("could not run " + dir.path() + "/no/"), std::string::npos) << c.format;
        ASSERT_EQ(log.lines.size(), c.lines.size()) << c.format;
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(log.lines[i].rfind(c.lines[i], 0), 0u) << c.format << ": " << log.lines[i];
    }
}

TEST_F(FixedRun, FailuresAfterTheLoopAreLoggedNotThrown) {
    Pcm pcm;
    pcm.tone(1000);
    // The folder is not empty, so it can neither be opened as a file nor replaced by renaming a
    // file over it.
    fs::create_directories(run_dir + "/manifest.csv/blocked");  // a folder where the file goes
    FixedSettings s;
    s.duration_sec = 1.0;
    s.hop_sec = 1.0;
    s.save_features = true;
    RunLog log;
    RunCallbacks cb = log.callbacks();
    bool features_asked = false;
    cb.feature_step = [&](const std::vector<SegmentRecord>& records, const std::string& dir,
                          bool save, const LogCallback&,
                          const FeatureStepOptions&) -> FeatureStepOutcome {
        // Noted before the throw, so the test can tell a step that was called with the right
        // arguments and then failed from one that was never called.
        features_asked = save && dir == run_dir && records.size() == 1;
        throw std::runtime_error("descriptor extraction exploded");
    };
    FixedRunTotals t = run_fixed_length({in("m.wav", pcm)}, run_dir, s, cb);
    EXPECT_TRUE(features_asked);
    // The file's excerpt was written before either failure, so it still counts as ok.
    EXPECT_EQ(t.ok, 1);
    EXPECT_TRUE(t.manifest_failed);
    EXPECT_TRUE(t.feature_step_failed);
    // The file's own line, then the manifest's failure, then the feature step's. The third line
    // shows that the feature step still runs when the manifest could not be written.
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[1].rfind("Could not write manifest: ", 0), 0u) << log.lines[1];
    EXPECT_EQ(log.lines[2], "Feature step failed: descriptor extraction exploded");
}

TEST_F(FixedRun, StopBetweenFilesKeepsTheManifestOfFilesDone) {
    Pcm pcm;
    pcm.tone(1000);
    const std::vector<std::string> files = {in("1.wav", pcm), in("2.wav", pcm), in("3.wav", pcm)};
    FixedSettings s;
    s.duration_sec = 1.0;
    s.hop_sec = 1.0;
    RunLog log;
    RunCallbacks cb = log.callbacks();
    // This turns true once the first file has reported its progress, so the stop falls between
    // files 1 and 2 and not inside one.
    cb.stop_requested = [&] { return log.progress.size() == 1; };
    bool feature_step_ran = false;
    // Takes any arguments, since the only question is whether it gets called.
    cb.feature_step = [&](auto&&...) {
        feature_step_ran = true;
        return FeatureStepOutcome{};
    };
    FixedRunTotals t = run_fixed_length(files, run_dir, s, cb);
    EXPECT_EQ(t.ok, 1);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "1.wav: wrote 1, skipped 0 silent, 0 duplicate, 0 not selected",
                             "Stopped: 1 of 3 file(s) handled.",
                             "Wrote manifest: " + run_dir + "/manifest.csv"}));
    // A stopped run keeps its manifest but skips the feature step.
    EXPECT_FALSE(feature_step_ran);
    EXPECT_EQ(read_text(run_dir + "/manifest.csv").find("2.wav"), std::string::npos);
}

// A journal in memory: what a resumed run would find, and what the run commits.
class MemoryJournal : public FileJournal {
public:
    // Keyed by the file's position in the list given to the run, so a resumed run has to pass the
    // same files in the same order.
    std::map<std::size_t, FileOutcome> entries;
    // An empty result means the file was not finished and has to be processed.
    std::optional<FileOutcome> finished(std::size_t file) override {
        auto found = entries.find(file);
        if (found == entries.end()) return std::nullopt;
        return found->second;
    }
    bool is_finished(std::size_t file) const override { return entries.count(file) != 0; }
    void commit(std::size_t file, const FileOutcome& outcome) override { entries[file] = outcome; }
};

// A failed file is journaled like a finished one and not tried again; one that fails while the
// run is being stopped (a stop signal may have ended its decoder) is left for the resumed run.
TEST_F(FixedRun, AFailedFileIsJournaledUnlessItFailedWithAStop) {
    Pcm pcm;
    pcm.tone(1000);
    const std::vector<std::string> files = {corrupt("1.wav"), in("2.wav", pcm)};
    FixedSettings s;
    // One second is also the length of 2.wav, so that file yields exactly one excerpt.
    s.duration_sec = 1.0;
    struct Case {
        const char* name;
        bool stop_after_first_file_starts;
        bool corpus_blocked;  // not a folder: the run's own destination fails, not the file
        std::vector<std::string> lines;
        // How many of the two files should have an entry once the run returns.
        std::size_t journaled;
        const char* language = nullptr;  // libc's messages in this language, when it has them
    };
    // The blocked rows tell two kinds of failure apart in one run: 1.wav cannot be decoded, which
    // is its own fault and is journaled, while 2.wav decodes but has nowhere to go, which stops
    // the run. The German row repeats this to show that the distinction does not rest on the
    // wording of system messages.
    const Case cases[] = {
        {"plain", false, false, {"1.wav: FAILED - ", "2.wav: wrote 1", "Wrote manifest: "}, 2},
        {"stopped", true, false, {"Stopped: 0 of 2 file(s) handled."}, 0},
        {"destination blocked", false, true,
         {"1.wav: FAILED - ", "2.wav: NOT DONE - ", "Stopped by a failure of the machine, not of a file: 1 of 2"}, 1},
        {"destination blocked, messages in German", false, true,
         {"1.wav: FAILED - ", "2.wav: NOT DONE - ", "Stopped by a failure of the machine, not of a file: 1 of 2"}, 1,
         "de"},
    };
    for (const auto& c : cases) {
        // Held in an optional inside the loop, so the language applies to one case and is released
        // before the next.
        std::optional<testing::MessagesIn> language;
        if (c.language) language.emplace(c.language);
        // Without translated messages this row would only repeat the one before it, so it is
        // skipped and not failed.
        if (c.language && !testing::MessagesIn::translated()) {
            std::printf("%s: skipped, libc has no such messages here\n", c.name);
            continue;
        }
        fs::remove_all(run_dir);
        // When the destination is to be blocked, only the run folder is made, which leaves the
        // name corpus free for a regular file.
        fs::create_directories(c.corpus_blocked ? run_dir : run_dir + "/corpus");
        if (c.corpus_blocked) std::ofstream(run_dir + "/corpus") << "a file";
        MemoryJournal journal;
        RunLog log;
        RunCallbacks cb = log.callbacks();
        cb.journal = &journal;
        int asked = 0;
        // The first query is answered with no, so the first file gets started. Every later query
        // says stop, so by the time its failure is handled a stop has been requested.
        cb.stop_requested = [&] { return c.stop_after_first_file_starts && ++asked > 1; };
        FixedRunTotals t = run_fixed_length(files, run_dir, s, cb);
        ASSERT_EQ(log.lines.size(), c.lines.size()) << c.name;
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(log.lines[i].rfind(c.lines[i], 0), 0u) << c.name << ": " << log.lines[i];
        EXPECT_EQ(journal.entries.size(), c.journaled) << c.name;
        // The stopped case ends here, since there is no entry to look at, and reading entries[0]
        // would insert one.
        if (c.journaled == 0) continue;
        ASSERT_TRUE(journal.entries[0].failure) << c.name;
        // The log line is made from the error kept in the journal, which is what lets a resumed
        // run print it again word for word.
        EXPECT_EQ(log.lines[0], "1.wav: FAILED - " + journal.entries[0].failure->error);
        EXPECT_EQ(journal.entries[0].failure->partial.source, files[0]);
        EXPECT_EQ(t.failed, 1);
        if (c.corpus_blocked) {
            // The file that could not be stored has no entry, so a later run would take it up
            // again.
            EXPECT_EQ(journal.entries.count(1), 0u);
            EXPECT_FALSE(t.machine_failure.empty());
            continue;
        }

        // Resumed, both come from the journal: the failure is told again, nothing is redone.
        fs::remove_all(run_dir);
        // The folder is emptied but the journal is kept, so any excerpt found afterwards must have
        // been made by the second run.
        fs::create_directories(run_dir + "/corpus");
        RunLog again;
        RunCallbacks cb2 = again.callbacks();
        cb2.journal = &journal;
        FixedRunTotals t2 = run_fixed_length(files, run_dir, s, cb2);
        // The lines match completely, including the manifest's, because the second run uses the
        // same folder and writes the manifest again from the journal.
        EXPECT_EQ(again.lines, log.lines) << c.name;
        EXPECT_EQ(again.details, log.details) << c.name;
        EXPECT_EQ(t2.ok, 1);
        EXPECT_EQ(t2.failed, 1);
        // 2.wav is counted as ok although its excerpt is not made again, which shows that its
        // result was taken from the journal.
        EXPECT_FALSE(fs::exists(run_dir + "/corpus/2_seg0000.wav"));
    }
}

}  // namespace
}  // namespace corvane
