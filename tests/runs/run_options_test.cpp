// The run option table's derivations: run.settings and the report's settings keep the bytes that
// run folders and reports made before the table existed, and settings survive the way through
// option values and back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runs/fixed_run.h"
#include "runs/run_options.h"
#include "runs/run_open.h"
#include "support/option_bindings.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

// Every setting that the expected texts below show differs here from its default, so an option
// whose value got lost and fell back would change the bytes. jobs and write_report are set too,
// though neither expected form shows them; the round-trip test checks those two by themselves.
FixedSettings chosen_settings() {
    FixedSettings s;
    s.duration_sec = 1.5;
    s.hop_sec = 0.7;
    s.silence_thresh_dbfs = -40;
    s.output_format = "flac";
    s.normalize_loudness = true;
    s.normalize_headroom_db = 3.0;
    s.target_sample_rate = 22050;
    s.force_mono = s.dedup = s.pick_one_random = s.save_features = true;
    s.split_enabled = true;
    // The three shares add up to 100 and reach run.settings as one value, split=50,25,25, but the
    // JSON as three fields.
    s.train_pct = 50;
    s.val_pct = s.test_pct = 25;
    s.jobs = 3;
    s.write_report = true;
    return s;
}

struct Case {
    const char* name;
    FixedSettings settings;
    std::string settings_file;  // run.settings as written (without the shard count and input list)
    std::string json;           // run.json's settings
};

// The two forms treat an option that is off differently. With the defaults, run.settings folds
// switch and number into one word, normalize=off and split=off, while the JSON still carries
// normalize_headroom_db 0.1 and the shares 70, 15, 15. Numbers differ as well: 5.0 in the text is
// 5 in the JSON.
const Case CASES[] = {
    {"defaults", FixedSettings{},
     "mode=fixed\nduration=5.0\nhop=5.0\nsilence_thresh=off\nformat=wav\nnormalize=off\nresample=off\n"
     "mono=off\ndedup=off\nsplit=off\npick_one=off\nfeatures=off\nshards=off\n",
     R"({"duration_sec":5,"hop_sec":5,"silence_thresh_dbfs":null,"output_format":"wav",)"
     R"("normalize_loudness":false,"normalize_headroom_db":0.1,"target_sample_rate":null,)"
     R"("force_mono":false,"dedup":false,"split_enabled":false,"train_pct":70,"val_pct":15,)"
     R"("test_pct":15,"pick_one_random":false,"save_features":false})"},
    {"every option chosen", chosen_settings(),
     "mode=fixed\nduration=1.5\nhop=0.7\nsilence_thresh=-40\nformat=flac\nnormalize=3.0\n"
     "resample=22050\nmono=on\ndedup=on\nsplit=50,25,25\npick_one=on\nfeatures=on\nshards=off\n",
     R"({"duration_sec":1.5,"hop_sec":0.7,"silence_thresh_dbfs":-40,"output_format":"flac",)"
     R"("normalize_loudness":true,"normalize_headroom_db":3,"target_sample_rate":22050,)"
     R"("force_mono":true,"dedup":true,"split_enabled":true,"train_pct":50,"val_pct":25,)"
     R"("test_pct":25,"pick_one_random":true,"save_features":true})"},
};

TEST(RunOptionTable, SettingsKeepTheirBytes) {
    for (const auto& c : CASES) {
        FixedRequest request;
        // Only the settings part of the request is assigned. Its other fields, the shard among
        // them, keep their defaults, which is why both expected texts end in shards=off.
        static_cast<FixedSettings&>(request) = c.settings;
        std::string file;
        // The pairs are joined in the order settings_text gives them, so a reordered option fails
        // the comparison just as a changed value does.
        for (const auto& [key, value] : settings_text(FIXED_MODE, option_values(request)))
            file += key + "=" + value + "\n";
        EXPECT_EQ(file, c.settings_file) << c.name;
        EXPECT_EQ(settings_json(c.settings), c.json) << c.name;
    }
}

