// Starting runs from the pages: the form checks, the run folder, the start lines, a whole run
// through the worker thread, and ending the program while runs are under way.
#include <QRegularExpression>
#include <QTabWidget>
#include <gtest/gtest.h>

#include <chrono>

#include <fstream>
#include <memory>
#include <set>

#include "gui/bf_classifier_tab.h"
#include "gui/fixed_length_tab.h"
#include "gui/main_window.h"
#include "gui/run_registry.h"
#include "gui_test_util.h"

namespace corvane {
namespace {

using testing::idle;
using testing::log_lines;
using testing::manifest_sources;
using testing::run_dirs_in;
using testing::TempDir;
using testing::wait_for;
using testing::write_tone_wav;

// Lets a table of cases name a page before any page exists; make_tab turns the value into a new
// one.
enum class Tab { fixed, regions };

std::unique_ptr<ExtractionTab> make_tab(Tab kind) {
    if (kind == Tab::fixed) return std::make_unique<FixedLengthTab>();
    return std::make_unique<BFClassifierTab>();
}

// The form checks and the start lines are done when click() returns, so tests may read the log at
// once. The run itself goes on in its own thread and has to be waited for with idle(). A disabled
// button ignores click().
void start(ExtractionTab& tab) { tab.run_btn->click(); }

// The fixed-length page set to cut `inputs` into excerpts of `duration` seconds under dir/out.
void fill_form(FixedLengthTab& tab, const TempDir& dir, const QStringList& inputs,
               double duration = FIXED_DURATION_OPTION.initial) {
    // Adds to the paths already there, so calling this twice on one page would process both sets.
    // Starting does not depend on refresh(): the tests below that fill the list themselves leave
    // it out.
    tab.input_picker->input_paths << inputs;
    tab.input_picker->refresh();
    // This folder need not exist, as the run creates it. Where a test passes dir itself as the
    // input, the output folder lies inside the input folder.
    tab.output_row->output_dir = dir.qstr() + "/out";
    tab.duration_spin->setValue(duration);
}

// GoogleTest builds a new fixture for each test, so each gets its own folder with one short tone
// in "in". The folder "out" is deliberately not made here, because a refused start must leave it
// missing.
class TabChecks : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(inputs);
        write_tone_wav(inputs / "a.wav", 0.2);
    }
    testing::fs::path out_dir() const { return scratch.path() / "out"; }

    // Has to stay above inputs: members are initialised in the order of their declaration, and
    // inputs takes its path from scratch.
    TempDir scratch;
    testing::fs::path inputs = scratch.path() / "in";
};

