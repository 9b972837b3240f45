// The two pages as a new window shows them: layout, texts, ranges, initial values and states,
// and the settings each builds from its form.
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "gui/bf_classifier_tab.h"
#include "gui/fixed_length_tab.h"
#include "gui_test_util.h"

namespace corvane {
namespace {

// One expected entry of a grid. The name serves only the failure trace, rows and columns count
// from 0, and the spans are in cells, as QGridLayout::getItemPosition reports them.
struct Placed {
    const char* name;
    QWidget* widget;
    int row, column, row_span, column_span;
};

// Checks the listed widgets only, so another widget in the grid goes unnoticed. A failed ASSERT
// leaves this helper, not the calling test: a null grid or a widget that is not in the grid ends
// the checks of the entries after it, while the test itself goes on.
void expect_grid(QGridLayout* grid, std::initializer_list<Placed> placed) {
    ASSERT_NE(grid, nullptr);
    for (const auto& p : placed) {
        SCOPED_TRACE(p.name);
        // indexOf gives -1 for a widget the grid does not hold directly, which is no valid index
        // for getItemPosition, so the assertion has to stand between the two calls.
        const int index = grid->indexOf(p.widget);
        ASSERT_GE(index, 0);
        int row, column, row_span, column_span;
        grid->getItemPosition(index, &row, &column, &row_span, &column_span);
        EXPECT_EQ(row, p.row);
        EXPECT_EQ(column, p.column);
        EXPECT_EQ(row_span, p.row_span);
        EXPECT_EQ(column_span, p.column_span);
    }
}

// Looks a label up by its cell, for labels the page keeps no member for. An empty cell or a widget
// of another kind gives the marker text, so the caller's comparison fails with a readable message
// instead of a crash. The grid itself must not be null.
QString label_at(QGridLayout* grid, int row, int column) {
    auto* item = grid->itemAtPosition(row, column);
    auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
    return label ? label->text() : QString("<no label>");
}

// Keeps the order of the list, so comparing the result checks the order of the entries as well as
// their texts.
QStringList items(const QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
}

// The widgets of the page's top-level layout, from top to bottom; those of a row (a layout
// inside it) from left to right.
std::vector<QWidget*> page_order(QWidget* page) {
    std::vector<QWidget*> order;
    // A page with another kind of layout, or none, gives an empty list, which the size assertion
    // of the calling test then reports.
    auto* layout = qobject_cast<QVBoxLayout*>(page->layout());
    for (int i = 0; layout && i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        // Only one level of nesting is opened. A spacer, or a layout inside a row, has no widget
        // and adds a null entry, so it still counts towards the size the tests assert.
        if (auto* row = item->layout())
            for (int k = 0; k < row->count(); ++k) order.push_back(row->itemAt(k)->widget());
        else
            order.push_back(item->widget());
    }
    return order;
}

// A title as the screen shows it: "&&" is a literal '&', a single '&' marks a shortcut.
QString shown(const QString& title) {
    QString out;
    for (qsizetype i = 0; i < title.size(); ++i) {
        // The first '&' is dropped and the character after it is taken as it stands, so "A && B"
        // gives "A & B" and "&File" gives "File". A lone '&' at the very end has nothing after it,
        // and the loop stops before reading past the string.
        if (title[i] == '&' && ++i == title.size()) break;
        out += title[i];
    }
    return out;
}

// The group box whose title shows `title` on screen.
QGroupBox* group(QWidget* page, const char* title) {
    // findChildren also searches below the direct children, so a group box nested deeper is found
    // too. The first match wins, and a title that no box shows gives null.
    for (auto* box : page->findChildren<QGroupBox*>()) {
        if (shown(box->title()) == title) return box;
    }
    return nullptr;
}

// Passes null on, so a group that was not found can go straight into expect_grid, whose first
// assertion reports it.
QGridLayout* grid_of(QGroupBox* box) {
    return box ? qobject_cast<QGridLayout*>(box->layout()) : nullptr;
}

// The rows both pages share in "Filtering & processing", from `row` down.
void expect_shared_processing(ExtractionTab& tab, QGridLayout* grid, int row) {
    // The fixed-length page passes row 1, because its silence filter takes row 0, and the region
    // page passes 0. The four shared rows therefore end at row 4 on one page and at row 3 on the
    // other; the tests for the report row build on these numbers.
    expect_grid(grid, {
        {"normalize_check", tab.normalize_check, row, 0, 1, 1},
        {"normalize_spin", tab.normalize_spin, row, 1, 1, 1},
        {"resample_check", tab.resample_check, row + 1, 0, 1, 1},
        {"resample_combo", tab.resample_combo, row + 1, 1, 1, 1},
        {"mono_check", tab.mono_check, row + 1, 2, 1, 1},
        {"dedup_check", tab.dedup_check, row + 2, 0, 1, 2},
        {"save_features_check", tab.save_features_check, row + 3, 0, 1, 3},
    });
    EXPECT_EQ(tab.normalize_check->text(), "Normalize loudness, headroom (dB):");
    EXPECT_EQ(tab.resample_check->text(), "Resample to:");
    EXPECT_EQ(tab.mono_check->text(), "Force mono");
    EXPECT_EQ(tab.dedup_check->text(), "Skip duplicate segments (content hash)");
    EXPECT_EQ(tab.save_features_check->text(),
              "Save audio features CSV (essentia, one row per exported segment - as per Trellisk)");
}

// What a new page of either kind shows in its shared controls.
void expect_shared_defaults(ExtractionTab& tab) {
    EXPECT_EQ(tab.normalize_spin->minimum(), 0.0);
    EXPECT_EQ(tab.normalize_spin->maximum(), 24.0);
    EXPECT_EQ(tab.normalize_spin->decimals(), 1);
    // The doubles are compared exactly, so the box has to hold the same double as the literal 0.1,
    // not a value a rounding step away.
    EXPECT_EQ(tab.normalize_spin->value(), 0.1);
    EXPECT_FALSE(tab.normalize_spin->isEnabled());
    EXPECT_EQ(items(tab.resample_combo), (QStringList{"16000", "22050", "44100", "48000"}));
    EXPECT_EQ(tab.resample_combo->currentText(), "16000");
    EXPECT_FALSE(tab.resample_combo->isEnabled());
    for (auto* check : {tab.random_one_check, tab.normalize_check, tab.resample_check,
                        tab.mono_check, tab.dedup_check, tab.save_features_check}) {
        // The text of the check box is streamed into the message because the loop would otherwise
        // not tell which of the six failed.
        EXPECT_FALSE(check->isChecked()) << check->text().toStdString();
        EXPECT_TRUE(check->isEnabled()) << check->text().toStdString();
    }
    EXPECT_EQ(tab.output_row->format_combo->currentText(), "wav");
    EXPECT_TRUE(tab.output_row->output_dir.isEmpty());
    EXPECT_FALSE(tab.split_group->split_check->isChecked());
    EXPECT_EQ(tab.split_group->train_pct_spin->value(), 70);
    EXPECT_FALSE(tab.split_group->train_pct_spin->isEnabled());
    EXPECT_EQ(tab.run_btn->text(), "Extract Segments");
    EXPECT_TRUE(tab.run_btn->isEnabled());
    EXPECT_TRUE(tab.log_view->isReadOnly());
    EXPECT_EQ(tab.log_view->maximumBlockCount(), 0);  // keeps every line
    EXPECT_TRUE(tab.log_view->toPlainText().isEmpty());

    // The check boxes switch their own value boxes and nothing else.
    tab.normalize_check->setChecked(true);
    tab.resample_check->setChecked(true);
    EXPECT_TRUE(tab.normalize_spin->isEnabled());
    EXPECT_TRUE(tab.resample_combo->isEnabled());
    // Clearing both boxes tests the way back and also leaves the page as it was found, so the
    // calling test can go on with a page in its first state.
    tab.normalize_check->setChecked(false);
    tab.resample_check->setChecked(false);
    EXPECT_FALSE(tab.normalize_spin->isEnabled());
    EXPECT_FALSE(tab.resample_combo->isEnabled());
}

// The duration box of both pages and the hop box share these limits. With two decimals, values
// such as 1.25 and 2.75 that other tests enter are kept without rounding.
void expect_seconds_box(QDoubleSpinBox* spin, double value) {
    EXPECT_EQ(spin->minimum(), 0.1);
    EXPECT_EQ(spin->maximum(), 3600.0);
    EXPECT_EQ(spin->decimals(), 2);
    EXPECT_EQ(spin->value(), value);
}

TEST(FixedLengthTabForm, LaysOutThePageAsDesigned) {
    FixedLengthTab tab;
    auto* segmentation = group(&tab, "Segmentation");
    auto* processing = group(&tab, "Filtering & processing");
    ASSERT_NE(segmentation, nullptr);
    ASSERT_NE(processing, nullptr);

    auto order = page_order(&tab);
    // Must hold before order[7] is read below. Ten widgets are expected, not ten layout entries,
    // since page_order counts the two widgets in the row of "Log:" one by one.
    ASSERT_EQ(order.size(), 10u);
    // The designed page; the progress line and Stop share the row of "Log:".
    const std::vector<QWidget*> expected{tab.input_picker, segmentation, processing,
                                         tab.split_group, tab.output_row, tab.run_btn,
                                         tab.progress_bar, order[7], tab.progress_row, tab.log_view};
    // The log label has no member, so order[7] is taken from the page itself and matches at its
    // own place whatever it is. The two checks after this one are what pin it down as a label with
    // the right text.
    EXPECT_EQ(order, expected);
    ASSERT_NE(qobject_cast<QLabel*>(order[7]), nullptr);
    EXPECT_EQ(qobject_cast<QLabel*>(order[7])->text(), "Log:");

    auto* seg = grid_of(segmentation);
    // The hop label stands in column 3 between the check box and its spin box, so the row uses
    // columns 0 to 4, and the random choice below spans all five.
    expect_grid(seg, {
        {"duration_spin", tab.duration_spin, 0, 1, 1, 1},
        {"overlap_check", tab.overlap_check, 0, 2, 1, 1},
        {"hop_spin", tab.hop_spin, 0, 4, 1, 1},
        {"random_one_check", tab.random_one_check, 1, 0, 1, 5},
    });
    EXPECT_EQ(label_at(seg, 0, 0), "Duration (s):");
    EXPECT_EQ(label_at(seg, 0, 3), "Hop (s):");
    EXPECT_EQ(tab.overlap_check->text(), "Enable overlap (hop < duration)");
    EXPECT_EQ(tab.random_one_check->text(), "Keep only one randomly-chosen segment per file");

    auto* proc = grid_of(processing);
    expect_grid(proc, {
        {"silence_check", tab.silence_check, 0, 0, 1, 1},
        {"silence_spin", tab.silence_spin, 0, 1, 1, 1},
    });
    EXPECT_EQ(tab.silence_check->text(), "Skip near-silent segments, threshold (dBFS):");
    expect_shared_processing(tab, proc, 1);
}

// The hop box already shows the duration's 5.0 but is disabled, because overlap is off on a new
// page. The silence box is tried here and not in expect_shared_defaults, since that filter is
// among the controls of this page only.
TEST(FixedLengthTabForm, NewTabShowsTheDefaults) {
    FixedLengthTab tab;
    expect_seconds_box(tab.duration_spin, 5.0);
    expect_seconds_box(tab.hop_spin, 5.0);
    EXPECT_TRUE(tab.duration_spin->isEnabled());
    EXPECT_FALSE(tab.hop_spin->isEnabled());
    EXPECT_FALSE(tab.overlap_check->isChecked());
    EXPECT_FALSE(tab.silence_check->isChecked());
    EXPECT_EQ(tab.silence_spin->minimum(), -90);
    EXPECT_EQ(tab.silence_spin->maximum(), 0);
    EXPECT_EQ(tab.silence_spin->value(), -40);
    EXPECT_FALSE(tab.silence_spin->isEnabled());
    expect_shared_defaults(tab);
    tab.silence_check->setChecked(true);
    EXPECT_TRUE(tab.silence_spin->isEnabled());
}

// Follows one page through both states: with overlap off the hop goes along to 2.5; with overlap
// on it keeps its own 1.0 while the duration moves to 4.0. The steps build on each other, so a
// changed value early on alters what the later lines must expect.
TEST(FixedLengthTabForm, HopFollowsTheDurationOnlyWhileOverlapIsOff) {
    FixedLengthTab tab;
    tab.duration_spin->setValue(2.5);
    EXPECT_EQ(tab.hop_spin->value(), 2.5);

    tab.overlap_check->setChecked(true);
    EXPECT_TRUE(tab.hop_spin->isEnabled());
    EXPECT_EQ(tab.hop_spin->value(), 2.5);  // starts from the duration
    tab.hop_spin->setValue(1.0);
    tab.duration_spin->setValue(4.0);
    EXPECT_EQ(tab.hop_spin->value(), 1.0);
    // A hop longer than the duration is accepted.
    tab.hop_spin->setValue(10.0);
    EXPECT_EQ(tab.build_settings().hop_sec, 10.0);

    // Switching overlap off drops the 10.0 entered by hand and brings the hop back to the current
    // duration, 4.0, not to the 2.5 it held when overlap was switched on.
    tab.overlap_check->setChecked(false);
    EXPECT_FALSE(tab.hop_spin->isEnabled());
    EXPECT_EQ(tab.hop_spin->value(), 4.0);
}

// Reads the settings twice: from an untouched page, then after each control used here has been
// given a value other than its default. A setting that is left at its default, or is read before
// the form changed, shows up in the second half.
TEST(FixedLengthTabForm, SettingsTakeEachValueFromItsControl) {
    FixedLengthTab tab;
    FixedSettings s = tab.build_settings();
    EXPECT_EQ(s.duration_sec, 5.0);
    EXPECT_EQ(s.hop_sec, 5.0);
    EXPECT_EQ(s.output_format, "wav");
    // An unchecked filter gives an empty optional, not the number still shown in its disabled box.
    // The sample rate works the same way, while the headroom further down is a plain number and
    // needs its own flag to say whether it applies.
    EXPECT_FALSE(s.silence_thresh_dbfs.has_value());
    EXPECT_FALSE(s.normalize_loudness);
    EXPECT_EQ(s.normalize_headroom_db, 0.1);  // present although normalisation is off
    EXPECT_FALSE(s.target_sample_rate.has_value());
    EXPECT_FALSE(s.force_mono || s.dedup || s.split_enabled || s.pick_one_random || s.save_features);
    EXPECT_EQ(s.train_pct, 70);
    EXPECT_EQ(s.val_pct, 15);
    EXPECT_EQ(s.test_pct, 15);

    // With overlap off the hop is the duration, whatever the hop box holds.
    tab.hop_spin->setValue(1.5);
    EXPECT_EQ(tab.build_settings().hop_sec, 5.0);

    // The hop has to come last: while overlap is off, a change of the duration moves the hop box
    // along and would overwrite a 0.5 entered earlier.
    tab.duration_spin->setValue(1.25);
    tab.overlap_check->setChecked(true);
    tab.hop_spin->setValue(0.5);
    tab.silence_check->setChecked(true);
    tab.silence_spin->setValue(-55);
    tab.normalize_check->setChecked(true);
    tab.normalize_spin->setValue(3.5);
    tab.resample_check->setChecked(true);
    tab.resample_combo->setCurrentText("44100");
    tab.mono_check->setChecked(true);
    tab.dedup_check->setChecked(true);
    tab.random_one_check->setChecked(true);
    tab.save_features_check->setChecked(true);
    tab.split_group->split_check->setChecked(true);
    tab.split_group->train_pct_spin->setValue(80);
    tab.split_group->val_pct_spin->setValue(10);
    tab.split_group->test_pct_spin->setValue(10);
    tab.output_row->format_combo->setCurrentText("flac");
    s = tab.build_settings();
    EXPECT_EQ(s.duration_sec, 1.25);
    EXPECT_EQ(s.hop_sec, 0.5);
    EXPECT_EQ(s.output_format, "flac");
    // Comparing an optional with a plain value is false when the optional is empty, so this checks
    // that the threshold is present as well as its number. The sample rate below is checked the
    // same way.
    EXPECT_EQ(s.silence_thresh_dbfs, -55);
    EXPECT_TRUE(s.normalize_loudness);
    EXPECT_EQ(s.normalize_headroom_db, 3.5);
    EXPECT_EQ(s.target_sample_rate, 44100);
    EXPECT_TRUE(s.force_mono && s.dedup && s.split_enabled && s.pick_one_random && s.save_features);
    EXPECT_EQ(s.train_pct, 80);
    EXPECT_EQ(s.val_pct, 10);
    EXPECT_EQ(s.test_pct, 10);
}

TEST(BFClassifierTabForm, LaysOutThePageAsDesigned) {
    BFClassifierTab tab;
    auto* selection = group(&tab, "Region selection");
    auto* processing = group(&tab, "Filtering & processing");
    ASSERT_NE(selection, nullptr);
    ASSERT_NE(processing, nullptr);

    auto order = page_order(&tab);
    ASSERT_EQ(order.size(), 12u);
    auto* note = qobject_cast<QLabel*>(order[0]);
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->wordWrap());
    EXPECT_TRUE(note->text().contains("several seconds"));
    // The designed page, with every added option in the folding part after the designed groups;
    // the progress line and Stop share the row of "Log:".
    const std::vector<QWidget*> expected{order[0], tab.input_picker, selection, processing,
                                         tab.more_options, tab.split_group, tab.output_row,
                                         tab.run_btn, tab.progress_bar, order[9], tab.progress_row,
                                         tab.log_view};
    // order[0] and order[9] come from the page itself, as neither label has a member, so this
    // comparison says nothing about those two places. The note's checks above and the "Log:"
    // checks below cover them.
    EXPECT_EQ(order, expected);
    ASSERT_NE(qobject_cast<QLabel*>(order[9]), nullptr);
    EXPECT_EQ(qobject_cast<QLabel*>(order[9])->text(), "Log:");

