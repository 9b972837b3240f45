// The region page's "Classifier models and run folder" group: the Models row, a resumable run
// folder with its offer to resume, and the Train dialog that saves models for the row.
#include <QComboBox>
#include <QLineEdit>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "gui/bf_classifier_tab.h"
#include "gui/train_dialog.h"
#include "gui_test_util.h"
#include "regions/affect_predictor.h"
#include "regions/bf_classifier.h"
#include "regions/model_file.h"
#include "support/text_files.h"

namespace corvane {
namespace {

using testing::idle;
using testing::log_lines;
using testing::TempDir;
using testing::wait_for;
using testing::write_tone_wav;

// Models trained from small random tables: fast, and enough for a run to predict with.
std::string small_models(const TempDir& dir) {
    const std::string tables = dir.str() + "/tables";
    std::filesystem::create_directories(tables);
    // The last argument is true for the region classifier's table and false for the two affect
    // tables; the other tests here that write these tables pass the same flags.
    fixture::write_random_table(tables + "/features_BF90.csv", 1, true);
    fixture::write_random_table(tables + "/arousal_data.csv", 2, false);
    fixture::write_random_table(tables + "/valence_data.csv", 3, false);
    const std::string path = dir.str() + "/models.bin";
    BFClassifier classifier(tables + "/features_BF90.csv");
    AffectPredict affect(tables + "/arousal_data.csv", tables + "/valence_data.csv", 7);
    // The table info is built from the same three paths the models were trained from, in the order
    // features, arousal, valence, so what the file records about its tables agrees with the models
    // in it.
    save_models(path, classifier, affect,
                tables_info(tables + "/features_BF90.csv", tables + "/arousal_data.csv",
                            tables + "/valence_data.csv"));
    // The file lies inside the caller's TempDir, so the path is good only as long as that object
    // lives.
    return path;
}

// Built-in is represented in the settings by an empty optional, not by a path. The test never
// creates the files it adds, so it also relies on the row taking a path without opening it.
TEST(ModelsRow, BuiltInOrAChosenFile) {
    BFClassifierTab tab;
    EXPECT_EQ(tab.models_combo->count(), 1);
    EXPECT_EQ(tab.models_combo->currentText(), "Built-in");
    EXPECT_FALSE(tab.build_settings().models_file);

    tab.add_models_file("/data/a.bin");
    tab.add_models_file("/data/b.bin");
    tab.add_models_file("/data/a.bin");  // chosen again: selected, not listed twice
    // Built-in plus two files makes 3; a second entry for a.bin would make 4. The settings then
    // name a.bin although b.bin was the last new entry, so the repeated add must have moved the
    // selection back.
    EXPECT_EQ(tab.models_combo->count(), 3);
    EXPECT_EQ(tab.build_settings().models_file, "/data/a.bin");
    // Index 0 has to stay Built-in, which means files are added after it.
    tab.models_combo->setCurrentIndex(0);
    EXPECT_FALSE(tab.build_settings().models_file);
}

TEST(RunFolderOption, OffUntilCheckedAndNeedsAFolder) {
    TempDir dir;
    write_tone_wav(dir.path() / "a.wav", 0.5);
    BFClassifierTab tab;
    EXPECT_EQ(tab.run_dir_check->text(), "Keep a resumable run folder");
    EXPECT_FALSE(tab.run_dir_check->isChecked());
    EXPECT_FALSE(tab.choose_run_dir_btn->isEnabled());
    tab.run_dir_check->setChecked(true);
    EXPECT_TRUE(tab.choose_run_dir_btn->isEnabled());
    EXPECT_TRUE(tab.run_dir_edit->isEnabled());

    // The run folder stands in for the output folder, in its place among the checks.
    struct Case {
        bool files;
        QString run_dir;
        bool type;
        const char* says;
    };
    // Each case mends one problem of the case before, and the form reports only the first one
    // left. The first case lacks files, folder and type but names only the files; the second has a
    // file and lacks the other two; the third lacks just the type.
    const Case cases[] = {
        {false, "", false, "No audio files to process."},
        {true, "", false, "Choose a run folder first."},
        {true, dir.qstr() + "/run", false, "Select at least one region type to include."},
    };
    for (const auto& c : cases) {
        // One tab serves all the cases, so the log and the inputs are emptied each time; otherwise
        // the comparison with a single expected line would also see the lines of earlier cases.
        tab.log_view->clear();
        tab.input_picker->input_paths.clear();
        if (c.files) tab.input_picker->input_paths << dir.qstr() + "/a.wav";
        tab.run_dir_edit->setText(c.run_dir);
        for (auto* check : {tab.fore_check, tab.back_check, tab.backfore_check}) check->setChecked(c.type);
        tab.run_btn->click();
        EXPECT_EQ(log_lines(tab.log_view), QStringList{c.says});
        // There is no wait before this check: a refused form is dealt with inside the click and
        // starts no work.
        EXPECT_TRUE(idle(tab));
    }
    // The last case did name this folder, so a refused run must not create it either.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "run"));
}

// A run in a run folder, then the same run again: the tab offers to resume it and does so only
// when the user agrees; other settings are refused by the folder.
TEST(RunFolderOption, OffersToResumeARunWithTheSameSettings) {
    TempDir dir;
    write_tone_wav(dir.path() / "a.wav", 2.0, 300.0);
    write_tone_wav(dir.path() / "b.wav", 2.0, 500.0);
    // With its models ready in a file, this run needs no training of its own, unlike the boosted
    // run in the next test.
    const std::string models = small_models(dir);
    BFClassifierTab tab;
    tab.input_picker->input_paths << dir.qstr() + "/a.wav" << dir.qstr() + "/b.wav";
    tab.add_models_file(QString::fromStdString(models));
    tab.run_dir_check->setChecked(true);
    tab.run_dir_edit->setText(dir.qstr() + "/run");
    QStringList asked;
    bool answer = false;
    // This callback takes the place of the question to the user. It reads answer at the moment of
    // the call, so setting the variable before a click decides whether that click declines or
    // accepts.
    tab.confirm_resume = [&](const QString& q) {
        asked << q;
        return answer;
    };

    tab.run_btn->click();
    // The wait tests its condition at once, so it depends on the click having disabled the run
    // button before returning. Otherwise the checks below would read an unfinished run.
    ASSERT_TRUE(wait_for([&] { return idle(tab); }));
    // The folder did not exist before this run, so there was nothing to offer.
    EXPECT_TRUE(asked.isEmpty());
    QStringList lines = log_lines(tab.log_view);
    EXPECT_EQ(lines.value(0), "Run folder: " + dir.qstr() + "/run");
    EXPECT_TRUE(lines.last().startsWith("Done. 2 file(s) processed, 0 failed")) << lines.join('\n').toStdString();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "run" / "run.settings"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "run" / "manifest.csv"));