TEST_F(TabChecks, FirstFailedCheckIsTheOnlyLineAndStartsNothing) {
    // The flags say which parts of the form are in order, and expected is the one line the log may
    // hold. The cases with several faults fix the order of the checks: files, output folder,
    // region types, split, and the worker limit last.
    struct Case {
        const char* name;
        Tab tab;
        bool files, output, types, split_ok;
        const char* expected;
        const char* worker_timeout = nullptr;  // CORVANE_WORKER_TIMEOUT
    };
    const char* no_files = "No audio files to process.";
    const char* no_output = "Choose an output folder first.";
    const char* no_types = "Select at least one region type to include.";
    // The new page has 70/15/15, and a case with a bad split lowers the test share to 14: 70 + 15
    // + 14 = 99.
    const char* bad_split = "Train/val/test percentages must sum to 100 (currently 99).";
    const char* bad_limit = "CORVANE_WORKER_TIMEOUT must be a whole number above 0, not \"-5\".";
    const Case cases[] = {
        {"fixed: everything missing", Tab::fixed, false, false, true, false, no_files},
        {"fixed: no files", Tab::fixed, false, true, true, true, no_files},
        {"fixed: no output", Tab::fixed, true, false, true, false, no_output},
        {"fixed: bad split", Tab::fixed, true, true, true, false, bad_split},
        {"regions: everything missing", Tab::regions, false, false, false, false, no_files},
        {"regions: no output", Tab::regions, true, false, false, false, no_output},
        {"regions: no types", Tab::regions, true, true, false, false, no_types},
        {"regions: bad split", Tab::regions, true, true, true, false, bad_split},
        {"fixed: bad worker limit", Tab::fixed, true, true, true, true, bad_limit, "-5"},
        {"regions: bad worker limit", Tab::regions, true, true, true, true, bad_limit, "-5"},
        {"regions: bad split before the limit", Tab::regions, true, true, true, false, bad_split, "-5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tab = make_tab(c.tab);
        if (c.files) {
            tab->input_picker->input_paths << QString::fromStdString(inputs.string());
        } else {
            // An entry that names no audio file counts as nothing.
            tab->input_picker->input_paths << scratch.qstr() + "/missing.wav";
        }
        if (c.output) tab->output_row->output_dir = QString::fromStdString(out_dir().string());
        // Only the region page has type boxes. For the fixed page the cast gives null, and the
        // types column of its cases has no effect.
        if (auto* regions = dynamic_cast<BFClassifierTab*>(tab.get()); regions && !c.types) {
            for (auto* check : {regions->fore_check, regions->back_check, regions->backfore_check}) {
                check->setChecked(false);
            }
        }
        // The split is on in every case, also where its numbers are good. The cases that get as
        // far as the worker limit thereby show that 70/15/15 passes the split check.
        tab->split_group->split_check->setChecked(true);
        if (!c.split_ok) tab->split_group->test_pct_spin->setValue(14);

        // The variable belongs to the whole process, so it is set only around the click and
        // removed right after it. Left in place, it would also reach the cases and tests that
        // follow.
        if (c.worker_timeout) setenv("CORVANE_WORKER_TIMEOUT", c.worker_timeout, 1);
        start(*tab);
        unsetenv("CORVANE_WORKER_TIMEOUT");
        // Compares the whole log, so a second complaint or a start line after the expected one
        // fails too.
        EXPECT_EQ(log_lines(tab->log_view), QStringList{c.expected});
        EXPECT_TRUE(idle(*tab));
        EXPECT_FALSE(std::filesystem::exists(out_dir()));
        // A new QProgressBar reports -1 until it is given a value. A run that starts sets it to 0
        // first, so -1 shows that the start stopped before that point.
        EXPECT_EQ(tab->progress_bar->value(), -1);  // untouched
    }
}

TEST_F(TabChecks, RunFolderThatCannotBeCreatedIsLogged) {
    // A regular file where the path needs a folder makes creation fail whatever the user's rights
    // are, which removing write permission would not do for root.
    std::ofstream(scratch.path() / "plain_file") << "x";
    for (Tab kind : {Tab::fixed, Tab::regions}) {
        auto tab = make_tab(kind);
        tab->input_picker->input_paths << QString::fromStdString(inputs.string());
        tab->output_row->output_dir = scratch.qstr() + "/plain_file/out";
        start(*tab);
        const QStringList lines = log_lines(tab->log_view);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith("Could not create output folder: ")) << lines[0].toStdString();
        // The reason after the prefix comes from the system and may differ, so the test asks only
        // that there is one.
        EXPECT_GT(lines[0].size(), QString("Could not create output folder: ").size());
        EXPECT_TRUE(idle(*tab));
        EXPECT_EQ(running_runs(), 0);
    }
}

// A started run: the two start lines name the run folder made in the output folder.
struct StartCase {
    // One started run and the text its second line has before the file count. Duration and hop are
    // entered only on the fixed-length page; the region case carries them just to fill the row.
    const char* name;
    Tab tab;
    double duration, hop;  // hop < 0: overlap off
    const char* second_line_start;
};

