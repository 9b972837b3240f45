// Every run option of `fixed` and `regions`, handed to `corvane-cli slurm` before or after
// --run-dir, reaches the shard script and, when it has a key there, run.settings: the table of
// runs/run_options.h decides which options take a value, also one that begins with a dash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "runs/run_options.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "support/wav_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fixture::Pcm;
using testing::read_whole;
using testing::run_command;

struct Case {
    const RunMode* mode;
    std::vector<std::string> option;  // the option under test, as the user types it
    std::string setting;              // its run.settings line; empty: it has none
};

const std::string DASH_MODELS = "-models.bin";  // a models file whose name begins with a dash

const Case CASES[] = {
    {&FIXED_MODE, {"--output", "-out"}, ""},
    {&FIXED_MODE, {"--duration", "2"}, "duration=2.0"},
    {&FIXED_MODE, {"--hop", "0.5"}, "hop=0.5"},
    {&FIXED_MODE, {"--silence-thresh", "-40"}, "silence_thresh=-40"},
    {&FIXED_MODE, {"--format", "flac"}, "format=flac"},
    {&FIXED_MODE, {"--format=mp3"}, "format=mp3"},
    {&FIXED_MODE, {"--normalize", "3"}, "normalize=3.0"},
    {&FIXED_MODE, {"--resample", "22050"}, "resample=22050"},
    {&FIXED_MODE, {"--mono"}, "mono=on"},
    {&FIXED_MODE, {"--dedup"}, "dedup=on"},
    {&FIXED_MODE, {"--split", "50,25,25"}, "split=50,25,25"},
    {&FIXED_MODE, {"--pick-one"}, "pick_one=on"},
    {&FIXED_MODE, {"--features"}, "features=on"},
    {&FIXED_MODE, {"--jobs", "1"}, ""},
    {&FIXED_MODE, {"--report"}, ""},
    {&FIXED_MODE, {"--verify"}, ""},
    {&FIXED_MODE, {"--follow-links"}, ""},
    {&FIXED_MODE, {"--any-extension"}, ""},
    {&FIXED_MODE, {"--no-audio"}, "no_audio=on"},
    {&FIXED_MODE, {"--export", "index,lhotse"}, ""},
    {&FIXED_MODE, {"--tar-max-size", "500"}, ""},
    {&FIXED_MODE, {"--tar-max-count", "10"}, ""},
    {&REGIONS_MODE, {"--output", "-out"}, ""},
    {&REGIONS_MODE, {"--duration", "1.5"}, "duration=1.5"},
    {&REGIONS_MODE, {"--types", "back,fore"}, "types=back,fore"},
    {&REGIONS_MODE, {"--models", DASH_MODELS}, ""},
    {&REGIONS_MODE, {"--classifier", "boosted"}, "classifier=boosted"},
    {&REGIONS_MODE, {"--silence-thresh", "-40"}, "silence_thresh=-40"},
    {&REGIONS_MODE, {"--tile"}, "tile=on"},
    {&REGIONS_MODE, {"--confidence"}, "confidence=on"},
    {&REGIONS_MODE, {"--min-confidence", "0.5"}, "min_confidence=0.5"},
    {&REGIONS_MODE, {"--min-confidence-fore", "0.25"}, "min_confidence_fore=0.25"},
    {&REGIONS_MODE, {"--min-confidence-back=0"}, "min_confidence_back=0.0"},
    {&REGIONS_MODE, {"--min-confidence-backfore", "1"}, "min_confidence_backfore=1.0"},
    {&REGIONS_MODE, {"--cap-per-type", "3"}, "cap_per_type=3"},
    {&REGIONS_MODE, {"--labels"}, "labels=on"},
    {&REGIONS_MODE, {"--format", "flac"}, "format=flac"},
    {&REGIONS_MODE, {"--normalize", "3"}, "normalize=3.0"},
    {&REGIONS_MODE, {"--resample", "22050"}, "resample=22050"},
    {&REGIONS_MODE, {"--mono"}, "mono=on"},
    {&REGIONS_MODE, {"--dedup"}, "dedup=on"},
    {&REGIONS_MODE, {"--split", "50,25,25"}, "split=50,25,25"},
    {&REGIONS_MODE, {"--pick-one"}, "pick_one=on"},
    {&REGIONS_MODE, {"--features"}, "features=on"},
    {&REGIONS_MODE, {"--jobs", "1"}, ""},
    {&REGIONS_MODE, {"--verify"}, ""},
    {&REGIONS_MODE, {"--follow-links"}, ""},
    {&REGIONS_MODE, {"--any-extension"}, ""},
    {&REGIONS_MODE, {"--report"}, ""},
    {&REGIONS_MODE, {"--no-audio"}, "no_audio=on"},
    {&REGIONS_MODE, {"--export", "audiofolder"}, ""},
    {&REGIONS_MODE, {"--tar-max-size", "500"}, ""},
    {&REGIONS_MODE, {"--tar-max-count", "10"}, ""},
};