    // Folded at first; its groups, in order, inside its scroll area.
    EXPECT_FALSE(tab.more_options_btn->isChecked());
    // The page is never shown in this test, so isVisible() would be false for everything on it.
    // isVisibleTo asks whether the area would appear if the page were shown, which is what folding
    // decides.
    EXPECT_FALSE(tab.more_options_area->isVisibleTo(&tab));
    tab.more_options_btn->setChecked(true);
    EXPECT_TRUE(tab.more_options_area->isVisibleTo(&tab));
    auto* body = qobject_cast<QVBoxLayout*>(tab.more_options_area->widget()->layout());
    ASSERT_NE(body, nullptr);
    // The count covers every layout item, so a spacer added after the groups would make it five
    // and fail here.
    ASSERT_EQ(body->count(), 4);
    EXPECT_EQ(body->itemAt(0)->widget(), tab.classifier_group);
    EXPECT_EQ(body->itemAt(1)->widget(), tab.excerpts_group);
    EXPECT_EQ(body->itemAt(2)->widget(), tab.confidence_group);
    EXPECT_EQ(body->itemAt(3)->widget(), tab.models_group);
    EXPECT_EQ(shown(tab.excerpts_group->title()), "Silence and tiling");
    EXPECT_EQ(shown(tab.models_group->title()), "Classifier models and run folder");
    auto* classifier = grid_of(tab.classifier_group);
    expect_grid(classifier, {{"classifier_combo", tab.classifier_combo, 0, 1, 1, 1}});
    EXPECT_EQ(label_at(classifier, 0, 0), "Classifier:");
    EXPECT_EQ(items(tab.classifier_combo), (QStringList{"Ridge (default)", "Boosted trees"}));

