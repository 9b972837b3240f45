// Region runs from the region page: a real run with the shipped classifier, and the run that ends
// at once because the classifier cannot be built.
#include <QProgressBar>
#include <gtest/gtest.h>

#include <stdexcept>

#include "gui/bf_classifier_tab.h"
#include "gui_test_util.h"
#include "regions/bf_segment_extractor.h"

namespace corvane {
namespace {

using testing::idle;
using testing::log_lines;
using testing::run_dirs_in;
using testing::TempDir;
using testing::wait_for;
using testing::write_tone_wav;

// Two runs of the region page are driven by clicking its run button and judged by what they leave
// behind: log lines, the progress bar and the run folder. The first analyses a 3.5 s tone; the
// second installs a segmenter builder that throws, so no file gets processed. Both click, wait
// until idle reports the page free, and only then read results. The installed builder lives
// outside the tab, so the second test clears it again.
TEST(RegionRun, ExportsRegionsThroughTheWorkerThread) {
    TempDir dir;
    write_tone_wav(dir.path() / "tone.wav", 3.5, 440.0);
    BFClassifierTab tab;
    tab.input_picker->input_paths << dir.qstr() + "/tone.wav";
    tab.input_picker->refresh();
    tab.output_row->output_dir = dir.qstr() + "/out";
    tab.run_btn->click();
    // Read with no wait in between, so the run must still be going when click() returns.
    EXPECT_FALSE(idle(tab));
    EXPECT_EQ(tab.progress_bar->maximum(), 1);
    // The generous limit leaves room for training the models, which this run does itself if no
    // earlier test in the process has.
    ASSERT_TRUE(wait_for([&] { return idle(tab); }, 300000));

    const auto dirs = run_dirs_in(dir.path() / "out", "bf_classifier_extraction_");
    ASSERT_EQ(dirs.size(), 1u);
    const QString run_dir = QString::fromStdString(dirs[0].string());
    QStringList lines = log_lines(tab.log_view);
    // The classifier is trained once per process: its line shows only if no earlier test built it.
    lines.removeAll("Initializing BF classifier (training models from CSV - one-time per session)...");
    // Fatal, because the lines are indexed from 0 to 4 below.
    ASSERT_EQ(lines.size(), 5) << lines.join("\n").toStdString();
    EXPECT_EQ(lines[0], "Created output folder: " + run_dir);
    EXPECT_EQ(lines[1], "Detecting BF-classifier regions in 1 file(s), exporting into " + run_dir + "/corpus...");
    // Only the two ends are compared, as the number of regions in the middle is up to the
    // classifier.
    EXPECT_TRUE(lines[2].startsWith("tone.wav: wrote ")) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].endsWith(" region(s), skipped 0 (too short / wrong type / duplicate / not selected)"))
        << lines[2].toStdString();
    EXPECT_EQ(lines[3], "Wrote manifest: " + run_dir + "/manifest.csv");
    EXPECT_TRUE(lines[4].startsWith("Done. 1 file(s) processed, 0 failed, ")) << lines[4].toStdString();
    EXPECT_EQ(tab.progress_bar->value(), 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(dirs[0] / "manifest.csv"));
}

TEST(RegionRun, ClassifierThatCannotBeBuiltEndsTheRunWithEveryFileFailed) {
    TempDir dir;
    write_tone_wav(dir.path() / "a.wav", 0.5);
    write_tone_wav(dir.path() / "b.wav", 0.5);
    // Installed before the click, so the run finds it; the text of the exception comes back as the
    // tail of the log line expected below.
    set_segmenter_builder([]() -> std::unique_ptr<RegionAnalyser> {
        throw std::runtime_error("features_BF90.csv: No such file or directory");
    });
    BFClassifierTab tab;
    tab.input_picker->input_paths << dir.qstr();
    tab.output_row->output_dir = dir.qstr() + "/out";
    tab.run_btn->click();
    ASSERT_TRUE(wait_for([&] { return idle(tab); }));
    set_segmenter_builder({});

    const QStringList lines = log_lines(tab.log_view);
    ASSERT_EQ(lines.size(), 5) << lines.join("\n").toStdString();
    EXPECT_EQ(lines[2], "Initializing BF classifier (training models from CSV - one-time per session)...");
    EXPECT_EQ(lines[3], "Could not initialize the BF classifier: features_BF90.csv: No such file or directory");
    // Both files count as failed although neither was opened for analysis, and the bar stays at 0.
    EXPECT_EQ(lines[4], "Done. 0 file(s) processed, 2 failed, 0 region(s) written, 0 skipped.");
    EXPECT_EQ(tab.progress_bar->value(), 0);
    const auto dirs = run_dirs_in(dir.path() / "out", "bf_classifier_extraction_");
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(dirs[0] / "corpus"));
    EXPECT_FALSE(std::filesystem::exists(dirs[0] / "manifest.csv"));
}

}  // namespace
}  // namespace corvane
