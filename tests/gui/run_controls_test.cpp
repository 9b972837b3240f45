// The controls added after the designed ones: the region page's silence filter and tiling, the
// Stop button and the progress line of both pages, and a tooltip on every control.
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>

#include "gui/bf_classifier_tab.h"
#include "gui/fixed_length_tab.h"
#include "gui_test_util.h"
#include "regions/bf_segment_extractor.h"
#include "regions/hand_regions.h"

namespace corvane {
namespace {

using testing::idle;
using testing::log_lines;
using testing::manifest_sources;
using testing::run_dirs_in;
using testing::TempDir;
using testing::wait_for;
using testing::write_tone_wav;

// The second tab is there only for comparison: a change to the text, range or starting value of
// the silence controls on one page alone fails here.
TEST(RegionTabControls, SilenceFilterAndTilingStartOffAndReachTheSettings) {
    BFClassifierTab tab;
    FixedLengthTab fixed;
    // The fixed page's text and range.
    EXPECT_EQ(tab.silence_check->text(), fixed.silence_check->text());
    EXPECT_EQ(tab.silence_spin->minimum(), fixed.silence_spin->minimum());
    EXPECT_EQ(tab.silence_spin->maximum(), fixed.silence_spin->maximum());
    EXPECT_EQ(tab.silence_spin->value(), fixed.silence_spin->value());
    EXPECT_EQ(tab.tile_check->text(), "Cut every full-length excerpt of a region");
    EXPECT_FALSE(tab.silence_check->isChecked());
    EXPECT_FALSE(tab.silence_spin->isEnabled());
    EXPECT_FALSE(tab.tile_check->isChecked());
    const RegionSettings initial = tab.build_settings();
    EXPECT_FALSE(initial.silence_thresh_dbfs);
    EXPECT_FALSE(initial.tile);

    struct Case {
        bool silence;
        int thresh;
        bool tile;
        std::optional<int> expected_thresh;
    };
    // A threshold of 0 is a real setting and must not be confused with no filter, which is the
    // empty optional. The spin box clamps what it is given, so the values also test its range:
    // with a minimum of -80, the -90 would come back as -80 and fail.
    const Case cases[] = {
        {true, -55, false, -55},
        {false, -55, true, std::nullopt},  // the box's value counts only while it is checked
        {true, 0, true, 0},
        {true, -90, false, -90},
    };
    for (const auto& c : cases) {
        tab.silence_check->setChecked(c.silence);
        // Setting a value from code works on a disabled box too, so in the second case the box
        // does hold -55 while the settings must leave it out.
        tab.silence_spin->setValue(c.thresh);
        tab.tile_check->setChecked(c.tile);
        EXPECT_EQ(tab.silence_spin->isEnabled(), c.silence);
        const RegionSettings s = tab.build_settings();
        EXPECT_EQ(s.silence_thresh_dbfs, c.expected_thresh) << c.thresh;
        EXPECT_EQ(s.tile, c.tile) << c.thresh;
    }
}

TEST(RegionTabControls, ConfidenceControlsStartOffAndReachTheSettings) {
    BFClassifierTab tab;
    const RegionSettings initial = tab.build_settings();
    EXPECT_FALSE(initial.confidence().any());
    EXPECT_FALSE(tab.min_confidence_spin->isEnabled());
    EXPECT_EQ(tab.min_confidence_spin->maximum(), 1.0);

    tab.confidence_check->setChecked(true);
    EXPECT_TRUE(tab.build_settings().confidence().column);
    // The column is switched off again so that any() further down can be true only because of the
    // limits set below.
    tab.confidence_check->setChecked(false);
    tab.min_confidence_check->setChecked(true);
    tab.min_confidence_spin->setValue(0.65);
    // Index 2 is the backfore type, as the expected map shows. Index 0 gets a value but no check
    // mark, so the map must hold a single entry.
    tab.type_confidence_checks[2]->setChecked(true);
    tab.type_confidence_spins[2]->setValue(0.9);
    tab.type_confidence_spins[0]->setValue(0.1);  // not checked: not used
    tab.cap_check->setChecked(true);
    tab.cap_spin->setValue(7);
    const ConfidenceOptions c = tab.build_settings().confidence();
    EXPECT_TRUE(c.any());
    // The exact comparison needs a spin box with at least two decimals; with one, 0.65 would be
    // rounded to another number.
    EXPECT_EQ(c.min_confidence, 0.65);
    EXPECT_EQ(c.type_min, (std::map<std::string, double>{{"backfore", 0.9}}));
    EXPECT_EQ(c.cap_per_type, 7);
}

// The new groups follow the designed ones, inside the folding part; the log comes last.
TEST(RegionTabControls, NewControlsComeAfterTheDesignedOnes) {
    BFClassifierTab tab;
    auto* layout = qobject_cast<QVBoxLayout*>(tab.layout());
    ASSERT_NE(layout, nullptr);
    const int more = layout->indexOf(tab.more_options);
    // indexOf gives -1 for a widget that is not in the layout, so this rejects both a missing
    // widget and one placed first.
    EXPECT_GT(more, 0);
    EXPECT_EQ(layout->indexOf(tab.split_group), more + 1);
    // These groups sit somewhere inside the folding area and not directly in the tab's layout, so
    // ancestry is tested instead of an index.
    for (QWidget* group : {tab.classifier_group, tab.excerpts_group, tab.confidence_group, tab.models_group})
        EXPECT_TRUE(tab.more_options_area->isAncestorOf(group));
    EXPECT_EQ(layout->indexOf(tab.log_view), layout->count() - 1);
}

TEST(BothTabsControls, EveryControlHasATooltip) {
    std::unique_ptr<ExtractionTab> tabs[] = {std::make_unique<FixedLengthTab>(),
                                             std::make_unique<BFClassifierTab>()};
    for (auto& tab : tabs) {
        std::vector<QWidget*> controls;
        for (auto* w : tab->findChildren<QAbstractButton*>()) controls.push_back(w);
        for (auto* w : tab->findChildren<QAbstractSpinBox*>()) controls.push_back(w);
        for (auto* w : tab->findChildren<QComboBox*>()) controls.push_back(w);
        // Qt builds a line edit into every spin box, and the search finds those too. They are
        // skipped, as the tooltip belongs to the spin box, which is already in the list.
        for (auto* w : tab->findChildren<QLineEdit*>())
            if (!qobject_cast<QAbstractSpinBox*>(w->parent())) controls.push_back(w);
        for (auto* w : tab->findChildren<QListWidget*>()) controls.push_back(w);
        controls.push_back(tab->progress_bar);
        controls.push_back(tab->log_view);
        // Without a lower bound, a search that found next to nothing would let the loop below pass
        // with hardly a check made.
        ASSERT_GT(controls.size(), 20u);
        for (QWidget* w : controls) {
            QString name = w->metaObject()->className();
            // Many controls share a class name, so a button's text is added to show which one
            // failed.
            if (auto* b = qobject_cast<QAbstractButton*>(w)) name += " " + b->text();
            EXPECT_FALSE(w->toolTip().isEmpty()) << tab->metaObject()->className() << ": "
                                                 << name.toStdString();
        }
    }
}

TEST(BothTabsControls, StopIsEnabledOnlyWhileARunIsGoing) {
    TempDir dir;
    write_tone_wav(dir.path() / "a.wav", 1.0);
    FixedLengthTab tab;
    EXPECT_EQ(tab.stop_btn->text(), "Stop");
    EXPECT_FALSE(tab.stop_btn->isEnabled());
    EXPECT_TRUE(tab.progress_label->text().isEmpty());
    // The input is the folder itself, so the total of 1 in the label shows that the one WAV in it
    // was found.
    tab.input_picker->input_paths << dir.qstr();
    tab.output_row->output_dir = dir.qstr() + "/out";
    tab.run_btn->click();
    // Read before the event loop runs again, so the button and the label must be set by the click
    // itself and not by a later signal from the worker.
    EXPECT_TRUE(tab.stop_btn->isEnabled());
    EXPECT_EQ(tab.progress_label->text(), "File 1 of 1");
    ASSERT_TRUE(wait_for([&] { return idle(tab); }));
    EXPECT_FALSE(tab.stop_btn->isEnabled());
    EXPECT_EQ(tab.progress_label->text(), "1 of 1 file(s) handled");

    // A form problem starts nothing, and leaves Stop off.
    tab.output_row->output_dir.clear();
    tab.run_btn->click();
    EXPECT_FALSE(tab.stop_btn->isEnabled());
}

// Stop takes the stop of closing the window: the file under way ends, the run says how far it
// got, and the manifest lists exactly the files done. On both pages.
class StopButton : public ::testing::Test {
protected:
    static constexpr int FILES = 40;
    void SetUp() override {
        std::filesystem::create_directories(dir.path() / "in");
        // The map is local to SetUp but the builder is called later, so the builder captures a
        // copy of it. The keys are the same path strings the files are written under.
        std::map<std::string, std::vector<RegionRecord>> regions;
        for (int i = 0; i < FILES; ++i) {
            // Starting at 10 gives t10 to t49, all with two digits, so sorting by name and by
            // number agree. More than 90 files would break that.
            const auto path = dir.path() / "in" / ("t" + std::to_string(10 + i) + ".wav");
            write_tone_wav(path, 1.0, 300.0 + i);
            regions[path.string()] = {corvane::testing::region(TYPE_FORE, 0, 1)};
        }
        // Regions by hand: no training, no analysis.
        set_segmenter_builder([regions] { return std::make_unique<corvane::testing::HandRegions>(regions); });
    }
    // The builder is shared by the whole program. An empty one takes the hand-made regions out
    // again, so later tests don't get them.
    void TearDown() override { set_segmenter_builder({}); }

