// Starting runs from the pages: the form checks, the run folder, the start lines, a whole run
// through the worker thread, and ending the program while runs are under way.
#include <QTabWidget>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "gui/bf_classifier_tab.h"
#include "gui/fixed_length_tab.h"
#include "gui/main_window.h"
#include "gui/run_registry.h"
#include "gui_test_util.h"

namespace corvane {
namespace {

using testing::log_lines;
using testing::run_dirs_in;
using testing::TempDir;
using testing::wait_for;
using testing::write_tone_wav;

enum class Tab { fixed, regions };

std::unique_ptr<ExtractionTab> make_tab(Tab kind) {
    if (kind == Tab::fixed) return std::make_unique<FixedLengthTab>();
    return std::make_unique<BFClassifierTab>();
}

void start(ExtractionTab& tab) { tab.run_btn->click(); }

bool idle(ExtractionTab& tab) { return tab.run_btn->isEnabled(); }

class TabChecks : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(inputs);
        write_tone_wav(inputs / "a.wav", 0.2);
    }
    testing::fs::path out_dir() const { return scratch.path() / "out"; }

    TempDir scratch;
    testing::fs::path inputs = scratch.path() / "in";
};

TEST_F(TabChecks, FirstFailedCheckIsTheOnlyLineAndStartsNothing) {
    struct Case {
        const char* name;
        Tab tab;
        bool files, output, types, split_ok;
        const char* expected;
    };
    const char* no_files = "No audio files to process.";
    const char* no_output = "Choose an output folder first.";
    const char* no_types = "Select at least one region type to include.";
    const char* bad_split = "Train/val/test percentages must sum to 100 (currently 99).";
    const Case cases[] = {
        {"fixed: everything missing", Tab::fixed, false, false, true, false, no_files},
        {"fixed: no files", Tab::fixed, false, true, true, true, no_files},
        {"fixed: no output", Tab::fixed, true, false, true, false, no_output},
        {"fixed: bad split", Tab::fixed, true, true, true, false, bad_split},
        {"regions: everything missing", Tab::regions, false, false, false, false, no_files},
        {"regions: no output", Tab::regions, true, false, false, false, no_output},
        {"regions: no types", Tab::regions, true, true, false, false, no_types},
        {"regions: bad split", Tab::regions, true, true, true, false, bad_split},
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
        if (auto* regions = dynamic_cast<BFClassifierTab*>(tab.get()); regions && !c.types) {
            for (auto* check : {regions->fore_check, regions->back_check, regions->backfore_check}) {
                check->setChecked(false);
            }
        }
        tab->split_group->split_check->setChecked(true);
        if (!c.split_ok) tab->split_group->test_pct_spin->setValue(14);

        start(*tab);
        EXPECT_EQ(log_lines(tab->log_view), QStringList{c.expected});
        EXPECT_TRUE(idle(*tab));
        EXPECT_FALSE(std::filesystem::exists(out_dir()));
        EXPECT_EQ(tab->progress_bar->value(), -1);  // untouched
    }
}

TEST_F(TabChecks, RunFolderThatCannotBeCreatedIsLogged) {
    std::ofstream(scratch.path() / "plain_file") << "x";
    for (Tab kind : {Tab::fixed, Tab::regions}) {
        auto tab = make_tab(kind);
        tab->input_picker->input_paths << QString::fromStdString(inputs.string());
        tab->output_row->output_dir = scratch.qstr() + "/plain_file/out";
        start(*tab);
        const QStringList lines = log_lines(tab->log_view);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith("Could not create output folder: ")) << lines[0].toStdString();
        EXPECT_GT(lines[0].size(), QString("Could not create output folder: ").size());
        EXPECT_TRUE(idle(*tab));
        EXPECT_EQ(running_runs(), 0);
    }
}

// A started run: the two start lines name the run folder made in the output folder.
struct StartCase {
    const char* name;
    Tab tab;
    double duration, hop;  // hop < 0: overlap off
    const char* second_line_start;
};

TEST_F(TabChecks, StartLinesNameTheRunFolder) {
    write_tone_wav(inputs / "b.wav", 0.2);
    const StartCase cases[] = {
        {"fixed defaults", Tab::fixed, 5.0, -1, "Extracting 5.0s segments (hop 5.0s) from "},
        {"fixed overlap", Tab::fixed, 1.25, 0.5, "Extracting 1.25s segments (hop 0.5s) from "},
        {"fixed extremes", Tab::fixed, 3600.0, 0.1, "Extracting 3600.0s segments (hop 0.1s) from "},
        {"regions", Tab::regions, 1.0, -1, "Detecting BF-classifier regions in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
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
        EXPECT_EQ(dirs[0].filename().string().size(), prefix.size() + 15);  // %Y%m%d_%H%M%S
        EXPECT_TRUE(std::filesystem::is_directory(dirs[0] / "corpus"));
        const QString run_dir = QString::fromStdString(dirs[0].string());
        const QString rest = c.tab == Tab::fixed ? "2 file(s) into " + run_dir + "/corpus..."
                                                 : "2 file(s), exporting into " + run_dir + "/corpus...";
        const QStringList lines = log_lines(tab->log_view);
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines[0], "Created output folder: " + run_dir);
        EXPECT_EQ(lines[1], c.second_line_start + rest);

        ASSERT_TRUE(wait_for([&] { return idle(*tab); }));
        EXPECT_TRUE(log_lines(tab->log_view).last().startsWith("Done. "));
    }
}

}  // namespace
}  // namespace corvane
