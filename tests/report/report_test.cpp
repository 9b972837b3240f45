// The report: JSON and envelope building blocks, the sidecars a run writes when asked, and the
// data report.html embeds, checked against the manifest of the same run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "audio/audio_clip.h"
#include "util/csv.h"
#include "audio/envelope.h"
#include "runs/fixed_run.h"
#include "util/json.h"
#include "report/report.h"
#include "report/report_data.h"
#include "util/version.h"
#include "util/text_format.h"
#include "support/report_page.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fixture::Pcm;

// The two expected columns differ only in the rows whose input is not valid UTF-8: the browser
// form must stay readable text, while the raw form must keep the original bytes. Angle brackets
// and ampersands are escaped in both modes, so either form can sit inside a script element.
TEST(ReportJson, StringsAreSafeInsideAScriptElement) {
    struct Case {
        std::string text;
        std::string browser;  // keep_raw_bytes false
        std::string raw;      // keep_raw_bytes true
    };
    const Case cases[] = {
        {"plain", "\"plain\"", "\"plain\""},
        {"</script><b>&", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\"",
         "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\""},
        {"q\"b\\\n\r\t\x01\x7f", "\"q\\\"b\\\\\\n\\r\\t\\u0001\\u007f\"",
         "\"q\\\"b\\\\\\n\\r\\t\\u0001\\u007f\""},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", "\"line\\u2028para\\u2029\"", "\"line\\u2028para\\u2029\""},
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xb5", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xb5\"",
         "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xb5\""},
        // Not UTF-8: a lone byte, an overlong '/', a surrogate, a cut-off sequence.
        {"a\xff" "b", "\"a\\ufffdb\"", "\"a\xff" "b\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\"", "\"\xc0\xaf\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\"\xed\xa0\x80\""},
        {"x\xe6\x97", "\"x\\ufffd\\ufffd\"", "\"x\xe6\x97\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string(c.text), c.browser) << c.text;
        EXPECT_EQ(json_string(c.text, true), c.raw) << c.text;
        // What the sidecars write comes back byte for byte.
        EXPECT_EQ(json_parse(json_string(c.text, true)).string_or_empty(), c.text) << c.text;
    }
}

TEST(ReportJson, ParsesWhatItWritesAndRejectsTheRest) {
    const JsonValue v = json_parse(
        " {\"a\": [1, -2.5e3, true, false, null, \"\\u00e9\\ud83c\\udfb5\"], \"b\": {\"c\": \"d\"}} ");
    ASSERT_TRUE(v.is_object());
    const auto& a = v["a"].items();
    ASSERT_EQ(a.size(), 6u);
    EXPECT_EQ(a[0].number_or(0), 1);
    EXPECT_EQ(a[1].number_or(0), -2500);
    EXPECT_TRUE(a[2].bool_or(false));
    EXPECT_FALSE(a[3].bool_or(true));
    EXPECT_TRUE(a[4].is_null());
    EXPECT_EQ(a[5].string_or_empty(), "\xc3\xa9\xf0\x9f\x8e\xb5");
    EXPECT_EQ(v["b"]["c"].string_or_empty(), "d");
    // Looking up an absent key yields null instead of throwing, so tests can chain lookups and let
    // the fallback of number_or or bool_or decide the result.
    EXPECT_TRUE(v["missing"].is_null());
    // The written form is compact: outer spaces are gone, -2.5e3 becomes -2500, and escaped
    // characters return as plain UTF-8.
    EXPECT_EQ(json_serialize(v), "{\"a\":[1,-2500,true,false,null,\"\xc3\xa9\xf0\x9f\x8e\xb5\"],\"b\":{\"c\":\"d\"}}");
    // JSON has no spelling for NaN or infinity, so both become null. The level of a digitally
    // silent window reaches the report data this way.
    EXPECT_EQ(json_number(NAN), "null");
    EXPECT_EQ(json_number(-INFINITY), "null");

    // Besides cut-off text, the list covers trailing commas, a missing colon, a second value after
    // a complete one, and a raw control byte inside a string.
    for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "\"open", "01x", "tru", "[1] 2",
                            "\"\x01\"", "{\"a\":1,}"})
        EXPECT_THROW(json_parse(bad), std::runtime_error) << bad;
    EXPECT_THROW(json_parse(std::string(1000, '[')), std::runtime_error);  // too deep
}