TEST(RunOptionTable, SettingsComeBackFromTheirValues) {
    for (const auto& c : CASES) {
        const auto back = from_option_values<FixedSettings>(option_values(c.settings));
        // The settings are compared through their JSON, which covers the fields it holds; jobs and
        // write_report are missing from it and need the two checks that follow.
        EXPECT_EQ(settings_json(back), c.json) << c.name;
        EXPECT_EQ(back.jobs, c.settings.jobs) << c.name;
        EXPECT_EQ(back.write_report, c.settings.write_report) << c.name;
    }
}

TEST(RunOptionTable, EveryOptionOfAModeIsBoundOnce) {
    testing::expect_every_option_bound_once<FixedRequest>();
}

// The values the CLI's parser or the window give, read into a request: a flag, an option off
// unless given, one that keeps its numbers while off, a shard, the hop that follows the duration.
TEST(RunOptionTable, ValuesReachTheirFields) {
    RunOptionValues values = initial_option_values(FIXED_MODE);
    FixedRequest plain = from_option_values<FixedRequest>(values);
    // Nothing chose a hop, so it takes the duration's initial value.
    EXPECT_EQ(plain.hop_sec, FIXED_DURATION_OPTION.initial);
    EXPECT_FALSE(plain.target_sample_rate);
    EXPECT_FALSE(plain.run_dir);
    EXPECT_EQ(plain.shard_count, 0);

    // Each value is a switch, then its numbers, then its words. A flag such as mono needs the
    // switch alone, shard carries two numbers, and run-dir carries a word.
    values["duration"] = {true, {2.5}, {}};
    values["mono"] = {true, {}, {}};
    values["resample"] = {true, {22050}, {}};
    // Switched off yet carrying a number: the request must end with normalize_loudness false and
    // the headroom still 6.0.
    values["normalize"] = {false, {6.0}, {}};
    values["run-dir"] = {true, {}, {"/runs/a"}};
    values["shard"] = {true, {1, 4}, {}};
    values["follow-links"] = {true, {}, {}};
    const FixedRequest r = from_option_values<FixedRequest>(values);
    EXPECT_EQ(r.duration_sec, 2.5);
    // values never gets a hop of its own here, so 2.5 can only have come from the duration.
    EXPECT_EQ(r.hop_sec, 2.5);
    EXPECT_TRUE(r.force_mono);
    EXPECT_EQ(r.target_sample_rate, 22050);
    EXPECT_FALSE(r.normalize_loudness);
    EXPECT_EQ(r.normalize_headroom_db, 6.0);
    EXPECT_EQ(r.run_dir, "/runs/a");
    EXPECT_EQ(r.shard_index, 1);
    EXPECT_EQ(r.shard_count, 4);
    EXPECT_TRUE(r.follow_links);
    EXPECT_FALSE(r.any_extension);
    // And back: what run.settings stores of them.
    const RunOptionValues back = option_values(r);
    // The outer parentheses keep the comma in {1, 4} from splitting the macro's arguments.
    EXPECT_EQ(back.at("shard").numbers, (std::vector<double>{1, 4}));
    // The hop comes back as a number of its own although none was given, because the request holds
    // only the resolved 2.5.
    EXPECT_EQ(back.at("hop").numbers, std::vector<double>{2.5});
    EXPECT_EQ(back.at("run-dir").words, std::vector<std::string>{"/runs/a"});
}

