/*
 * Builds the page for a classifier region run, reads its controls back as option values and hands
 * the opened run to a worker on its own thread. The base class has already created the shared
 * controls when the constructor starts; the make_ functions create the rest, so they must run
 * before anything reads those pointers. A click on the run button goes through start_extraction,
 * which resolves the inputs, turns back a form with a problem, builds the request, asks about
 * resuming, opens the run and starts the thread. The worker's finished signal is paired with
 * on_finished, which logs the summary and lets the base class restore the controls.
 */
#include "gui/bf_classifier_tab.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QFileDialog>
#include <QMessageBox>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>
#include <type_traits>

#include "core/inputs.h"
#include "runs/run_messages.h"
#include "runs/run_folder.h"
#include "runs/run_journal.h"
#include "runs/run_options.h"
#include "gui/train_dialog.h"

namespace corvane {

namespace {

// At the window's first size, with the extra options folded or not.
constexpr int MIN_LOG_LINES = 10;
// Against the log's 1: the unfolded options grow first, to their whole height.
constexpr int MORE_OPTIONS_STRETCH = 10;

// Asks for the whole height of its groups, so that a window with room shows them without a
// scroll bar; in a smaller one the log keeps its lines and this part scrolls.
class FoldingOptionsArea : public QScrollArea {
public:
    // QScrollArea caps its own hint at a fixed number of text lines, however tall the content is,
    // so the height is taken from the content instead, plus the frame above and below. A body of
    // 400 pixels with no frame gives 400. The toggle handler in make_more_options uses the same
    // height as the area's maximum.
    QSize sizeHint() const override {
        QSize hint = QScrollArea::sizeHint();
        if (widget()) hint.setHeight(widget()->sizeHint().height() + 2 * frameWidth());
        return hint;
    }
    // Lets the layout squeeze this part down to three text lines, 51 pixels at a line spacing of
    // 17, before the window itself has to grow.
    QSize minimumSizeHint() const override {
        return {QScrollArea::minimumSizeHint().width(), 3 * fontMetrics().lineSpacing()};
    }
};

// Fixes the mode, so the labels made here come in the wording of the regions mode.
QString label(const RunOption& option) {
    return QString::fromStdString(option_form_label(option, REGIONS_MODE));
}

// A string_view need not end in a NUL, so its length is passed along with the pointer.
QString text(std::string_view words) { return QString::fromUtf8(words.data(), qsizetype(words.size())); }

}  // namespace

// Places the groups from top to bottom. The order of the calls is the order on the page, and the
// folded part must exist before its groups can be added.
BFClassifierTab::BFClassifierTab() : ExtractionTab(REGIONS_MODE) {
    auto* layout = new QVBoxLayout(this);
    // A little less air between the rows than the style's, so that the log keeps its lines.
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(4);
    auto* note = new QLabel(
        "This tab finds regions in each file with the trained background/foreground/backfore "
        "classifier (Essentia features and a machine-learning toolkit) and exports those that match "
        "the filters below. The classifier is trained once per session from the CSV tables shipped "
        "with the application, the first time you click Extract, which takes several seconds.");
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addWidget(input_picker);
    layout->addWidget(make_selection_group());

    auto* processing = new QGroupBox(PROCESSING_GROUP_TITLE);
    // False leaves out the report and export rows. make_classifier_group places them instead, and
    // a widget can sit in only one layout.
    add_processing_rows(new QGridLayout(processing), 0, false);
    layout->addWidget(processing);

    // Creates more_options as a side effect and returns the layout inside its scroll area, so it
    // has to come before more_options is added to the page.
    QVBoxLayout* more_body = make_more_options();
    // Unfolded, it takes the room beyond the log's ten lines first, up to its whole height.
    layout->addWidget(more_options, MORE_OPTIONS_STRETCH);
    more_body->addWidget(make_classifier_group());
    more_body->addWidget(make_excerpts_group());
    more_body->addWidget(make_confidence_group());
    more_body->addWidget(make_models_group());
    // resume_agreed calls this through the member, so another function can stand in for the
    // dialog. Closing the dialog counts as a refusal, because only Yes is accepted.
    confirm_resume = [this](const QString& question) {
        return QMessageBox::question(this, "Resume run", question) == QMessageBox::Yes;
    };

    // Adds the log last with a stretch of 1, the figure MORE_OPTIONS_STRETCH is weighed against.
    add_run_section(layout);
    keep_log_lines(MIN_LOG_LINES);
    connect(run_btn, &QPushButton::clicked, this, &BFClassifierTab::start_extraction);
}

// Uses four columns: the label, the field, and two that the duration note spans. The last one
// takes the spare width.
QGroupBox* BFClassifierTab::make_selection_group() {
    auto* selection = new QGroupBox("Region selection");
    auto* sel_grid = new QGridLayout(selection);
    sel_grid->addWidget(new QLabel(label(REGIONS_DURATION_OPTION)), 0, 0);
    duration_spin = new QDoubleSpinBox;
    // Decimals come before the range and the value, because the spin box rounds both to the
    // decimals it has at that moment. At the default of two, a value of 0.125 could not be kept.
    duration_spin->setDecimals(REGIONS_DURATION_OPTION.decimals);
    duration_spin->setRange(REGIONS_DURATION_OPTION.min, REGIONS_DURATION_OPTION.max);
    duration_spin->setValue(REGIONS_DURATION_OPTION.initial);
    sel_grid->addWidget(duration_spin, 0, 1);
    auto* duration_note = new QLabel(
        "Regions shorter than this are skipped; regions at least this long are trimmed to exactly "
        "this length.");
    duration_note->setWordWrap(true);
    sel_grid->addWidget(duration_note, 0, 2, 1, 2);
    sel_grid->addWidget(new QLabel(label(TYPES_OPTION)), 1, 0);
    auto* types = new QHBoxLayout;
    // One box per type of --types, in its order, checked as its default is.
    const std::vector<std::string> initial_types = initial_value(TYPES_OPTION).words;
    // Holds the addresses of the members, not their values: the pointers are still null here and
    // the loop fills them in.
    QCheckBox** checks[] = {&fore_check, &back_check, &backfore_check};
    // One index runs through the boxes, the labels and the choices, so the three must agree in
    // order. selected_types relies on the same order when it turns boxes back into words.
    for (std::size_t i = 0; i < std::size(checks); ++i) {
        auto* check = *checks[i] = new QCheckBox(text(TYPES_OPTION.choice_labels[i]));
        check->setChecked(std::find(initial_types.begin(), initial_types.end(), TYPES_OPTION.choices[i]) !=
                          initial_types.end());
        types->addWidget(check);
    }
    // Across the columns after its own, so the duration note's column is not held as wide as the
    // three boxes and the note wraps onto fewer lines.
    sel_grid->addLayout(types, 1, 1, 1, 3, Qt::AlignLeft);
    duration_spin->setToolTip(option_tooltip(REGIONS_DURATION_OPTION));
    for (auto* check : {fore_check, back_check, backfore_check}) check->setToolTip(option_tooltip(TYPES_OPTION));
    sel_grid->addWidget(random_one_check, 2, 0, 1, 2);
    sel_grid->setColumnStretch(3, 1);
    return selection;
}

// Builds the fold button and the scroll area under it, and returns the still empty layout that the
// constructor fills with groups. The caller also has to place more_options itself.
QVBoxLayout* BFClassifierTab::make_more_options() {
    more_options = new QWidget;
    // As tall as its folded button, or its groups, and no taller.
    more_options->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* more_layout = new QVBoxLayout(more_options);
    more_layout->setContentsMargins(0, 0, 0, 0);
    more_options_btn = new QToolButton;
    more_options_btn->setText(MORE_OPTIONS_TITLE);
    more_options_btn->setCheckable(true);
    more_options_btn->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    more_options_btn->setArrowType(Qt::RightArrow);
    more_options_btn->setAutoRaise(true);
    more_options_btn->setToolTip("Shows or hides the options beyond the ones above: the classifier and its\n"
                                 "models, the report, the silence filter and tiling, confidence, and a resumable run folder.");
    more_layout->addWidget(more_options_btn);
    more_options_area = new FoldingOptionsArea;
    // The body follows the width of the area. This matters because the horizontal scroll bar is
    // off, so a body wider than the area could not be scrolled into view.
    more_options_area->setWidgetResizable(true);
    more_options_area->setFrameShape(QFrame::NoFrame);
    more_options_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* more_body = new QWidget;
    // The body gets its layout before setWidget is called, as QScrollArea needs; groups added to
    // that layout later still show up.
    auto* body_layout = new QVBoxLayout(more_body);
    body_layout->setContentsMargins(0, 0, 0, 0);
    more_options_area->setWidget(more_body);
    more_options_area->setVisible(false);
    more_layout->addWidget(more_options_area);
    // The maximum height is worked out at each toggle, when the groups are in place, since the
    // body is still empty while this function runs. It is set before the area becomes visible, so
    // the area is never laid out taller first.
    connect(more_options_btn, &QToolButton::toggled, this, [this](bool on) {
        more_options_btn->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
        // Never taller than its groups, so the height left over goes to the log.
        more_options_area->setMaximumHeight(more_options_area->sizeHint().height());
        more_options_area->setVisible(on);
    });
    return body_layout;
}

QGroupBox* BFClassifierTab::make_classifier_group() {
    classifier_group = new QGroupBox(CLASSIFIER_GROUP_TITLE);
    auto* classifier_grid = new QGridLayout(classifier_group);
    classifier_grid->addWidget(new QLabel(label(CLASSIFIER_OPTION)), 0, 0);
    classifier_combo = new QComboBox;
    // Entries follow the order of choice_labels, and option_values uses the selected index to look
    // up the word in choices. Sorting or inserting entries here would select the wrong classifier.
    for (std::string_view choice : CLASSIFIER_OPTION.choice_labels) classifier_combo->addItem(text(choice));
    classifier_combo->setToolTip(option_tooltip(CLASSIFIER_OPTION));
    classifier_grid->addWidget(classifier_combo, 0, 1);
    classifier_grid->addLayout(make_report_row(), 1, 0, 1, 3);
    labels_check = new QCheckBox(label(LABELS_OPTION));
    labels_check->setToolTip(option_tooltip(LABELS_OPTION));
    classifier_grid->addWidget(labels_check, 2, 0, 1, 3);
    classifier_grid->addLayout(make_export_row(), 3, 0, 1, 3);
    // The empty end of the first row takes the spare width, so the combo box is not stretched
    // across the group.
    classifier_grid->setColumnStretch(2, 1);
    return classifier_group;
}

QGroupBox* BFClassifierTab::make_excerpts_group() {
    excerpts_group = new QGroupBox(EXCERPTS_GROUP_TITLE);
    auto* excerpts_grid = new QGridLayout(excerpts_group);
    // Fills in both pointers, which are null until here, so it comes before they are added to the
    // grid.
    make_switched_spin(REGIONS_SILENCE_THRESH_OPTION, label(REGIONS_SILENCE_THRESH_OPTION), silence_check,
                       silence_spin);
    tile_check = new QCheckBox(label(TILE_OPTION));
    tile_check->setToolTip(option_tooltip(TILE_OPTION));
    // One row, so the log keeps its room in the window.
    excerpts_grid->addWidget(silence_check, 0, 0);
    excerpts_grid->addWidget(silence_spin, 0, 1);
    excerpts_grid->addWidget(tile_check, 0, 2);
    excerpts_grid->setColumnStretch(3, 1);
    return excerpts_group;
}

QGroupBox* BFClassifierTab::make_confidence_group() {
    confidence_group = new QGroupBox(CONFIDENCE_GROUP_TITLE);
    auto* confidence_grid = new QGridLayout(confidence_group);
    confidence_check = new QCheckBox(label(CONFIDENCE_OPTION));
    confidence_check->setToolTip(option_tooltip(CONFIDENCE_OPTION));
    confidence_grid->addWidget(confidence_check, 0, 0, 1, 2);
    // Makes a check box with its spin box and puts them side by side, using two columns from the
    // given one. The pointers come by reference so that the members themselves are set, and auto
    // lets one lambda serve both QDoubleSpinBox and QSpinBox.
    auto switched = [&](const RunOption& option, QCheckBox*& check, auto*& spin, int row, int column) {
        make_switched_spin(option, label(option), check, spin);
        // Decided at compile time. decltype(*spin) is a reference type, so the reference is
        // removed before the comparison. The confidence fields then move in steps of 0.05, while
        // the cap's whole-number field keeps the step it came with.
        if constexpr (std::is_same_v<std::remove_reference_t<decltype(*spin)>, QDoubleSpinBox>)
            spin->setSingleStep(0.05);
        confidence_grid->addWidget(check, row, column);
        confidence_grid->addWidget(spin, row, column + 1);
    };
    switched(MIN_CONFIDENCE_OPTION, min_confidence_check, min_confidence_spin, 1, 0);
    switched(CAP_PER_TYPE_OPTION, cap_check, cap_spin, 1, 2);
    // Lays the types out two to a row below the first two rows: type 0 goes to row 2, column 0;
    // type 1 to row 2, column 2; type 2 to row 3, column 0. The columns advance by two because
    // each type needs a box and a field.
    for (std::size_t t = 0; t < TYPE_CONFIDENCE_OPTIONS.size(); ++t)
        switched(*TYPE_CONFIDENCE_OPTIONS[t], type_confidence_checks[t], type_confidence_spins[t],
                 2 + static_cast<int>(t) / 2, 2 * (static_cast<int>(t) % 2));
    return confidence_group;
}

QGroupBox* BFClassifierTab::make_models_group() {
    models_group = new QGroupBox(MODELS_GROUP_TITLE);
    auto* models_grid = new QGridLayout(models_group);
    models_grid->addWidget(new QLabel("Models:"), 0, 0);
    models_combo = new QComboBox;
    // Must stay at index 0: option_values sends no models file for that index, and add_models_file
    // accepts matches from index 1 on.
    models_combo->addItem("Built-in");
    models_combo->setToolTip(option_tooltip(MODELS_OPTION));
    models_grid->addWidget(models_combo, 0, 1);
    choose_models_btn = new QPushButton("Choose File...");
    choose_models_btn->setToolTip("Chooses a models file saved earlier (with the Train dialog or\n"
                                  "'corvane-cli models save').");
    models_grid->addWidget(choose_models_btn, 0, 2);
    train_btn = new QPushButton("Train on my folders...");
    train_btn->setToolTip("Trains the classifier on your own labelled folders (fore/, back/,\n"
                          "backfore/) and saves the models to a file you can then choose here.");
    models_grid->addWidget(train_btn, 0, 3);
    run_dir_check = new QCheckBox("Keep a resumable run folder");
    run_dir_check->setToolTip(option_tooltip(RUN_DIR_OPTION));
    run_dir_edit = new QLineEdit;
    // The path cannot be typed; it comes from the folder dialog in choose_run_dir.
    run_dir_edit->setReadOnly(true);
    run_dir_edit->setEnabled(false);
    run_dir_edit->setToolTip(option_tooltip(RUN_DIR_OPTION));
    choose_run_dir_btn = new QPushButton("Choose...");
    choose_run_dir_btn->setEnabled(false);
    choose_run_dir_btn->setToolTip("Chooses the run folder: a new or empty folder, or one of an\n"
                                   "earlier run to resume.");
    // Both controls start disabled to match the unchecked box and follow it from here on.
    // Unchecking keeps the chosen path in the field, which is why option_values looks at the box
    // as well as the text.
    connect(run_dir_check, &QCheckBox::toggled, run_dir_edit, &QWidget::setEnabled);
    connect(run_dir_check, &QCheckBox::toggled, choose_run_dir_btn, &QWidget::setEnabled);
    models_grid->addWidget(run_dir_check, 1, 0);
    models_grid->addWidget(run_dir_edit, 1, 1, 1, 2);
    models_grid->addWidget(choose_run_dir_btn, 1, 3);
    models_grid->setColumnStretch(1, 1);
    connect(choose_models_btn, &QPushButton::clicked, this, &BFClassifierTab::choose_models_file);
    connect(choose_run_dir_btn, &QPushButton::clicked, this, &BFClassifierTab::choose_run_dir);
    connect(train_btn, &QPushButton::clicked, this, &BFClassifierTab::open_train_dialog);
    return models_group;
}

// The set sorts its words, so with all three boxes checked they come out as back, backfore, fore
// and not in the order of the boxes. An empty set is possible; start_extraction reports it as a
// problem.
std::set<std::string> BFClassifierTab::selected_types() const {
    std::set<std::string> types;
    const QCheckBox* checks[] = {fore_check, back_check, backfore_check};
    for (std::size_t i = 0; i < std::size(checks); ++i)
        if (checks[i]->isChecked()) types.insert(std::string(TYPES_OPTION.choices[i]));
    return types;
}

// Starts from the values shared with the base class and writes this page's own over them. Each
// entry holds an on flag, numbers and words, so a duration of 2.5 becomes {true, {2.5}, {}}.
RunOptionValues BFClassifierTab::option_values() const {
    RunOptionValues v = shared_option_values();
    v[std::string(REGIONS_DURATION_OPTION.name)] = {true, {duration_spin->value()}, {}};
    const std::set<std::string> types = selected_types();
    v[std::string(TYPES_OPTION.name)] = {true, {}, {types.begin(), types.end()}};
    // currentIndex is -1 when nothing is selected, which would turn into a huge index as size_t.
    // The lower bound of 0 picks the first classifier instead.
    const auto classifier = static_cast<std::size_t>(std::max(classifier_combo->currentIndex(), 0));
    v[std::string(CLASSIFIER_OPTION.name)] = {true, {}, {std::string(CLASSIFIER_OPTION.choices[classifier])}};
    // A switched option is written only when its box is checked; otherwise the entry from
    // shared_option_values stays as it is. Plain flags such as tiling are written either way, with
    // their state in the on flag.
    if (silence_check->isChecked())
        v[std::string(REGIONS_SILENCE_THRESH_OPTION.name)] = {true, {double(silence_spin->value())}, {}};
    v[std::string(TILE_OPTION.name)] = {tile_check->isChecked(), {}, {}};
    v[std::string(CONFIDENCE_OPTION.name)] = {confidence_check->isChecked(), {}, {}};
    if (min_confidence_check->isChecked())
        v[std::string(MIN_CONFIDENCE_OPTION.name)] = {true, {min_confidence_spin->value()}, {}};
    // Index t means the same type in the options, the boxes and the fields, as
    // make_confidence_group laid them out.
    for (std::size_t t = 0; t < 3; ++t)
        if (type_confidence_checks[t]->isChecked())
            v[std::string(TYPE_CONFIDENCE_OPTIONS[t]->name)] = {true, {type_confidence_spins[t]->value()}, {}};
    if (cap_check->isChecked()) v[std::string(CAP_PER_TYPE_OPTION.name)] = {true, {double(cap_spin->value())}, {}};
    v[std::string(LABELS_OPTION.name)] = {labels_check->isChecked(), {}, {}};
    // The text of an entry above index 0 is the path itself, as add_models_file put it there.
    if (models_combo->currentIndex() > 0)
        v[std::string(MODELS_OPTION.name)] = {true, {}, {models_combo->currentText().toStdString()}};
    // A checked box without a folder adds nothing here. start_extraction turns that state away
    // before it builds a request, so resume_agreed can count on a folder.
    if (run_dir_check->isChecked() && !run_dir_edit->text().isEmpty())
        v[std::string(RUN_DIR_OPTION.name)] = {true, {}, {run_dir_edit->text().toStdString()}};
    return v;
}

RegionRequest BFClassifierTab::build_settings() const { return from_option_values<RegionRequest>(option_values()); }

// Each early return happens before begin_run, so the run button stays enabled and the user can
// correct the form and click again.
void BFClassifierTab::start_extraction() {
    std::vector<std::string> skipped_run_folders, unreadable;
    // Also collects what was left out of the inputs. Unreadable entries are logged even when the
    // form is refused, since they may explain why no files remain; skipped run folders are logged
    // once a run starts.
    const std::vector<std::string> files = input_picker->resolved_files(&skipped_run_folders, &unreadable);
    std::optional<QString> types_problem;
    if (selected_types().empty()) types_problem = NO_REGION_TYPE_PROBLEM;
    const bool in_run_folder = run_dir_check->isChecked();
    std::optional<QString> problem;
    if (in_run_folder) {
        // A run folder of its own stands in for the output folder, as --run-dir does.
        auto text = corvane::form_problem(
            !files.empty(), true, types_problem ? std::optional(types_problem->toStdString()) : std::nullopt,
            split_group->split_total());
        // Replaces a message already found: with files given, a folder not yet chosen is reported
        // ahead of a type or split problem. Without files, the message from form_problem stands.
        if (!files.empty() && run_dir_edit->text().isEmpty()) text = NO_RUN_FOLDER_PROBLEM;
        if (text) problem = QString::fromStdString(*text);
    } else {
        // The unqualified name finds the member of ExtractionTab, which reads the output folder
        // and the split total from the controls itself.
        problem = form_problem(files, types_problem);
    }
    if (problem) {
        for (const auto& line : unreadable) log_view->appendPlainText(QString::fromStdString(line));
        log_view->appendPlainText(*problem);
        return;
    }
    const RegionRequest request = build_settings();
    // Asked before open_run, so a refusal ends the attempt with no run opened.
    if (in_run_folder && !resume_agreed(request, files)) return;
    // The models the run folder keeps may have to be trained: that waits for the run's thread.
    OpenedRun<RegionSettings> run = open_run(run_folder_log(), request, files, SetUpRunFolder::on_run_thread);
    if (run.state != RunTargetOpened::ready) return;

    // Counted from the opened run, and before it is moved into the worker below. The progress bar
    // and the start line both use this number.
    const std::size_t count = run.target.files.size();
    begin_run(static_cast<int>(count));
    append_log(regions_start_line(count, run.target.run_dir));
    for (const auto& skipped : skipped_run_folders) append_log(skipped_run_folder_line(skipped));
    for (const auto& line : unreadable) append_log(line);

    thread = new QThread;
    // The worker has no parent, because moveToThread refuses an object that has one. It takes over
    // the opened run, so run must not be used after this line.
    worker = new BFClassifierWorker(std::move(run));
    worker->moveToThread(thread);
    // on_finished belongs to the tab, which stays on the GUI thread, while the worker lives on the
    // new one.
    start_run_thread(thread.data(), worker.data(), &BFClassifierWorker::finished, this,
                     &BFClassifierTab::on_finished);
}

// Needs request.run_dir to be set, since it is dereferenced without a check; start_extraction
// calls it only when the run folder box is checked.
bool BFClassifierTab::resume_agreed(const RegionRequest& request, const std::vector<std::string>& files) {
    const auto done = files_done_in_run_folder(*request.run_dir, run_settings_text(request), files);
    // Tests whether there is a value, not whether it is above zero: an unfinished run with 0 files
    // done still leads to the question.
    if (!done) return true;
    const QString question =
        QString("%1 holds an unfinished run with these settings and files: %2 of %3 file(s) "
                "done. Resume it?")
            .arg(run_dir_edit->text())
            .arg(*done)
            .arg(files.size());
    return confirm_resume(question);
}

void BFClassifierTab::choose_models_file() {
    const QString path = QFileDialog::getOpenFileName(this, "Select models file", QString(),
                                                      "Models (*.bin);;All Files (*)");
    // The dialog returns an empty string when cancelled, and the current choice then stays.
    if (!path.isEmpty()) add_models_file(path);
}

// Serves both the file dialog and the train dialog's models_saved signal, so freshly trained
// models are selected at once.
void BFClassifierTab::add_models_file(const QString& path) {
    int at = models_combo->findText(path);
    // findText gives -1 for an unknown path and 0 for the built-in entry, and neither is a file
    // already listed. The first file lands at index 1; choosing it again finds 1 and adds no
    // second entry.
    if (at < 1) {
        models_combo->addItem(path);
        at = models_combo->count() - 1;
    }
    models_combo->setCurrentIndex(at);
}

void BFClassifierTab::choose_run_dir() {
    const QString folder = QFileDialog::getExistingDirectory(this, "Select run folder");
    if (!folder.isEmpty()) run_dir_edit->setText(folder);
}

void BFClassifierTab::open_train_dialog() {
    auto* dialog = new TrainDialog(this);
    // show returns at once and the dialog lives on, so it has to delete itself on closing;
    // otherwise closed dialogs would pile up as children of the tab.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &TrainDialog::models_saved, this, &BFClassifierTab::add_models_file);
    dialog->show();
}

void BFClassifierTab::on_finished(int ok, int failed, qlonglong written, qlonglong skipped_other,
                                  qlonglong confidence_dropped) {
    // A negative count means there is no figure to report: -1 leaves it out of the summary, while
    // 0 is passed on as a real count.
    append_log(regions_summary_line(ok, failed, written, skipped_other,
                                    confidence_dropped >= 0 ? std::optional<long long>(confidence_dropped) : std::nullopt));
    end_run();
}

}  // namespace corvane