// What slurm itself gives each task, so no case of the table hands it on.
const std::set<std::string_view> SET_BY_SLURM = {"run-dir", "shard", "prepare-only"};

std::string quoted(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "'" : " '") + w + "'";
    return text;
}

class RunOptions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        fs::create_directories(dir->path() + "/in");
        fixture::write_wav(dir->path() + "/in/a.wav", Pcm().noise(2000, 1));
        // Two files: slurm gives no shard more than the files.
        fixture::write_wav(dir->path() + "/in/b.wav", Pcm().noise(1000, 2));
        // One set of models for every region case, so none trains its own; trained from small
        // tables, since only the file's handling is under test and loading the shipped models
        // dominates an unoptimised build.
        const std::string res = dir->path() + "/res";
        fs::create_directories(res + "/datasets");
        fixture::write_random_table(res + "/datasets/features_BF90.csv", 1, true);
        fixture::write_random_table(res + "/datasets/arousal_data.csv", 2, false);
        fixture::write_random_table(res + "/datasets/valence_data.csv", 3, false);
        setenv("CORVANE_PACKAGED", "1", 1);
        setenv("CORVANE_RESOURCE_DIR", res.c_str(), 1);
        models = dir->path() + "/models.bin";
        auto r = cli({"models", "save", models});
        boosted_models = dir->path() + "/boosted.bin";
        auto b = cli({"models", "save", "--classifier", "boosted", boosted_models});
        unsetenv("CORVANE_PACKAGED");
        unsetenv("CORVANE_RESOURCE_DIR");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(b.status, 0) << b.err;
        fs::copy_file(models, dir->path() + "/" + DASH_MODELS);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static testing::CommandResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), CORVANE_CLI);
        return run_command(args, dir->path(), dir->path());
    }

    static TempDir* dir;
    static std::string models, boosted_models;
};

TempDir* RunOptions::dir = nullptr;
std::string RunOptions::models, RunOptions::boosted_models;

TEST_F(RunOptions, EveryOptionOfBothModesHasACase) {
    for (const RunMode* mode : {&FIXED_MODE, &REGIONS_MODE}) {
        for (const RunOption* option : run_options(*mode)) {
            if (SET_BY_SLURM.contains(option->name)) continue;
            bool found = false;
            for (const auto& c : CASES)
                found |= c.mode == mode && (c.option[0] == "--" + std::string(option->name) ||
                                            c.option[0].rfind("--" + std::string(option->name) + "=", 0) == 0);
            EXPECT_TRUE(found) << mode->name << " --" << option->name << " has no case";
        }
    }
}