    auto* sel = grid_of(selection);
    expect_grid(sel, {
        {"duration_spin", tab.duration_spin, 0, 1, 1, 1},
        {"random_one_check", tab.random_one_check, 2, 0, 1, 2},
    });
    EXPECT_EQ(sel->rowCount(), 3);
    EXPECT_EQ(label_at(sel, 0, 0), "Duration (s):");
    EXPECT_EQ(label_at(sel, 0, 2),
              "Regions shorter than this are skipped; regions at least this long are trimmed to "
              "exactly this length.");
    int row, column, row_span, column_span;
    // itemAtPosition finds an item through any cell it covers, so the text check alone does not
    // tell how wide the label is. Its entry is looked up again to read the span: columns 2 and 3.
    sel->getItemPosition(sel->indexOf(sel->itemAtPosition(0, 2)->widget()), &row, &column,
                         &row_span, &column_span);
    EXPECT_EQ(column_span, 2);
    EXPECT_EQ(label_at(sel, 1, 0), "Include region types:");
    // The three boxes lie in a layout of their own inside cell (1, 1). The grid does not hold them
    // directly, so expect_grid could not find them, and their order is checked in the inner
    // layout.
    auto* types = sel->itemAtPosition(1, 1)->layout();
    ASSERT_NE(types, nullptr);
    ASSERT_EQ(types->count(), 3);
    EXPECT_EQ(types->itemAt(0)->widget(), tab.fore_check);
    EXPECT_EQ(types->itemAt(1)->widget(), tab.back_check);
    EXPECT_EQ(types->itemAt(2)->widget(), tab.backfore_check);
    EXPECT_EQ(tab.fore_check->text(), "Foreground");
    EXPECT_EQ(tab.back_check->text(), "Background");
    EXPECT_EQ(tab.backfore_check->text(), "Background+Foreground");
    EXPECT_EQ(tab.random_one_check->text(), "Keep only one randomly-chosen region per file");