TEST_F(TabChecks, StartLinesNameTheRunFolder) {
    // With a.wav from the fixture this makes two inputs, the 2 expected in the start line and as
    // the maximum of the progress bar.
    write_tone_wav(inputs / "b.wav", 0.2);
    // The cases show how seconds are written: whole numbers keep one decimal, 5.0, and 1.25 keeps
    // both of its own. With overlap off the hop is printed as the duration. The extremes are the
    // upper limit of the duration box and the lower limit of the hop box.
    const StartCase cases[] = {
        {"fixed defaults", Tab::fixed, 5.0, -1, "Extracting 5.0s segments (hop 5.0s) from "},
        {"fixed overlap", Tab::fixed, 1.25, 0.5, "Extracting 1.25s segments (hop 0.5s) from "},
        {"fixed extremes", Tab::fixed, 3600.0, 0.1, "Extracting 3600.0s segments (hop 0.1s) from "},
        {"regions", Tab::regions, 1.0, -1, "Detecting BF-classifier regions in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own for each case, so exactly one run folder is found in it and no case
        // sees the output of another.
        TempDir out;
        auto tab = make_tab(c.tab);
        tab->input_picker->input_paths << QString::fromStdString(inputs.string());
        tab->output_row->output_dir = out.qstr();
        if (auto* fixed = dynamic_cast<FixedLengthTab*>(tab.get())) {
            fixed->duration_spin->setValue(c.duration);
            if (c.hop > 0) {
                fixed->overlap_check->setChecked(true);
                fixed->hop_spin->setValue(c.hop);
            }
        }
        start(*tab);
        EXPECT_FALSE(idle(*tab));
        EXPECT_EQ(tab->progress_bar->maximum(), 2);

        const std::string prefix =
            c.tab == Tab::fixed ? "fixed_length_extraction_" : "bf_classifier_extraction_";
        const auto dirs = run_dirs_in(out.path(), prefix);
        ASSERT_EQ(dirs.size(), 1u);
        // Eight digits for the date, an underscore and six digits for the time make 15. A suffix
        // after the time would fail here.
        EXPECT_EQ(dirs[0].filename().string().size(), prefix.size() + 15);  // %Y%m%d_%H%M%S
        EXPECT_TRUE(std::filesystem::is_directory(dirs[0] / "corpus"));
        const QString run_dir = QString::fromStdString(dirs[0].string());
        const QString rest = c.tab == Tab::fixed ? "2 file(s) into " + run_dir + "/corpus..."
                                                 : "2 file(s), exporting into " + run_dir + "/corpus...";
        const QStringList lines = log_lines(tab->log_view);
        // The worker may add lines of its own, so the number is a lower bound and only the first
        // two are compared.
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines[0], "Created output folder: " + run_dir);
        EXPECT_EQ(lines[1], c.second_line_start + rest);

        // The run must be over before the end of the loop body, where the page and the output
        // folder go out of scope.
        ASSERT_TRUE(wait_for([&] { return idle(*tab); }));
        EXPECT_TRUE(log_lines(tab->log_view).last().startsWith("Done. "));
    }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Two one-second tones cut into half-second excerpts, start to finish through the page.
TEST(FixedLengthRun, RunsTwoFilesThroughTheWorkerThread) {
    TempDir dir;
    write_tone_wav(dir.path() / "a.wav", 1.0, 440.0);
    write_tone_wav(dir.path() / "b.wav", 1.0, 660.0);
    FixedLengthTab tab;
    // b.wav is given first, yet the log below expects a.wav first: the files are not handled in
    // the order they were entered. One second cut at 0.5 gives two excerpts per file, four in all.
    fill_form(tab, dir, {dir.qstr() + "/b.wav", dir.qstr() + "/a.wav"}, 0.5);

    QList<int> values;
    // Connected before the start so that the first change, from -1 to 0, is recorded as well. The
    // signal comes only when the value changes, hence exactly 0, 1, 2 for two files.
    QObject::connect(tab.progress_bar, &QProgressBar::valueChanged, [&](int v) { values << v; });
    start(tab);
    EXPECT_FALSE(idle(tab));
    EXPECT_EQ(tab.progress_bar->maximum(), 2);
    ASSERT_TRUE(wait_for([&] { return idle(tab); }));

    const auto dirs = run_dirs_in(dir.path() / "out", "fixed_length_extraction_");
    ASSERT_EQ(dirs.size(), 1u);
    const QString run_dir = QString::fromStdString(dirs[0].string());
    const QStringList expected{
        "Created output folder: " + run_dir,
        "Extracting 0.5s segments (hop 0.5s) from 2 file(s) into " + run_dir + "/corpus...",
        "a.wav: wrote 2, skipped 0 silent, 0 duplicate, 0 not selected",
        "b.wav: wrote 2, skipped 0 silent, 0 duplicate, 0 not selected",
        "Wrote manifest: " + run_dir + "/manifest.csv",
        "Done. 2 file(s) processed, 0 failed, 4 segment(s) written, 0 skipped as silent, 0 "
        "skipped as duplicate/not-selected.",
    };
    EXPECT_EQ(log_lines(tab.log_view), expected);
    EXPECT_EQ(values, (QList<int>{0, 1, 2}));
    EXPECT_EQ(tab.progress_bar->value(), 2);
    EXPECT_TRUE(std::filesystem::is_regular_file(dirs[0] / "manifest.csv"));
    // Numbering starts at 0000 for each file, so the first excerpt of a and the second of b check
    // both ends of the range.
    EXPECT_TRUE(std::filesystem::is_regular_file(dirs[0] / "corpus" / "a_seg0000.wav"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dirs[0] / "corpus" / "b_seg0001.wav"));

    // The form keeps its settings and the next run starts a fresh log section after the summary.
    EXPECT_EQ(tab.duration_spin->value(), 0.5);
    EXPECT_EQ(tab.input_picker->input_paths.size(), 2);
}

// With the report option the run ends with its report, which the page can then open.
TEST(FixedLengthRun, ReportOptionWritesTheReportAndArmsItsButton) {
    TempDir dir;
    write_tone_wav(dir.path() / "a.wav", 1.0, 440.0);
    FixedLengthTab tab;
    fill_form(tab, dir, {dir.qstr()}, 0.5);
    tab.report_check->setChecked(true);
    start(tab);
    ASSERT_TRUE(wait_for([&] { return idle(tab); }));

    const auto dirs = run_dirs_in(dir.path() / "out", "fixed_length_extraction_");
    ASSERT_EQ(dirs.size(), 1u);
    const QString report = QString::fromStdString((dirs[0] / "report.html").string());
    const QStringList lines = log_lines(tab.log_view);
    ASSERT_GE(lines.size(), 2);
    // The report is written before the summary, which remains the last line of the log, so it is
    // looked for just above that.
    EXPECT_EQ(lines[lines.size() - 2], "Wrote report: " + report);
    EXPECT_TRUE(lines.last().startsWith("Done. 1 file(s) processed"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dirs[0] / "report.html"));
    // The page keeps the same path the log names, and the button, disabled on a new page, is
    // enabled once there is a report to open.
    EXPECT_EQ(tab.report_path, report);
    EXPECT_TRUE(tab.open_report_btn->isEnabled());
}

TEST(FixedLengthRun, ExportChecksExportTheFinishedRun) {
    TempDir dir;
    write_tone_wav(dir.path() / "a.wav", 1.0, 440.0);
    FixedLengthTab tab;
    fill_form(tab, dir, {dir.qstr()}, 0.5);
    // Indexes into export_checks follow the order that ExportRowOffersEveryFormat checks.
    tab.export_checks[0]->setChecked(true);  // audiofolder
    tab.export_checks[4]->setChecked(true);  // index
    start(tab);
    ASSERT_TRUE(wait_for([&] { return idle(tab); }));

    const auto dirs = run_dirs_in(dir.path() / "out", "fixed_length_extraction_");
    ASSERT_EQ(dirs.size(), 1u);
    const QString run = QString::fromStdString(dirs[0].string());
    const QStringList lines = log_lines(tab.log_view);
    ASSERT_GE(lines.size(), 3);
    // Exports come after the excerpts are written and just before the summary, audiofolder first.
    // It works on the corpus folder in place and adds metadata.csv there, while index gets a
    // folder of its own under export. Each counts the two excerpts cut from one second at 0.5.
    EXPECT_EQ(lines[lines.size() - 3], "Exported audiofolder: " + run + "/corpus (2 excerpts)");
    EXPECT_EQ(lines[lines.size() - 2], "Exported index: " + run + "/export/index (2 excerpts)");
    EXPECT_TRUE(std::filesystem::is_regular_file(dirs[0] / "corpus" / "metadata.csv"));
    // A format that was not checked must leave no folder behind.
    EXPECT_FALSE(std::filesystem::exists(dirs[0] / "export" / "webdataset"));
}

TEST(FixedLengthRun, FailedFilesAreCountedAndTheProgressStillReachesTheEnd) {
    TempDir dir;
    // Two ways to fail: a file with bytes that are no audio, and one with no bytes at all. The
    // second stream is a temporary that creates the file and closes it within the same statement.
    std::ofstream(dir.path() / "broken.wav") << "not audio at all";
    std::ofstream(dir.path() / "empty.flac");
    FixedLengthTab tab;
    fill_form(tab, dir, {dir.qstr()});
    start(tab);
    ASSERT_TRUE(wait_for([&] { return idle(tab); }));

    // A decoder's message may run over several lines; each failure starts its own line.
    const QStringList lines = log_lines(tab.log_view);
    // Two start lines, at least one line for each failure and the summary make five; messages of
    // several lines only add to that.
    ASSERT_GE(lines.size(), 5);
    EXPECT_TRUE(lines[2].startsWith("broken.wav: FAILED - ")) << lines[2].toStdString();
    // The anchor asks for a line that begins with the file name, and the dot at the end asks for
    // at least one character of a reason.
    EXPECT_EQ(lines.filter(QRegularExpression("^empty\\.flac: FAILED - .")).size(), 1);
    EXPECT_EQ(lines.filter("FAILED").size(), 2);
    EXPECT_TRUE(lines.filter("Wrote manifest").isEmpty());
    EXPECT_EQ(lines.last(), "Done. 0 file(s) processed, 2 failed, 0 segment(s) written, 0 skipped "
                            "as silent, 0 skipped as duplicate/not-selected.");
    // A failed file moves the bar on just like a finished one, so two failures still end at 2 of
    // 2.
    EXPECT_EQ(tab.progress_bar->value(), 2);
    const auto dirs = run_dirs_in(dir.path() / "out", "fixed_length_extraction_");
    ASSERT_EQ(dirs.size(), 1u);
    // With no excerpt written there is no manifest, neither as a file nor as a line in the log,
    // although the run folder itself exists.
    EXPECT_FALSE(std::filesystem::exists(dirs[0] / "manifest.csv"));
}

TEST(BothTabs, RunAtTheSameTimeEachLoggingOnlyItsOwnRun) {
    TempDir dir;
    write_tone_wav(dir.path() / "a.wav", 1.0);
    MainWindow window;
    auto* tabs = qobject_cast<QTabWidget*>(window.centralWidget());
    ASSERT_NE(tabs, nullptr);
    auto* fixed = qobject_cast<FixedLengthTab*>(tabs->widget(0));
    auto* regions = qobject_cast<BFClassifierTab*>(tabs->widget(1));
    ASSERT_TRUE(fixed && regions);
    // The two pages are different types, so both pointers are cast to the common base; otherwise
    // the type of the list could not be deduced.
    for (ExtractionTab* tab : {static_cast<ExtractionTab*>(fixed), static_cast<ExtractionTab*>(regions)}) {
        tab->input_picker->input_paths << dir.qstr() + "/a.wav";
        // Both runs write below the same output folder and are told apart by the prefix of their
        // run folders, which the last two checks count.
        tab->output_row->output_dir = dir.qstr() + "/out";
        start(*tab);
        EXPECT_FALSE(idle(*tab));
    }
    ASSERT_TRUE(wait_for([&] { return idle(*fixed) && idle(*regions); }));
    const QStringList fixed_log = log_lines(fixed->log_view);
    const QStringList region_log = log_lines(regions->log_view);
    EXPECT_TRUE(fixed_log.last().contains("segment(s) written"));
    EXPECT_TRUE(region_log.last().contains("region(s) written"));
    // Each log is searched for words only the other run would write: its folder prefix and the
    // word it uses for what it cuts.
    for (const auto& line : fixed_log) {
        EXPECT_FALSE(line.contains("bf_classifier_extraction") || line.contains("region"))
            << line.toStdString();
    }
    for (const auto& line : region_log) {
        EXPECT_FALSE(line.contains("fixed_length_extraction") || line.contains("segment(s)"))
            << line.toStdString();
    }
    EXPECT_EQ(run_dirs_in(dir.path() / "out", "fixed_length_extraction_").size(), 1u);
    EXPECT_EQ(run_dirs_in(dir.path() / "out", "bf_classifier_extraction_").size(), 1u);
}

// What the program does when its window closes during runs: every run is asked to stop after
// its current file and its thread is waited for before the window and its pages go away.
TEST(EndingTheProgram, StopsRunsAndWaitsForTheirThreadsBeforeTheWindowGoes) {
    TempDir dir;
    for (int i = 0; i < 6; ++i) {
        write_tone_wav(dir.path() / ("t" + std::to_string(i) + ".wav"), 3.0, 300.0 + 50 * i);
    }
    auto window = std::make_unique<MainWindow>();
    auto* tabs = qobject_cast<QTabWidget*>(window->centralWidget());
    auto* fixed = qobject_cast<FixedLengthTab*>(tabs->widget(0));
    auto* regions = qobject_cast<BFClassifierTab*>(tabs->widget(1));
    // Six files of 3.0 seconds cut at 0.1 make 180 excerpts, so the run has plenty left to do when
    // it is told to stop.
    fixed->duration_spin->setValue(0.1);
    for (ExtractionTab* tab : {static_cast<ExtractionTab*>(fixed), static_cast<ExtractionTab*>(regions)}) {
        tab->input_picker->input_paths << dir.qstr();
        tab->output_row->output_dir = dir.qstr() + "/out";
        start(*tab);
    }
    // A QPointer turns null when its object is deleted. The threads are deleted at a time this
    // test does not control, so plain pointers could dangle, and the copies are needed because the
    // pages holding them go away first.
    QPointer<QThread> fixed_thread = fixed->thread;
    QPointer<QThread> region_thread = regions->thread;
    ASSERT_TRUE(fixed_thread && region_thread);
    EXPECT_EQ(running_runs(), 2);

    stop_runs_and_wait();
    EXPECT_EQ(running_runs(), 0);
    // Either state is fine here: the thread object is already deleted, or it still exists and has
    // finished running.
    EXPECT_TRUE(!fixed_thread || fixed_thread->isFinished());
    EXPECT_TRUE(!region_thread || region_thread->isFinished());
    window.reset();  // pages gone while their runs' last signals are still queued

    // The queued deletions of the finished threads go through without touching the pages.
    ASSERT_TRUE(wait_for([&] { return !fixed_thread && !region_thread; }, 10000));
}

// Closing the window mid-run takes the stop path of a CLI run stopped by a signal: the file under
// way is finished, the run says it stopped, and the manifest lists exactly the files done.
TEST(EndingTheProgram, StoppedRunListsTheFilesDoneAndLeavesNoTemporaryFile) {
    TempDir dir;
    // Names run from t10 to t49, all with two digits, so sorting them as text gives the same order
    // as sorting by number. At 0.1 seconds each file yields ten excerpts.
    constexpr int FILES = 40;
    std::filesystem::create_directories(dir.path() / "in");
    for (int i = 0; i < FILES; ++i)
        write_tone_wav(dir.path() / "in" / ("t" + std::to_string(10 + i) + ".wav"), 1.0);
    FixedLengthTab tab;
    fill_form(tab, dir, {dir.qstr() + "/in"}, 0.1);
    tab.resample_check->setChecked(true);  // an ffmpeg child per file keeps the run going a while
    start(tab);
    // Waits for the first finished file, so the stop falls inside the run and the manifest has
    // something to list.
    ASSERT_TRUE(wait_for([&] { return !log_lines(tab.log_view).filter(": wrote ").isEmpty(); }));

    stop_runs_and_wait();  // what closing the window does
    // The threads have ended, but the page still has to handle their last signals. The log is read
    // only once the page is idle, or its final lines could be missing.
    ASSERT_TRUE(wait_for([&] { return idle(tab); }, 10000));
    const QStringList lines = log_lines(tab.log_view);
    const auto done = lines.filter(": wrote ");
    // The number in the stop line has to equal the number of files logged as written, and the line
    // may appear only once.
    ASSERT_EQ(lines.filter("Stopped: " + QString::number(done.size()) + " of " +
                           QString::number(FILES) + " file(s) handled.").size(), 1)
        << lines.join('\n').toStdString();

    const auto dirs = run_dirs_in(dir.path() / "out", "fixed_length_extraction_");
    ASSERT_EQ(dirs.size(), 1u);
    const std::set<QString> listed = manifest_sources(dirs[0]);
    std::set<QString> logged;
    // Takes the part before the first colon, so "t10.wav: wrote 10, ..." gives "t10.wav", to be
    // compared with the source names in the manifest. Both are sets, so the order of the lines
    // does not matter.
    for (const auto& line : done) logged.insert(line.section(':', 0, 0));
    EXPECT_EQ(listed, logged);
    // Walks the subfolders too, since the excerpts lie in corpus. A name with ".part-" in it would
    // be a file whose writing was not completed.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dirs[0]))
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(FixedLengthRun, SaveFeaturesWritesTheTableBesideTheManifest) {
    TempDir dir;
    write_tone_wav(dir.path() / "a.wav", 1.0);
    FixedLengthTab tab;
    fill_form(tab, dir, {dir.qstr()}, 0.5);
    tab.save_features_check->setChecked(true);
    start(tab);
    // The feature step takes far longer than cutting, so this wait gets a much larger limit than
    // the default.
    ASSERT_TRUE(wait_for([&] { return idle(tab); }, 300000));

    const auto dirs = run_dirs_in(dir.path() / "out", "fixed_length_extraction_");
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_regular_file(dirs[0] / "features.csv"));
    const QStringList lines = log_lines(tab.log_view);
    // Exactly one line may name the table, and the summary still has to come last.
    EXPECT_EQ(lines.filter("features.csv").size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.last().startsWith("Done. 1 file(s) processed"));
}

// The window closing during the feature step: the analyses in the workers end, and the program
// with them, within seconds instead of when the last excerpt is done.
TEST(EndingTheProgram, DuringTheFeatureStepTheRunEndsWithinSeconds) {
    TempDir dir;
    write_tone_wav(dir.path() / "long.wav", 60.0);
    FixedLengthTab tab;
    fill_form(tab, dir, {dir.qstr()}, 0.5);
    tab.save_features_check->setChecked(true);
    start(tab);
    // Stopping earlier would end the run while it cuts excerpts and never reach the analyses, so
    // the test waits for the line that announces them.
    ASSERT_TRUE(wait_for([&] { return log_lines(tab.log_view).contains("Extracting audio features (essentia)..."); },
                         300000));
    // steady_clock never jumps when the system time is changed. Only the stop itself is measured,
    // not the cutting before it.
    const auto asked = std::chrono::steady_clock::now();
    stop_runs_and_wait();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_LT(seconds, 10.0);  // the 120 excerpts would take a minute or more
    EXPECT_EQ(running_runs(), 0);
}

}  // namespace
}  // namespace corvane