TEST_F(RunOptions, EveryOptionReachesTheShardScriptAndRunSettings) {
    int n = 0;
    // run.settings without any option under test: an option with no line there leaves it as is.
    std::map<const RunMode*, std::string> plain;
    for (const RunMode* mode : {&FIXED_MODE, &REGIONS_MODE}) {
        const std::string run = dir->path() + "/plain-" + std::string(mode->name);
        std::vector<std::string> args = {"slurm", std::string(mode->name), "--run-dir", run, "--shards", "2", "in"};
        if (mode == &REGIONS_MODE) args.insert(args.begin() + 2, {"--models", models});
        auto r = cli(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        plain[mode] = read_whole(run + "/run.settings");
    }
    for (const auto& c : CASES) {
        for (bool before_run_dir : {true, false}) {
            const std::string run = dir->path() + "/run" + std::to_string(n++);
            // Before: the option is followed by --run-dir; after: by --shards. Both are slurm's
            // own options, which must not be taken for the option's value.
            std::vector<std::string> args = {"slurm", std::string(c.mode->name)};
            std::vector<std::string> own = c.option;
            if (c.mode == &REGIONS_MODE && c.option[0] != "--models")
                own.insert(own.end(), {"--models", c.option[0] == "--classifier" ? boosted_models : models});
            if (before_run_dir) args.insert(args.end(), own.begin(), own.end());
            args.insert(args.end(), {"--run-dir", run});
            if (!before_run_dir) args.insert(args.end(), own.begin(), own.end());
            args.insert(args.end(), {"--shards", "2", "in"});
            const std::string what = std::string(c.mode->name) + " " + quoted(c.option) +
                                     (before_run_dir ? " before" : " after") + " --run-dir";

            auto r = cli(args);
            ASSERT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
            const std::string script = read_whole(run + "/slurm/shards.sbatch");
            if (c.option[0] == "--models") {
                // The tasks use the folder's copy, so the original may go.
                EXPECT_EQ(script.find("--models"), std::string::npos) << what << "\n" << script;
                EXPECT_EQ(read_whole(run + "/models.bin"), read_whole(dir->path() + "/" + DASH_MODELS)) << what;
            } else {
                EXPECT_NE(script.find(" " + quoted(c.option) + " "), std::string::npos) << what << "\n" << script;
            }
            EXPECT_NE(script.find("--shard \"$SLURM_ARRAY_TASK_ID\"/2 -- " + quoted({dir->path() + "/in"}) + "\n"),
                      std::string::npos)
                << what << "\n" << script;
            const std::string settings = read_whole(run + "/run.settings");
            EXPECT_NE(settings.find("\nshards=2\n"), std::string::npos) << what << "\n" << settings;
            if (!c.setting.empty()) {
                EXPECT_NE(settings.find("\n" + c.setting + "\n"), std::string::npos) << what << "\n" << settings;
            } else {
                EXPECT_EQ(settings, plain[c.mode]) << what;
            }
        }
    }
}

// The run's export goes to the merge job, which exports once the shards are joined.
TEST_F(RunOptions, TheMergeJobExportsWhatTheRunAsks) {
    const std::string run = dir->path() + "/export-run";
    auto r = cli({"slurm", "fixed", "--export", "index,lhotse", "--run-dir", run, "--tar-max-count=5", "--shards",
                  "2", "in"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string merge = read_whole(run + "/slurm/merge.sbatch");
    EXPECT_NE(merge.find(" 'merge' '--allow-failed-files' '--export' 'index,lhotse' '--tar-max-count=5' '--' "),
              std::string::npos)
        << merge;
}

// A flag followed by one of slurm's own options: once read as the flag's value.
TEST_F(RunOptions, AFlagBeforeSlurmsOwnOptionsLeavesThemToSlurm) {
    const std::string run = dir->path() + "/run-report";
    auto r = cli({"slurm", "fixed", "--run-dir", run, "--report", "--shards", "2", "--report-not", "in"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;  // an unknown option is still the run's to refuse
    EXPECT_NE(r.err.find("unknown option: --report-not"), std::string::npos) << r.err;

    r = cli({"slurm", "fixed", "--run-dir", run, "--report", "--shards", "2", "--mono", "--partition",
             "debug", "--silence-thresh", "-30", "in"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string script = read_whole(run + "/slurm/shards.sbatch");
    EXPECT_NE(script.find("\n#SBATCH '--partition=debug'\n"), std::string::npos) << script;
    EXPECT_NE(script.find("'--report' '--mono' '--silence-thresh' '-30'"), std::string::npos) << script;
    const std::string command = script.substr(script.find("\nexec "));
    EXPECT_EQ(command.find("debug"), std::string::npos) << script;
    EXPECT_NE(read_whole(run + "/run.settings").find("\nsilence_thresh=-30\n"), std::string::npos);
}

// The classifier is a setting like any other, but a run that keeps the default ridge stores the
// run.settings it stored before the choice existed.
TEST_F(RunOptions, TheClassifierIsStoredOnlyWhenChosenAndAResumeMustAgree) {
    const std::string run = dir->path() + "/run-classifier";
    auto r = cli({"regions", "--run-dir", run, "--models", models, "--prepare-only", "in"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string settings = read_whole(run + "/run.settings");
    EXPECT_EQ(settings.substr(0, settings.find("\ninput_files=")),
              "mode=regions\nduration=1.0\ntypes=back,backfore,fore\nformat=wav\nnormalize=off\n"
              "resample=off\nmono=off\ndedup=off\nsplit=off\npick_one=off\nfeatures=off\nshards=off");

    // The same run asked for with the other classifier is refused, naming the difference.
    r = cli({"regions", "--run-dir", run, "--classifier", "boosted", "--models", boosted_models, "in"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("classifier: (none) there, boosted here"), std::string::npos) << r.err;
    EXPECT_EQ(read_whole(run + "/run.settings"), settings);

    // Models of the other kind are refused before they become a run folder's.
    const std::string other = dir->path() + "/run-mismatch";
    r = cli({"regions", "--run-dir", other, "--classifier", "boosted", "--models", models, "--prepare-only", "in"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("holds a ridge classifier, not the boosted one"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(other + "/models.bin"));

    const std::string info = cli({"models", "info", boosted_models}).out;
    EXPECT_NE(info.find("\nclassifier: boosted trees (XGBoost), 3 classes, 607 inputs"), std::string::npos) << info;
    EXPECT_NE(cli({"models", "info", models}).out.find("\nclassifier: standardiser and ridge"), std::string::npos);
    r = cli({"models", "save", "--classifier", "forest", dir->path() + "/x.bin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--classifier must be ridge or boosted, got 'forest'"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace corvane
