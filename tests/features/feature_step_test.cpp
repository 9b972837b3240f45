// The feature step and the analysis of one excerpt, against the real Essentia.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "worker/audio_features.h"
#include "features/feature_step.h"
#include "features/wav_fixture.h"
#include "analysis/analysis_pool.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::tone;
using testing::write_wav;

// Fills only the fields these tests set: a fixed source, the status and the output path. The path
// is not checked, so a record may name a file that was never made, which some tests use to provoke
// a failure or to show that a skipped excerpt is not opened.
SegmentRecord record(const fs::path& path, const char* status = STATUS_WRITTEN) {
    SegmentRecord r;
    r.source = "/in/source.wav";
    r.status = status;
    r.output_path = path.string();
    return r;
}

// Binary mode keeps the "\r\n" line ends that lines_of splits on. A file that cannot be opened
// gives an empty string, not an error, so a test comparing two tables also needs a check that they
// have rows.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns only lines closed by "\r\n"; text after the last one is dropped. For "a\r\nb\r\n" the
// finds land at 1 and 4, giving "a" and "b" with no empty third entry, so a table's line count is
// its header plus its rows. Quotes are not interpreted: a line break inside a quoted cell would
// split it.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Collects a run's log lines (callable from the run's own thread).
struct Log {
    // Not guarded by a lock, so runs going on at the same time each need a Log of their own.
    std::vector<std::string> lines;
    // The callback holds a pointer to this Log, which must therefore stay in place and outlive the
    // run that was given it.
    LogCallback callback() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

class FeatureStep : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes running at the same time out of
        // each other's folders.
        dir_ = fs::temp_directory_path() /
               ("corvane_feature_step_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier process with the same id would otherwise bring in an old
        // features.csv and upset the checks that no table exists.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "corpus");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes a real, readable tone and returns its path for record(). Tests vary frequency, noise
    // and seed so that excerpts differ and a row under the wrong name would show.
    fs::path excerpt(const std::string& name, double freq, double noise = 0.0, unsigned seed = 1) {
        fs::path path = dir_ / "corpus" / name;
        write_wav(path.string(), tone(freq, 0.6, 0.5, noise, seed));
        return path;
    }
    // The file exists and has "RIFF" and "WAVE" where a WAV has them, at bytes 0 and 8, but no
    // valid chunk follows. It therefore fails when its content is read, unlike a missing file.
    fs::path corrupt(const std::string& name) {
        fs::path path = dir_ / "corpus" / name;
        std::ofstream(path, std::ios::binary) << "RIFF....WAVE but no audio follows";
        return path;
    }
    fs::path csv() const { return dir_ / "features.csv"; }

    fs::path dir_;
};

TEST_F(FeatureStep, DoesNothingWhenOffOrWhenTheRunMadeNoRecord) {
    const auto written = excerpt("a_seg0000.wav", 440);
    struct Case { const char* what; bool save; std::vector<SegmentRecord> records; };
    // Either condition alone must be enough to do nothing: the first case has a written excerpt
    // but the option off, the second the option on but no record. The empty log shows that not
    // even the opening line is sent.
    const Case cases[] = {
        {"option off", false, {record(written)}},
        {"option on, no record", true, {}},
        {"option off, no record", false, {}},
    };
    for (const auto& c : cases) {
        Log log;
        _write_feature_rows_if_requested(c.records, dir_.string(), c.save, log.callback());
        EXPECT_TRUE(log.lines.empty()) << c.what;
        EXPECT_FALSE(fs::exists(csv())) << c.what;
    }
}

TEST_F(FeatureStep, RecordsButNoneWrittenLogOnlyTheFirstLineAndWriteNoFile) {
    const auto path = excerpt("a_seg0000.wav", 440);
    // Each record names the same readable excerpt, so only the status can keep it out. The last
    // one shows that "Written", spelled this way, does not count as written.
    const std::vector<SegmentRecord> records = {
        record(path, STATUS_SKIPPED_SILENT), record(path, STATUS_SKIPPED_DUPLICATE),
        record(path, STATUS_SKIPPED_NOT_SELECTED), record(path, STATUS_SKIPPED_TOO_SHORT),
        record(path, "Written"),
    };
    Log log;
    _write_feature_rows_if_requested(records, dir_.string(), true, log.callback());
    EXPECT_EQ(log.lines, std::vector<std::string>{"Extracting audio features (essentia)..."});
    EXPECT_FALSE(fs::exists(csv()));
}

TEST_F(FeatureStep, AFailingExcerptIsLoggedAndLeftOutWhileTheOthersAreWritten) {
    // Four records, but the skipped one is not an excerpt to analyse: its file does not exist, and
    // trying it would add a failure. That leaves three, of which the corrupt one fails, hence "1
    // of 3" and 2 rows below.
    const std::vector<SegmentRecord> records = {
        record(excerpt("a_seg0000.wav", 440)),
        record(dir_ / "corpus" / "a_seg0001.wav", STATUS_SKIPPED_SILENT),
        record(corrupt("a_seg0002.wav")),
        record(excerpt("b,\"odd\"_seg0000.wav", 1000, 0.1)),
    };
    Log log;
    _write_feature_rows_if_requested(records, dir_.string(), true, log.callback());

    ASSERT_EQ(log.lines.size(), 4u);
    EXPECT_EQ(log.lines[0], "Extracting audio features (essentia)...");
    EXPECT_TRUE(log.lines[1].starts_with("a_seg0002.wav: feature extraction failed - "))
        << log.lines[1];
    EXPECT_EQ(log.lines[2], "Wrote features: " + csv().string() + " (2 row(s))");
    EXPECT_EQ(log.lines[3], "Feature extraction failed for 1 of 3 excerpt(s).");

    const auto rows = lines_of(read_file(csv()));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].starts_with("file_name,lowLevel.")) << rows[0];
    EXPECT_TRUE(rows[1].starts_with("a_seg0000.wav,")) << rows[1];
    // A name holding a comma or quotes is put in quotes with its own quotes doubled, so
    // b,"odd"_seg0000.wav keeps to one cell.
    EXPECT_TRUE(rows[2].starts_with("\"b,\"\"odd\"\"_seg0000.wav\",")) << rows[2];
    // Same keys for both rows: no empty cell anywhere.
    EXPECT_EQ(rows[1].find(",,"), std::string::npos);
    // Commas are counted in the first data row only; the other row has one inside its quoted name,
    // which would make its count one too high.
    EXPECT_EQ(std::count(rows[0].begin(), rows[0].end(), ','),
              std::count(rows[1].begin(), rows[1].end(), ','));
}