// A library caller that opens a run with a value out of range gets the CLI's refusal, and nothing
// is created.
TEST(RunOptionTable, OpeningARunRefusesValuesOutOfRangeAsTheCliDoes) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since none of the lambdas in the table captures
        // anything.
        void (*change)(FixedRequest&);
        std::string refusal;  // empty: opened
    };
    // Each refusal quotes the value as the option would be written: 5000 becomes 5000.0 for the
    // duration, -95 stays whole, and the split shows all three shares, the changed 101 with the
    // default 15 and 15. Zero jobs opens although the refusal for 2000 names 1 as the lowest.
    const Case cases[] = {
        {"defaults", [](FixedRequest&) {}, ""},
        {"--jobs 0 is the table's own initial value", [](FixedRequest& r) { r.jobs = 0; }, ""},
        {"duration", [](FixedRequest& r) { r.duration_sec = 5000; },
         "--duration must be a number from 0.1 to 3600.0, got '5000.0'"},
        {"silence", [](FixedRequest& r) { r.silence_thresh_dbfs = -95; },
         "--silence-thresh must be a whole number from -90 to 0, got '-95'"},
        {"split", [](FixedRequest& r) { r.split_enabled = true, r.train_pct = 101; },
         "--split needs 3 whole numbers from 0 to 100 separated by commas, got '101,15,15'"},
        {"format", [](FixedRequest& r) { r.output_format = "ogg"; }, "--format must be wav, flac or mp3, got 'ogg'"},
        {"resample", [](FixedRequest& r) { r.target_sample_rate = 12345; },
         "--resample must be 16000, 22050, 44100 or 48000, got '12345'"},
        {"jobs", [](FixedRequest& r) { r.jobs = 2000; }, "--jobs must be a whole number from 1 to 1024, got '2000'"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FixedRequest request;
        // The out folder does not exist yet, so finding it after a refusal would mean that
        // open_run created something before it checked the values.
        request.output_dir = dir.path() + "/out";
        c.change(request);
        std::vector<std::string> lines, errors;
        const RunFolderLog log{[&](const std::string& l) { lines.push_back(l); },
                               [&](const std::string& l) { errors.push_back(l); }};
        const OpenedRun<FixedSettings> run = open_run(log, request, {"a.wav"});
        if (c.refusal.empty()) {
            EXPECT_EQ(run.state, RunTargetOpened::ready) << c.name;
            EXPECT_TRUE(errors.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(run.state, RunTargetOpened::failed) << c.name;
        // Comparing the whole list also fails the case if a second error is reported beside the
        // expected one.
        EXPECT_EQ(errors, std::vector<std::string>{c.refusal}) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out")) << c.name;
    }
}

TEST(RunOptionTable, HelpTakesItsNumbersFromTheRow) {
    EXPECT_EQ(option_help(FIXED_DURATION_OPTION, FIXED_MODE),
              "Length of every excerpt in seconds, 0.1 to 3600 (default 5.0).");
    EXPECT_EQ(option_help(FORMAT_OPTION, FIXED_MODE), "Excerpt format: wav, flac or mp3 (default wav).");
    // 28 characters end inside the word "file", so the rest of the sentence can change freely. The
    // same option speaks of regions in this mode and of segments in the fixed one.
    EXPECT_EQ(option_help(PICK_ONE_OPTION, REGIONS_MODE).substr(0, 28), "Keep only one region per fil");
    EXPECT_EQ(option_form_label(PICK_ONE_OPTION, FIXED_MODE), "Keep only one randomly-chosen segment per file");
}

// The classifier choice came after run folders and reports existed: a run that keeps the default
// stores what it stored before, and only another choice adds its line and field.
TEST(RunOptionTable, AnOptionStoredUnlessInitialAppearsOnlyWhenChosen) {
    RunOptionValues values;
    for (const RunOption* option : run_options(REGIONS_MODE)) values[std::string(option->name)] = initial_value(*option);
    // values is captured by reference, so a later call of text() shows the choice made in between.
    auto text = [&] {
        std::string file;
        for (const auto& [key, value] : settings_text(REGIONS_MODE, values)) file += key + "=" + value + "\n";
        return file;
    };
    const std::string before = text(), json_before = settings_json(REGIONS_MODE, values);
    EXPECT_EQ(before.find("classifier"), std::string::npos) << before;
    EXPECT_EQ(json_before.find("classifier"), std::string::npos) << json_before;

    values[std::string(CLASSIFIER_OPTION.name)].words = {"boosted"};
    std::string expected = before;
    // The + 1 inside steps over the newline that begins the match; without it the outer find would
    // stop at that same newline. In "a=1\ntypes=x\nb=2\n" the match is at 3, the search from 4
    // finds the newline at 11, and the new line goes in at 12, before b.
    const auto after_types = expected.find('\n', expected.find("\ntypes=") + 1) + 1;
    expected.insert(after_types, "classifier=boosted\n");
    EXPECT_EQ(text(), expected);
    std::string expected_json = json_before;
    // The new field brings its own leading comma and goes in before the one that introduces
    // output_format, so the JSON stays well formed.
    expected_json.insert(expected_json.find(",\"output_format\""), ",\"classifier\":\"boosted\"");
    EXPECT_EQ(settings_json(REGIONS_MODE, values), expected_json);
}

}  // namespace
}  // namespace corvane