TEST(ReportJson, Base64RoundTrips) {
    // The first four rows go through the padding cases with zero to three bytes. The last has one
    // full group and one byte over: 0, 255, 128 give "AP+A" and 7 gives "Bw==".
    const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
        {{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"},
        {{0, 255, 128, 7}, "AP+ABw=="},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode(text), bytes) << text;
    }
    // In turn: a length that is not a multiple of four, a single character that carries only six
    // bits, data after the padding, and a character outside the alphabet.
    for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9*"})
        EXPECT_THROW(base64_decode(bad), std::runtime_error) << bad;
}

// Builds a clip straight from the samples in memory, with no WAV file or decoder between. The size
// is doubled because an S16 sample takes two bytes, and memcpy keeps them in the host's byte
// order.
AudioClip clip_of(const Pcm& pcm) {
    std::vector<std::uint8_t> bytes(pcm.samples.size() * 2);
    std::memcpy(bytes.data(), pcm.samples.data(), bytes.size());
    return AudioClip(std::move(bytes), pcm.rate, pcm.channels, SampleFormat::S16);
}

TEST(ReportEnvelope, PeakAndRmsPerFrame) {
    Pcm pcm;  // 8000 Hz: 1 s of a half-scale sine, then 1 s of digital silence
    pcm.tone(1000, 440.0, 0.5).silence(1000);
    const Envelope env = compute_envelope(clip_of(pcm));
    EXPECT_EQ(env.duration_ms, 2000);
    // The cap alone would allow frames of 2000 / 1024, about 2 ms, so the 10 ms minimum decides
    // and 2000 / 10 gives the 200 frames checked next.
    EXPECT_EQ(env.frame_ms, 10);  // 2000 ms fit in 1024 frames of the shortest length
    ASSERT_EQ(env.peak.size(), 200u);
    ASSERT_EQ(env.rms.size(), 200u);
    // Half scale is -6.02 dBFS at its peak and -9.03 dBFS RMS, in half-dB steps.
    EXPECT_EQ(env.peak[0], 12);
    // A byte counts half-dB steps below full scale, so larger means quieter: 6.02 / 0.5 rounds to
    // 12 for the peak and 9.03 / 0.5 rounds to 18 for the RMS.
    EXPECT_EQ(env.rms[0], 18);
    // Frame 99 covers 990 to 1000 ms, the last of the sine, and frame 100 starts exactly where the
    // silence does. An error of one frame in the slicing would show here.
    EXPECT_EQ(env.peak[99], 12);
    EXPECT_EQ(env.peak[100], ENVELOPE_SILENCE);
    EXPECT_EQ(env.rms[199], ENVELOPE_SILENCE);
    // With at most 50 frames, 2000 / 50 needs 40 ms each.
    EXPECT_EQ(compute_envelope(clip_of(pcm), 50).frame_ms, 40);  // longer frames keep the cap

    // Merged into two frames: the loudest peak, and the power mean (half of it silence: -3 dB).
    const Envelope two = coarsen(env, 2);
    // 200 frames merged into two makes 100 old frames per new one, and 100 * 10 ms is 1000 ms. The
    // border falls on the change from sine to silence, so neither half mixes the two.
    EXPECT_EQ(two.frame_ms, 1000);
    EXPECT_EQ(two.peak, (std::vector<std::uint8_t>{12, ENVELOPE_SILENCE}));
    EXPECT_EQ(two.rms, (std::vector<std::uint8_t>{18, ENVELOPE_SILENCE}));
    // A single frame spans both halves. The peak keeps the loudest value, 12, while the mean power
    // is halved: -9 dB less about 3 dB is -12 dB, which is 24 half-dB steps.
    const Envelope one = coarsen(env, 1);
    EXPECT_EQ(one.peak, (std::vector<std::uint8_t>{12}));
    EXPECT_EQ(one.rms, (std::vector<std::uint8_t>{24}));

    // Levels are clamped to what a byte can hold: above full scale gives 0, and -200 dBFS, which
    // would need 400 steps, stops at 254. Minus infinity gets the silence marker instead.
    EXPECT_EQ(level_byte(0.5), 0);
    EXPECT_EQ(level_byte(-200), 254);
    EXPECT_EQ(level_byte(-INFINITY), ENVELOPE_SILENCE);
    // The way back is exact only to the half-dB step: the sine's -9.03 was stored as 18 and reads
    // as -9.0.
    EXPECT_EQ(byte_level(18), -9.0);
    // A clip without samples gives an envelope without frames, not an error.
    const Envelope empty = compute_envelope(AudioClip());
    EXPECT_EQ(empty.duration_ms, 0);
    EXPECT_TRUE(empty.peak.empty());
}

