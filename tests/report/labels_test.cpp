// labels/ of a region run: every region of every file, with its type, confidence and the
// statuses of its candidates, as an Audacity label track, Raven selection tables and Label
// Studio tasks, each in the form its own documentation gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/label_track.h"
#include "core/manifest.h"
#include "core/run_layout.h"
#include "report/labels.h"
#include "report/report_data.h"
#include "util/file_names.h"
#include "util/json.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

SegmentRecord record(const std::string& source, long long index, double start, const std::string& status,
                     const std::string& type) {
    SegmentRecord r;
    r.source = source;
    r.segment_index = index;
    r.start_sec = start;
    r.end_sec = start + 1.0;
    r.status = status;
    r.region_type = type;
    r.arousal = "0.100";
    r.valence = "0.200";
    return r;
}

// A run folder as a region run with --labels leaves it: run.json, a sidecar per file decoded,
// and manifest.csv. Types "fore" and "backfore" were exported, "back" was not.
struct RegionRunFolder {
    TempDir tmp;
    std::string dir = tmp.path();
    std::string park = "/rec/park.wav", street = "/rec/street.flac", other_park = "/other/park.wav",
                failed = "/rec/broken.wav";

    RegionRunFolder() {
        const std::vector<std::string> files = {other_park, park, street, failed};
        const std::vector<ReportFileOutcome> outcomes = {{true, true, ""}, {true, true, ""}, {true, true, ""},
                                                         {true, false, "cannot decode"}};
        fs::create_directories(RunLayout(dir).report_data());
        std::ofstream(RunLayout(dir).report_run())
            << run_json_text("regions", "{\"duration_sec\":1.0,\"include_types\":[\"backfore\",\"fore\"]}", false,
                             files, outcomes);
        const double w = 1.486077097505669;
        sidecar(park, 6000, {{"fore", 0, 2 * w, 0.1, 0.2, 0.932}, {"back", 2 * w, 3 * w, 0.1, 0.2, 0.41},
                             {"backfore", 3 * w, 4 * w, 0.1, 0.2, std::nullopt}});
        sidecar(street, 1000, {{"fore", 0, w, 0.3, 0.4, 0.5}});
        sidecar(other_park, 1500, {{"back", 0, w, 0.3, 0.4, 1.0}});
        write_manifest({record(other_park, 0, 0, "skipped_too_short", "back"),
                        record(park, 0, 0.0, "written", "fore"), record(park, 1, 1.0, "skipped_duplicate", "fore"),
                        record(park, 3, 4.458, "skipped_too_short", "backfore"),
                        record(street, 0, 0, "written", "fore")},
                       RunLayout(dir).manifest());
    }

    void sidecar(const std::string& source, long long duration_ms, std::vector<ReportRegion> regions) {
        FileSidecar s;
        s.source = source;
        s.envelope.duration_ms = duration_ms;
        s.envelope.frame_ms = 100;
        s.envelope.peak.assign(3, 0);
        s.envelope.rms.assign(3, 0);
        s.has_regions = true;
        s.regions = std::move(regions);
        write_file_sidecar(dir, s);
    }
};