TEST_F(FeatureStep, EveryExcerptFailingLogsOneLineEachAndWritesNoFile) {
    // Two kinds of failure, unreadable content and a missing file, must be handled alike: one line
    // each, in record order, then the summary, with no "Wrote features" line between.
    const std::vector<SegmentRecord> records = {
        record(corrupt("a_seg0000.wav")), record(dir_ / "corpus" / "gone_seg0001.wav"),
    };
    Log log;
    const FeatureStepOutcome outcome =
        _write_feature_rows_if_requested(records, dir_.string(), true, log.callback());
    ASSERT_EQ(log.lines.size(), 4u);
    EXPECT_TRUE(log.lines[1].starts_with("a_seg0000.wav: feature extraction failed - "));
    EXPECT_TRUE(log.lines[2].starts_with("gone_seg0001.wav: feature extraction failed - "));
    EXPECT_EQ(log.lines[3], "Feature extraction failed for 2 of 2 excerpt(s).");
    EXPECT_EQ(outcome.failed, 2);
    EXPECT_FALSE(fs::exists(csv()));
}

TEST_F(FeatureStep, ATableThatCannotBeWrittenIsLoggedNotThrown) {
    const std::vector<SegmentRecord> records = {record(excerpt("a_seg0000.wav", 440))};
    // The run folder is missing while the excerpt itself is fine, so only the writing fails. The
    // step must not create the folder, and with no failed excerpt there is no summary line.
    const fs::path missing = dir_ / "no_such_run";
    Log log;
    EXPECT_NO_THROW(
        _write_feature_rows_if_requested(records, missing.string(), true, log.callback()));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_TRUE(log.lines[1].starts_with("Could not write features: " +
                                         (missing / "features.csv").string()))
        << log.lines[1];
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(FeatureStep, ExtractFeaturesGivesTheLowLevelDescriptorsOfTheExcerpt) {
    const FeatureMap low = extract_features(excerpt("low.wav", 300).string());
    const FeatureMap high = extract_features(excerpt("high.wav", 3000, 0.2).string());

    auto names = [](const FeatureMap& map) {
        std::vector<std::string> out;
        for (const auto& [name, value] : map) out.push_back(name);
        return out;
    };
    // Compares order as well as names, since rows of one table share a single header.
    EXPECT_EQ(names(low), names(high));
    // Building a map drops repeated names, so equal sizes in the next check mean that there were
    // none.
    std::map<std::string, double> values(low.begin(), low.end());
    EXPECT_EQ(values.size(), low.size()) << "names are unique";
    for (const char* name : {"lowLevel.spectral_centroid.mean", "lowLevel.spectral_centroid.stdev",
                             "lowLevel.spectral_centroid.skew", "lowLevel.mfcc.mean.0",
                             "lowLevel.mfcc.mean.12", "lowLevel.barkbands.stdev.26",
                             "lowLevel.average_loudness", "sfx.tristimulus.mean.2"})
        EXPECT_TRUE(values.count(name)) << name;
    // With index 12 present above and 13 absent here, the coefficients end at 12.
    EXPECT_FALSE(values.count("lowLevel.mfcc.mean.13"));
    for (const auto& [name, value] : low) {
        EXPECT_EQ(name.find("tonal"), std::string::npos) << name;
        EXPECT_EQ(name.find("rhythm"), std::string::npos) << name;
        // Single-precision values widened: converting back to float loses nothing.
        if (std::isfinite(value)) {
            EXPECT_EQ(static_cast<double>(static_cast<float>(value)), value) << name;
        }
    }
    std::map<std::string, double> high_values(high.begin(), high.end());
    // The 3000 Hz tone with noise must have a higher centroid than the clean 300 Hz one, which
    // shows that the values follow the sound and are not merely present.
    EXPECT_GT(high_values["lowLevel.spectral_centroid.mean"],
              values["lowLevel.spectral_centroid.mean"]);
}

TEST_F(FeatureStep, TwoRunsAtOnceGiveTheSameTablesAsOneAfterTheOther) {
    // Two run folders, as a fixed-length run and a region run would have.
    std::vector<SegmentRecord> runs[2];
    for (int run = 0; run < 2; ++run) {
        fs::create_directories(dir_ / std::to_string(run));
        for (int i = 0; i < 4; ++i) {
            auto name = "r" + std::to_string(run) + "_seg000" + std::to_string(i) + ".wav";
            // Every excerpt gets its own frequency, so mixed-up results would change a table. For
            // run 1 and i = 2 it is 200 + 700 + 90 = 990 Hz, with noise 0.1 and seed 12.
            runs[run].push_back(record(excerpt(name, 200.0 + 350 * i + 90 * run, 0.05 * i, run * 10 + i)));
        }
    }
    auto table = [&](int run) { return read_file(dir_ / std::to_string(run) / "features.csv"); };

    Log sequential_logs[2];
    std::string sequential[2];
    for (int run = 0; run < 2; ++run) {
        _write_feature_rows_if_requested(runs[run], (dir_ / std::to_string(run)).string(), true,
                                         sequential_logs[run].callback());
        sequential[run] = table(run);
        // Removed so that the table read after the parallel runs can only be one they wrote.
        fs::remove(dir_ / std::to_string(run) / "features.csv");
    }

    Log parallel_logs[2];
    std::thread threads[2];
    // Each thread takes its own copy of the index, as the loop variable moves on; the records and
    // logs are taken by reference and stay alive until the joins.
    for (int run = 0; run < 2; ++run)
        threads[run] = std::thread([&, run] {
            _write_feature_rows_if_requested(runs[run], (dir_ / std::to_string(run)).string(),
                                             true, parallel_logs[run].callback());
        });
    for (auto& t : threads) t.join();

    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(parallel_logs[run].lines, sequential_logs[run].lines) << "run " << run;
        // A header and four rows. Without this, two missing tables would both read as empty and
        // compare equal.
        ASSERT_EQ(lines_of(sequential[run]).size(), 5u) << "run " << run;
        EXPECT_EQ(table(run), sequential[run]) << "run " << run;
    }
}