// Collects the log lines of one run. The callbacks capture this object by pointer, so it has to
// outlive the run and must not be moved while they are in use.
struct RunLog {
    std::vector<std::string> lines;
    RunCallbacks callbacks() {
        RunCallbacks cb;
        cb.log = [this](const std::string& l) { lines.push_back(l); };
        cb.error_details = [](const std::string&) {};
        return cb;
    }
};

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, because an empty string matches at every position and
// the loop would never end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Every file under `dir` by relative path, with its bytes (run folder names made alike).
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Folders are left out, so an empty one makes no difference to a comparison.
        if (!e.is_regular_file()) continue;
        // The folder's own path is replaced in the contents because manifest.csv holds full output
        // paths, which would differ between two otherwise equal runs. The map also sorts by name,
        // so the order of directory iteration does not matter.
        files[fs::relative(e.path(), dir).string()] =
            replace_all(fixture::read_file(e.path().string()), dir, "RUN");
    }
    return files;
}

// Gives each test its own temporary folder with two usable sources and one broken one. GoogleTest
// builds a new fixture object for every test, so changes to the settings or the file list do not
// carry over.
class ReportRun : public ::testing::Test {
protected:
    void SetUp() override {
        configure_ffmpeg();
        // a.wav: the same second of sine twice, silence, the sine again, and a short tail:
        // window 0 written, 1 and 3 duplicates of it, 2 silent.
        Pcm a;
        // The parts add up to 4.5 s. With one-second windows and an equal hop, four windows fit
        // and the last half second gets no manifest row.
        a.tone(1000).tone(1000).silence(1000).tone(1000).tone(500);
        in("a.wav", a);
        Pcm b;
        // Three seconds of noise give three windows that do not repeat, so all of them are
        // written.
        b.noise(3000, 7);
        in("b.wav", b);
        // This comes after the calls to in(), which create the folder: an ofstream would not. The
        // file is not added to `files`, so a test that wants the failure puts it in the list
        // itself, at the position it needs.
        std::ofstream(dir.path() + "/in/broken.wav") << "RIFF, but not really";
        settings.duration_sec = 1.0;
        settings.hop_sec = 1.0;
        settings.silence_thresh_dbfs = -40;
        settings.dedup = true;
    }
    // Writes the source and also appends its path to `files`, so the list follows the order of the
    // calls.
    std::string in(const std::string& name, const Pcm& pcm) {
        const std::string path = dir.path() + "/in/" + name;
        fs::create_directories(fs::path(path).parent_path());
        fixture::write_wav(path, pcm);
        files.push_back(path);
        return path;
    }
    // The corpus folder is made beforehand because the run is handed an existing run folder.
    std::string new_run_dir(const std::string& name) {
        const std::string run = dir.path() + "/" + name;
        fs::create_directories(run + "/corpus");
        return run;
    }
    TempDir dir;
    std::vector<std::string> files;
    FixedSettings settings;
};

