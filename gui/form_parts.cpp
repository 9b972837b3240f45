/*
 * Implements the form parts that the tabs share: check boxes that switch a number box, the input
 * list, the output row and the split group. Ranges, initial values and tooltips of the option
 * controls come from RunOption entries. In the input list, input_paths is the master copy: each
 * slot that edits it ends in refresh, which rebuilds the visible rows and counts the audio files
 * again. The output row and the split group hold their state until a caller reads it or asks
 * validate for a problem.
 */
#include "gui/form_parts.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <set>
#include <type_traits>

#include "core/inputs.h"
#include "runs/run_messages.h"
#include "runs/run_options.h"

namespace corvane {

// Passes the length explicitly, so the conversion does not depend on a terminating null.
QString option_tooltip(const RunOption& option) {
    return QString::fromUtf8(option.tooltip.data(), qsizetype(option.tooltip.size()));
}

namespace {

// One body serves both kinds of spin box; the references hand the new widgets back to the caller,
// who still has to place them in a layout.
template <typename Spin>
void switched(const RunOption& option, const QString& label, QCheckBox*& check, Spin*& spin) {
    check = new QCheckBox(label);
    spin = new Spin;
    // QSpinBox has no setDecimals, hence the compile-time test. It comes before setValue because
    // QDoubleSpinBox rounds to the decimals in force: with the default two, 0.004 would become 0.
    if constexpr (std::is_same_v<Spin, QDoubleSpinBox>) spin->setDecimals(option.decimals);
    using Value = decltype(spin->value());  // int or double
    // The range goes in before the value, since setValue clamps to the current range: under the
    // default maximum of 99, an initial 500 would be cut to 99.
    spin->setRange(static_cast<Value>(option.min), static_cast<Value>(option.max));
    spin->setValue(static_cast<Value>(option.initial));
    // A new check box is already off and emits no toggled signal, so the matching disabled state
    // has to be set by hand.
    spin->setEnabled(false);
    QObject::connect(check, &QCheckBox::toggled, spin, &QWidget::setEnabled);
    check->setToolTip(option_tooltip(option));
    spin->setToolTip(option_tooltip(option));
}

}  // namespace

void make_switched_spin(const RunOption& option, const QString& label, QCheckBox*& check, QSpinBox*& spin) {
    switched(option, label, check, spin);
}

void make_switched_spin(const RunOption& option, const QString& label, QCheckBox*& check,
                        QDoubleSpinBox*& spin) {
    switched(option, label, check, spin);
}

InputFileListWidget::InputFileListWidget() {
    // Widgets created here without a parent are adopted by this widget through its layout, so they
    // are destroyed along with it.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel("Input files / folders:"));

    input_list = new QListWidget;
    input_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    input_list->setMaximumHeight(100);
    layout->addWidget(input_list);

    auto* buttons = new QHBoxLayout;
    auto* add_files_btn = new QPushButton("Add Files...");
    auto* add_folder_btn = new QPushButton("Add Folder...");
    auto* remove_btn = new QPushButton("Remove Selected");
    auto* clear_btn = new QPushButton("Clear All");
    for (auto* b : {add_files_btn, add_folder_btn, remove_btn, clear_btn}) buttons->addWidget(b);
    add_files_btn->setToolTip("Adds audio files to the list.");
    add_folder_btn->setToolTip("Adds a folder: every audio file in it and its subfolders is processed\n"
                               "(folders of earlier runs are left out).");
    remove_btn->setToolTip("Takes the selected entries off the list.");
    clear_btn->setToolTip("Empties the list.");
    input_list->setToolTip("The files and folders to process; the line below counts the audio\n"
                           "files they hold.");
    layout->addLayout(buttons);
    connect(add_files_btn, &QPushButton::clicked, this, &InputFileListWidget::add_files);
    connect(add_folder_btn, &QPushButton::clicked, this, &InputFileListWidget::add_folder);
    connect(remove_btn, &QPushButton::clicked, this, &InputFileListWidget::remove_selected);
    connect(clear_btn, &QPushButton::clicked, this, &InputFileListWidget::clear_inputs);

    resolved_label = new QLabel("0 audio file(s) found");
    layout->addWidget(resolved_label);
}

// Passes both out-pointers straight on. The scan runs inside the call, so the caller waits for it,
// and two calls can differ if the folders changed in between.
std::vector<std::string> InputFileListWidget::resolved_files(
    std::vector<std::string>* skipped_run_folders, std::vector<std::string>* unreadable) const {
    std::vector<std::string> paths;
    paths.reserve(input_paths.size());
    for (const auto& p : input_paths) paths.push_back(p.toStdString());
    return find_audio_files(paths, {}, skipped_run_folders, unreadable);
}

void InputFileListWidget::add_files() {
    const QStringList picked = QFileDialog::getOpenFileNames(
        this, "Select audio files", QString(),
        "Audio Files (*.wav *.mp3 *.flac *.ogg *.aiff *.aif *.m4a *.wma);;All Files (*)");
    // A cancelled dialog gives an empty list; returning here leaves the entries alone and avoids a
    // fresh scan.
    if (picked.isEmpty()) return;
    input_paths.append(picked);
    refresh();
}

void InputFileListWidget::add_folder() {
    const QString folder = QFileDialog::getExistingDirectory(this, "Select folder");
    if (folder.isEmpty()) return;
    input_paths.append(folder);
    refresh();
}

void InputFileListWidget::remove_selected() {
    std::set<int> rows;
    // Entries are matched by row, not by text, because the same path may be listed twice: with a,
    // b, a and the last row selected, a and b remain. The rows are collected before refresh
    // deletes the items.
    for (const auto* item : input_list->selectedItems()) rows.insert(input_list->row(item));
    QStringList kept;
    for (int i = 0; i < input_paths.size(); ++i) {
        if (!rows.count(i)) kept.append(input_paths[i]);
    }
    input_paths = kept;
    refresh();
}

void InputFileListWidget::clear_inputs() {
    input_paths.clear();
    refresh();
}

// Has to follow every change to input_paths, because remove_selected relies on row i showing entry
// i. The count is of resolved files, not rows: one file added twice gives two rows but counts
// once.
void InputFileListWidget::refresh() {
    input_list->clear();
    input_list->addItems(input_paths);
    resolved_label->setText(QString("%1 audio file(s) found").arg(resolved_files().size()));
}

OutputRow::OutputRow() {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QString::fromUtf8(FORMAT_OPTION.form_label.data(), qsizetype(FORMAT_OPTION.form_label.size()))));
    format_combo = new QComboBox;
    for (auto format : FORMAT_OPTION.choices) {
        format_combo->addItem(QString::fromUtf8(format.data(), qsizetype(format.size())));
    }
    format_combo->setToolTip(option_tooltip(FORMAT_OPTION));
    layout->addWidget(format_combo);
    layout->addWidget(new QLabel(QString::fromUtf8(OUTPUT_OPTION.form_label.data(), qsizetype(OUTPUT_OPTION.form_label.size()))));
    output_edit = new QLineEdit;
    // Typing is blocked so that the shown text changes together with output_dir, in
    // choose_output_folder.
    output_edit->setReadOnly(true);
    layout->addWidget(output_edit);
    output_edit->setToolTip(option_tooltip(OUTPUT_OPTION));
    auto* browse = new QPushButton("Browse...");
    browse->setToolTip("Chooses the output folder.");
    layout->addWidget(browse);
    connect(browse, &QPushButton::clicked, this, &OutputRow::choose_output_folder);
}