    expect_shared_processing(tab, grid_of(processing), 0);
}

TEST(BFClassifierTabForm, NewTabShowsTheDefaults) {
    BFClassifierTab tab;
    expect_seconds_box(tab.duration_spin, 1.0);
    for (auto* check : {tab.fore_check, tab.back_check, tab.backfore_check}) {
        EXPECT_TRUE(check->isChecked());
        EXPECT_TRUE(check->isEnabled());
    }
    // Ties the first entry of the list to the ridge classifier in the settings. The next test does
    // the same for the second entry, so a reordered list fails in one of them.
    EXPECT_EQ(tab.classifier_combo->currentIndex(), 0);
    EXPECT_EQ(tab.build_settings().classifier, ClassifierKind::ridge);
    expect_shared_defaults(tab);
}

TEST(BFClassifierTabForm, SelectedTypesAndSettingsFollowTheForm) {
    // One state of the three type boxes with the names it must give. The table takes all on, each
    // one alone, and all off; the last gives an empty set here, and it is starting a run that
    // refuses an empty selection.
    struct Case {
        bool fore, back, backfore;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {true, true, true, {"fore", "back", "backfore"}},
        {true, false, false, {"fore"}},
        {false, true, false, {"back"}},
        {false, false, true, {"backfore"}},
        {false, false, false, {}},
    };
    // One page serves all cases. This works because each case sets all three boxes, leaving
    // nothing over from the case before.
    BFClassifierTab tab;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fore << c.back << c.backfore);
        tab.fore_check->setChecked(c.fore);
        tab.back_check->setChecked(c.back);
        tab.backfore_check->setChecked(c.backfore);
        EXPECT_EQ(tab.selected_types(), c.expected);
        EXPECT_EQ(tab.build_settings().include_types, c.expected);
    }

    // The loop ended with no region type selected, and the settings are still built:
    // build_settings does not check the form, it only reads it.
    tab.duration_spin->setValue(2.75);
    tab.resample_check->setChecked(true);
    tab.resample_combo->setCurrentText("22050");
    tab.output_row->format_combo->setCurrentText("mp3");
    tab.random_one_check->setChecked(true);
    tab.classifier_combo->setCurrentIndex(1);
    RegionSettings s = tab.build_settings();
    EXPECT_EQ(s.classifier, ClassifierKind::boosted);
    EXPECT_EQ(s.duration_sec, 2.75);
    EXPECT_EQ(s.target_sample_rate, 22050);
    EXPECT_EQ(s.output_format, "mp3");
    EXPECT_TRUE(s.pick_one_random);
    EXPECT_EQ(s.normalize_headroom_db, 0.1);
    // The split was not touched, so these are the defaults, 70 + 15 + 15.
    EXPECT_EQ(s.train_pct + s.val_pct + s.test_pct, 100);
}

