// A region run with --labels: labels/ at its end, with the same bytes for any --jobs, for shards
// merged, for a resumed run and for `corvane-cli labels` on the finished folder; and a run
// without the option writes nothing of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/run_layout.h"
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

constexpr int FILES = 4;

class LabelsRun : public ::testing::Test {
protected:
    void SetUp() override {
        in = dir.path() + "/in";
        fs::create_directories(in);
        // Whole analysis windows only: a last window padded with silence may give descriptors
        // that differ in their last digits from one process to the next.
        for (int k = 0; k < FILES; ++k) {
            Pcm p;
            p.rate = 22050;
            for (int part = 0; part < 4; ++part)
                (part + k) % 2 ? p.tone(2000, 300.0 + 150 * k + 40 * part, 0.3) : p.noise(2000, 7 * k + part, 0.2);
            p.samples.resize(6 * 32768);
            fixture::write_wav(in + "/take " + std::to_string(k) + ".wav", p);
        }
        models = dir.path() + "/models.bin";
        auto r = cli({"models", "save", models});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    testing::CommandResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), CORVANE_CLI);
        return run_command(args, dir.path(), dir.path());
    }
    // A region run into the run folder `run`, with `extra` options.
    testing::CommandResult regions(const std::string& run, std::vector<std::string> extra) {
        std::vector<std::string> args = {"regions", "--run-dir", run, "--duration", "2", "--types", "fore,back",
                                         "--models", models};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(in);
        return cli(args);
    }
    void expect_same_labels(const std::string& run, const std::string& ref, const std::string& what) {
        const auto got = read_tree(run + "/labels"), want = read_tree(ref + "/labels");
        EXPECT_TRUE(got == want) << what << "\n" << tree_difference(got, want);
        EXPECT_EQ(read_whole(run + "/report_data/run.json"), read_whole(ref + "/report_data/run.json")) << what;
        // The manifest names the excerpts in each run's own folder.
        std::string manifest = read_whole(run + "/manifest.csv");
        for (auto at = manifest.find(run + "/"); at != std::string::npos; at = manifest.find(run + "/", at))
            manifest.replace(at, run.size(), ref);
        EXPECT_EQ(manifest, read_whole(ref + "/manifest.csv")) << what;
    }

    TempDir dir;
    std::string in, models;
};

TEST_F(LabelsRun, SameBytesForJobsShardsResumeAndTheCommand) {
    const std::string ref = dir.path() + "/ref";
    auto r = regions(ref, {"--labels", "--jobs", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Wrote labels: " + ref + "/labels\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(ref + "/report.html"));  // the report was not asked for
    const auto want = read_tree(ref + "/labels");
    ASSERT_EQ(want.size(), 3u + 2 * FILES + 3) << tree_difference(want, {});  // folders, then files
    // Dropped regions are there too, saying why.
    std::string tracks;
    for (int k = 0; k < FILES; ++k) tracks += read_whole(ref + "/labels/audacity/take " + std::to_string(k) + ".txt");
    EXPECT_NE(tracks.find(" written"), std::string::npos) << tracks;
    EXPECT_NE(tracks.find(" skipped_too_short"), std::string::npos) << tracks;

    r = regions(dir.path() + "/jobs", {"--labels", "--jobs", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_labels(dir.path() + "/jobs", ref, "--jobs 3");

    const std::string sharded = dir.path() + "/sharded";
    for (const char* shard : {"1/2", "0/2"}) {
        r = regions(sharded, {"--labels", "--shard", shard});
        ASSERT_EQ(r.status, 0) << shard << r.err;
        EXPECT_EQ(r.out.find("Wrote labels"), std::string::npos) << r.out;
    }
    r = cli({"merge", sharded});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Wrote labels of 4 file(s): " + sharded + "/labels\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(sharded + "/report.html"));
    expect_same_labels(sharded, ref, "shards");

    // Killed after two files: their entries and sidecars stay, nothing of the end is written.
    const std::string resumed = dir.path() + "/resumed";
    ASSERT_EQ(regions(resumed, {"--labels"}).status, 0);
    for (int i = 2; i < FILES; ++i) fs::remove(RunLayout(resumed).journal_entry(static_cast<std::size_t>(i)));
    for (const char* end : {"/labels", "/manifest.csv", "/report_data/run.json"}) fs::remove_all(resumed + end);
    r = regions(resumed, {"--labels"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Resuming: 2 of 4 file(s) already done."), std::string::npos) << r.out;
    expect_same_labels(resumed, ref, "resumed");

    // The command on the finished folder writes the same files again.
    fs::remove_all(ref + "/labels");
    r = cli({"labels", ref});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote labels of 4 file(s): " + ref + "/labels\n");
    EXPECT_TRUE(read_tree(ref + "/labels") == want) << tree_difference(read_tree(ref + "/labels"), want);

    // The option is part of the run's settings: a resume must ask for it too.
    r = regions(ref, {});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
}

TEST_F(LabelsRun, WithoutTheOptionNothingIsKeptAndTheCommandSaysWhy) {
    const std::string run = dir.path() + "/plain";
    ASSERT_EQ(regions(run, {}).status, 0);
    EXPECT_FALSE(fs::exists(run + "/labels"));
    EXPECT_FALSE(fs::exists(run + "/report_data"));
    EXPECT_EQ(read_whole(run + "/run.settings").find("labels"), std::string::npos);
    auto r = cli({"labels", run});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not write labels: no regions kept: " + run +
                         " was not made by a region run with --labels or --report"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(cli({"labels"}).status, 2);
    EXPECT_EQ(cli({"labels", run, run}).status, 2);
}

// Labels need every file's regions: a file whose regions cannot be kept does not pass for done.
TEST_F(LabelsRun, RegionsThatCannotBeKeptFailTheRun) {
    const std::string run = dir.path() + "/blocked";
    ASSERT_EQ(regions(run, {"--labels", "--prepare-only"}).status, 0);
    fs::create_directories(RunLayout(run).report_data());
    std::ofstream(RunLayout(run).report_files()) << "not a folder";
    auto r = regions(run, {"--labels"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.find("FAILED") != std::string::npos || r.out.find("NOT DONE") != std::string::npos) << r.out;
}

}  // namespace
}  // namespace corvane
