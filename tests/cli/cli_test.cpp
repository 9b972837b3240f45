/*
 * Runs the built command-line program as a child process and checks what a user would see: exit
 * status, both output streams and the files left behind. Each test makes its sound files in a
 * temporary folder of its own, calls run_cli with that folder as the working directory, and reads
 * the result from an Outcome. Settings that are not arguments reach the child through the
 * environment, which the tests share, so a test that sets a variable has to unset it again. By the
 * cases here, status 2 stands for a command refused before it starts work and 1 for work that
 * failed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <functional>
#include <map>

#include "audio/audio_clip.h"
#include "cli/command_options.h"
#include "util/csv.h"
#include "util/process.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "support/wav_fixture.h"

// Handed to posix_spawn, so that variables set by a test with setenv reach the program.
extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fixture::read_text;
using fixture::write_random_table;
using fixture::Pcm;

// What one run of the program left: its exit status and all it wrote to each stream.
struct Outcome {
    // Stays -1 when the program could not be started or was ended by a signal, so neither can pass
    // for an exit status.
    int status = -1;
    std::string out;
    std::string err;
    // Splits at newlines and drops them: "a\nb\n" gives two lines, without an empty one at the
    // end.
    std::vector<std::string> out_lines() const {
        std::vector<std::string> lines;
        std::stringstream s(out);
        for (std::string l; std::getline(s, l);) lines.push_back(l);
        return lines;
    }
};

// Runs corvane-cli with an argument vector (no shell), in `cwd`, capturing both streams.
Outcome run_cli(const std::vector<std::string>& args, const std::string& cwd) {
    // Files instead of pipes: the child can write any amount without blocking while the parent
    // just waits for its end.
    const std::string out_path = cwd + "/.stdout", err_path = cwd + "/.stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an empty standard input the program cannot wait for somebody to type.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added, so the two output files are opened before the
    // child changes folder.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> argv;
    std::string program = CORVANE_CLI;
    argv.push_back(program.data());
    // argv needs pointers to writable characters. They point into the strings of this copy, which
    // must neither grow nor go away before the spawn.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome o;
    // posix_spawn returns the error number itself and 0 on success. On failure the caller gets the
    // untouched Outcome, with status -1 and empty streams.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) return o;
    posix_spawn_file_actions_destroy(&actions);
    int wstatus = 0;
    // The capture files are complete only once the child has ended, so this wait must come before
    // they are read.
    waitpid(pid, &wstatus, 0);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    o.out = read_text(out_path);
    o.err = read_text(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return o;
}

// googletest builds a new fixture for each test, so no test finds the folder or files of another.
class Cli : public ::testing::Test {
protected:
    // Writes a sound file at a path relative to the test's folder, making the folders on the way.
    // It returns the full path, but tests can name the file by `rel`, since the program runs in
    // that folder.
    std::string in(const std::string& rel, const Pcm& pcm) {
        std::string path = dir.path() + "/" + rel;
        fs::create_directories(fs::path(path).parent_path());
        fixture::write_wav(path, pcm);
        return path;
    }
    // The names come in no particular order. A folder that does not exist throws, so tests create
    // it first.
    std::vector<std::string> entries(const std::string& rel) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path() + "/" + rel))
            names.push_back(e.path().filename().string());
        return names;
    }
    TempDir dir;
};

TEST_F(Cli, HelpAndUsage) {
    Outcome top = run_cli({"--help"}, dir.path());
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("fixed"), std::string::npos);
    // No command at all is a usage error, unlike a request for help, which gives 0.
    EXPECT_EQ(run_cli({}, dir.path()).status, 2);
    Outcome unknown = run_cli({"chop"}, dir.path());
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("unknown command 'chop'"), std::string::npos);

    Outcome help = run_cli({"fixed", "--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--output DIR", "--duration S", "--hop S", "--format FMT",
                               "--silence-thresh DBFS", "--normalize DB", "--resample HZ",
                               "--mono", "--dedup", "--split T,V,T", "--pick-one", "--features",
                               "--report"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// The releases in use; Essentia's as the worker says it, and what is printed when it cannot.
TEST_F(Cli, VersionNamesTheReleasesInUse) {
    const Outcome o = run_cli({"--version"}, dir.path());
    EXPECT_EQ(o.status, 0);
    // regex_match has to cover the whole text, so an extra line or a diagnostic on standard output
    // fails this too.
    EXPECT_TRUE(std::regex_match(o.out, std::regex("corvane-cli [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                   "Essentia [0-9][^ \n]*\n"
                                                   "XGBoost [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << o.out;

    // With a worker path that does not exist, the Essentia line must give the reason while the
    // command still succeeds.
    setenv("CORVANE_ANALYSIS_WORKER", (dir.path() + "/no-such-worker").c_str(), 1);
    const Outcome without = run_cli({"--version"}, dir.path());
    unsetenv("CORVANE_ANALYSIS_WORKER");
    EXPECT_EQ(without.status, 0);
    EXPECT_NE(without.out.find("\nEssentia unavailable: could not run "), std::string::npos) << without.out;
}

// Every command answers --help with its help wherever --help stands, and does nothing else: a
// models file named before it is not written. The help names every option of its table.
TEST_F(Cli, EveryCommandAnswersHelpWhereverItStands) {
    struct Case {
        std::vector<std::string> args;
        // The option table that the program itself uses, so an option added there without a help
        // text fails here. An empty span checks only the usage line and the status.
        std::span<const RunOption* const> options;
    };
    const Case cases[] = {
        {{"models", "--help"}, cli::MODELS_SAVE_OPTIONS},
        {{"models", "save", "--help"}, cli::MODELS_SAVE_OPTIONS},
        {{"models", "save", "out.bin", "--help"}, cli::MODELS_SAVE_OPTIONS},
        {{"models", "save", "--classifier", "boosted", "out.bin", "-h"}, cli::MODELS_SAVE_OPTIONS},
        {{"models", "info", "out.bin", "--help"}, cli::MODELS_SAVE_OPTIONS},
        {{"merge", "--help"}, cli::MERGE_OPTIONS},
        {{"merge", "somewhere", "--help"}, cli::MERGE_OPTIONS},
        {{"status", "somewhere", "--help"}, {}},
        {{"report", "somewhere", "--help"}, cli::REPORT_OPTIONS},
        {{"build-tables", "--help"}, cli::BUILD_TABLES_OPTIONS},
        {{"slurm", "--help"}, cli::SLURM_OPTIONS},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += " " + a;
        const Outcome r = run_cli(c.args, dir.path());
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        // rfind with position 0 looks only at the start, so this asks whether the help begins with
        // the usage line of the command.
        EXPECT_EQ(r.out.rfind("usage: corvane-cli " + c.args[0], 0), 0u) << what << "\n" << r.out;
        for (const RunOption* option : c.options)
            EXPECT_NE(r.out.find("--" + std::string(option->name)), std::string::npos) << what << ": --" << option->name;
        EXPECT_FALSE(fs::exists(dir.path() + "/out.bin")) << what;
    }
    // A word that is no command of `models`, and an option `models info` does not take.
    EXPECT_EQ(run_cli({"models", "keep", "out.bin"}, dir.path()).status, 2);
    // The option belongs to `models save`; the file need not exist, as the option is refused
    // before it matters.
    const Outcome r = run_cli({"models", "info", "--classifier", "ridge", "out.bin"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown option: --classifier"), std::string::npos) << r.err;
}

// When several things are wrong, only the first is reported: input files, then the output folder,
// then the sum of the split. For instance, 50,25,24 adds up to 99, but without input files the
// message is about the files.
TEST_F(Cli, FormChecksInOrder) {
    Pcm pcm;
    pcm.tone(1000);
    in("in/a.wav", pcm);
    fs::create_directories(dir.path() + "/out");
    struct Case { std::vector<std::string> args; const char* message; };
    // Neither missing.wav nor in/notes.txt exists, so names that lead to no sound file count as
    // having given none.
    const Case cases[] = {
        {{"fixed"}, "No audio files to process.\n"},
        {{"fixed", "missing.wav", "in/notes.txt"}, "No audio files to process.\n"},
        {{"fixed", "--split", "50,25,24"}, "No audio files to process.\n"},
        {{"fixed", "in"}, "Choose an output folder first.\n"},
        {{"fixed", "--split", "50,25,24", "in"}, "Choose an output folder first.\n"},
        {{"fixed", "--output", "out", "--split", "50,25,24", "in"},
         "Train/val/test percentages must sum to 100 (currently 99).\n"},
        {{"fixed", "--output", "out", "--split", "100,100,0", "in"},
         "Train/val/test percentages must sum to 100 (currently 200).\n"},
    };
    for (const auto& c : cases) {
        Outcome o = run_cli(c.args, dir.path());
        EXPECT_EQ(o.status, 2) << c.message;
        EXPECT_EQ(o.err, c.message);
        EXPECT_EQ(o.out, "");
        // The folder was made beforehand, so this shows that a refused command adds nothing to it.
        EXPECT_TRUE(entries("out").empty()) << c.message;
    }
}

// Values that cannot be read or lie out of range. The rest of the command is valid and "out" does
// not exist yet, so each refusal has one cause and must come before any folder is made.
TEST_F(Cli, BadOptionValues) {
    Pcm pcm;
    pcm.tone(1000);
    in("in/a.wav", pcm);
    struct Case { std::vector<std::string> args; const char* says; };
    // "nan" parses as a number but fails no "less than" or "greater than" test, so a range check
    // alone could let it pass. The split 101,0,-1 adds up to 100 and is caught only by the range
    // of each part.
    const Case cases[] = {
        {{"--duration", "0.05"}, "--duration must be a number from 0.1 to 3600.0, got '0.05'"},
        {{"--duration", "abc"}, "--duration must be a number"},
        {{"--duration", "nan"}, "--duration must be a number"},
        {{"--duration", "5s"}, "--duration must be a number"},
        {{"--hop", "3600.5"}, "--hop must be a number from 0.1 to 3600.0"},
        {{"--silence-thresh", "-91"}, "--silence-thresh must be a whole number from -90 to 0"},
        {{"--silence-thresh", "-40.5"}, "--silence-thresh must be a whole number"},
        {{"--silence-thresh", "5"}, "--silence-thresh must be a whole number from -90 to 0"},
        {{"--normalize", "24.5"}, "--normalize must be a number from 0.0 to 24.0"},
        {{"--resample", "8000"}, "--resample must be 16000, 22050, 44100 or 48000, got '8000'"},
        {{"--format", "ogg"}, "--format must be wav, flac or mp3, got 'ogg'"},
        {{"--split", "70,30"}, "--split needs 3 whole numbers"},
        {{"--split", "70,15,15.5"}, "--split needs 3 whole numbers"},
        {{"--split", "101,0,-1"}, "--split needs 3 whole numbers from 0 to 100"},
        {{"--loud"}, "unknown option: --loud"},
        {{"-x"}, "unknown option: -x"},
        {{"--mono=yes"}, "--mono takes no value"},
        {{"--duration", "1", "--duration", "2"}, "--duration given more than once"},
        {{"--duration"}, "--duration needs a value"},
    };
    for (const auto& c : cases) {
        // The options under test follow the input folder, so this also needs options to be read
        // after a plain argument.
        std::vector<std::string> args = {"fixed", "--output", "out", "in"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome o = run_cli(args, dir.path());
        EXPECT_EQ(o.status, 2) << c.says;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(dir.path() + "/out")) << c.says;
    }
}

// On a terminal the bar moves within a file, with its excerpts: one long recording does not sit
// at an empty bar until it is done. script(1) gives the run a terminal.
TEST_F(Cli, ProgressBarMovesWithinAFile) {
    Pcm pcm;
    // Forty seconds cut into one-second excerpts give the bar many steps within the single file.
    pcm.tone(40000, 440);
    in("in/long.wav", pcm);
    // -e makes script return the program's own exit status, -q drops script's messages, and -c
    // takes one command line. That line goes through a shell, so the paths in it must hold no
    // spaces.
    const ProcessResult r = run_process({"/usr/bin/script", "-qec",
                                         std::string(CORVANE_CLI) + " fixed --duration 1 --output " + dir.path() +
                                             "/out " + dir.path() + "/in/long.wav",
                                         "/dev/null"});
    Outcome o;
    o.out = std::string(r.out.begin(), r.out.end());
    ASSERT_EQ(r.exit_status, 0) << o.out << r.err;
    // The carriage return and the erase sequence redraw the bar in place. It is 30 characters wide
    // and must first be seen empty.
    EXPECT_NE(o.out.find("\r\033[K[" + std::string(30, '.') + "] 0/1 file(s)"), std::string::npos) << o.out;
    // Part of the way with no file done yet.
    EXPECT_TRUE(std::regex_search(o.out, std::regex("\\[#+\\.+\\] 0/1 file\\(s\\)"))) << o.out;
    // The full bar goes with the file counted as done.
    EXPECT_NE(o.out.find("[" + std::string(30, '#') + "] 1/1 file(s)"), std::string::npos) << o.out;
}

// Commas, quotes, spaces, a leading dash, letters outside ASCII and shell syntax in file names
// must pass unchanged through arguments, sorting, output names and the manifest.
TEST_F(Cli, OddFileNamesSurviveEndToEnd) {
    // Durations are in milliseconds. 2500 gives two one-second excerpts and a remainder of half a
    // second that is dropped; 2000 gives two and no remainder.
    Pcm tone, other;
    tone.tone(2500, 440);
    other.tone(2000, 660);
    const std::vector<std::string> names = {
        "in/a, b.wav", "in/say \"hi\".wav", "in/two  spaces.wav", "in/-dash.wav",
        "in/Grüße 雨.wav", "in/sub/$(echo no).wav"};
    // Files with an even place get the longer sound: "a, b", "two  spaces" and "Grüße 雨", the same
    // three that are expected to report a remainder below.
    for (std::size_t i = 0; i < names.size(); ++i) in(names[i], i % 2 ? other : tone);
    in("lone/-o.wav", other);

    // What follows "--" is input and not an option. The output folder has a space in its name, so
    // the printed and recorded paths are tested with one too.
    Outcome o = run_cli({"fixed", "--duration", "1", "--output", "out dir", "in", "--",
                         "lone/-o.wav"},
                        dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");  // no progress bar: standard error is not a terminal
    const auto lines = o.out_lines();
    // Two opening lines, one for each of the 7 files, the manifest line and the closing line make
    // 11.
    ASSERT_EQ(lines.size(), 11u) << o.out;
    ASSERT_EQ(lines[0].rfind("Created output folder: out dir/fixed_length_extraction_", 0), 0u);
    // The folder's name is not known beforehand, so it is taken from the program's own message. It
    // is relative, as --output was, and needs dir.path() in front to be opened here.
    const std::string run_dir = lines[0].substr(std::string("Created output folder: ").size());
    EXPECT_EQ(lines[1], "Extracting 1.0s segments (hop 1.0s) from 7 file(s) into " + run_dir +
                            "/corpus...");
    // Sorted by bytes: '-' < 'G' < 'a' < 's' < 't', then the folder given after "--".
    const std::vector<std::string> want_files = {
        "in/-dash.wav", "in/Grüße 雨.wav", "in/a, b.wav", "in/say \"hi\".wav",
        "in/sub/$(echo no).wav", "in/two  spaces.wav", "lone/-o.wav"};
    for (std::size_t i = 0; i < want_files.size(); ++i) {
        // Only the 2.5 second files leave a remainder.
        const bool long_one = want_files[i] == "in/a, b.wav" || want_files[i] == "in/Grüße 雨.wav" ||
                              want_files[i] == "in/two  spaces.wav";
        const std::string base = fs::path(want_files[i]).filename().string();
        EXPECT_EQ(lines[2 + i], base + ": wrote 2, skipped 0 silent, 0 duplicate, 0 not selected" +
                                    (long_one ? " (dropped short trailing remainder)" : ""));
    }
    EXPECT_EQ(lines[9], "Wrote manifest: " + run_dir + "/manifest.csv");
    EXPECT_EQ(lines[10], "Done. 7 file(s) processed, 0 failed, 14 segment(s) written, 0 skipped as "
                         "silent, 0 skipped as duplicate/not-selected.");

    // The manifest keeps paths as they were given, relative to the working directory, so they are
    // searched for in that form.
    const std::string manifest = read_text(dir.path() + "/" + run_dir + "/manifest.csv");
    for (const auto& f : want_files) {
        const std::string stem = fs::path(f).stem().string();
        for (const char* seg : {"_seg0000.wav", "_seg0001.wav"}) {
            const std::string out_path = run_dir + "/corpus/" + stem + seg;
            EXPECT_TRUE(fs::exists(dir.path() + "/" + out_path)) << out_path;
            // csv_field quotes a name just as the manifest must. The two commas enclose the split
            // column, which is empty without --split.
            EXPECT_NE(manifest.find(csv_field(f) + ",,"), std::string::npos) << f;
            EXPECT_NE(manifest.find("," + csv_field(out_path) + ","), std::string::npos) << out_path;
        }
    }
    // Whole row beginnings: source, empty split, index, start and end. A quote within a quoted
    // field is doubled.
    EXPECT_NE(manifest.find("\"in/a, b.wav\",,0,0.000,1.000,"), std::string::npos);
    EXPECT_NE(manifest.find("\"in/say \"\"hi\"\".wav\",,1,1.000,2.000,"), std::string::npos);
}

TEST_F(Cli, OptionsReachTheRun) {
    Pcm pcm;
    // The same seed twice gives two identical seconds of noise, which is what --dedup has to find.
    pcm.silence(1000).noise(1000, 3).noise(1000, 3);
    in("in/x.wav", pcm);
    // The threshold is given with "=", the other values as separate arguments, so both forms are
    // covered. The split 0,0,100 leaves test as the only possible label.
    Outcome o = run_cli({"fixed", "--output", "out", "--duration", "1", "--hop", "0.5",
                         "--silence-thresh=-40", "--dedup", "--split", "0,0,100", "--format",
                         "flac", "--normalize", "1", "in"},
                        dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    auto lines = o.out_lines();
    // The two opening lines, one file, the manifest and the closing line.
    ASSERT_EQ(lines.size(), 5u) << o.out;
    EXPECT_EQ(lines[1].rfind("Extracting 1.0s segments (hop 0.5s) from 1 file(s) into ", 0), 0u);
    // Windows start at 0, 0.5, 1, 1.5 and 2 s: the first is silent, the last repeats the third.
    EXPECT_EQ(lines[2], "x.wav [test]: wrote 3, skipped 1 silent, 1 duplicate, 0 not selected");
    std::string run_dir = dir.path() + "/" + lines[0].substr(std::string("Created output folder: ").size());
    EXPECT_TRUE(fs::exists(run_dir + "/corpus/test/x_seg0002.flac"));

    // A two-channel source, so that --mono has something to change.
    Pcm stereo;
    stereo.channels = 2;
    stereo.tone(2000);
    in("st/s.wav", stereo);
    o = run_cli({"fixed", "--output", "out2", "--duration", "2", "--mono", "--resample", "22050",
                 "st"},
                dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    lines = o.out_lines();
    run_dir = dir.path() + "/" + lines[0].substr(std::string("Created output folder: ").size());
    // The excerpt is decoded again, so the rate and channels are those of the sound written and
    // not just of the settings.
    const AudioClip written = decode_audio_file(run_dir + "/corpus/s_seg0000.wav");
    EXPECT_EQ(written.sample_rate(), 22050);
    EXPECT_EQ(written.channels(), 1);

    // Without --hop the windows follow each other, so three seconds give three candidates, of
    // which one is written and two are not selected.
    o = run_cli({"fixed", "--output", "out3", "--duration", "1", "--pick-one", "in"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out_lines()[2], "x.wav: wrote 1, skipped 0 silent, 0 duplicate, 2 not selected");
}

// `report RUN_DIR` on a folder made without --report, and what it says when it cannot.
TEST_F(Cli, ReportCommand) {
    Pcm pcm;
    pcm.tone(2000);
    in("in/x.wav", pcm);
    Outcome o = run_cli({"fixed", "--output", "out", "--duration", "1", "in"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string run_dir = o.out_lines()[0].substr(std::string("Created output folder: ").size());
    // The page must not exist yet, or its presence after the command would prove nothing.
    EXPECT_FALSE(fs::exists(dir.path() + "/" + run_dir + "/report.html"));

    o = run_cli({"report", run_dir}, dir.path());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Wrote report: " + run_dir + "/report.html\n");
    EXPECT_TRUE(fs::exists(dir.path() + "/" + run_dir + "/report.html"));

    struct Case { std::vector<std::string> args; int status; const char* says; };
    // A wrong command line gives 2. A proper one whose folder cannot be reported on gives 1.
    const Case cases[] = {
        {{"report"}, 2, "corvane-cli report: give the run folder"},
        {{"report", run_dir, "in"}, 2, "give one run folder, got 2"},
        {{"report", "--colour", run_dir}, 2, "unknown option: --colour"},
        {{"report", "in"}, 1, "Could not write report: nothing to report: in has no manifest.csv"},
        {{"report", "--no-decode", "missing"}, 1, "Could not write report: nothing to report"},
    };
    for (const auto& c : cases) {
        Outcome r = run_cli(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // The refused report must not leave a page in a folder that is not a run.
    EXPECT_FALSE(fs::exists(dir.path() + "/in/report.html"));
    Outcome help = run_cli({"report", "--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--no-decode"), std::string::npos);
}

// A run asked for its report fails when the page cannot be written, as for the manifest. A
// folder where the page belongs stops the write even for root.
TEST_F(Cli, ReportThatCannotBeWrittenFailsTheRun) {
    Pcm pcm;
    pcm.tone(2000);
    in("in/x.wav", pcm);
    // --run-dir fixes the folder's name, so the second run works on the same folder as the first.
    const std::vector<std::string> args = {"fixed", "--run-dir", "run", "--duration", "1", "--report", "in"};
    ASSERT_EQ(run_cli(args, dir.path()).status, 0);
    fs::remove(dir.path() + "/run/report.html");
    // Opening a folder as a file to write fails whatever the permissions are. The first run
    // succeeded with the same arguments, so the failure below comes from this change alone.
    fs::create_directory(dir.path() + "/run/report.html");
    const Outcome o = run_cli(args, dir.path());
    EXPECT_EQ(o.status, 1);
    // The short message goes to standard output with the run's other lines, the details to
    // standard error.
    EXPECT_NE(o.out.find("Could not write report: run/report.html: "), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("Writing the report of run failed: "), std::string::npos) << o.err;
}

TEST_F(Cli, FailedFileGivesExitStatus1) {
    Pcm pcm;
    pcm.tone(1000);
    in("in/good.wav", pcm);
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // program starts.
    std::ofstream(dir.path() + "/in/bad.wav") << "not audio";
    Outcome o = run_cli({"fixed", "--output", "out", "--duration", "1", "in"}, dir.path());
    EXPECT_EQ(o.status, 1);
    const auto lines = o.out_lines();
    // One bad file does not stop the run: the good one is still cut, and the manifest line still
    // stands before the closing line. "bad" sorts before "good", which fixes the places of the
    // two.
    ASSERT_EQ(lines.size(), 6u) << o.out;
    EXPECT_EQ(lines[2].rfind("bad.wav: FAILED - ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "good.wav: wrote 1, skipped 0 silent, 0 duplicate, 0 not selected");
    EXPECT_EQ(lines[5], "Done. 1 file(s) processed, 1 failed, 1 segment(s) written, 0 skipped as "
                        "silent, 0 skipped as duplicate/not-selected.");
    EXPECT_NE(o.err.find("in/bad.wav"), std::string::npos) << o.err;  // the details
}

// The last text searched for is no option but the start of the run folder's name, which the help
// must mention too.
TEST_F(Cli, RegionsHelp) {
    Outcome top = run_cli({"--help"}, dir.path());
    EXPECT_NE(top.out.find("regions"), std::string::npos);
    Outcome help = run_cli({"regions", "--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--output DIR", "--duration S", "--types LIST", "--format FMT",
                               "--normalize DB", "--resample HZ", "--mono", "--dedup",
                               "--split T,V,T", "--pick-one", "--features",
                               "--silence-thresh DBFS", "--tile", "bf_classifier_extraction_"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // Options of `fixed` that `regions` does not take must not appear in its help.
    for (const char* fixed_only : {"--hop"})
        EXPECT_EQ(help.out.find(fixed_only), std::string::npos) << fixed_only;
}

// The order is that of `fixed` with one more check, the region types, between the output folder
// and the split. The third case has no types and a split of 99 and must hear only about the types.
TEST_F(Cli, RegionsFormChecksInOrder) {
    Pcm pcm;
    pcm.tone(1000);
    in("in/a.wav", pcm);
    fs::create_directories(dir.path() + "/out");
    struct Case { std::vector<std::string> args; const char* message; };
    // "--types=" and "--types" followed by an empty argument both mean an empty selection, which
    // is reported as a form message and not as a bad value.
    const Case cases[] = {
        {{"regions", "--types=", "--split", "50,25,24"}, "No audio files to process.\n"},
        {{"regions", "--types=", "in"}, "Choose an output folder first.\n"},
        {{"regions", "--output", "out", "--types=", "--split", "50,25,24", "in"},
         "Select at least one region type to include.\n"},
        {{"regions", "--output", "out", "--types", "", "in"},
         "Select at least one region type to include.\n"},
        {{"regions", "--output", "out", "--split", "50,25,24", "in"},
         "Train/val/test percentages must sum to 100 (currently 99).\n"},
    };
    for (const auto& c : cases) {
        Outcome o = run_cli(c.args, dir.path());
        EXPECT_EQ(o.status, 2) << c.message;
        EXPECT_EQ(o.err, c.message);
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(entries("out").empty()) << c.message;
    }
}

TEST_F(Cli, RegionsBadOptionValues) {
    Pcm pcm;
    pcm.tone(1000);
    in("in/a.wav", pcm);
    struct Case { std::vector<std::string> args; const char* says; };
    // The list is taken strictly: an empty item in the middle or at the end is refused, and so is
    // a capital letter. --hop is a valid option of `fixed` but unknown here.
    const Case cases[] = {
        {{"--types", "fore,foo"}, "--types takes fore, back and backfore separated by commas, got 'fore,foo'"},
        {{"--types", "fore,,back"}, "--types takes fore, back and backfore"},
        {{"--types", "fore,"}, "--types takes fore, back and backfore"},
        {{"--types", "Fore"}, "--types takes fore, back and backfore"},
        {{"--duration", "0.05"}, "--duration must be a number from 0.1 to 3600.0, got '0.05'"},
        {{"--duration", "3600.5"}, "--duration must be a number from 0.1 to 3600.0"},
        {{"--hop", "1"}, "unknown option: --hop"},
        {{"--silence-thresh", "-91"}, "--silence-thresh must be a whole number from -90 to 0"},
        {{"--silence-thresh", "-40.5"}, "--silence-thresh must be a whole number"},
        {{"--tile=1"}, "--tile takes no value"},
        {{"--resample", "8000"}, "--resample must be 16000, 22050, 44100 or 48000"},
        {{"--format", "ogg"}, "--format must be wav, flac or mp3"},
        {{"--classifier", "forest"}, "--classifier must be ridge or boosted, got 'forest'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"regions", "--output", "out", "in"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome o = run_cli(args, dir.path());
        EXPECT_EQ(o.status, 2) << c.says;
        // The message must carry the command's name, so the user can tell which command refused
        // the value.
        EXPECT_NE(o.err.find("corvane-cli regions: " + std::string(c.says)), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(dir.path() + "/out")) << c.says;
    }
}

// Points the program's data files at a folder of this test's own.
class ResourceDir {
public:
    // Creates an empty datasets folder too, so a test can write its tables there directly
    // afterwards.
    explicit ResourceDir(const std::string& path) {
        fs::create_directories(path + "/datasets");
        // Both variables are set before the program is spawned and inherited by it. They hold for
        // every run during this object's lifetime.
        setenv("CORVANE_PACKAGED", "1", 1);
        setenv("CORVANE_RESOURCE_DIR", path.c_str(), 1);
    }
    // Unsets the variables instead of putting back earlier values, so two of these objects must
    // not overlap: the end of one would take away the folder of the other.
    ~ResourceDir() {
        unsetenv("CORVANE_PACKAGED");
        unsetenv("CORVANE_RESOURCE_DIR");
    }
};

TEST_F(Cli, RegionsWithoutTrainingTablesFailsEveryFile) {
    Pcm pcm;
    pcm.tone(3000);
    in("in/a.wav", pcm);
    in("in/b.wav", pcm);
    // The datasets folder exists but is empty, so setting up the classifier fails on its first
    // missing table.
    ResourceDir resources(dir.path() + "/empty");
    Outcome o = run_cli({"regions", "--output", "out", "in"}, dir.path());
    EXPECT_EQ(o.status, 1);
    const auto lines = o.out_lines();
    // The failure is reported once for the whole run, so there are no lines for single files and
    // no manifest line, though the closing line counts both files as failed.
    ASSERT_EQ(lines.size(), 5u) << o.out;
    const std::string run_dir = lines[0].substr(std::string("Created output folder: ").size());
    EXPECT_EQ(run_dir.rfind("out/bf_classifier_extraction_", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Detecting BF-classifier regions in 2 file(s), exporting into " + run_dir +
                            "/corpus...");
    EXPECT_EQ(lines[2], "Initializing BF classifier (training models from CSV - one-time per session)...");
    EXPECT_EQ(lines[3].rfind("Could not initialize the BF classifier: ", 0), 0u) << lines[3];
    EXPECT_NE(lines[3].find("features_BF90.csv"), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4], "Done. 0 file(s) processed, 2 failed, 0 region(s) written, 0 skipped.");
    EXPECT_NE(o.err.find("features_BF90.csv"), std::string::npos) << o.err;  // the details
    // No file got as far as a record, so no manifest is written, while the corpus folder made at
    // the start stays, empty.
    EXPECT_FALSE(fs::exists(dir.path() + "/" + run_dir + "/manifest.csv"));
    EXPECT_TRUE(fs::is_empty(dir.path() + "/" + run_dir + "/corpus"));
}

// The real classifier end to end, trained from small generated tables: the ridge, and the
// boosted trees chosen instead.
TEST_F(Cli, RegionsEndToEndWithTheTrainedClassifier) {
    Pcm pcm;
    pcm.rate = 22050;
    // Seven seconds that change between tone and noise and between loud and faint, so the
    // classifier has different material to divide.
    pcm.tone(2000, 300).noise(2000, 5).tone(1500, 500, 0.2).noise(1500, 6, 0.05);
    in("in/walk.wav", pcm);
    const std::string res = dir.path() + "/res";
    // Must come before the tables are written, as it creates the folder they go into.
    ResourceDir resources(res);
    write_random_table(res + "/datasets/features_BF90.csv", 1, true);
    write_random_table(res + "/datasets/arousal_data.csv", 2, false);
    write_random_table(res + "/datasets/valence_data.csv", 3, false);

    for (const std::string classifier : {"ridge", "boosted"}) {
        SCOPED_TRACE(classifier);
        // Only one run folder is left under "out" for each classifier.
        fs::remove_all(dir.path() + "/out");
        std::vector<std::string> args = {"regions", "--output", "out", "--duration", "0.5", "--split", "0,100,0"};
        // The ridge is run without the option, which tests that it is the default.
        if (classifier != "ridge") args.insert(args.end(), {"--classifier", classifier});
        args.push_back("in");
        Outcome o = run_cli(args, dir.path());
        ASSERT_EQ(o.status, 0) << o.out << o.err;
        const auto lines = o.out_lines();
        // Checked before lines are taken by place, both from the start and from the end.
        ASSERT_GE(lines.size(), 8u) << o.out;
        const std::string run_dir = lines[0].substr(std::string("Created output folder: ").size());
        EXPECT_EQ(lines[1], "Detecting BF-classifier regions in 1 file(s), exporting into " + run_dir +
                                "/corpus...");
        EXPECT_EQ(lines[2], "Initializing BF classifier (training models from CSV - one-time per session)...");
        // The classifier's own diagnostics go to standard output too, between the run's lines.
        auto at = [&](const std::string& line) {
            // Gives the place of a line, so the checks below fix the order of the diagnostics
            // without fixing how many lines stand between them.
            return std::find(lines.begin(), lines.end(), line) - lines.begin();
        };
        EXPECT_LT(at("classifier initialized"), at("engine start"));
        EXPECT_LT(at("engine start"), at("Finished conjunction"));

        const std::regex file_line(
            R"(walk\.wav \[val\]: wrote (\d+) region\(s\), skipped 0 \(too short / wrong type / duplicate / not selected\))");
        std::smatch m;
        // Counted from the end, because the number of diagnostic lines before it is not fixed.
        const std::string& file = lines[lines.size() - 3];
        ASSERT_TRUE(std::regex_match(file, m, file_line)) << o.out;
        // Taken out now, as the same match object is used again for each manifest row.
        const int written = std::stoi(m[1]);
        EXPECT_GE(written, 1);
        EXPECT_EQ(lines[lines.size() - 2], "Wrote manifest: " + run_dir + "/manifest.csv");
        EXPECT_EQ(lines.back(), "Done. 1 file(s) processed, 0 failed, " + std::to_string(written) +
                                    " region(s) written, 0 skipped.");

        // One manifest line per region, each naming a written half-second excerpt.
        std::stringstream manifest(read_text(dir.path() + "/" + run_dir + "/manifest.csv"));
        std::string header;
        std::getline(manifest, header);
        // The groups are index, start, end, path and region type. getline takes off the newline
        // only, so the pattern has to end in the carriage return of the CSV line ending. It
        // accepts no status but "written", so a skipped region fails the test.
        const std::regex row(R"(in/walk\.wav,val,(\d+),(\d+\.\d{3}),(\d+\.\d{3}),-?\d+\.\d{2},written,([^,]+),,(fore|back|backfore),-?\d+\.\d{3},-?\d+\.\d{3}\r)");
        int rows = 0;
        for (std::string line; std::getline(manifest, line); ++rows) {
            ASSERT_TRUE(std::regex_match(line, m, row)) << line;
            const std::string name = fs::path(m[4].str()).filename().string();
            // Pads the index to four digits: index 7 has one digit and gets three zeros, giving
            // "0007".
            EXPECT_EQ(name, "walk_" + m[5].str() + "_seg" + std::string(4 - m[1].length(), '0') +
                                m[1].str() + ".wav");
            EXPECT_EQ(m[4].str(), run_dir + "/corpus/val/" + name);
            EXPECT_NEAR(std::stod(m[3]) - std::stod(m[2]), 0.5, 1e-9);
            // Checks the sound itself, since the times in the manifest could be right while the
            // file is cut wrongly.
            EXPECT_EQ(decode_audio_file(dir.path() + "/" + m[4].str()).length_ms(), 500);
        }
        EXPECT_EQ(rows, written);
    }
}

// A region run's manifest rows that are not too short, by segment index.
struct RegionRow {
    // Kept as the text of the manifest, so that "-inf" can be recognised and times compared
    // between runs without rounding.
    std::string start, end, dbfs, status;
};
using RegionRows = std::map<long long, RegionRow>;

// The silence filter and tiling of `regions`, with the trained classifier (models saved once from
// small generated tables), each run checked against the tiled run of the same file: the
// classifier's regions are the same in every run, whatever they are.
TEST_F(Cli, RegionsSilenceFilterAndTiles) {
    Pcm pcm;
    pcm.rate = 22050;
    // Digital silence long enough for a region of several tiles, then noise, loud and faint: no
    // two tiles of it are alike.
    pcm.silence(4500).noise(2000, 5).noise(1500, 6, 0.05);
    in("in/talk.wav", pcm);
    const std::string models = dir.path() + "/models.bin";
    {
        // This block ends the life of the resource folder's variables, so the runs below do not
        // have the generated tables and must work from the saved models alone.
        const std::string res = dir.path() + "/res";
        ResourceDir resources(res);
        write_random_table(res + "/datasets/features_BF90.csv", 1, true);
        write_random_table(res + "/datasets/arousal_data.csv", 2, false);
        write_random_table(res + "/datasets/valence_data.csv", 3, false);
        Outcome saved = run_cli({"models", "save", models}, dir.path());
        ASSERT_EQ(saved.status, 0) << saved.err;
    }

    // What one run left, read back from its files so that two runs can be compared index by index.
    struct Run {
        RegionRows rows;
        // Too-short rows are only counted and stay out of `rows`, but their indexes are used up.
        int too_short = 0;
        std::string file_line, settings;
        long long count(const std::string& status) const {
            return std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.second.status == status; });
        }
    };
    int n = 0;
    // Runs `regions` with the shared models file and the given flags and gathers its results. Each
    // call takes the next number for its folder, so no run meets the files of an earlier one.
    auto run = [&](std::vector<std::string> flags) {
        Run r;
        const std::string out = "out" + std::to_string(n++);
        // A run folder of its own, which keeps its settings.
        std::vector<std::string> args = {"regions", "--run-dir", out, "--duration", "1", "--models", models};
        args.insert(args.end(), flags.begin(), flags.end());
        args.push_back("in");
        Outcome o = run_cli(args, dir.path());
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        const auto lines = o.out_lines();
        // Too few lines means that the run broke off. Returning here keeps the place counted from
        // the end within range, and the empty rows make the later checks fail.
        if (lines.size() < 4) return r;
        const std::string run_dir = dir.path() + "/" + out;
        r.file_line = lines[lines.size() - 3];
        r.settings = read_text(run_dir + "/run.settings");
        const auto table = parse_csv(read_text(run_dir + "/manifest.csv"));
        // Row 0 is the header. In the others, fields 2 to 6 are index, start, end, level and
        // status.
        for (std::size_t i = 1; i < table.size(); ++i) {
            const auto& f = table[i];
            if (f.size() < 7) continue;
            const long long index = std::stoll(f[2]);
            // The map would silently replace a row whose index is used twice, so this is checked
            // before storing.
            EXPECT_FALSE(r.rows.contains(index)) << "index " << index << " twice";
            if (f[6] == "skipped_too_short") {
                ++r.too_short;
                continue;
            }
            r.rows[index] = {f[3], f[4], f[5], f[6]};
        }
        return r;
    };

    const Run tiles = run({"--tile"});
    // The newlines on both sides make this match a whole line of the settings and not part of
    // another.
    EXPECT_NE(tiles.settings.find("\ntile=on\n"), std::string::npos) << tiles.settings;
    // The filter is off unless asked for, and then the settings do not mention it.
    EXPECT_EQ(tiles.settings.find("silence_thresh"), std::string::npos) << tiles.settings;
    EXPECT_NE(tiles.file_line.find(" (too short / wrong type / duplicate / not selected)"), std::string::npos);
    // Tiles are numbered 0, 1, ... over the file, each a full second.
    ASSERT_FALSE(tiles.rows.empty());
    // Every index up to the last must be accounted for. Rows 0, 1 and 3 with one too-short
    // candidate make 4, which is the last index plus one; a gap in the numbering would make the
    // sum smaller.
    EXPECT_EQ(tiles.rows.size() + tiles.too_short, tiles.rows.rbegin()->first + 1);
    EXPECT_EQ(tiles.count("written"), static_cast<long long>(tiles.rows.size()));
    for (const auto& [index, row] : tiles.rows)
        EXPECT_NEAR(std::stod(row.end) - std::stod(row.start), 1.0, 1e-9) << index;
    long long silent_tiles = 0;
    // Only tiles of pure digital silence have the level "-inf", and each adds one to the sum.
    for (const auto& [index, row] : tiles.rows) silent_tiles += row.dbfs == "-inf";
    // The cases below rest on this: with fewer silent tiles there would be little to filter and
    // hardly a duplicate to find.
    ASSERT_GE(silent_tiles, 3);

    // One set of flags, and what must follow from it when compared with an earlier run of the same
    // file.
    struct Case {
        std::vector<std::string> flags;
        const Run* like;  // the same candidates, index for index
        std::string settings_line;
        // What becomes of the candidate of `like` at an index.
        std::function<std::string(const RegionRow& row)> status;
        long long written;  // -1: as `status` says
    };
    // The tiles that are left for the pick once the filter has taken the silent ones.
    const long long loud_tiles = static_cast<long long>(tiles.rows.size()) - silent_tiles;
    // The counts are derived from the first run, because the classifier's regions are not known
    // beforehand. With 10 tiles of which 4 are silent, --dedup must write 10 - 4 + 1 = 7.
    const Case cases[] = {
        // Digital silence is silent at any threshold; the pick chooses among the other tiles.
        {{"--tile", "--silence-thresh=-90", "--pick-one"}, &tiles, "silence_thresh=-90",
         [](const RegionRow& row) { return row.dbfs == "-inf" ? "skipped_silent" : "not silent"; }, 1},
        // Of the silent tiles one is written and the others are its duplicates.
        {{"--tile", "--dedup"}, &tiles, "dedup=on", nullptr, static_cast<long long>(tiles.rows.size()) - silent_tiles + 1},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& f : c.flags) name += f + " ";
        SCOPED_TRACE(name);
        const Run r = run(c.flags);
        EXPECT_NE(r.settings.find("\n" + c.settings_line + "\n"), std::string::npos) << r.settings;
        // The file's summary names "silent" among its reasons only when the filter is on, so the
        // expected text depends on the flags.
        const bool filter = name.find("--silence-thresh") != std::string::npos;
        EXPECT_NE(r.file_line.find(filter ? " (silent / too short / wrong type / duplicate / not selected)"
                                          : " (too short / wrong type / duplicate / not selected)"),
                  std::string::npos) << r.file_line;
        // Filtering, picking and finding duplicates change a candidate's status but must not
        // remove its row or renumber the others.
        ASSERT_EQ(r.rows.size(), c.like->rows.size());
        EXPECT_EQ(r.too_short, c.like->too_short);
        for (const auto& [index, row] : c.like->rows) {
            ASSERT_TRUE(r.rows.contains(index)) << index;
            const RegionRow& got = r.rows.at(index);
            EXPECT_EQ(got.start, row.start) << index;
            // "not silent" is a marker of this table and not a status of the manifest: such a tile
            // is either the one picked or one of those not selected.
            if (c.status && c.status(row) == "not silent") {
                EXPECT_TRUE(got.status == "written" || got.status == "skipped_not_selected") << index;
            } else if (c.status) {
                EXPECT_EQ(got.status, c.status(row)) << index;
            }
            // A skipped tile still records the level that was measured, so the manifest shows why
            // it was skipped.
            if (got.status == "skipped_silent") {
                EXPECT_EQ(got.dbfs, row.dbfs) << index;
            }
        }
        if (c.written >= 0) {
            EXPECT_EQ(r.count("written"), c.written);
        }
        // The pick chooses among the tiles that are not silent.
        if (name.find("--pick-one") != std::string::npos) {
            // The candidates the pick may choose from. One of them is written, so with 6 in the
            // pool 5 must be marked as not selected.
            const long long pool = filter ? loud_tiles : static_cast<long long>(tiles.rows.size());
            EXPECT_EQ(r.count("skipped_not_selected"), pool - 1);
            if (filter) {
                EXPECT_EQ(r.count("skipped_silent"), silent_tiles);
                // The one picked tile is looked up by index in the plain run, where its level was
                // recorded without any filter.
                for (const auto& [index, row] : r.rows)
                    if (row.status == "written") {
                        EXPECT_NE(tiles.rows.at(index).dbfs, "-inf") << index;
                    }
            }
        }
        if (name.find("--dedup") != std::string::npos) {
            // The first silent tile is kept and the rest are copies of it, so there is one
            // duplicate fewer than there are silent tiles.
            EXPECT_EQ(r.count("skipped_duplicate"), silent_tiles - 1);
        }
    }
}

// Digital silence (a long pause, and the zero-padded last window) is analysed the same in every
// worker process: two runs with one models file write the same bytes, affect and features included.
TEST_F(Cli, RegionRunsWithOneModelsFileWriteTheSameBytes) {
    Pcm pcm;
    pcm.rate = 22050;
    // The excerpt of the first region opens with silence, so features.csv has some too.
    pcm.silence(300).tone(1200, 300).silence(3000).noise(1200, 5).tone(700, 500, 0.2).silence(600);
    in("in/pause.wav", pcm);
    const std::string res = dir.path() + "/res";
    ResourceDir resources(res);
    write_random_table(res + "/datasets/features_BF90.csv", 1, true);
    write_random_table(res + "/datasets/arousal_data.csv", 2, false);
    write_random_table(res + "/datasets/valence_data.csv", 3, false);
    // Both runs load this one file, so a difference between them cannot come from training twice.
    ASSERT_EQ(run_cli({"models", "save", "models.bin"}, dir.path()).status, 0);

    std::string manifest[2], features[2];
    for (int run = 0; run < 2; ++run) {
        const std::string out = "out" + std::to_string(run);
        Outcome o = run_cli({"regions", "--models", "models.bin", "--features", "--output", out,
                             "--duration", "0.5", "--split", "0,100,0", "in"},
                            dir.path());
        ASSERT_EQ(o.status, 0) << o.out << o.err;
        // at(0) throws when the program printed nothing, which fails the test in a defined way.
        const std::string run_dir = o.out_lines().at(0).substr(std::string("Created output folder: ").size());
        manifest[run] = read_text(dir.path() + "/" + run_dir + "/manifest.csv");
        features[run] = read_text(dir.path() + "/" + run_dir + "/features.csv");
        // The run folder's name differs between the runs and stands in the recorded paths, so it
        // is replaced by a fixed word in both texts. The loop ends because that word does not
        // contain the folder's name.
        for (std::string* text : {&manifest[run], &features[run]})
            for (std::size_t at; (at = text->find(run_dir)) != std::string::npos;) text->replace(at, run_dir.size(), "RUN");
    }
    // Two manifests without any region would also be equal, so at least one written excerpt is
    // required first.
    ASSERT_NE(manifest[0].find("written"), std::string::npos) << manifest[0];
    EXPECT_EQ(manifest[0], manifest[1]);
    ASSERT_FALSE(features[0].empty());
    EXPECT_EQ(features[0], features[1]);
}

// A worker limit that is not a whole number above 0 stops the command before anything starts.
TEST_F(Cli, InvalidWorkerLimitIsAUsageError) {
    Pcm pcm;
    pcm.tone(1000);
    in("in/a.wav", pcm);
    // The run asks for no features, yet the limit is checked all the same.
    for (const char* bad : {"abc", "-5", "0"}) {
        setenv("CORVANE_WORKER_RSS_MB", bad, 1);
        Outcome o = run_cli({"fixed", "--output", "out", "--duration", "0.5", "in"}, dir.path());
        EXPECT_EQ(o.status, 2) << bad;
        // Compares all of standard error, so nothing else may be printed with the message.
        EXPECT_EQ(o.err, "corvane-cli fixed: CORVANE_WORKER_RSS_MB must be a whole number above 0, not \"" +
                             std::string(bad) + "\".\n");
        EXPECT_FALSE(fs::exists(dir.path() + "/out")) << bad;
    }
    // Help is still given.
    EXPECT_EQ(run_cli({"fixed", "--help"}, dir.path()).status, 0);

    // Workers whose limits do not fit in memory together: fewer of them, and a line on stderr.
    setenv("CORVANE_WORKER_RSS_MB", "100000000", 1);
    // Features are what brings in analysis workers. Each may claim 100000000 MB, far more than the
    // machine has, so the four requested jobs must come down to the minimum of one and the run
    // must still succeed.
    Outcome o = run_cli({"fixed", "--output", "out", "--duration", "0.5", "--features", "--jobs", "4", "in"},
                        dir.path());
    // Unset before the checks, so that no later test starts with this limit.
    unsetenv("CORVANE_WORKER_RSS_MB");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("Running 1 job, not 4: each worker may grow to 100000000 MB (CORVANE_WORKER_RSS_MB) "
                         "and this process may use "),
              std::string::npos)
        << o.err;
    // The notice belongs to standard error only; standard output keeps to the run's own lines.
    EXPECT_EQ(o.out.find("Running 1 job"), std::string::npos);
}

TEST_F(Cli, RunFolderThatCannotBeCreated) {
    Pcm pcm;
    pcm.tone(1000);
    in("in/a.wav", pcm);
    // A plain file stands where the output folder should be, so no run folder can be made below
    // it, whatever the permissions are.
    std::ofstream(dir.path() + "/plainfile") << "x";
    Outcome o = run_cli({"fixed", "--output", "plainfile", "in"}, dir.path());
    // Counted as a refused command and not as a failed run, since no file has been worked on.
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.rfind("Could not create output folder: ", 0), 0u) << o.err;
    // The failure comes before the line that announces the folder, so standard output stays empty.
    EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace corvane
