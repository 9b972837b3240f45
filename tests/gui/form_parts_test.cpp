/*
 * Exercises three form widgets on their own, without a tab around them: the input list, the output
 * row and the split group. The input tests work on real files in a temporary folder, change the
 * entries or the selection, and then compare the stored paths, the visible rows and the count
 * label with each other. The other tests read the initial state of the child widgets, and for the
 * split group also how the check box governs the spin boxes and the validation message.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <gtest/gtest.h>

#include "gui/form_parts.h"
#include "gui_test_util.h"

namespace corvane {
namespace {

using testing::TempDir;
using testing::write_tone_wav;

// Reads the texts from the widget itself, so a test can tell what is displayed from what
// input_paths holds.
QStringList shown_rows(const QListWidget* list) {
    QStringList rows;
    for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
    return rows;
}

// Four entries: two audio files, a text file and a folder holding one more audio file.
class InputList : public ::testing::Test {
protected:
    void SetUp() override {
        write_tone_wav(dir.path() / "a.wav", 0.1);
        write_tone_wav(dir.path() / "b.wav", 0.1);
        std::ofstream(dir.path() / "notes.txt") << "x";
        std::filesystem::create_directory(dir.path() / "sub");
        write_tone_wav(dir.path() / "sub" / "c.wav", 0.1);
        // The entries are not in alphabetical order, and the text file stands between the audio
        // files, so a sorted or filtered list would not match.
        entries = {q("a.wav"), q("notes.txt"), q("b.wav"), q("sub")};
        picker.input_paths = entries;
        // The paths were assigned directly to the member, so the list and the count are brought up
        // to date here.
        picker.refresh();
    }
    QString q(const char* name) const { return dir.qstr() + "/" + name; }

    // Declared before the picker, so the folder is made first and removed last.
    TempDir dir;
    InputFileListWidget picker;
    QStringList entries;
};

TEST_F(InputList, StartsEmptyWithZeroCount) {
    InputFileListWidget fresh;
    EXPECT_EQ(fresh.input_list->count(), 0);
    EXPECT_EQ(fresh.resolved_label->text(), "0 audio file(s) found");
    EXPECT_EQ(fresh.input_list->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(fresh.input_list->maximumHeight(), 100);
}

TEST_F(InputList, ShowsEveryEntryAndCountsDistinctAudioFiles) {
    // notes.txt is shown but not counted; a.wav, b.wav and sub/c.wav make the 3.
    EXPECT_EQ(shown_rows(picker.input_list), entries);
    EXPECT_EQ(picker.resolved_label->text(), "3 audio file(s) found");

    // The same folder twice is listed twice but counted once.
    picker.input_paths << q("sub");
    picker.refresh();
    EXPECT_EQ(picker.input_list->count(), 5);
    EXPECT_EQ(picker.resolved_label->text(), "3 audio file(s) found");
    EXPECT_EQ(picker.resolved_files().size(), 3u);
}

TEST_F(InputList, RemoveSelectedKeepsTheOtherEntriesInOrder) {
    // Rows 0 and 2 are a.wav and b.wav. They are not adjacent, so removing row 0 first and then
    // using the old index 2 would hit the wrong entry. The one audio file left is sub/c.wav.
    picker.input_list->item(0)->setSelected(true);
    picker.input_list->item(2)->setSelected(true);
    picker.remove_selected();
    const QStringList expected{q("notes.txt"), q("sub")};
    EXPECT_EQ(picker.input_paths, expected);
    EXPECT_EQ(shown_rows(picker.input_list), expected);
    EXPECT_EQ(picker.resolved_label->text(), "1 audio file(s) found");
}

TEST_F(InputList, RemoveSelectedWithNoSelectionRecountsTheDisk) {
    // The entry for b.wav stays in the list although its file is gone; only the count drops from 3
    // to 2, which shows that the disk is read again.
    std::filesystem::remove(dir.path() / "b.wav");
    picker.remove_selected();
    EXPECT_EQ(picker.input_paths, entries);
    EXPECT_EQ(picker.resolved_label->text(), "2 audio file(s) found");
}

TEST_F(InputList, ClearAllEmptiesListAndCount) {
    picker.clear_inputs();
    EXPECT_TRUE(picker.input_paths.isEmpty());
    EXPECT_EQ(picker.input_list->count(), 0);
    EXPECT_EQ(picker.resolved_label->text(), "0 audio file(s) found");
}

TEST(OutputRow, OffersTheFormatsWavFirstAndNoFolder) {
    OutputRow row;
    QStringList formats;
    for (int i = 0; i < row.format_combo->count(); ++i) formats << row.format_combo->itemText(i);
    // The parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(formats, (QStringList{"wav", "flac", "mp3"}));
    EXPECT_EQ(row.format_combo->currentText(), "wav");
    EXPECT_TRUE(row.output_dir.isEmpty());
    EXPECT_TRUE(row.output_edit->text().isEmpty());
    EXPECT_TRUE(row.output_edit->isReadOnly());
}

TEST(SplitGroup, StartsOffWithDisabledDefaultsThatFollowTheCheckBox) {
    SplitGroup group;
    EXPECT_EQ(group.title(), "Train / val / test split (assigned per source file, deterministic)");
    EXPECT_EQ(group.split_check->text(), "Enable split");
    EXPECT_FALSE(group.split_check->isChecked());
    QSpinBox* spins[] = {group.train_pct_spin, group.val_pct_spin, group.test_pct_spin};
    // Same order as spins, so one index serves both. The three defaults add up to 100 and would
    // pass validate() as soon as the split is enabled.
    const int initial[] = {70, 15, 15};
    auto* grid = qobject_cast<QGridLayout*>(group.layout());
    // This check ends the test on failure, because the lines below dereference grid.
    ASSERT_NE(grid, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(spins[i]->value(), initial[i]);
        EXPECT_EQ(spins[i]->minimum(), 0);
        EXPECT_EQ(spins[i]->maximum(), 100);
        EXPECT_FALSE(spins[i]->isEnabled());
        // Captions sit in columns 1, 3 and 5 and their spin boxes in 2, 4 and 6, after the check
        // box in column 0.
        EXPECT_EQ(grid->itemAtPosition(0, 2 + 2 * i)->widget(), spins[i]);
    }
    EXPECT_EQ(grid->itemAtPosition(0, 0)->widget(), group.split_check);
    const char* captions[] = {"Train %", "Val %", "Test %"};
    for (int i = 0; i < 3; ++i) {
        auto* label = qobject_cast<QLabel*>(grid->itemAtPosition(0, 1 + 2 * i)->widget());
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), captions[i]);
    }

    group.split_check->setChecked(true);
    for (auto* s : spins) EXPECT_TRUE(s->isEnabled());
    // 60 differs from the default 70, so a reset to the defaults on disabling would show.
    group.train_pct_spin->setValue(60);
    group.split_check->setChecked(false);
    for (auto* s : spins) EXPECT_FALSE(s->isEnabled());
    EXPECT_EQ(group.train_pct_spin->value(), 60);  // disabling keeps the values
}

TEST(SplitGroup, ValidateAsksForASumOf100OnlyWhenSplitIsOn) {
    struct Case {
        bool on;
        int train, val, test;
        const char* expected;  // nullptr: accepted
    };
    // Only the sum matters: 100/0/0 is accepted, while 50/25/24 gives 99 and is refused. The same
    // 50/25/24 passes with the split off.
    const Case cases[] = {
        {true, 70, 15, 15, nullptr},
        {true, 50, 25, 24, "Train/val/test percentages must sum to 100 (currently 99)."},
        {true, 100, 100, 100, "Train/val/test percentages must sum to 100 (currently 300)."},
        {true, 0, 0, 0, "Train/val/test percentages must sum to 100 (currently 0)."},
        {true, 100, 0, 0, nullptr},
        {false, 50, 25, 24, nullptr},
        {false, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.on << " " << c.train << "/" << c.val << "/" << c.test);
        // A new group for each case keeps values from carrying over.
        SplitGroup group;
        group.split_check->setChecked(c.on);
        // setValue() also works on a disabled spin box, so the cases with the split off really
        // hold sums other than 100.
        group.train_pct_spin->setValue(c.train);
        group.val_pct_spin->setValue(c.val);
        group.test_pct_spin->setValue(c.test);
        const auto message = group.validate();
        if (c.expected) {
            // The message is dereferenced on the next line, so the test has to stop here if there
            // is none.
            ASSERT_TRUE(message.has_value());
            EXPECT_EQ(*message, c.expected);
        } else {
            EXPECT_FALSE(message.has_value()) << message->toStdString();
        }
    }
}

}  // namespace
}  // namespace corvane
