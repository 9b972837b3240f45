// Resumable run folders, shards and merge, driven through corvane-cli: a resumed run and merged
// shards must give the bytes of one uninterrupted run of the same settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <filesystem>
#include <fstream>

#include "runs/run_journal.h"
#include "runs/run_lock.h"
#include "runs/run_pace.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "support/wav_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fixture::Pcm;
using testing::read_tree;
using testing::read_whole;
using testing::run_command;
using testing::tree_difference;

// Two sources share the stem "x" (the naming rule), windows repeat across files (dedup), a file
// has silence and a short tail.
void make_inputs(const std::string& in) {
    fs::create_directories(in + "/a");
    fs::create_directories(in + "/b");
    fixture::write_wav(in + "/a/x.wav", Pcm().noise(3000, 1));
    fixture::write_wav(in + "/b/x.wav", Pcm().noise(1000, 1).noise(2000, 2));
    fixture::write_wav(in + "/c.wav", Pcm().silence(1000).noise(1000, 3).tone(1000));
    fixture::write_wav(in + "/d.wav", Pcm().tone(2000));
    fixture::write_wav(in + "/e.wav", Pcm().noise(2500, 4));
    fixture::write_wav(in + "/f.x.wav", Pcm().noise(1000, 2).tone(1000, 660.0));
}

// Files that fail: one that is not audio, and (mp3 only, while the encoder is broken) a/zz.wav,
// whose second excerpt cannot be written after its first was. What it wrote stays and counts:
// g.wav repeats both excerpts (one a duplicate of a file on disk, one of a write that failed),
// and zz.wav shares its stem. A stem too long for the excerpt names is cut (and marked) alike.
void make_failing_inputs(const std::string& in) {
    std::ofstream(in + "/bad.wav") << "not audio at all";
    fixture::write_wav(in + "/" + std::string(245, 'y') + ".wav", Pcm().noise(1000, 10));
    fixture::write_wav(in + "/a/zz.wav", Pcm().noise(1000, 5).noise(1000, 6).noise(1000, 7));
    fixture::write_wav(in + "/g.wav", Pcm().noise(1000, 5).noise(1000, 6).noise(1000, 8));
    fixture::write_wav(in + "/zz.wav", Pcm().noise(1000, 9));
}
constexpr std::size_t ALL_INPUTS = 11;  // with the failing ones, in sorted order:
constexpr std::size_t BAD_WAV = 3;      // a/x a/zz b/x bad c d e f.x g yyy... zz

// An ffmpeg that cannot encode zz_seg0001 while the file "disk-full" exists (a fault of that
// file, not of the machine); everything else goes to the real one.
void make_ffmpeg_wrappers(const std::string& bin, const std::string& full_flag) {
    fs::create_directories(bin);
    const std::string rest = "PATH=${PATH#*:}; export PATH\n";  // the real programs come after us
    std::ofstream(bin + "/ffmpeg") << "#!/bin/sh\n" << rest
                                   << "for a in \"$@\"; do case \"$a\" in *zz_seg0001*)\n"
                                   << "  if [ -e '" << full_flag << "' ]; then echo 'Error while encoding: Invalid argument' >&2; exit 1; fi;;\n"
                                   << "esac; done\nexec ffmpeg \"$@\"\n";
    std::ofstream(bin + "/ffprobe") << "#!/bin/sh\n" << rest << "exec ffprobe \"$@\"\n";
    for (const char* p : {"/ffmpeg", "/ffprobe"})
        fs::permissions(bin + p, fs::perms::owner_all, fs::perm_options::replace);
}

// A resource folder of small random tables, for region runs whose models are not under test.
std::string small_tables(const std::string& res) {
    fs::create_directories(res + "/datasets");
    fixture::write_random_table(res + "/datasets/features_BF90.csv", 1, true);
    fixture::write_random_table(res + "/datasets/arousal_data.csv", 2, false);
    fixture::write_random_table(res + "/datasets/valence_data.csv", 3, false);
    return res;
}

struct Options {
    const char* name;
    std::vector<std::string> args;
};

const Options OPTION_SETS[] = {
    {"dedup, shared stems", {"--duration", "1", "--dedup", "--silence-thresh", "-60"}},
    {"dedup, split", {"--duration", "1", "--dedup", "--split", "50,25,25", "--format", "flac"}},
    {"dedup, mp3: a file fails part way", {"--duration", "1", "--dedup", "--format", "mp3"}},
};

class RunDir : public ::testing::Test {
protected:
    void SetUp() override {
        in = dir.path() + "/in";
        run = dir.path() + "/run";
        make_inputs(in);
        disk_full = dir.path() + "/disk-full";
        std::ofstream(disk_full) << "";
        bin = dir.path() + "/bin";
        make_ffmpeg_wrappers(bin, disk_full);
    }

    testing::CommandResult cli(std::vector<std::string> args) {
        const char* path = std::getenv("PATH");
        args.insert(args.begin(), {"/usr/bin/env", "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"), CORVANE_CLI});
        return run_command(args, dir.path(), dir.path());
    }
    testing::CommandResult fixed(const Options& o, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"fixed", "--run-dir", run};
        args.insert(args.end(), o.args.begin(), o.args.end());
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(in);
        return cli(args);
    }
    // An uninterrupted run at `run`, moved aside as the reference. bad.wav fails it.
    void reference(const Options& o) {
        auto r = fixed(o);
        ASSERT_EQ(r.status, 1) << r.err;
        ASSERT_NE(r.out.find("bad.wav: FAILED - "), std::string::npos) << r.out;
        fs::rename(run, run + ".ref");
    }
    void expect_same_as_reference(const std::string& what) {
        EXPECT_EQ(read_whole(run + "/manifest.csv"), read_whole(run + ".ref/manifest.csv")) << what;
        const auto got = read_tree(run + "/corpus"), want = read_tree(run + ".ref/corpus");
        EXPECT_TRUE(got == want) << what << "\n" << tree_difference(got, want);
        EXPECT_FALSE(want.empty());
    }
    void clear() {
        fs::remove_all(run);
        fs::remove_all(run + ".ref");
    }

    TempDir dir;
    std::string in, run, disk_full, bin;
};

TEST_F(RunDir, AResumedRunEndsWithTheBytesOfAnUninterruptedOne) {
    make_failing_inputs(in);
    for (const auto& o : OPTION_SETS) {
        reference(o);
        ASSERT_EQ(fixed(o).status, 1);
        // Roll the finished run back to a kill during file 4: later entries and the manifest
        // gone, file 4 half written, a temporary file left by the encoder. The failed files
        // before it stay journaled.
        const auto files = read_run_files(run);
        ASSERT_EQ(files.size(), ALL_INPUTS);
        EXPECT_TRUE(read_journal_entry(run, BAD_WAV, files[BAD_WAV]).failure);
        for (std::size_t i = 4; i < files.size(); ++i) {
            const FileOutcome done = read_journal_entry(run, i, files[i]);
            const SegmentResult& r = done.failure ? done.failure->partial : done.result;
            bool kept_one = false;
            for (const auto& rec : r.records) {
                if (rec.status != STATUS_WRITTEN) continue;
                if (i == 4 && !kept_one) {
                    kept_one = true;
                    continue;
                }
                fs::remove(rec.output_path);
            }
            fs::remove(RunLayout(run).journal_entry(i));
        }
        fs::remove(run + "/manifest.csv");
        std::ofstream(run + "/corpus/zz_seg0000.wav.part-1-0") << "half";
        // The encoder works again: a failed file tried again would now be written whole.
        fs::remove(disk_full);

        auto r = fixed(o);
        ASSERT_EQ(r.status, 1) << o.name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("Resuming: 4 of 11 file(s) already done."), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("bad.wav: FAILED - "), std::string::npos) << r.out;
        expect_same_as_reference(o.name);
        // Started again on a finished folder it redoes nothing and changes nothing.
        r = fixed(o);
        EXPECT_NE(r.out.find("Resuming: 11 of 11 file(s) already done."), std::string::npos) << r.out;
        expect_same_as_reference(std::string(o.name) + ", again");
        clear();
        std::ofstream(disk_full) << "";
    }
}