TEST_F(FeatureStep, ExcerptsAnalysedAtOnceGiveTheTableOfOneAtATime) {
    std::vector<SegmentRecord> records;
    for (int i = 0; i < 6; ++i)
        records.push_back(record(excerpt("x_seg000" + std::to_string(i) + ".wav", 300.0 + 410 * i,
                                         0.04 * i, static_cast<unsigned>(i + 1))));
    // Placed in the middle, so that with three jobs good excerpts lie on both sides of the
    // failure. Seven records then give a header and six rows, also seven lines.
    records.insert(records.begin() + 3, record(corrupt("bad_seg0000.wav")));
    std::string tables[2];
    std::vector<std::string> lines[2];
    const int jobs[2] = {1, 3};
    for (int k = 0; k < 2; ++k) {
        Log log;
        const FeatureStepOutcome outcome = _write_feature_rows_if_requested(
            records, dir_.string(), true, log.callback(), {jobs[k], {}});
        EXPECT_EQ(outcome.failed, 1) << "jobs " << jobs[k];
        EXPECT_FALSE(outcome.stopped);
        lines[k] = log.lines;
        tables[k] = read_file(csv());
        // Both passes write to the same path, which keeps their log lines comparable; the first
        // table must go, or a second pass that wrote nothing would seem to match.
        fs::remove(csv());
    }
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(lines_of(tables[0]).size(), 7u);
    EXPECT_EQ(tables[1], tables[0]);
}