    // Declined: nothing starts.
    tab.log_view->clear();
    tab.run_btn->click();
    // The question is asked within the click, so no wait is needed. ASSERT is used because the
    // next line reads asked[0], which must exist.
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(asked[0].contains("2 of 2 file(s) done")) << asked[0].toStdString();
    EXPECT_TRUE(idle(tab));
    EXPECT_TRUE(log_lines(tab.log_view).isEmpty());

    // Accepted: the run takes its files from the journal.
    answer = true;
    tab.run_btn->click();
    ASSERT_TRUE(wait_for([&] { return idle(tab); }));
    EXPECT_EQ(asked.size(), 2);
    // The declined click left the log empty, so these lines belong to the resumed run alone.
    lines = log_lines(tab.log_view);
    EXPECT_TRUE(lines.contains("Resuming: 2 of 2 file(s) already done.")) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.last().startsWith("Done. 2 file(s) processed, 0 failed"));

    // Other settings: no offer, and the folder refuses them.
    tab.log_view->clear();
    // The value must differ from the spin box's starting one, or the settings would match and a
    // third question would come. The count stays at 2 because the settings are compared before any
    // offer is made.
    tab.duration_spin->setValue(0.5);
    tab.run_btn->click();
    EXPECT_EQ(asked.size(), 2);
    EXPECT_TRUE(idle(tab));
    EXPECT_TRUE(log_lines(tab.log_view).join('\n').contains("holds a run with other settings"))
        << log_lines(tab.log_view).join('\n').toStdString();
}