TEST(RegionStatuses, EachRegionGetsTheStatusesOfItsCandidates) {
    const std::vector<ReportRegion> regions = {{"fore", 0.0, 2.9721, 0, 0, {}},
                                               {"back", 2.9721, 4.4582, 0, 0, {}},
                                               {"fore", 4.4582, 5.9443, 0, 0, {}}};
    struct Case {
        const char* name;
        std::vector<CandidateMark> candidates;
        std::optional<std::set<std::string>> exported;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"one each", {{0.0, "fore", "written"}, {4.458, "fore", "skipped_too_short"}}, std::set<std::string>{"fore"},
         {"written", STATUS_WRONG_TYPE, "skipped_too_short"}},
        // Tiles of one region: each status once, in order.
        {"tiles", {{0.0, "fore", "written"}, {1.0, "fore", "skipped_duplicate"}, {2.0, "fore", "written"}},
         std::set<std::string>{"fore", "back"},
         {"written+skipped_duplicate", "", ""}},
        // The start in whole milliseconds may lie before the exact one; the type must match too.
        {"rounded start", {{4.458, "fore", "written"}, {2.972, "fore", "written"}}, std::nullopt,
         {"", "", "written"}},
        {"no manifest", {}, std::nullopt, {"", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(region_statuses(regions, c.candidates, c.exported), c.expected);
    }
}

TEST(LabelFiles, EveryRegionOfEveryDecodedFileInRunOrder) {
    RegionRunFolder run;
    const std::vector<LabelFile> files = read_label_files(run.dir);
    ASSERT_EQ(files.size(), 3u);  // the file that failed kept no regions
    EXPECT_EQ(files[0].source, run.other_park);
    EXPECT_EQ(files[0].name, "park");
    EXPECT_EQ(files[1].name, "park_2");
    EXPECT_EQ(files[2].name, "street");
    EXPECT_EQ(files[1].duration_sec, 6.0);
    ASSERT_EQ(files[1].regions.size(), 3u);
    const std::string labels[] = {"fore 0.932 written+skipped_duplicate", "back 0.410 skipped_wrong_type",
                                  "backfore skipped_too_short"};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(review_label_text(files[1].regions[i]), labels[i]);
    EXPECT_EQ(review_label_text(files[0].regions[0]), "back 1.000 skipped_too_short");
}

TEST(LabelFiles, AFolderWithoutRegionsIsRefused) {
    TempDir tmp;
    EXPECT_THROW(read_label_files(tmp.path()), std::runtime_error);
    fs::create_directories(RunLayout(tmp.path()).report_data());
    std::ofstream(RunLayout(tmp.path()).report_run())
        << run_json_text("fixed", "{}", false, {}, {});
    try {
        read_label_files(tmp.path());
        FAIL() << "a fixed-length run has no regions";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("fixed-length"), std::string::npos) << e.what();
    }
}

// Audacity's manual: "start<TAB>end<TAB>label", times in seconds with six decimals, one line per
// label; the track reads back whole, and its labels' first word is the type.
TEST(LabelFormats, AudacityTrackPerFile) {
    RegionRunFolder run;
    ASSERT_EQ(write_labels(run.dir), 3u);
    const std::string text = read_all(fs::path(run.dir) / "labels/audacity/park_2.txt");
    EXPECT_EQ(text,
              "0.000000\t2.972154\tfore 0.932 written+skipped_duplicate\n"
              "2.972154\t4.458231\tback 0.410 skipped_wrong_type\n"
              "4.458231\t5.944308\tbackfore skipped_too_short\n");
    const auto spans = read_audacity_labels(text, "park_2.txt");
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(split(spans[1].label, ' ')[0], "back");
    for (const char* name : {"park.txt", "street.txt"})
        EXPECT_TRUE(fs::exists(fs::path(run.dir) / "labels/audacity" / name)) << name;
}