TEST_F(ReportRun, OffLeavesTheRunAsItWasOnAddsTheReportAndItsLine) {
    std::sort(files.begin(), files.end());
    // The broken file goes first, so the checks at the end use index 0 for the failure, 1 for
    // a.wav and 2 for b.wav.
    files.insert(files.begin(), dir.path() + "/in/broken.wav");
    const std::string off_dir = new_run_dir("off"), on_dir = new_run_dir("on");
    RunLog off_log, on_log;
    run_fixed_length(files, off_dir, settings, off_log.callbacks());
    // A copy that differs in one option, so any other difference between the two runs must come
    // from the report.
    FixedSettings with_report = settings;
    with_report.write_report = true;
    const FixedRunTotals on = run_fixed_length(files, on_dir, with_report, on_log.callbacks());

    EXPECT_EQ(on.report_path, on_dir + "/report.html");
    EXPECT_FALSE(on.report_failed);
    // The report's line is the last one, so the lines before it can be compared by index. The size
    // has to be asserted first because the loop reads both lists.
    ASSERT_EQ(on_log.lines.size(), off_log.lines.size() + 1);
    EXPECT_EQ(on_log.lines.back(), "Wrote report: " + on_dir + "/report.html");
    for (std::size_t i = 0; i < off_log.lines.size(); ++i)
        EXPECT_EQ(replace_all(on_log.lines[i], on_dir, "RUN"), replace_all(off_log.lines[i], off_dir, "RUN"));

    auto off_tree = tree(off_dir), on_tree = tree(on_dir);
    // erase() returns the iterator after the removed entry; incrementing an erased one would be
    // invalid. Once the report's own files are out, nothing may be left over on either side.
    for (auto it = on_tree.begin(); it != on_tree.end();) {
        const bool report_file = it->first == "report.html" || it->first.rfind("report_data/", 0) == 0;
        it = report_file ? on_tree.erase(it) : std::next(it);
    }
    EXPECT_EQ(on_tree, off_tree);  // the same excerpts and manifest, byte for byte
    EXPECT_FALSE(fs::exists(off_dir + "/report.html"));
    EXPECT_FALSE(fs::exists(off_dir + "/report_data"));
    // Only the files that decoded have a sidecar, each under the MD5 of its source text.
    EXPECT_TRUE(fs::exists(on_dir + "/report_data/run.json"));
    EXPECT_TRUE(fs::exists(file_sidecar_path(on_dir, files[1])));
    EXPECT_TRUE(fs::exists(file_sidecar_path(on_dir, files[2])));
    EXPECT_FALSE(fs::exists(file_sidecar_path(on_dir, files[0])));
}