    // Call this as the last step of a test: a failed ASSERT returns from this helper only, and the
    // caller would carry on.
    void stop_and_check(ExtractionTab& tab, const std::string& prefix) {
        tab.input_picker->input_paths << dir.qstr() + "/in";
        tab.output_row->output_dir = dir.qstr() + "/out";
        tab.resample_check->setChecked(true);  // an ffmpeg child per file keeps the run going a while
        tab.run_btn->click();
        // Waiting for the first written file puts the stop in the middle of the run, with at least
        // one file done and others still to come.
        ASSERT_TRUE(wait_for([&] { return !log_lines(tab.log_view).filter(": wrote ").isEmpty(); }));
        tab.stop_btn->click();
        EXPECT_FALSE(tab.stop_btn->isEnabled());
        // This limit is a quarter of the default one, since only the file under way should still
        // have to finish.
        ASSERT_TRUE(wait_for([&] { return idle(tab); }, 30000));
        EXPECT_EQ(tab.progress_label->text(), "Stopped");

        const QStringList lines = log_lines(tab.log_view);
        const auto done = lines.filter(": wrote ");
        // Had all 40 files been done, the stop would have come too late to show anything. With 3
        // done, the log must say "Stopped: 3 of 40 file(s) handled." and close with "Done. 3
        // file(s) processed".
        EXPECT_LT(done.size(), FILES);
        EXPECT_EQ(lines.filter("Stopped: " + QString::number(done.size()) + " of " +
                               QString::number(FILES) + " file(s) handled.").size(), 1)
            << lines.join('\n').toStdString();
        EXPECT_TRUE(lines.last().startsWith("Done. " + QString::number(done.size()) + " file(s) processed"))
            << lines.last().toStdString();
        // Looked up before the second run below, which could add a folder of its own.
        const auto dirs = run_dirs_in(dir.path() / "out", prefix);
        ASSERT_EQ(dirs.size(), 1u);
        const std::set<QString> listed = manifest_sources(dirs[0]);
        std::set<QString> logged;
        // The part before the first colon is the file name: "t10.wav: wrote ..." gives t10.wav,
        // matching the base names read from the manifest. Both sides are sets, so several manifest
        // rows for one file count once.
        for (const auto& line : done) logged.insert(line.section(':', 0, 0));
        EXPECT_EQ(listed, logged);

        // The page is ready for the next run, whose Stop is armed afresh.
        tab.run_btn->click();
        EXPECT_TRUE(tab.stop_btn->isEnabled());
        tab.stop_btn->click();
        // The second run must also end here, before the tab, the builder and the folder go away.
        ASSERT_TRUE(wait_for([&] { return idle(tab); }, 30000));
    }
    // Each test gets its own fixture object and so its own folder, which keeps the count of run
    // folders at one.
    TempDir dir;
};

TEST_F(StopButton, StopsTheFixedLengthRun) {
    FixedLengthTab tab;
    // The excerpt has to be shorter than the one-second tones, or no file would give one to write.
    tab.duration_spin->setValue(0.1);
    stop_and_check(tab, "fixed_length_extraction_");
}

TEST_F(StopButton, StopsTheRegionRun) {
    BFClassifierTab tab;
    tab.duration_spin->setValue(0.5);
    stop_and_check(tab, "bf_classifier_extraction_");
}

TEST(ProgressLabel, ShowsTrainingThenFiles) {
    FixedLengthTab tab;
    // Drive the slots as the worker's signals would, on a page whose run is under way.
    tab.stop_btn->setEnabled(true);
    struct Step {
        std::function<void()> signal;
        const char* shown;
    };
    // The slots receive how many steps or files are finished, and the label names the one under
    // way: 0 of 3 shows step 1, and 1 of 5 shows file 2. At 5 of 5 no file is left to name, so the
    // wording changes instead of reaching 6.
    const Step steps[] = {
        {[&] { tab.on_training(0, 3, "window classifier"); },
         "Training the classifier's models: step 1 of 3 (window classifier)"},
        {[&] { tab.on_training(2, 3, "analysis engine"); },
         "Training the classifier's models: step 3 of 3 (analysis engine)"},
        {[&] { tab.on_progress(1, 5); }, "File 2 of 5"},
        {[&] { tab.on_progress(5, 5); }, "5 of 5 file(s) handled"},
    };
    for (const auto& s : steps) {
        s.signal();
        EXPECT_EQ(tab.progress_label->text(), s.shown);
    }
    // The time left appears from the second finished file on.
    tab.on_progress(1, 10);
    tab.on_progress(2, 10);
    // Only the two ends of the text are compared, because the time between them depends on how
    // fast the test runs.
    EXPECT_TRUE(tab.progress_label->text().startsWith("File 3 of 10, about ")) << tab.progress_label->text().toStdString();
    EXPECT_TRUE(tab.progress_label->text().endsWith(" left"));
}

}  // namespace
}  // namespace corvane