// The report option sits in a row of its own: under the shared processing rows on the fixed
// page, in the classifier's group of the region page's extra options, so every control designed
// for a page keeps its place; its button waits for a report.
TEST(BothTabsForm, ReportOptionInARowOfItsOwn) {
    FixedLengthTab fixed;
    BFClassifierTab regions;
    // Four rows are exactly the shared ones, 0 to 3, which shows that the region page puts no
    // extra option into this group.
    EXPECT_EQ(grid_of(group(&regions, "Filtering & processing"))->rowCount(), 4);
    struct Page {
        ExtractionTab* tab;
        QGridLayout* grid;
        int row;
    };
    // On the fixed page row 0 is the silence filter and rows 1 to 4 are the shared ones, so the
    // report comes in row 5. In the region page's classifier group it follows the classifier list
    // in row 0.
    const Page pages[] = {{&fixed, grid_of(group(&fixed, "Filtering & processing")), 5},
                          {&regions, grid_of(regions.classifier_group), 1}};
    for (auto [tab, grid, row] : pages) {
        ASSERT_NE(grid, nullptr);
        auto* item = grid->itemAtPosition(row, 0);
        ASSERT_NE(item, nullptr);
        ASSERT_NE(item->layout(), nullptr);
        // The check box and its button share a layout inside the cell, so they are looked up
        // there; indexOf gives -1 for a widget the layout does not hold.
        EXPECT_GE(item->layout()->indexOf(tab->report_check), 0);
        EXPECT_GE(item->layout()->indexOf(tab->open_report_btn), 0);
        EXPECT_EQ(tab->report_check->text(), "Write HTML report (report.html in the run folder)");
        EXPECT_FALSE(tab->report_check->isChecked());
        EXPECT_EQ(tab->open_report_btn->text(), "Open Report");
        EXPECT_FALSE(tab->open_report_btn->isEnabled());
        EXPECT_TRUE(tab->report_path.isEmpty());
    }
    EXPECT_FALSE(fixed.build_settings().write_report);
    EXPECT_FALSE(regions.build_settings().write_report);
    fixed.report_check->setChecked(true);
    regions.report_check->setChecked(true);
    EXPECT_TRUE(fixed.build_settings().write_report);
    EXPECT_TRUE(regions.build_settings().write_report);
}