// Raven's selection table: a header line of tab-separated measurement names, the seven standard
// ones first, then one line per selection numbered from 1; the run's table adds Begin Path and
// File Offset (s), and its Begin Time counts through the files laid end to end.
TEST(LabelFormats, RavenTablesPerFileAndForTheRun) {
    RegionRunFolder run;
    write_labels(run.dir);
    const std::string one = read_all(fs::path(run.dir) / "labels/raven/park_2.selections.txt");
    const auto lines = split(one, '\n');
    ASSERT_EQ(lines.size(), 5u);  // header, three selections, the empty text after the last line end
    EXPECT_EQ(lines[0],
              "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\tLabel\t"
              "Confidence\tStatus");
    EXPECT_EQ(lines[2], "2\tSpectrogram 1\t1\t2.972154\t4.458231\t0.0\t11025.0\tback\t0.410\tskipped_wrong_type");
    EXPECT_EQ(lines[3], "3\tSpectrogram 1\t1\t4.458231\t5.944308\t0.0\t11025.0\tbackfore\t\tskipped_too_short");

    const auto all = split(read_all(fs::path(run.dir) / "labels/raven_run.selections.txt"), '\n');
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[0],
              "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\tBegin Path\t"
              "File Offset (s)\tLabel\tConfidence\tStatus");
    const auto header = split(all[0], '\t');
    for (std::size_t i = 1; i + 1 < all.size(); ++i) EXPECT_EQ(split(all[i], '\t').size(), header.size()) << all[i];
    // The second file begins where the first (1.5 s) ends, the third after 1.5 + 6 s.
    EXPECT_EQ(all[2], "2\tSpectrogram 1\t1\t1.500000\t4.472154\t0.0\t11025.0\t/rec/park.wav\t0.000000\tfore\t0.932\t"
                      "written+skipped_duplicate");
    EXPECT_EQ(split(all[5], '\t')[3], "7.500000");
    EXPECT_EQ(split(all[1], '\t')[4], "1.486077");
    EXPECT_EQ(split(all[4], '\t')[4], "7.444308");
    // The region of the 1 s file ends with the file, not 1.486 s after its start.
    EXPECT_EQ(split(all[5], '\t')[4], "8.500000");
    EXPECT_EQ(split(all[5], '\t')[7], "/rec/street.flac");
    EXPECT_EQ(split(all[5], '\t')[8], "0.000000");
}

// Label Studio's task format: a list of tasks, each with "data" (the audio) and "predictions",
// each prediction a "result" list of regions of type "labels" whose value holds start and end in
// seconds and the labels; a region's note joins it through the same id.
TEST(LabelFormats, LabelStudioTasksWithPredictions) {
    RegionRunFolder run;
    write_labels(run.dir);
    const JsonValue tasks = json_parse(read_all(fs::path(run.dir) / "labels/label_studio/tasks.json"));
    ASSERT_EQ(tasks.items().size(), 3u);
    const JsonValue& park = tasks.items()[1];
    EXPECT_EQ(park["data"]["audio"].string_or_empty(), "/data/local-files/?d=rec/park.wav");
    EXPECT_EQ(park["data"]["source"].string_or_empty(), "/rec/park.wav");
    const JsonValue& prediction = park["predictions"].items().at(0);
    EXPECT_NEAR(prediction["score"].number_or(-1), (0.932 + 0.41) / 2, 1e-12);
    const auto& result = prediction["result"].items();
    ASSERT_EQ(result.size(), 6u);
    const JsonValue& first = result[0];
    EXPECT_EQ(first["type"].string_or_empty(), "labels");
    EXPECT_EQ(first["from_name"].string_or_empty(), "label");
    EXPECT_EQ(first["to_name"].string_or_empty(), "audio");
    EXPECT_EQ(first["value"]["start"].number_or(-1), 0.0);
    EXPECT_EQ(first["value"]["end"].number_or(-1), 2 * 1.486077097505669);
    EXPECT_EQ(first["value"]["labels"].items().at(0).string_or_empty(), "fore");
    EXPECT_EQ(first["score"].number_or(-1), 0.932);
    EXPECT_EQ(first["original_length"].number_or(-1), 6.0);
    EXPECT_EQ(result[1]["id"].string_or_empty(), first["id"].string_or_empty());
    EXPECT_EQ(result[1]["type"].string_or_empty(), "textarea");
    EXPECT_EQ(result[1]["value"]["text"].items().at(0).string_or_empty(), "written+skipped_duplicate");
    // A region without confidence has no score; ids differ between regions.
    EXPECT_TRUE(result[4]["score"].is_null());
    EXPECT_NE(result[2]["id"].string_or_empty(), first["id"].string_or_empty());
    // The set-up names the same controls.
    const std::string config = read_all(fs::path(run.dir) / "labels/label_studio/config.xml");
    for (const char* part : {"<Labels name=\"label\" toName=\"audio\"", "<Audio name=\"audio\" value=\"$audio\"/>",
                             "<TextArea name=\"status\" toName=\"audio\" perRegion=\"true\"", "value=\"none\""})
        EXPECT_NE(config.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace corvane