// The boosted classifier with a kept run folder and no models file: the folder keeps boosted
// models trained for it (not ridge ones, which the run would refuse for every file), the run
// writes its excerpts, and the same run again resumes from the journal with those models.
TEST(RunFolderOption, BoostedRunKeepsBoostedModelsWritesItsExcerptsAndResumes) {
    TempDir dir;
    write_tone_wav(dir.path() / "a.wav", 3.0, 300.0);
    write_tone_wav(dir.path() / "b.wav", 3.0, 500.0);
    // Small tables as the shipped ones, so that training for the folder is quick.
    const std::string res = dir.str() + "/res";
    std::filesystem::create_directories(res + "/datasets");
    fixture::write_random_table(res + "/datasets/features_BF90.csv", 1, true);
    fixture::write_random_table(res + "/datasets/arousal_data.csv", 2, false);
    fixture::write_random_table(res + "/datasets/valence_data.csv", 3, false);
    // Both variables are set before the tab exists, so whenever the run looks for its tables it
    // finds the small ones.
    setenv("CORVANE_PACKAGED", "1", 1);
    setenv("CORVANE_RESOURCE_DIR", res.c_str(), 1);
    // The destructor clears the variables even when a failed ASSERT leaves the test early, so
    // later tests in this program don't inherit them. The tab is declared after this object and
    // therefore destroyed before it, while the variables are still set.
    struct Unset {
        ~Unset() {
            unsetenv("CORVANE_PACKAGED");
            unsetenv("CORVANE_RESOURCE_DIR");
        }
    } unset;

    BFClassifierTab tab;
    tab.input_picker->input_paths << dir.qstr() + "/a.wav" << dir.qstr() + "/b.wav";
    tab.duration_spin->setValue(0.5);
    tab.classifier_combo->setCurrentIndex(1);
    // Guards the assumption that index 1 is the boosted classifier; with another kind the rest of
    // the test would prove nothing.
    ASSERT_EQ(tab.build_settings().classifier, ClassifierKind::boosted);
    tab.run_dir_check->setChecked(true);
    tab.run_dir_edit->setText(dir.qstr() + "/run");
    int asked = 0;
    // The incremented count is above 0 on each call, so this counts the questions and agrees to
    // them all.
    tab.confirm_resume = [&](const QString&) { return ++asked > 0; };

    tab.run_btn->click();
    ASSERT_TRUE(wait_for([&] { return idle(tab); }));
    QStringList lines = log_lines(tab.log_view);
    const QString summary = lines.last();
    EXPECT_TRUE(summary.startsWith("Done. 2 file(s) processed, 0 failed, ")) << lines.join('\n').toStdString();
    // The leading space matters: "10 region(s) written" contains "0 region(s) written", but only a
    // count of exactly zero has a space right before the 0.
    EXPECT_FALSE(summary.contains(" 0 region(s) written")) << summary.toStdString();
    EXPECT_EQ(load_models(dir.str() + "/run/models.bin").classifier->kind(), ClassifierKind::boosted);
    std::size_t excerpts = 0;
    // Each regular file adds 1 and each folder adds 0, so empty folders alone would not pass the
    // check.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "run" / "corpus"))
        excerpts += entry.is_regular_file();
    EXPECT_GT(excerpts, 0u);

    tab.log_view->clear();
    tab.run_btn->click();
    ASSERT_TRUE(wait_for([&] { return idle(tab); }));
    EXPECT_EQ(asked, 1);
    lines = log_lines(tab.log_view);
    EXPECT_TRUE(lines.contains("Resuming: 2 of 2 file(s) already done.")) << lines.join('\n').toStdString();
    // The whole closing line must be repeated, so the totals of files taken from the journal count
    // just as those of a fresh run do.
    EXPECT_EQ(lines.last(), summary);
}