TEST_F(ReportRun, EmbeddedDataAgreesWithTheManifest) {
    const std::string run = new_run_dir("run");
    // Added last, so the failed source has index 2 in every column below.
    files.push_back(dir.path() + "/in/broken.wav");
    settings.write_report = true;
    RunLog log;
    run_fixed_length(files, run, settings, log.callbacks());

    const auto rows = parse_csv(fixture::read_file(run + "/manifest.csv"));
    ASSERT_EQ(rows.size(), 1u + 7u);  // a: 4 windows, b: 3; broken.wav failed
    const JsonValue data = fixture::report_data(run + "/report.html");
    EXPECT_EQ(data["mode"].string_or_empty(), "fixed");
    EXPECT_TRUE(data["sidecar"].bool_or(false));
    EXPECT_EQ(data["title"].string_or_empty(), "run");
    // The release that made the run, as run.json records it.
    EXPECT_EQ(data["version"].string_or_empty(), corvane_version());
    EXPECT_EQ(json_parse(fixture::read_file(run + "/report_data/run.json"))["corvane_version"].string_or_empty(),
              corvane_version());
    EXPECT_EQ(data["settings"]["silence_thresh_dbfs"].number_or(0), -40);
    EXPECT_EQ(data["settings"]["duration_sec"].number_or(0), 1.0);

    // The data is stored as columns: one array per property, with the same index meaning the same
    // file in each.
    const JsonValue& f = data["files"];
    ASSERT_EQ(f["source"].items().size(), 3u);
    std::vector<std::string> outcomes;
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f["source"].items()[i].string_or_empty(), files[i]);
        outcomes.push_back(f["outcome"].items()[i].string_or_empty());
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "failed"}));
    EXPECT_FALSE(f["error"].items()[2].string_or_empty().empty());
    // The duration is that of the whole source, 4.5 s, and not the 4.0 s at which the last window
    // ends. A file that did not decode has null here and for its envelope.
    EXPECT_EQ(f["duration"].items()[0].number_or(0), 4.5);
    EXPECT_EQ(f["duration"].items()[1].number_or(0), 3.0);
    EXPECT_TRUE(f["duration"].items()[2].is_null());
    EXPECT_TRUE(f["envelope"].items()[0].is_array());
    EXPECT_TRUE(f["envelope"].items()[2].is_null());

    // Every manifest line is one candidate, in the manifest's order: file, bounds, level,
    // status, and a link relative to the run folder for the written ones.
    const JsonValue& c = data["candidates"];
    ASSERT_EQ(c["file"].items().size(), rows.size() - 1);
    // Reads one cell of the candidate columns, by property and then by row. The reference points
    // into `data`.
    auto item = [&](const char* key, std::size_t i) -> const JsonValue& { return c[key].items()[i]; };
    std::map<std::string, int> statuses;
    // Row 0 of the manifest is the header, so candidate i belongs to row i + 1.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& row = rows[i + 1];
        const std::size_t file = static_cast<std::size_t>(item("file", i).number_or(-1));
        EXPECT_EQ(f["source"].items()[file].string_or_empty(), row[0]);
        // Compared as text with the manifest's three decimals, so rounding cannot make equal times
        // differ. A missing number becomes "-1.000", which no window start can match.
        EXPECT_EQ(format_fixed(item("start", i).number_or(-1), 3), row[3]);
        EXPECT_EQ(format_fixed(item("end", i).number_or(-1), 3), row[4]);
        // Digital silence is "-inf" in the CSV but null in the JSON, which cannot hold infinity.
        if (row[5] == "-inf")
            EXPECT_TRUE(item("dbfs", i).is_null());
        else
            EXPECT_EQ(format_fixed(item("dbfs", i).number_or(1), 2), row[5]);
        // A candidate stores its status as an index into the `statuses` table, so the name has to
        // be looked up there.
        const std::string status =
            data["statuses"].items()[static_cast<std::size_t>(item("status", i).number_or(-1))].string_or_empty();
        EXPECT_EQ(status, row[6]);
        ++statuses[status];
        const std::string out = item("output", i).string_or_empty();
        EXPECT_EQ(out.empty(), row[7].empty());
        if (!out.empty()) {
            // Putting the run folder in front of the relative link must give the manifest's path
            // again.
            EXPECT_EQ(run + "/" + out, row[7]);
        }
    }
    // One window of a.wav and three of b.wav are written; the rest are a.wav's two duplicates and
    // its silent window, seven in all.
    EXPECT_EQ(statuses, (std::map<std::string, int>{
                            {"written", 4}, {"skipped_duplicate", 2}, {"skipped_silent", 1}}));

    // The spans of a.wav's timeline: its four windows, as the manifest lists them.
    std::vector<std::pair<double, std::string>> spans;
    for (std::size_t i = 0; i < c["file"].items().size(); ++i)
        if (item("file", i).number_or(-1) == 0)
            spans.push_back({item("start", i).number_or(-1),
                             data["statuses"].items()[std::size_t(item("status", i).number_or(0))].string_or_empty()});
    // The silent window at 2.0 s comes first because the run records silent windows ahead of the
    // others, which then follow by start time. The report must not re-sort them.
    EXPECT_EQ(spans, (std::vector<std::pair<double, std::string>>{
                         {2.0, "skipped_silent"}, {0.0, "written"}, {1.0, "skipped_duplicate"},
                         {3.0, "skipped_duplicate"}}));
}