TEST_F(FeatureStep, AStopEndsTheStepAndKeepsTheRowsFinished) {
    std::vector<SegmentRecord> records;
    for (int i = 0; i < 8; ++i)
        records.push_back(record(excerpt("s_seg000" + std::to_string(i) + ".wav", 200.0 + 300 * i)));
    // The failure line of the third excerpt is the moment the stop comes.
    records[2] = record(corrupt("s_seg0002.wav"));
    // Atomic because the log callback sets it and the stop check reads it, possibly on different
    // threads.
    std::atomic<bool> stop{false};
    Log log;
    LogCallback log_cb = [&](const std::string& line) {
        if (line.find("feature extraction failed") != std::string::npos) stop = true;
        log.lines.push_back(line);
    };
    const auto started = std::chrono::steady_clock::now();
    const FeatureStepOutcome outcome = _write_feature_rows_if_requested(
        records, dir_.string(), true, log_cb, {2, [&] { return stop.load(); }});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.failed, 1);
    // The lines are the opening one, the failure of s_seg0002, the stop, the table and the
    // summary. Excerpts 0 and 1 come before the failure and are kept, so "2 of 8" counts the
    // finished ones without the failed one, even with two jobs running.
    ASSERT_EQ(log.lines.size(), 5u) << ::testing::PrintToString(log.lines);
    EXPECT_EQ(log.lines[2], "Feature step stopped: 2 of 8 excerpt(s) analysed.");
    EXPECT_EQ(log.lines[3], "Wrote features: " + csv().string() + " (2 row(s))");
    EXPECT_EQ(log.lines[4], "Feature extraction failed for 1 of 8 excerpt(s).");
    const auto rows = lines_of(read_file(csv()));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[2].starts_with("s_seg0001.wav,")) << rows[2];
    // Looks at the top level of the run folder only: a stopped step must leave no partial or
    // temporary file beside the table.
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_TRUE(entry.path().filename() == "features.csv" || entry.path().filename() == "corpus")
            << entry.path();
    EXPECT_LT(seconds, 60.0);  // generous: eight excerpts would take far longer on a busy machine
}

TEST_F(FeatureStep, AMissingEnvironmentIsReportedOnceAndEveryExcerptCounted) {
    const char* before = std::getenv("CORVANE_VENV");
    // Copied at once, because setenv may invalidate the pointer from getenv; afterwards that
    // pointer only tells whether the variable was set.
    const std::string saved = before ? before : "";
    setenv("CORVANE_VENV", (dir_ / "no-venv").c_str(), 1);
    // The pool is shared by the whole process, and workers started by an earlier test could still
    // be using the good environment.
    analysis::AnalysisPool::shared().restart_workers();
    const std::vector<SegmentRecord> records = {record(excerpt("a_seg0000.wav", 440)),
                                                record(excerpt("a_seg0001.wav", 880))};
    Log log;
    const FeatureStepOutcome outcome =
        _write_feature_rows_if_requested(records, dir_.string(), true, log.callback());
    // Restored ahead of the assertions, because a failing ASSERT leaves the test at once and would
    // pass the bad path on to later tests.
    if (before)
        setenv("CORVANE_VENV", saved.c_str(), 1);
    else
        unsetenv("CORVANE_VENV");
    // Replaces workers started under the missing environment, so that later tests get working
    // ones.
    analysis::AnalysisPool::shared().restart_workers();

    // Three lines for two excerpts: the shared cause is logged once in place of a line per
    // excerpt, while the summary and the outcome still count both.
    ASSERT_EQ(log.lines.size(), 3u) << ::testing::PrintToString(log.lines);
    EXPECT_EQ(log.lines[1], "Feature extraction is unavailable: Essentia is not available: no "
                            "Python environment at " + (dir_ / "no-venv").string() + " (expected " +
                                (dir_ / "no-venv" / "lib" / "python3.11" / "site-packages").string() +
                                "). Run `make deps` to create it, or set CORVANE_VENV.");
    EXPECT_EQ(log.lines[2], "Feature extraction failed for 2 of 2 excerpt(s).");
    EXPECT_EQ(outcome.failed, 2);
    EXPECT_FALSE(fs::exists(csv()));
}

}  // namespace
}  // namespace corvane