TEST(TrainDialog, ChecksItsFieldsThenTrainsSavesAndScores) {
    TempDir dir;
    TrainDialog dialog;
    dialog.train_btn->click();
    EXPECT_EQ(log_lines(dialog.log_view), QStringList{"Choose a corpus folder first."});
    // This folder does not exist yet. Filling in the field is enough to pass the first check, so
    // the missing save path is the next thing reported.
    dialog.corpus_edit->setText(dir.qstr() + "/corpus");
    dialog.log_view->clear();
    dialog.train_btn->click();
    EXPECT_EQ(log_lines(dialog.log_view), QStringList{"Choose where to save the models first."});

    // Two files of each label, and the shipped affect tables replaced by small ones.
    const double freqs[] = {300, 700, 1500};
    for (int l = 0; l < 3; ++l) {
        const auto folder = dir.path() / "corpus" / LABEL_FOLDERS[l];
        std::filesystem::create_directories(folder);
        for (int k = 0; k < 2; ++k)
            write_tone_wav(folder / ("k" + std::to_string(k) + ".wav"), 3.2, freqs[l] + 40 * k);
    }
    const std::string res = dir.str() + "/res";
    std::filesystem::create_directories(res + "/datasets");
    // No features_BF90.csv is written here, because the region table comes from the corpus; only
    // the affect tables are taken from the resources.
    fixture::write_random_table(res + "/datasets/arousal_data.csv", 2, false);
    fixture::write_random_table(res + "/datasets/valence_data.csv", 3, false);
    setenv("CORVANE_PACKAGED", "1", 1);
    setenv("CORVANE_RESOURCE_DIR", res.c_str(), 1);

    QString saved;
    // The string stays empty unless the signal arrives, so the later comparison checks both that
    // it was emitted and which path it carried.
    QObject::connect(&dialog, &TrainDialog::models_saved, [&](const QString& p) { saved = p; });
    dialog.models_edit->setText(dir.qstr() + "/mine.bin");
    dialog.log_view->clear();
    dialog.train_btn->click();
    EXPECT_TRUE(dialog.stop_btn->isEnabled());
    ASSERT_TRUE(wait_for([&] { return dialog.train_btn->isEnabled(); }));
    // The variables are cleared only after training has ended, so the dialog cannot meet the real
    // tables halfway through.
    unsetenv("CORVANE_PACKAGED");
    unsetenv("CORVANE_RESOURCE_DIR");

    const QStringList lines = log_lines(dialog.log_view);
    EXPECT_EQ(saved, dir.qstr() + "/mine.bin") << lines.join('\n').toStdString();
    // Three labels with two files each give 6 lines, numbered 1/6 to 6/6, so a single digit is
    // enough in the pattern.
    EXPECT_EQ(lines.filter(QRegularExpression(R"(^\d/6 \w+/k\d\.wav: \d+ windows$)")).size(), 6)
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(QRegularExpression(R"(^Held-out files: \d+\.\d% of \d+ windows labelled right \(5 folds of files\)\.$)")).size(), 1)
        << lines.join('\n').toStdString();
    EXPECT_EQ(dialog.progress_bar->value(), 6);
    EXPECT_FALSE(dialog.stop_btn->isEnabled());
    const LoadedModels loaded = load_models(dir.str() + "/mine.bin");
    EXPECT_FALSE(loaded.info.classifier_table_md5.empty());
    // The confidence calibration fitted on the held-out files travels in the file.
    EXPECT_EQ(loaded.format, MODELS_FORMAT_CALIBRATED);
    EXPECT_TRUE(loaded.classifier->calibration && !loaded.classifier->calibration_shipped);
    // The table's folder is named by adding .tables to the full file name, extension included:
    // mine.bin gives mine.bin.tables.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "mine.bin.tables" / "features_BF90.csv"));
}

TEST(TrainDialog, StopSavesNoModels) {
    TempDir dir;
    for (int l = 0; l < 3; ++l) {
        const auto folder = dir.path() / "corpus" / LABEL_FOLDERS[l];
        std::filesystem::create_directories(folder);
        // Eighteen files, against six in the test above, leave plenty of work undone when Stop is
        // pressed.
        for (int k = 0; k < 6; ++k) write_tone_wav(folder / ("k" + std::to_string(k) + ".wav"), 3.0, 200 + 100 * l + k);
    }
    TrainDialog dialog;
    dialog.corpus_edit->setText(dir.qstr() + "/corpus");
    dialog.models_edit->setText(dir.qstr() + "/mine.bin");
    dialog.train_btn->click();
    // Stop follows Train with no event loop run in between, so it reaches a run that has barely
    // begun. The button goes off at once, while the train button returns only when the work has
    // really ended, hence the wait.
    dialog.stop_btn->click();
    EXPECT_FALSE(dialog.stop_btn->isEnabled());
    ASSERT_TRUE(wait_for([&] { return dialog.train_btn->isEnabled(); }));
    EXPECT_EQ(log_lines(dialog.log_view).last(), "Stopped: no models were saved.");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "mine.bin"));
}

}  // namespace
}  // namespace corvane