TEST_F(RunDir, AnotherRunIsRefusedWithWhatDiffers) {
    ASSERT_EQ(fixed(OPTION_SETS[0]).status, 0);
    const std::string settings = read_whole(run + "/run.settings");
    struct Case { const char* name; std::vector<std::string> args; bool extra_input; std::vector<std::string> says; };
    const Case cases[] = {
        {"other duration", {"--duration", "2", "--dedup", "--silence-thresh", "-60"}, false,
         {"holds a run with other settings", "duration: 1.0 there, 2.0 here"}},
        {"no dedup, other format", {"--duration", "1", "--silence-thresh", "-60", "--format", "mp3"}, false,
         {"dedup: on there, off here", "format: wav there, mp3 here"}},
        {"other inputs", {"--duration", "1", "--dedup", "--silence-thresh", "-60"}, true,
         {"holds a run of other input files:\n  added: " + in + "/g.wav\n  removed: " + in + "/d.wav\n"}},
    };
    for (const auto& c : cases) {
        if (c.extra_input) {
            fixture::write_wav(in + "/g.wav", Pcm().noise(1000, 9));
            fs::rename(in + "/d.wav", dir.path() + "/d.wav");
        }
        std::vector<std::string> args = {"fixed", "--run-dir", run};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(in);
        auto r = cli(args);
        EXPECT_EQ(r.status, 2) << c.name;
        for (const auto& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << c.name << ": " << r.err;
    }
    EXPECT_EQ(read_whole(run + "/run.settings"), settings);

    // A folder with other things in it is not taken for a run folder.
    const std::string other = dir.path() + "/other";
    fs::create_directories(other);
    std::ofstream(other + "/notes.txt") << "mine";
    auto r = cli({"fixed", "--run-dir", other, "--duration", "1", in});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is not empty and holds no run (it has 'notes.txt')"), std::string::npos) << r.err;
    EXPECT_EQ(read_tree(other).size(), 1u);
}

TEST_F(RunDir, MergedShardsGiveTheBytesOfOneRun) {
    make_failing_inputs(in);
    for (const auto& o : OPTION_SETS) {
        reference(o);
        // Shards in any order; merge refuses, naming the shard that has not run. A shard whose
        // files are all journaled succeeds though one failed (bad.wav, in shard 0): merge tells.
        for (const char* shard : {"2/3", "0/3"}) {
            auto r = fixed(o, {"--shard", shard});
            ASSERT_EQ(r.status, 0) << o.name << " " << shard << "\n" << r.err;
        }
        auto r = cli({"merge", run});
        EXPECT_EQ(r.status, 1) << o.name;
        EXPECT_NE(r.err.find("shard 1: not started"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(run + "/manifest.csv"));

        ASSERT_EQ(fixed(o, {"--shard", "1/3"}).status, 0);
        // Resubmitted once the encoder works, the shard does not try its failed file again.
        fs::remove(disk_full);
        r = fixed(o, {"--shard", "1/3"});
        EXPECT_NE(r.out.find("Resuming: 4 of 4 file(s) already done."), std::string::npos) << r.out;
        r = cli({"merge", run});
        ASSERT_EQ(r.status, 1) << o.name << "\n" << r.err;  // as the one run's
        const bool mp3 = std::string(o.name).find("mp3") != std::string::npos;
        EXPECT_NE(r.out.find(mp3 ? "(2 failed in their shard)" : "(1 failed in their shard)"), std::string::npos)
            << r.out;
        expect_same_as_reference(o.name);
        // Merging again changes nothing.
        r = cli({"merge", run});
        ASSERT_EQ(r.status, 1) << r.err;
        expect_same_as_reference(std::string(o.name) + ", merged twice");
        // A plain run on a sharded folder, or other shard counts, are other runs.
        EXPECT_EQ(fixed(o).status, 2);
        EXPECT_EQ(fixed(o, {"--shard", "0/2"}).status, 2);
        clear();
        std::ofstream(disk_full) << "";
    }
}

// Confidence filters decide from the file alone: a resumed run and merged shards give the
// manifest, confidence column included, and the excerpts of one run.
TEST_F(RunDir, ConfidenceFiltersGiveTheBytesOfOneRunResumedOrSharded) {
    const std::string res = small_tables(dir.path() + "/res");
    const std::string models = dir.path() + "/models.bin";
    auto r = run_command({"/usr/bin/env", "CORVANE_PACKAGED=1", "CORVANE_RESOURCE_DIR=" + res, CORVANE_CLI, "models", "save", models},
                         dir.path(), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    auto regions = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"regions", "--run-dir", run, "--models", models, "--duration", "0.3",
                                         "--tile", "--min-confidence", "0.2", "--cap-per-type", "2", "--jobs", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(in);
        return cli(args);
    };
    r = regions({});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string manifest = read_whole(run + "/manifest.csv");
    EXPECT_EQ(manifest.substr(0, manifest.find('\r')).substr(manifest.find(",valence") + 8), ",confidence");
    EXPECT_NE(manifest.find(",skipped_over_cap,"), std::string::npos) << manifest;
    // The summary counts what the manifest says was dropped.
    std::size_t dropped = 0;
    for (const char* status : {",skipped_low_confidence,", ",skipped_over_cap,"})
        for (auto at = manifest.find(status); at != std::string::npos; at = manifest.find(status, at + 1)) ++dropped;
    EXPECT_NE(r.out.find(", " + std::to_string(dropped) + " dropped by the confidence filter."), std::string::npos)
        << dropped << "\n" << r.out;
    // Run again on the finished folder: every file from the journal.
    r = regions({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_whole(run + "/manifest.csv"), manifest);
    fs::rename(run, run + ".ref");
    for (const char* shard : {"1/2", "0/2"}) ASSERT_EQ(regions({"--shard", shard}).status, 0) << shard;
    r = cli({"merge", run});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_as_reference("confidence filters, two shards");
}

// A shard writes the excerpts of a file whose names are its own straight into the run's corpus.
// Killed after writing them but before their journal entry, and run again, it writes the same
// names again, not a variant beside them; what killed shards leave there (a temporary file, an
// excerpt that no record names) is gone after the merge.
TEST_F(RunDir, AShardKilledAfterWritingInPlaceMergesToTheBytesOfOneRun) {
    make_failing_inputs(in);
    const Options& o = OPTION_SETS[1];
    reference(o);
    for (const char* shard : {"0/3", "1/3", "2/3"}) ASSERT_EQ(fixed(o, {"--shard", shard}).status, 0) << shard;
    std::string first;  // e.wav's first excerpt, relative to the corpus
    for (const auto& [name, bytes] : read_tree(run + "/corpus"))
        if (fs::path(name).filename() == "e_seg0000.flac") first = name;
    ASSERT_FALSE(first.empty()) << "e.wav's excerpts were not written in place";
    const std::string folder = run + "/corpus/" + fs::path(first).parent_path().string();

    constexpr std::size_t E_WAV = 6;  // in shard 0 of 3
    ASSERT_TRUE(fs::remove(RunLayout(run).journal_entry(E_WAV)));
    std::ofstream(folder + "/e_seg0000.flac.part-99999-0") << "half an excerpt";
    std::ofstream(folder + "/e_seg0099.flac") << "from an attempt that went further";
    auto r = fixed(o, {"--shard", "0/3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Resuming: 3 of 4 file(s) already done."), std::string::npos) << r.out;
    r = cli({"merge", run});
    ASSERT_EQ(r.status, 1) << r.err;  // bad.wav failed, as in the one run
    expect_same_as_reference("a shard killed after writing in place");
}

TEST_F(RunDir, ARunFolderInsideTheInputsIsNotReadAsInput) {
    run = in + "/run";
    auto r = fixed(OPTION_SETS[0]);
    ASSERT_EQ(r.status, 0) << r.err;
    r = fixed(OPTION_SETS[0]);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Skipped earlier run folder: " + run), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Resuming: 6 of 6 file(s) already done."), std::string::npos) << r.out;
}

TEST_F(RunDir, ShardAndSlurmOptionsAreChecked) {
    struct Case { std::vector<std::string> args; std::string says; };
    const Case cases[] = {
        {{"fixed", "--shard", "0/2", "--output", "out"}, "--shard needs --run-dir"},
        {{"fixed", "--run-dir", "r", "--shard", "2/2"}, "--shard must be"},
        {{"fixed", "--run-dir", "r", "--shard", "1"}, "--shard takes I/N, got '1'"},
        {{"fixed", "--run-dir", "r", "--shard", "0/0"}, "--shard must be"},
        {{"fixed", "--prepare-only", "--output", "out"}, "--prepare-only needs --run-dir"},
        {{"slurm", "fixed", "--run-dir", "r"}, "--shards N is required"},
        {{"slurm", "fixed", "--shards", "2"}, "--run-dir DIR is required"},
        {{"slurm", "fixed", "--run-dir", "r", "--shards", "2", "--shard", "0/2"}, "--shard is set by the job array itself"},
        {{"slurm", "other"}, "expected fixed or regions, got 'other'"},
        // The run's options are checked when the job is written, not in every task.
        {{"slurm", "fixed", "--run-dir", "r", "--shards", "2", "--duration", "0"},
         "corvane-cli slurm: --duration must be a number from 0.1 to 3600.0, got '0'"},
        {{"slurm", "regions", "--run-dir", "r", "--shards", "2", "--types", "side"},
         "corvane-cli slurm: --types takes fore, back and backfore separated by commas"},
        {{"slurm", "fixed", "--run-dir", "r", "--shards", "2", "--verify=x"}, "--verify takes no value"},
        {{"slurm", "--resubmit", "--shards", "3"}, "--shards cannot be changed by --resubmit"},
        {{"slurm", "fixed", "--run-dir", "r", "--shards", "2", "--sbatch-arg", "--comment=a\nb"}, "line break"},
        {{"slurm", "fixed", "--run-dir", "r", "--shards", "2", "--sbatch-arg", "--comment=x hetjob"}, "hetjob"},
        {{"slurm", "fixed", "--run-dir", "r", "--shards", "2", "--sbatch-arg", "account=x"},
         "--sbatch-arg takes one sbatch option, got 'account=x'"},
        {{"slurm", "fixed", "--run-dir", "r", "--shards", "2", "--cpus-per-task", "0"}, "--cpus-per-task must be"},
        {{"slurm", "fixed", "--run-dir", "r", "--shards", "2", "--max-running", "x"}, "--max-running must be"},
        {{"slurm", "fixed", "--run-dir", "r\\x", "--shards", "2"}, "backslash"},
        {{"slurm", "--resubmit"}, "is not a run folder"},
        {{"status"}, "is not a run folder"},
        {{"merge", "a"}, "expected one RUN_DIR"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(in);
        auto r = cli(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir.path() + "/r"));
    EXPECT_FALSE(fs::exists(dir.path() + "/r\\x"));
    EXPECT_FALSE(fs::exists(dir.path() + "/out"));
}

// The recipe for schedulers other than Slurm: prepare once without a shard count, run each
// shard, merge. status follows the run; the merge writes the page one run would have written.
TEST_F(RunDir, PreparedThenShardedRunWithStatusAndReport) {
    make_failing_inputs(in);
    const Options& o = OPTION_SETS[0];
    auto r = fixed(o, {"--report"});
    ASSERT_EQ(r.status, 1) << r.err;
    fs::rename(run, run + ".ref");

    ASSERT_EQ(fixed(o, {"--report", "--prepare-only"}).status, 0);
    r = cli({"merge", run});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no shard has run in it yet"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("already in place"), std::string::npos) << r.err;
    r = cli({"status", run});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("  run: not started\n"), std::string::npos) << r.out;

    r = fixed(o, {"--report", "--shard", "1/3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Wrote report"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(run + "/shards/1/report.html"));
    r = cli({"status", run});
    EXPECT_EQ(r.status, 3);
    for (const char* line : {"(11 file(s), 3 shard(s))\n", "  shard 0: not started; audio 0 s of about ",
                             "  shard 1: complete, 4 file(s); audio ",
                             "Merge: waiting for shard(s) 0, 2\n",
                             "the run's command with --shard I/3 for shard(s) 0, 2, then: corvane-cli merge '"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    // A shard at work holds its folder's lock.
    fs::create_directories(run + "/shards/2");
    std::ofstream(run + "/shards/2/.lock") << "4242\n";
    {
        const int fd = ::open((run + "/shards/2/.lock").c_str(), O_RDWR | O_CLOEXEC);
        struct flock l {};
        l.l_type = F_WRLCK;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &l), 0);
        r = cli({"status", run});
        ::close(fd);
    }
    EXPECT_NE(r.out.find("  shard 2: running, 0 of 3 file(s) done; audio 0 s of about "), std::string::npos) << r.out;
    fs::remove(run + "/shards/2/.lock");

    for (const char* shard : {"0/3", "2/3"}) ASSERT_EQ(fixed(o, {"--report", "--shard", shard}).status, 0) << shard;
    r = cli({"status", run});
    EXPECT_EQ(r.status, 3);
    for (const char* line : {"  shard 0: complete, 4 file(s), 1 failed; audio ", "/bad.wav: FAILED - ",
                             "Merge: ready, every shard is complete\n", "To merge: corvane-cli merge '"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    r = cli({"merge", run});
    EXPECT_EQ(r.status, 1) << r.err;  // bad.wav failed, as in the one run
    EXPECT_NE(r.out.find("\nbad.wav: FAILED - "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Wrote report: " + run + "/report.html\n"), std::string::npos) << r.out;
    r = cli({"merge", "--allow-failed-files", run});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_same_as_reference("prepared, then sharded");
    r = cli({"status", run});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Merge: done\n"), std::string::npos) << r.out;

    // The page and its data as one run wrote them (the run folder's name is its title).
    EXPECT_EQ(read_whole(run + "/report_data/run.json"), read_whole(run + ".ref/report_data/run.json"));
    const auto got = read_tree(run + "/report_data/files"), want = read_tree(run + ".ref/report_data/files");
    EXPECT_TRUE(got == want) << tree_difference(got, want);
    EXPECT_FALSE(want.empty());
    const std::string page = read_whole(run + ".ref/report.html");
    EXPECT_EQ(read_whole(run + "/report.html"), page);
    fs::remove(run + "/report.html");
    ASSERT_EQ(cli({"report", run}).status, 0);
    EXPECT_EQ(read_whole(run + "/report.html"), page);
}

// What status makes of the scheduler's answers, with squeue and sacct stand-ins on PATH: a
// task out of time or memory, a pending range not yet split, a merge that can never start, and
// neither program answering.
TEST_F(RunDir, StatusReadsTheSchedulersStates) {
    const std::string three = dir.path() + "/three";
    fs::create_directories(three);
    for (int k = 0; k < 3; ++k) fixture::write_wav(three + "/t" + std::to_string(k) + ".wav", Pcm().noise(1000, k + 1));
    ASSERT_EQ(cli({"slurm", "fixed", "--run-dir", run, "--shards", "3", "--duration", "1", three}).status, 0);
    std::ofstream(run + "/slurm/jobs") << "max_running 1\nshards 100\nmerge 101\n";
    auto fake = [&](const std::string& name, const std::string& out, int status) {
        std::ofstream(bin + "/" + name) << "#!/bin/sh\ncat <<'EOF'\n" << out << "EOF\nexit " << status << "\n";
        fs::permissions(bin + "/" + name, fs::perms::owner_all);
    };
    struct Case {
        const char* what;
        std::string squeue;
        int squeue_status;
        std::vector<std::string> says;
    };
    const std::string w = "|" + run + "\n";
    const std::vector<Case> cases = {
        {"a timeout and a pending range",
         "100|100|0|100_0|TIMEOUT|None|1:00|1:00" + w + "100|100|1-2%1|100_[1-2%1]|PENDING|JobArrayTaskLimit|0:00|1:00" +
             w + "101|101|N/A|101|PENDING|Dependency|0:00|UNLIMITED" + w,
         0,
         {"  shard 0: incomplete, 0 of 1 file(s) done (TIMEOUT); job 100_0 TIMEOUT, 1:00 elapsed\n",
          "  shard 1: queued, 0 of 1 file(s) done; job 100_1 PENDING (JobArrayTaskLimit)\n",
          "  shard 2: queued, 0 of 1 file(s) done; job 100_2 PENDING (JobArrayTaskLimit)\n",
          "Summary: 0 of 3 file(s) done; 0 shard(s) complete, 0 running, 2 queued, 1 to run again\n",
          "Merge: waiting for shard(s) 0, 1, 2; job 101 PENDING (Dependency)\n",
          "To resubmit what is missing: corvane-cli slurm --resubmit '" + run + "'\n"}},
        {"out of memory, and a merge that can never start",
         "100|100|0|100_0|OUT_OF_MEMORY|None|0:05|1:00" + w + "102|100|1|100_1|RUNNING|None|0:07|1:00" + w +
             "103|100|2|100_2|CANCELLED|None|0:01|1:00" + w +
             "101|101|N/A|101|PENDING|DependencyNeverSatisfied|0:00|UNLIMITED" + w,
         0,
         {"  shard 0: incomplete, 0 of 1 file(s) done (OUT_OF_MEMORY); job 100_0 OUT_OF_MEMORY, 0:05 elapsed\n",
          "  shard 1: running, 0 of 1 file(s) done; job 100_1 RUNNING, 0:07 elapsed\n",
          "  shard 2: incomplete, 0 of 1 file(s) done (CANCELLED); job 100_2 CANCELLED, 0:01 elapsed\n",
          "Merge: job 101 can never start (DependencyNeverSatisfied): a task it waits for did not succeed\n",
          "To resubmit what is missing: corvane-cli slurm --resubmit '" + run + "'\n"}},
        {"no answer", "", 1,
         {"Scheduler: neither squeue nor sacct answered (squeue failed (status 1)",
          "the states below are the run folder's alone\n", "  shard 0: not started\n"}},
    };
    fake("sacct", "", 1);  // no accounting, as on the test cluster
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake("squeue", c.squeue, c.squeue_status);
        auto r = cli({"status", run});
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        for (const auto& line : c.says) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    // The same for scripts.
    fake("squeue", cases[1].squeue, 0);
    auto r = cli({"status", "--json", run});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("{\"index\":0,\"state\":\"incomplete\",\"files\":1,\"done\":0,\"audio_done_seconds\":null,"
                         "\"audio_total_seconds\":null,\"audio_total_estimated\":false,\"audio_rate\":null,"
                         "\"running_pid\":null,\"job\":{"
                         "\"id\":\"100_0\",\"state\":\"OUT_OF_MEMORY\",\"reason\":\"None\",\"elapsed_seconds\":5,"
                         "\"limit_minutes\":1}"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"merge\":{\"state\":\"stuck\",\"job\":{\"id\":\"101\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"fix\":\"corvane-cli slurm --resubmit '" + run + "'\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"scheduler\":{\"answered\":true,\"source\":\"squeue\""), std::string::npos) << r.out;
}

// --resubmit with sbatch, squeue and scancel stand-ins: a task that ran out of time (its log says
// so, and squeue no longer knows it) gets --time-factor times the scripts' limit; resources given
// again are written into the script; the merge waits for the new tasks and the queued old one.
TEST_F(RunDir, ResubmitGrowsTheLimitOfATaskOutOfTime) {
    const std::string three = dir.path() + "/three";
    fs::create_directories(three);
    for (int k = 0; k < 3; ++k) fixture::write_wav(three + "/t" + std::to_string(k) + ".wav", Pcm().noise(1000, k + 1));
    ASSERT_EQ(cli({"slurm", "fixed", "--run-dir", run, "--shards", "3", "--time", "10", "--duration", "1", three}).status,
              0);
    std::ofstream(run + "/slurm/jobs") << "max_running 0\nshards 100\nmerge 101\n";
    std::ofstream(run + "/slurm/logs/shards-100_0.out")
        << "=== 2027-01-01 00:00:00 UTC: task 0 of job 100, attempt 1, on n1\n"
        << "slurmstepd: error: *** JOB 100 ON n1 CANCELLED AT 2027-01-01T00:10:00 DUE TO TIME LIMIT ***\n";
    const std::string calls = dir.path() + "/sbatch-calls";
    auto script = [&](const std::string& name, const std::string& body) {
        std::ofstream(bin + "/" + name) << "#!/bin/sh\n" << body;
        fs::permissions(bin + "/" + name, fs::perms::owner_all);
    };
    // Task 2 is still queued; task 0 and task 1 are gone (task 1 failed: it gets the same limit).
    script("squeue", "echo '100|100|2|100_2|PENDING|Priority|0:00|10:00|" + run + "'\n");
    script("sacct", "exit 1\n");
    script("scancel", "exit 0\n");
    script("sbatch", "echo \"$*\" >> '" + calls + "'\nn=$(wc -l < '" + calls + "')\necho $((200 + n))\n");

    auto r = cli({"slurm", "--resubmit", run, "--time-factor", "3", "--mem", "8G"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string shards = run + "/slurm/shards.sbatch";
    EXPECT_NE(r.out.find("Updated " + shards + ": '--mem=8G'\n"), std::string::npos) << r.out;
    EXPECT_NE(read_whole(shards).find("#SBATCH '--mem=8G'\n"), std::string::npos);
    EXPECT_NE(r.out.find("Resubmitted shard(s) 1: job 201 (array 1)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Resubmitted shard(s) 0: job 202 (array 0), time limit 0:30:00 (ran out of time before)\n"),
              std::string::npos) << r.out;
    EXPECT_EQ(read_whole(calls), "--parsable --array=1 " + shards + "\n--parsable --array=0 --time=0:30:00 " + shards +
                                     "\n--parsable --dependency=afterok:201:202:100_2 " + run +
                                     "/slurm/merge.sbatch\n");
    EXPECT_NE(read_whole(run + "/slurm/jobs").find("shards 201\nshards 202\nmerge 101\nmerge 203\n"),
              std::string::npos) << read_whole(run + "/slurm/jobs");
}

// A merged run whose strict merge job failed for an input file says so, from the folder alone
// (the job's state is long gone from squeue).
TEST_F(RunDir, StatusTellsAFailedStrictMerge) {
    const std::string two = dir.path() + "/two";
    fs::create_directories(two);
    fixture::write_wav(two + "/a.wav", Pcm().noise(1000, 1));
    std::ofstream(two + "/bad.wav") << "not audio";
    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "--strict-merge" : "plain");
        fs::remove_all(run);
        std::vector<std::string> args = {"slurm", "fixed", "--run-dir", run, "--shards", "2", "--duration", "1", two};
        if (strict) args.insert(args.begin() + 2, "--strict-merge");
        ASSERT_EQ(cli(args).status, 0);
        for (const char* shard : {"0/2", "1/2"}) cli({"fixed", "--run-dir", run, "--shard", shard, "--duration", "1", two});
        EXPECT_EQ(cli({"merge", run}).status, 1);  // bad.wav
        auto r = cli({"status", run});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(strict ? "Merge: written, but 1 input file(s) failed, so the merge job fails (--strict-merge)\n"
                                    : "Merge: done\n"),
                  std::string::npos) << r.out;
    }
}

// On a terminal the bar moves while one long recording is analysed, with its windows. script(1)
// gives the run a terminal.
TEST_F(RunDir, ProgressBarMovesWhileARecordingIsAnalysed) {
    const std::string res = small_tables(dir.path() + "/res");
    const std::string models = dir.path() + "/models.bin";
    auto r = run_command({"/usr/bin/env", "CORVANE_PACKAGED=1", "CORVANE_RESOURCE_DIR=" + res, CORVANE_CLI, "models",
                          "save", models},
                         dir.path(), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string one = dir.path() + "/one";
    fs::create_directories(one);
    Pcm pcm;
    pcm.rate = 22050;
    pcm.noise(1000, 1);
    pcm.samples.resize(300 * 32768);  // a worker's whole budget of windows, in one request
    fixture::write_wav(one + "/long.wav", pcm);
    r = run_command({"/usr/bin/script", "-qec",
                     std::string(CORVANE_CLI) + " regions --jobs 1 --models " + models + " --output " + dir.path() +
                         "/out " + one,
                     "/dev/null"},
                    dir.path(), dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\[#+\\.+\\] 0/1 file\\(s\\)"))) << r.out;
}

// status tells the audio each shard did (its pace.log, written as files are committed), estimates
// the rest from the files' sizes, and gives the time left at the pace of the shards so far.
TEST_F(RunDir, StatusTellsTheAudioDoneAndItsPace) {
    const std::string four = dir.path() + "/four";
    fs::create_directories(four);
    const int seconds[] = {2, 4, 3, 5};  // a b c d: shard 0 has a and c, shard 1 b and d
    for (int k = 0; k < 4; ++k)
        fixture::write_wav(four + "/" + std::string(1, static_cast<char>('a' + k)) + ".wav", Pcm().tone(seconds[k] * 1000));
    ASSERT_EQ(cli({"fixed", "--run-dir", run, "--shard", "0/2", "--duration", "1", four}).status, 0);
    std::map<std::size_t, double> lengths;
    for (const auto& [index, f] : read_pace(run + "/shards/0/pace.log")) lengths[index] = f.audio_sec;
    EXPECT_EQ(lengths, (std::map<std::size_t, double>{{0, 2.0}, {2, 3.0}}));

    // The times as a slower machine would have written them: 5 s of audio in 10 s.
    std::ofstream(run + "/shards/0/pace.log") << "file 0 2.000 1000.0 1004.0\nfile 2 3.000 1000.0 1010.0\n";
    auto r = cli({"status", run});
    EXPECT_EQ(r.status, 3);
    for (const char* line : {"  shard 0: complete, 2 file(s); audio 5 s\n",
                             "  shard 1: not started; audio 0 s of about 9 s (estimated)\n",
                             "Summary: 2 of 4 file(s) done, audio 5 s of about 14 s (what is not yet measured is "
                             "estimated from file sizes); 1 shard(s) complete, 0 running, 0 queued, 1 to run again; "
                             "about 18 s left at this pace\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    r = cli({"status", "--json", run});
    for (const char* field : {"\"done\":2,\"audio_done_seconds\":5,\"audio_total_seconds\":13.99",
                              "\"audio_rate\":0.5,", "\"seconds_left\":18,"})
        EXPECT_NE(r.out.find(field), std::string::npos) << field << "\n" << r.out;

    // Once every file is measured the total is no estimate.
    ASSERT_EQ(cli({"fixed", "--run-dir", run, "--shard", "1/2", "--duration", "1", four}).status, 0);
    r = cli({"status", run});
    EXPECT_NE(r.out.find("  shard 1: complete, 2 file(s); audio 9 s\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Summary: 4 of 4 file(s) done, audio 14 s; "), std::string::npos) << r.out;
}

// More shards than files: one task per file, said on standard error, and the merge asks for
// resources of its own when given them.
TEST_F(RunDir, SlurmGivesNoTaskWithoutAFile) {
    const std::string few = dir.path() + "/few";
    fs::create_directories(few);
    fixture::write_wav(few + "/a.wav", Pcm().noise(1000, 1));
    fixture::write_wav(few + "/b.wav", Pcm().noise(1000, 2));
    const std::string run = dir.path() + "/run";
    auto r = cli({"slurm", "fixed", "--run-dir", run, "--shards", "40", "--time", "2:00:00", "--mem", "4G",
                  "--merge-time", "20", "--merge-mem", "1G", "--duration", "1", few});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("corvane-cli slurm: 40 shards for 2 file(s): using 2 shard(s), one file each\n"),
              std::string::npos) << r.err;
    const std::string shards = read_whole(run + "/slurm/shards.sbatch"), merge = read_whole(run + "/slurm/merge.sbatch");
    EXPECT_NE(shards.find("#SBATCH '--array=0-1'\n"), std::string::npos) << shards;
    EXPECT_NE(shards.find("--shard \"$SLURM_ARRAY_TASK_ID\"/2 "), std::string::npos) << shards;
    EXPECT_NE(shards.find("#SBATCH '--time=2:00:00'\n#SBATCH '--mem=4G'\n#SBATCH '--signal=B:USR1@300'\n"),
              std::string::npos) << shards;
    EXPECT_NE(merge.find("#SBATCH '--time=20'\n#SBATCH '--mem=1G'\n"), std::string::npos) << merge;
    EXPECT_NE(read_whole(run + "/run.settings").find("\nshards=2\n"), std::string::npos);
}

// The job scripts carry file names and option values as quoted words: run by sh, as Slurm would,
// none of them becomes shell code.
TEST_F(RunDir, SlurmScriptsQuoteEveryWord) {
    const std::string hostile = dir.path() + "/run $(touch PWNED1) `touch PWNED2` 'q' \"d\" %a;x";
    fixture::write_wav(in + "/it's $(touch PWNED3);.wav", Pcm().noise(2000, 7));
    fixture::write_wav(in + "/b.wav", Pcm().noise(1000, 8));
    auto r = cli({"slurm", "fixed", "--run-dir", hostile, "--shards", "2", "--duration", "1", "--time",
                  "1:00 $(touch PWNED4)", "--sbatch-arg", "--comment=it's \"d\" #1 \\x $(touch PWNED5)",
                  "--cpus-per-task", "1", "--", in});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Submit them with"), std::string::npos) << r.out;
    // Quoted as sbatch reads an #SBATCH line: a backslash escapes the next character.
    const std::string script = read_whole(hostile + "/slurm/shards.sbatch");
    EXPECT_NE(script.find("\n#SBATCH '--comment=it\\'s \"d\" #1 \\\\x $(touch PWNED5)'\n"), std::string::npos)
        << script;
    EXPECT_NE(script.find("%%a;x/slurm/logs/shards-%A_%a.out'\n"), std::string::npos) << script;
    EXPECT_NE(script.find(" '--jobs' '1' '--run-dir' "), std::string::npos) << script;
    for (const char* task : {"0", "1"}) {
        r = run_command({"env", std::string("SLURM_ARRAY_TASK_ID=") + task, "sh", hostile + "/slurm/shards.sbatch"},
                        dir.path(), dir.path());
        ASSERT_EQ(r.status, 0) << task << "\n" << r.out << r.err;
    }
    r = run_command({"sh", hostile + "/slurm/merge.sbatch"}, dir.path(), dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(read_whole(hostile + "/manifest.csv").find("it's $(touch PWNED3);.wav"), std::string::npos);
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind("PWNED", 0), std::string::npos) << e.path();
    // Without the array's index the shard script refuses to run.
    r = run_command({"env", "-u", "SLURM_ARRAY_TASK_ID", "sh", hostile + "/slurm/shards.sbatch"}, dir.path(), dir.path());
    EXPECT_EQ(r.status, 2);
}

// One process per folder: while another holds the folder (or the shard, or the whole folder for a
// merge) a run is refused at once, naming the holder, and writes nothing.
TEST_F(RunDir, ASecondProcessIsRefusedNamingTheHolder) {
    const Options& o = OPTION_SETS[0];
    const std::string me = "in use by process " + std::to_string(::getpid());
    struct Case {
        const char* name;
        std::vector<std::string> prepare;  // shard options for --prepare-only; empty: none
        std::string held;                  // relative to the run folder
        std::vector<std::string> command;  // {"merge"} or the run's extra options
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"a whole run", {}, "", {}, 2, me},
        {"the same shard", {"--shard", "0/2"}, "shards/1", {"--shard", "1/2"}, 2, me},
        {"a shard during a merge", {"--shard", "0/2"}, "", {"--shard", "0/2"}, 2, me},
        {"a merge during a run", {"--shard", "0/2"}, "", {"merge"}, 1, me},
        {"a merge during a shard", {"--shard", "0/2"}, "shards/1", {"merge"}, 1,
         "shard 1: running (process " + std::to_string(::getpid()) + ")"},
    };
    for (const auto& c : cases) {
        if (!c.prepare.empty()) {
            std::vector<std::string> prepare = c.prepare;
            prepare.push_back("--prepare-only");
            ASSERT_EQ(fixed(o, prepare).status, 0) << c.name;
        }
        const std::string held = c.held.empty() ? run : run + "/" + c.held;
        fs::create_directories(held);
        // Lock files aside (a merge refused for a running shard held the folder itself).
        auto tree = [&] {
            auto t = read_tree(run);
            std::erase_if(t, [](const auto& e) { return fs::path(e.first).filename() == ".lock"; });
            return t;
        };
        {
            RunLock lock = take_run_lock(held);
            const auto before = tree();
            auto r = c.command == std::vector<std::string>{"merge"} ? cli({"merge", run}) : fixed(o, c.command);
            EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
            EXPECT_TRUE(tree() == before) << c.name << "\n" << tree_difference(tree(), before);
            EXPECT_EQ(run_lock_holder(held), static_cast<long>(::getpid())) << c.name;
        }
        // Once the holder is gone, the folder is free again.
        if (c.command != std::vector<std::string>{"merge"}) {
            auto r = fixed(o, c.command);
            EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        }
        clear();
    }
}

// A run killed outright (SIGKILL) leaves the folder free for the next one, which ends with the
// bytes of an uninterrupted run.
TEST_F(RunDir, AKilledRunLeavesTheFolderFree) {
    const Options o = {"mp3", {"--duration", "1", "--format", "mp3"}};  // ffmpeg children at work
    ASSERT_EQ(fixed(o).status, 0);
    fs::rename(run, run + ".ref");
    const char* path = std::getenv("PATH");
    const pid_t pid = testing::spawn_logged(
        {"/usr/bin/env", "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"), CORVANE_CLI, "fixed", "--run-dir",
         run, "--duration", "1", "--format", "mp3", in},
        dir.path() + "/killed.out", dir.path() + "/killed.err", dir.path());
    for (int waited = 0; !fs::exists(RunLayout(run).journal_entry(1)) && waited < 120000; waited += 10) ::usleep(10000);
    ASSERT_TRUE(run_lock_holder(run)) << "the run did not get far enough";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // An ffmpeg it started may still be finishing an excerpt: it keeps the folder until it ends.
    for (int waited = 0; run_lock_holder(run) && waited < 60000; waited += 10) ::usleep(10000);
    EXPECT_FALSE(run_lock_holder(run));
    auto r = fixed(o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Resuming: "), std::string::npos) << r.out;
    expect_same_as_reference("killed");
}

// A resume checks what it takes from the journal: a file whose excerpt is gone or changed, or
// whose input changed, runs again, and the run ends with the bytes of an uninterrupted run.
TEST_F(RunDir, AResumeRedoesFilesWhoseExcerptsOrInputsChanged) {
    const Options& o = OPTION_SETS[1];  // dedup and split: a redone file's names and duplicates
    struct Case {
        const char* name;
        std::function<void(const std::string& excerpt)> change;  // given c.wav's first excerpt
        std::vector<std::string> extra;
        std::string says;  // empty: nothing is redone
    };
    const Case cases[] = {
        {"deleted excerpt", [](const std::string& e) { fs::remove(e); }, {}, "is missing; running the file again."},
        {"excerpt cut short", [](const std::string& e) { fs::resize_file(e, 100); }, {}, "has changed; running the file again."},
        {"same size, other bytes, not verified",
         [](const std::string& e) {
             std::fstream f(e, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(-4, std::ios::end);
             f << "XXXX";
         },
         {}, ""},
        {"same size, other bytes, verified",
         [](const std::string& e) {
             std::fstream f(e, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(-4, std::ios::end);
             f << "XXXX";
         },
         {"--verify"}, "has changed; running the file again."},
    };
    make_failing_inputs(in);
    reference(o);
    for (const auto& c : cases) {
        ASSERT_EQ(fixed(o).status, 1) << c.name;
        const auto files = read_run_files(run);
        constexpr std::size_t C_WAV = BAD_WAV + 1;
        ASSERT_EQ(fs::path(files[C_WAV]).filename(), "c.wav");
        std::string excerpt;
        for (const auto& rec : read_journal_entry(run, C_WAV, files[C_WAV]).result.records)
            if (rec.status == STATUS_WRITTEN && excerpt.empty()) excerpt = rec.output_path;
        ASSERT_FALSE(excerpt.empty());
        c.change(excerpt);
        const auto changed = read_whole(excerpt);
        auto r = fixed(o, c.extra);
        ASSERT_EQ(r.status, 1) << c.name << "\n" << r.err;
        if (c.says.empty()) {
            EXPECT_NE(r.out.find("Resuming: 11 of 11 file(s) already done."), std::string::npos) << c.name << r.out;
            EXPECT_EQ(read_whole(excerpt), changed) << c.name;
        } else {
            EXPECT_NE(r.out.find("c.wav: excerpt " + excerpt + " " + c.says), std::string::npos) << c.name << "\n" << r.out;
            EXPECT_NE(r.out.find("Resuming: 10 of 11 file(s) already done."), std::string::npos) << c.name << r.out;
            expect_same_as_reference(c.name);
        }
        fs::remove_all(run);
    }

    // An input replaced by other audio is named and done again, as a new run would do it; so is
    // every later file, whose duplicates may have been copies of what it held (b/x.wav begins
    // as a/x.wav did).
    ASSERT_EQ(fixed(o).status, 1);
    fixture::write_wav(in + "/a/x.wav", Pcm().noise(3000, 42));
    auto r = fixed(o);
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("x.wav: the input changed since its excerpts were made; running the file again.\n"
                         "Running the 10 file(s) done after it again too: their duplicates depend on it."),
              std::string::npos) << r.out;
    fs::rename(run, dir.path() + "/resumed");
    fs::remove_all(run + ".ref");
    reference(o);
    fs::rename(dir.path() + "/resumed", run);
    expect_same_as_reference("changed input");
}

// The inputs of a run are the same files however they are spelled: a run begun with a relative
// path resumes when given the absolute one, with the spellings it began with.
TEST_F(RunDir, RelativeAndAbsoluteSpellingsAreTheSameRun) {
    const Options& o = OPTION_SETS[0];
    std::vector<std::string> args = {"fixed", "--run-dir", run};
    args.insert(args.end(), o.args.begin(), o.args.end());
    auto relative = args, absolute = args;
    relative.push_back("in");
    absolute.push_back(in + "/");
    ASSERT_EQ(cli(relative).status, 0);
    const std::string manifest = read_whole(run + "/manifest.csv");
    fs::remove(run + "/manifest.csv");
    auto r = cli(absolute);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Resuming: 6 of 6 file(s) already done."), std::string::npos) << r.out;
    EXPECT_EQ(read_whole(run + "/manifest.csv"), manifest);
}

// A shard whose folder was deleted runs again the files whose excerpts waited there, and the
// merge ends with the bytes of one run.
TEST_F(RunDir, AShardWhoseFolderIsGoneRunsAgain) {
    make_failing_inputs(in);
    const Options& o = OPTION_SETS[0];
    reference(o);
    for (const char* shard : {"0/2", "1/2"}) ASSERT_EQ(fixed(o, {"--shard", shard}).status, 0) << shard;
    fs::remove_all(run + "/shards/1");
    auto r = cli({"merge", run});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("shard 1: not started"), std::string::npos) << r.err;
    r = fixed(o, {"--shard", "1/2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("is missing; running the file again."), std::string::npos) << r.out;
    r = cli({"merge", run});
    ASSERT_EQ(r.status, 1) << r.err;  // bad.wav failed, as in the one run
    expect_same_as_reference("shard folder deleted");
}

// A failure of the machine is not the file's: the run stops with the manifest of what is done,
// leaves nothing in the corpus that no record names, journals nothing for the file, and a
// resume once the cause is gone ends with the bytes of an uninterrupted run.
class MachineFailures : public RunDir {
protected:
    // Every excerpt in the corpus is named by the manifest.
    void expect_corpus_named_by_manifest(const std::string& what) {
        const std::string manifest = read_whole(run + "/manifest.csv");
        ASSERT_FALSE(manifest.empty()) << what;
        for (const auto& [name, bytes] : read_tree(run + "/corpus")) {
            if (name.back() == '/') continue;
            EXPECT_NE(manifest.find(fs::path(name).filename().string()), std::string::npos)
                << what << ": " << name << " is named by no record";
        }
    }
    void expect_stopped(const testing::CommandResult& r, const std::string& what) {
        EXPECT_EQ(r.status, 1) << what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(": NOT DONE - "), std::string::npos) << what << "\n" << r.out;
        EXPECT_NE(r.out.find("Stopped by a failure of the machine, not of a file: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << what << "\n" << r.out;
    }
};

TEST_F(MachineFailures, AProgramThatCannotStartStopsTheRun) {
    const Options o = {"mp3", {"--duration", "1", "--dedup", "--format", "mp3"}};
    auto r = fixed(o);
    ASSERT_EQ(r.status, 0) << r.err;
    fs::rename(run, run + ".ref");
    // Once c.wav's first excerpt is written, ffmpeg can no longer be started (its interpreter
    // is gone), as when a program is uninstalled under a running job.
    const std::string ffmpeg = bin + "/ffmpeg";
    fs::rename(ffmpeg, bin + "/ffmpeg.real");
    std::ofstream(ffmpeg) << "#!/bin/sh\n'" << bin << "/ffmpeg.real' \"$@\"; s=$?\n"
                          << "for a in \"$@\"; do case \"$a\" in *c_seg0000*) mv -f '" << bin << "/broken' '"
                          << ffmpeg << "';; esac; done\nexit $s\n";
    std::ofstream(bin + "/broken") << "#!/nonexistent/interpreter\n";
    for (const char* p : {"/ffmpeg", "/broken"})
        fs::permissions(bin + p, fs::perms::owner_all, fs::perm_options::replace);
    r = fixed(o);
    expect_stopped(r, "cannot start");
    EXPECT_NE(r.out.find("c.wav: NOT DONE - could not run " + ffmpeg), std::string::npos) << r.out;
    constexpr std::size_t C_WAV = 2;  // a/x b/x c d e f.x
    EXPECT_FALSE(fs::exists(RunLayout(run).journal_entry(C_WAV))) << "c.wav was journaled";
    EXPECT_TRUE(fs::exists(RunLayout(run).journal_entry(C_WAV - 1)));
    expect_corpus_named_by_manifest("cannot start");
    fs::rename(bin + "/ffmpeg.real", ffmpeg);
    r = fixed(o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Resuming: 2 of 6 file(s) already done."), std::string::npos) << r.out;
    expect_same_as_reference("cannot start, resumed");
}

// Whoever writes the excerpt (our WAV writer, libFLAC, an ffmpeg child that tells why only in
// words), a full disk stops the run; room again, the resume ends as an uninterrupted run.
TEST_F(MachineFailures, AFullDiskStopsTheRun) {
    // A small file system of our own for the run folder (root only).
    const std::string mnt = dir.path() + "/mnt";
    fs::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    struct Case {
        Options options;
        bool filled_under_ffmpeg;  // else the file system is made smaller than the run
    };
    const Case cases[] = {
        {OPTION_SETS[0], false},
        {{"flac", {"--duration", "1", "--dedup", "--format", "flac"}}, false},
        {{"mp3", {"--duration", "1", "--dedup", "--resample", "48000", "--format", "mp3"}}, true},
    };
    // An ffmpeg that fills the disk before it writes e.wav's first excerpt (1 s at 48 kHz, about
    // 16 KiB), all but room for the manifest.
    const std::string filler = mnt + "/filler";
    fs::rename(bin + "/ffmpeg", bin + "/ffmpeg.plain");
    std::ofstream(bin + "/ffmpeg.filling")
        << "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in *e_seg0000*) head -c 64M /dev/zero > '" << filler
        << "' 2>/dev/null; truncate -s -4K '" << filler << "';; esac; done\nexec '" << bin << "/ffmpeg.plain' \"$@\"\n";
    fs::permissions(bin + "/ffmpeg.filling", fs::perms::owner_all, fs::perm_options::replace);
    run = mnt + "/run";
    for (const Case& c : cases) {
        const Options& o = c.options;
        fs::copy_file(bin + "/ffmpeg.plain", bin + "/ffmpeg", fs::copy_options::overwrite_existing);
        auto r = fixed(o);
        ASSERT_EQ(r.status, 0) << o.name << "\n" << r.err;
        const std::string want_manifest = read_whole(run + "/manifest.csv");
        const auto want_corpus = read_tree(run + "/corpus");
        std::uintmax_t corpus_bytes = 0;
        for (const auto& [name, bytes] : want_corpus) corpus_bytes += bytes.size();
        fs::remove_all(run);
        if (c.filled_under_ffmpeg) {
            fs::copy_file(bin + "/ffmpeg.filling", bin + "/ffmpeg", fs::copy_options::overwrite_existing);
        } else {
            // Room for about half of the excerpts.
            const std::string small = "size=" + std::to_string(corpus_bytes / 2 / 1024 + 16) + "k";
            ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, small.c_str()), 0) << std::strerror(errno);
        }
        r = fixed(o);
        expect_stopped(r, o.name);
        EXPECT_NE(r.out.find(std::strerror(ENOSPC)), std::string::npos) << o.name << "\n" << r.out;
        if (c.filled_under_ffmpeg) {
            EXPECT_NE(r.out.find("e.wav: NOT DONE - ffmpeg could not encode "), std::string::npos) << r.out;
        }
        expect_corpus_named_by_manifest(o.name);
        // Room again.
        fs::remove(filler);
        fs::copy_file(bin + "/ffmpeg.plain", bin + "/ffmpeg", fs::copy_options::overwrite_existing);
        ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0);
        r = fixed(o);
        ASSERT_EQ(r.status, 0) << o.name << "\n" << r.out << r.err;
        EXPECT_EQ(read_whole(run + "/manifest.csv"), want_manifest) << o.name;
        const auto got = read_tree(run + "/corpus");
        EXPECT_TRUE(got == want_corpus) << o.name << "\n" << tree_difference(got, want_corpus);
        fs::remove_all(run);
    }
}

// A region run whose temporary folder is gone stops before the file, and resumed with one it
// ends as an uninterrupted run. Models from small tables: only the stop is under test.
TEST_F(MachineFailures, AMissingTemporaryFolderStopsTheRun) {
    const std::string res = small_tables(dir.path() + "/res");
    const std::string models = dir.path() + "/models.bin";
    // corvane-cli with more of the environment set.
    auto with_env = [&](std::vector<std::string> env, const std::vector<std::string>& args) {
        const char* path = std::getenv("PATH");
        env.insert(env.begin(), {"/usr/bin/env", "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
        env.push_back(CORVANE_CLI);
        env.insert(env.end(), args.begin(), args.end());
        return run_command(env, dir.path(), dir.path());
    };
    auto r = with_env({"CORVANE_PACKAGED=1", "CORVANE_RESOURCE_DIR=" + res}, {"models", "save", models});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::remove_all(in);
    fs::create_directories(in);
    fixture::write_wav(in + "/a.wav", Pcm().noise(2000, 1));
    fixture::write_wav(in + "/b.wav", Pcm().tone(2000));
    const std::string tmp = dir.path() + "/tmp";
    fs::create_directories(tmp);
    auto regions = [&](const std::string& tmpdir) {
        return with_env({"TMPDIR=" + tmpdir},
                        {"regions", "--run-dir", run, "--models", models, "--duration", "0.5", "--jobs", "1", in});
    };
    r = regions(tmp);
    ASSERT_EQ(r.status, 0) << r.err;
    fs::rename(run, run + ".ref");
    r = regions(dir.path() + "/gone");
    expect_stopped(r, "no temporary folder");
    EXPECT_NE(r.out.find("a.wav: NOT DONE - "), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(RunLayout(run).journal_entry(0)));
    r = regions(tmp);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Resuming:"), std::string::npos) << r.out;
    // Affect is left out: the analysis of a zero-padded window may differ between processes.
    auto without_affect = [](const std::string& manifest) {
        std::string out;
        std::istringstream lines(manifest);
        for (std::string line; std::getline(lines, line);)
            out += line.substr(0, line.rfind(',', line.rfind(',') - 1)) + "\n";
        return out;
    };
    EXPECT_EQ(without_affect(read_whole(run + "/manifest.csv")), without_affect(read_whole(run + ".ref/manifest.csv")));
    EXPECT_TRUE(read_tree(run + "/corpus") == read_tree(run + ".ref/corpus"));
}

// A file named directly with another extension, and a folder that a link inside an input folder
// points to, are inputs only when asked for.
TEST_F(RunDir, SearchOptionsWidenTheInputs) {
    const std::string named = dir.path() + "/named", walked = dir.path() + "/walked",
                      elsewhere = dir.path() + "/elsewhere";
    for (const auto& d : {named, walked, elsewhere}) fs::create_directories(d);
    fs::copy_file(in + "/d.wav", named + "/tone.caf");
    std::ofstream(named + "/notes.caf") << "not audio";
    fs::copy_file(in + "/d.wav", walked + "/f.wav");
    fs::copy_file(in + "/d.wav", elsewhere + "/e.wav");
    fs::create_directory_symlink(elsewhere, walked + "/link");
    fs::create_directory_symlink(walked, elsewhere + "/back");  // a loop
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out_has, out_lacks;
        std::string err;  // when refused (status 2)
    };
    const Case cases[] = {
        {{named + "/tone.caf", named + "/notes.caf"}, 2, {}, {}, "No audio files to process.\n"},
        {{"--any-extension", named + "/tone.caf", named + "/notes.caf"}, 1,
         {"tone.caf: wrote 2, ", "notes.caf: FAILED - "}, {}, ""},
        {{walked}, 0, {"from 1 file(s)", "f.wav: wrote 2, "}, {"e.wav"}, ""},
        // The loop back to `walked` adds no second f.wav.
        {{"--follow-links", walked}, 0, {"from 2 file(s)", "f.wav: wrote 2, ", "e.wav: wrote 2, "}, {}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::vector<std::string> args = {"fixed", "--output", dir.path() + "/out" + std::to_string(n++), "--duration", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        fs::create_directories(args[2]);
        auto r = cli(args);
        const std::string what = c.args[0];
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
        for (const auto& text : c.out_has) EXPECT_NE(r.out.find(text), std::string::npos) << what << "\n" << r.out;
        for (const auto& text : c.out_lacks) EXPECT_EQ(r.out.find(text), std::string::npos) << what << "\n" << r.out;
        if (c.status == 2) {
            EXPECT_EQ(r.err, c.err) << what;
        }
    }
}

// Inputs are never passed over in silence: an unreadable folder is named.
TEST_F(RunDir, InputsAreNeverSkippedInSilence) {
    // Listed by an ordinary user (root reads every folder).
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(in + "/locked");
    fs::permissions(in + "/locked", fs::perms::none);
    std::vector<std::string> as_user;
    if (::geteuid() == 0) as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    auto run_as_user = [&](std::vector<std::string> args) {
        args.insert(args.begin(), CORVANE_CLI);
        args.insert(args.begin(), as_user.begin(), as_user.end());
        return run_command(args, dir.path(), "/");
    };
    auto r = run_as_user({"fixed", "--output", "/nonexistent-output", "--duration", "1", in + "/locked"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Skipped unreadable folder: " + in + "/locked\nNo audio files to process.\n");
    const std::string out = dir.path() + "/out-user";
    fs::create_directories(out);
    fs::permissions(out, fs::perms::all);
    r = run_as_user({"fixed", "--output", out, "--duration", "1", in});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("Skipped unreadable folder: " + in + "/locked\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 input(s) skipped as unreadable."), std::string::npos) << r.out;
    fs::permissions(in + "/locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace corvane