TEST_F(ReportRun, OlderFolderGetsAReportFromTheManifestAlone) {
    const std::string run = new_run_dir("run");
    RunLog log;
    run_fixed_length(files, run, settings, log.callbacks());  // no report option
    ASSERT_FALSE(fs::exists(run + "/report_data"));

    // Sources still there are decoded for their waveform and length.
    write_report(run);
    JsonValue data = fixture::report_data(run + "/report.html");
    // The fallback is true, so a missing key fails the check just as a wrong value does.
    EXPECT_FALSE(data["sidecar"].bool_or(true));
    // The manifest has no column for the run's settings, so they cannot be recovered from it.
    EXPECT_TRUE(data["settings"].is_null());
    EXPECT_EQ(data["mode"].string_or_empty(), "fixed");
    ASSERT_EQ(data["files"]["source"].items().size(), 2u);
    EXPECT_EQ(data["files"]["outcome"].items()[0].string_or_empty(), "");
    // The manifest's last window of a.wav ends at 4.0 s, so 4.5 can only come from decoding the
    // source.
    EXPECT_EQ(data["files"]["duration"].items()[0].number_or(0), 4.5);
    EXPECT_TRUE(data["files"]["envelope"].items()[1].is_array());
    EXPECT_EQ(data["candidates"]["file"].items().size(), 7u);

    // Without the sources (and without what the first report kept): no waveform, no length.
    fs::remove_all(run + "/report_data");
    fs::remove_all(dir.path() + "/in");
    write_report(run);
    data = fixture::report_data(run + "/report.html");
    EXPECT_TRUE(data["files"]["envelope"].items()[0].is_null());
    EXPECT_TRUE(data["files"]["duration"].items()[0].is_null());
    // The candidates come from the manifest, so their number survives the loss of the sources.
    EXPECT_EQ(data["candidates"]["file"].items().size(), 7u);

    // Neither manifest nor report data: nothing to report.
    const std::string empty = new_run_dir("empty");
    EXPECT_THROW(write_report(empty), std::runtime_error);
    // The failure must not leave a page behind either.
    EXPECT_FALSE(fs::exists(empty + "/report.html"));
}

TEST_F(ReportRun, FileNamesCannotBreakOutOfThePage) {
    // A folder name can hold "</script>" once a folder is nested in a folder named "x<".
    const std::string evil = in("x<\xe2\x80\xa8/script><img src=x onerror=alert(1)>&amp;/a.wav", Pcm().tone(1000));
    // The run's name becomes the page title, so it carries markup too, along with text that
    // already looks like an entity.
    const std::string run = new_run_dir("run <b>&amp;");
    settings.write_report = true;
    settings.silence_thresh_dbfs.reset();
    RunLog log;
    run_fixed_length({evil}, run, settings, log.callbacks());
    const std::string page = fixture::read_file(run + "/report.html");
    // The page's own two scripts close, nothing else does.
    std::size_t closes = 0;
    for (auto at = page.find("</script"); at != std::string::npos; at = page.find("</script", at + 1)) ++closes;
    EXPECT_EQ(closes, 2u);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    // The raw bytes of U+2028 must not appear, since some JavaScript engines end a line there even
    // within a string.
    EXPECT_EQ(page.find("\xe2\x80\xa8"), std::string::npos);
    // The ampersand of the name's own "&amp;" is escaped once more, so a browser shows the name
    // exactly as the folder has it.
    EXPECT_NE(page.find("<title>Corvane report: run &lt;b&gt;&amp;amp;</title>"), std::string::npos);
    const JsonValue data = json_parse(fixture::report_data_text(page));
    // Escaping must lose nothing: once parsed, the embedded path equals the one on disk.
    EXPECT_EQ(data["files"]["source"].items()[0].string_or_empty(), evil);
    EXPECT_TRUE(data["files"]["envelope"].items()[0].is_array());
}

}  // namespace
}  // namespace corvane