// --labels: in the row under the report's, off at first.
TEST(BFClassifierTabForm, LabelsOptionUnderTheReport) {
    BFClassifierTab tab;
    expect_grid(grid_of(tab.classifier_group), {{"labels_check", tab.labels_check, 2, 0, 1, 3}});
    EXPECT_EQ(tab.labels_check->text(), "Write labels for review (Audacity, Raven, Label Studio)");
    EXPECT_FALSE(tab.labels_check->isChecked());
    EXPECT_FALSE(tab.build_settings().write_labels);
    tab.labels_check->setChecked(true);
    EXPECT_TRUE(tab.build_settings().write_labels);
}

// Under the report's row (the labels' on the region page), one check box per export format, none
// checked: a run exports nothing unless asked.
TEST(BothTabsForm, ExportRowOffersEveryFormat) {
    FixedLengthTab fixed;
    BFClassifierTab regions;
    const std::pair<QGridLayout*, int> grids[] = {{grid_of(group(&fixed, "Filtering & processing")), 6},
                                                  {grid_of(regions.classifier_group), 3}};
    const ExtractionTab* tabs[] = {&fixed, &regions};
    for (int k = 0; k < 2; ++k) {
        auto [grid, row] = grids[k];
        ASSERT_NE(grid, nullptr);
        // Also shows that the export row is the last one: seven rows on the fixed page, four in
        // the classifier group.
        EXPECT_EQ(grid->rowCount(), row + 1) << k;
        auto* item = grid->itemAtPosition(row, 0);
        ASSERT_NE(item, nullptr);
        ASSERT_NE(item->layout(), nullptr);
        QStringList texts;
        for (QCheckBox* check : tabs[k]->export_checks) {
            EXPECT_GE(item->layout()->indexOf(check), 0);
            EXPECT_FALSE(check->isChecked());
            texts << check->text();
        }
        // The order matters beyond the looks: tests pick a format by its index in export_checks,
        // and the texts are the names that build_settings hands on.
        EXPECT_EQ(texts, QStringList({"audiofolder", "webdataset", "lhotse", "lhotse-source", "index"}));
    }
    // With nothing checked the optional is empty, which differs from an optional holding an empty
    // set.
    EXPECT_FALSE(fixed.build_settings().export_formats.has_value());
    // Two formats that are not neighbours, at indexes 1 and 3, so a shift by one in matching boxes
    // to names gives a different set.
    regions.export_checks[1]->setChecked(true);
    regions.export_checks[3]->setChecked(true);
    EXPECT_EQ(regions.build_settings().export_formats,
              std::optional<std::set<std::string>>({"webdataset", "lhotse-source"}));
}

}  // namespace
}  // namespace corvane