void OutputRow::choose_output_folder() {
    const QString folder = QFileDialog::getExistingDirectory(this, "Select output folder");
    // Cancelling keeps the folder chosen earlier.
    if (folder.isEmpty()) return;
    output_dir = folder;
    output_edit->setText(folder);
}

SplitGroup::SplitGroup() {
    setTitle("Train / val / test split (assigned per source file, deterministic)");
    auto* grid = new QGridLayout(this);

    split_check = new QCheckBox(QString::fromUtf8(SPLIT_OPTION.form_label.data(), qsizetype(SPLIT_OPTION.form_label.size())));
    // Builds one percentage box, disabled to match the unchecked split box. The range bounds each
    // box separately; the sum of the three is left to validate.
    auto make_spin = [](int value) {
        auto* spin = new QSpinBox;
        spin->setRange(static_cast<int>(SPLIT_OPTION.min), static_cast<int>(SPLIT_OPTION.max));
        spin->setValue(value);
        spin->setEnabled(false);
        return spin;
    };
    // The option's initial list is read in the order train, val, test.
    train_pct_spin = make_spin(SPLIT_OPTION.initial_list[0]);
    val_pct_spin = make_spin(SPLIT_OPTION.initial_list[1]);
    test_pct_spin = make_spin(SPLIT_OPTION.initial_list[2]);

    split_check->setToolTip(option_tooltip(SPLIT_OPTION));
    for (auto* spin : {train_pct_spin, val_pct_spin, test_pct_spin})
        spin->setToolTip("Percent of the source files for this part; the three must sum to 100.");
    grid->addWidget(split_check, 0, 0);
    grid->addWidget(new QLabel("Train %"), 0, 1);
    grid->addWidget(train_pct_spin, 0, 2);
    grid->addWidget(new QLabel("Val %"), 0, 3);
    grid->addWidget(val_pct_spin, 0, 4);
    grid->addWidget(new QLabel("Test %"), 0, 5);
    grid->addWidget(test_pct_spin, 0, 6);

    // The three boxes switch together and keep their numbers while off, so turning the split on
    // again brings back what was entered.
    connect(split_check, &QCheckBox::toggled, this, [this](bool on) {
        for (auto* spin : {train_pct_spin, val_pct_spin, test_pct_spin}) spin->setEnabled(on);
    });
}

// An absent result keeps "split off" apart from a real sum of 0.
std::optional<int> SplitGroup::split_total() const {
    if (!split_check->isChecked()) return std::nullopt;
    return train_pct_spin->value() + val_pct_spin->value() + test_pct_spin->value();
}

std::optional<QString> SplitGroup::validate() const {
    const auto total = split_total();
    // The empty case is tested first, since an empty optional must not be dereferenced. 80, 10 and
    // 10 pass; 70, 20 and 20 give 110 and a message; with the split off, no numbers are a problem.
    if (!total || *total == 100) return std::nullopt;
    return QString::fromStdString(split_sum_problem(*total));
}

}  // namespace corvane
