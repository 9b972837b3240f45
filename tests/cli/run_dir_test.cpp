// Resumable run folders, shards and merge, driven through corvane-cli: a resumed run and merged
// shards must give the bytes of one uninterrupted run of the same settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/run_journal.h"
#include "support/command.h"
#include "support/temp_dir.h"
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

struct Options {
    const char* name;
    std::vector<std::string> args;
};

const Options OPTION_SETS[] = {
    {"dedup, shared stems", {"--duration", "1", "--dedup", "--silence-thresh", "-60"}},
    {"dedup, split", {"--duration", "1", "--dedup", "--split", "50,25,25", "--format", "flac"}},
};

class RunDir : public ::testing::Test {
protected:
    void SetUp() override {
        in = dir.path() + "/in";
        run = dir.path() + "/run";
        make_inputs(in);
    }

    testing::CommandResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), CORVANE_CLI);
        return run_command(args, dir.path(), dir.path());
    }
    testing::CommandResult fixed(const Options& o, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"fixed", "--run-dir", run};
        args.insert(args.end(), o.args.begin(), o.args.end());
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(in);
        return cli(args);
    }
    // An uninterrupted run at `run`, moved aside as the reference.
    void reference(const Options& o) {
        auto r = fixed(o);
        ASSERT_EQ(r.status, 0) << r.err;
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
    std::string in, run;
};

TEST_F(RunDir, AResumedRunEndsWithTheBytesOfAnUninterruptedOne) {
    for (const auto& o : OPTION_SETS) {
        reference(o);
        ASSERT_EQ(fixed(o).status, 0);
        // Roll the finished run back to a kill during file 3: later entries and the manifest
        // gone, file 3 half written, a temporary file left by the encoder.
        const auto files = read_run_files(run);
        ASSERT_EQ(files.size(), 6u);
        for (std::size_t i = 3; i < files.size(); ++i) {
            const SegmentResult r = read_journal_entry(run, i, files[i]);
            bool kept_one = false;
            for (const auto& rec : r.records) {
                if (rec.status != STATUS_WRITTEN) continue;
                if (i == 3 && !kept_one) {
                    kept_one = true;
                    continue;
                }
                fs::remove(rec.output_path);
            }
            fs::remove(journal_entry_path(run, i));
        }
        fs::remove(run + "/manifest.csv");
        std::ofstream(run + "/corpus/zz_seg0000.wav.part-1-0") << "half";

        auto r = fixed(o);
        ASSERT_EQ(r.status, 0) << o.name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("Resuming: 3 of 6 file(s) already done."), std::string::npos) << r.out;
        expect_same_as_reference(o.name);
        // Started again on a finished folder it redoes nothing and changes nothing.
        r = fixed(o);
        EXPECT_NE(r.out.find("Resuming: 6 of 6 file(s) already done."), std::string::npos) << r.out;
        expect_same_as_reference(std::string(o.name) + ", again");
        clear();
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
         {"input_files: 6 there, 7 here"}},
    };
    for (const auto& c : cases) {
        if (c.extra_input) fixture::write_wav(in + "/g.wav", Pcm().noise(1000, 9));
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
    for (const auto& o : OPTION_SETS) {
        reference(o);
        // Shards in any order; merge refuses, naming the shard that has not run.
        for (const char* shard : {"2/3", "0/3"}) {
            auto r = fixed(o, {"--shard", shard});
            ASSERT_EQ(r.status, 0) << o.name << " " << shard << "\n" << r.err;
        }
        auto r = cli({"merge", run});
        EXPECT_EQ(r.status, 1) << o.name;
        EXPECT_NE(r.err.find("shard 1: not started"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(run + "/manifest.csv"));

        ASSERT_EQ(fixed(o, {"--shard", "1/3"}).status, 0);
        r = cli({"merge", run});
        ASSERT_EQ(r.status, 0) << o.name << "\n" << r.err;
        expect_same_as_reference(o.name);
        // Merging again changes nothing.
        r = cli({"merge", run});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_same_as_reference(std::string(o.name) + ", merged twice");
        // A plain run on a sharded folder, or other shard counts, are other runs.
        EXPECT_EQ(fixed(o).status, 2);
        EXPECT_EQ(fixed(o, {"--shard", "0/2"}).status, 2);
        clear();
    }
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
    EXPECT_FALSE(fs::exists(dir.path() + "/out"));
}

// The job scripts carry file names and option values as quoted words: run by sh, as Slurm would,
// none of them becomes shell code.
TEST_F(RunDir, SlurmScriptsQuoteEveryWord) {
    const std::string hostile = dir.path() + "/run $(touch PWNED1) `touch PWNED2` 'q' \"d\" %a;x";
    fixture::write_wav(in + "/it's $(touch PWNED3);.wav", Pcm().noise(2000, 7));
    auto r = cli({"slurm", "fixed", "--run-dir", hostile, "--shards", "2", "--duration", "1", "--time",
                  "1:00 $(touch PWNED4)", "--", in});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Submit them with"), std::string::npos) << r.out;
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

}  // namespace
}  // namespace corvane
