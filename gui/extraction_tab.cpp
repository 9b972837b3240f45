/*
 * Creates the controls that an extraction page builds on, reads them back as option values and
 * follows a run from start to end. The constructor makes the widgets but leaves most of them
 * unplaced; a derived page puts them into its layouts through the row functions and
 * add_run_section. During a run, begin_run resets the progress state, on_progress and on_training
 * update the line beside Stop, stop_run raises the stop flag, and end_run gives the controls back.
 * The enabled state of the Stop button also decides whether progress text may still change.
 */
#include "gui/extraction_tab.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>
#include <exception>

#include "analysis/analysis_pool.h"
#include "runs/run_folder.h"
#include "runs/run_messages.h"
#include "runs/run_options.h"

namespace corvane {

ExtractionTab::ExtractionTab(const RunMode& mode) : mode_(mode) {
    // Captures mode by reference, which is fine because the lambda is used only inside this
    // constructor.
    auto label = [&mode](const RunOption& option) {
        return QString::fromStdString(option_form_label(option, mode));
    };
    input_picker = new InputFileListWidget;
    random_one_check = new QCheckBox(label(PICK_ONE_OPTION));

    make_switched_spin(NORMALIZE_OPTION, label(NORMALIZE_OPTION), normalize_check, normalize_spin);

    resample_check = new QCheckBox(label(RESAMPLE_OPTION));
    resample_combo = new QComboBox;
    for (auto rate : RESAMPLE_OPTION.choices) {
        resample_combo->addItem(QString::fromUtf8(rate.data(), qsizetype(rate.size())));
    }
    // Starts disabled to match the unchecked box; the connection below keeps the two in step.
    resample_combo->setEnabled(false);
    connect(resample_check, &QCheckBox::toggled, resample_combo, &QWidget::setEnabled);

    mono_check = new QCheckBox(label(MONO_OPTION));
    dedup_check = new QCheckBox(label(DEDUP_OPTION));
    save_features_check = new QCheckBox(label(FEATURES_OPTION));

    report_check = new QCheckBox(label(REPORT_OPTION));
    open_report_btn = new QPushButton("Open Report");
    // Stays disabled until on_report_written has a path to open.
    open_report_btn->setEnabled(false);
    connect(open_report_btn, &QPushButton::clicked, this, &ExtractionTab::open_report);

    // The boxes are stored in the order of the option's choices, and shared_option_values finds
    // each word again by its index. The two loops must keep the same order.
    for (std::string_view format : EXPORT_OPTION.choices) {
        auto* check = new QCheckBox(QString::fromUtf8(format.data(), qsizetype(format.size())));
        check->setToolTip(option_tooltip(EXPORT_OPTION));
        export_checks.push_back(check);
    }

    split_group = new SplitGroup;
    output_row = new OutputRow;
    run_btn = new QPushButton("Extract Segments");
    progress_bar = new QProgressBar;
    log_view = new QPlainTextEdit;
    log_view->setReadOnly(true);

    progress_row = new QWidget;
    auto* progress_layout = new QHBoxLayout(progress_row);
    progress_layout->setContentsMargins(0, 0, 0, 0);
    progress_label = new QLabel;
    stop_btn = new QPushButton("Stop");
    stop_btn->setEnabled(false);
    // The label takes the spare width, so Stop stays at the right edge while the text changes
    // length.
    progress_layout->addWidget(progress_label, 1);
    progress_layout->addWidget(stop_btn);
    connect(stop_btn, &QPushButton::clicked, this, &ExtractionTab::stop_run);

    random_one_check->setToolTip(option_tooltip(PICK_ONE_OPTION));
    resample_check->setToolTip(option_tooltip(RESAMPLE_OPTION));
    resample_combo->setToolTip(option_tooltip(RESAMPLE_OPTION));
    mono_check->setToolTip(option_tooltip(MONO_OPTION));
    dedup_check->setToolTip(option_tooltip(DEDUP_OPTION));
    save_features_check->setToolTip(option_tooltip(FEATURES_OPTION));
    report_check->setToolTip(option_tooltip(REPORT_OPTION));
    open_report_btn->setToolTip("Opens the report of this page's latest run in your browser.");
    run_btn->setToolTip("Starts the run: a new folder in the output folder receives the excerpts\n"
                        "and manifest.csv.");
    progress_bar->setToolTip("Files handled so far.");
    log_view->setToolTip("What the run did with each file, and where it wrote its output.");
    stop_btn->setToolTip("Stops the run once the file under way is done; the manifest lists the\n"
                         "files handled so far.");
}

// Fills four grid rows from the given one, or six with the report: from row 0 that is rows 0 to 3,
// or 0 to 5. A page that passes false can place the report and export rows itself.
void ExtractionTab::add_processing_rows(QGridLayout* grid, int row, bool with_report) {
    grid->addWidget(normalize_check, row, 0);
    grid->addWidget(normalize_spin, row, 1);
    grid->addWidget(resample_check, row + 1, 0);
    grid->addWidget(resample_combo, row + 1, 1);
    grid->addWidget(mono_check, row + 1, 2);
    grid->addWidget(dedup_check, row + 2, 0, 1, 2);
    grid->addWidget(save_features_check, row + 3, 0, 1, 3);
    // One new row under the others, so no existing control changes its place.
    if (!with_report) return;
    grid->addLayout(make_report_row(), row + 4, 0, 1, 3);
    grid->addLayout(make_export_row(), row + 5, 0, 1, 3);
}

// Puts existing member widgets into a new layout, so a page should call it once; a second call
// would place the same widgets again.
QHBoxLayout* ExtractionTab::make_report_row() {
    auto* report_row = new QHBoxLayout;
    report_row->addWidget(report_check);
    report_row->addWidget(open_report_btn);
    report_row->addStretch(1);
    return report_row;
}

QHBoxLayout* ExtractionTab::make_export_row() {
    auto* export_row = new QHBoxLayout;
    auto* export_label = new QLabel(QString::fromStdString(std::string(EXPORT_OPTION.form_label)));
    export_label->setToolTip(option_tooltip(EXPORT_OPTION));
    export_row->addWidget(export_label);
    for (QCheckBox* check : export_checks) export_row->addWidget(check);
    export_row->addStretch(1);
    return export_row;
}

// The path outlives the run: begin_run does not clear it, so the button goes on working until a
// newer report replaces the path.
void ExtractionTab::on_report_written(const QString& path) {
    report_path = path;
    open_report_btn->setEnabled(true);
}

void ExtractionTab::open_report() {
    if (report_path.isEmpty()) return;
    // Made absolute first, because a relative path would not give a complete file URL for the
    // browser.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(report_path).absoluteFilePath()));
}

// Appends to the end of the layout, so the page adds its own groups before calling this.
void ExtractionTab::add_run_section(QVBoxLayout* layout) {
    layout->addWidget(split_group);
    layout->addWidget(output_row);
    layout->addWidget(run_btn);
    layout->addWidget(progress_bar);
    // The progress line and Stop share the row of the "Log:" caption, which leaves the log the
    // room of a row.
    auto* log_row = new QHBoxLayout;
    log_row->addWidget(new QLabel("Log:"));
    log_row->addWidget(progress_row, 1);
    layout->addLayout(log_row);
    // Whatever height a taller window adds goes to the log.
    layout->addWidget(log_view, 1);
}

// Adds up the text lines, the frame and the document margin, the last two both above and below.
// Ten lines at a spacing of 17, a frame of 1 and a margin of 4 give 170 + 2 + 8 = 180 pixels.
void ExtractionTab::keep_log_lines(int lines) {
    log_view->setMinimumHeight(lines * log_view->fontMetrics().lineSpacing() + 2 * log_view->frameWidth() +
                               2 * static_cast<int>(log_view->document()->documentMargin()));
}

// Only asks for the stop; the run ends later, through end_run. Disabling the button also keeps the
// message below in place, since on_progress and on_training write nothing while it is disabled.
void ExtractionTab::stop_run() {
    if (run_stop_) run_stop_->store(true);
    stop_btn->setEnabled(false);
    progress_label->setText("Stopping after the file under way...");
}

void ExtractionTab::on_progress(int done, int total) {
    // The clock starts when the first file is done, so time spent before that, such as training,
    // does not count towards the estimate. Without a report of file 1 the clock stays invalid and
    // no estimate is passed on.
    if (done == 1) first_done_.start();
    std::optional<double> left;
    if (first_done_.isValid()) left = seconds_left(done, total, first_done_.elapsed() / 1000.0);
    if (!stop_btn->isEnabled()) return;  // keeps "Stopping..." until the run ends
    progress_label->setText(QString::fromStdString(file_progress_text(done, total, left)));
}

void ExtractionTab::on_training(int step, int steps, const QString& what) {
    if (!stop_btn->isEnabled()) return;
    // Reaching the last step, such as 3 of 3, means training is over, and the line goes back to
    // counting files from 0 of run_total_.
    if (step >= steps) {
        progress_label->setText(QString::fromStdString(file_progress_text(0, run_total_, {})));
        return;
    }
    progress_label->setText(QString::fromStdString(training_progress_text(step, steps, what.toStdString())));
}

void ExtractionTab::end_run() {
    run_btn->setEnabled(true);
    stop_btn->setEnabled(false);
    // Reads the flag before the reset below drops it. A run that was not stopped keeps its last
    // progress text.
    if (run_stop_ && run_stop_->load()) progress_label->setText("Stopped");
    run_stop_.reset();
}



// Starts from the mode's initial values, so options without a control here keep their entries, and
// then writes the controls over them.
RunOptionValues ExtractionTab::shared_option_values() const {
    RunOptionValues v = initial_option_values(mode_);
    auto set = [&v](const RunOption& option, OptionValue value) { v[std::string(option.name)] = std::move(value); };
    auto flag = [](const QCheckBox* check) { return OptionValue{check->isChecked(), {}, {}}; };
    // With no folder chosen the initial entry stays; form_problem is where an empty folder is
    // reported.
    if (!output_row->output_dir.isEmpty()) set(OUTPUT_OPTION, {true, {}, {output_row->output_dir.toStdString()}});
    set(FORMAT_OPTION, {true, {}, {output_row->format_combo->currentText().toStdString()}});
    set(NORMALIZE_OPTION, {normalize_check->isChecked(), {normalize_spin->value()}, {}});
    // The rate is shown as text and sent as a number, so "44100" becomes 44100.0. It is written
    // only when the box is checked, while normalize above sends its number either way.
    if (resample_check->isChecked()) set(RESAMPLE_OPTION, {true, {double(resample_combo->currentText().toInt())}, {}});
    set(MONO_OPTION, flag(mono_check));
    set(DEDUP_OPTION, flag(dedup_check));
    set(SPLIT_OPTION, {split_group->split_check->isChecked(),
                       {double(split_group->train_pct_spin->value()), double(split_group->val_pct_spin->value()),
                        double(split_group->test_pct_spin->value())},
                       {}});
    set(PICK_ONE_OPTION, flag(random_one_check));
    set(FEATURES_OPTION, flag(save_features_check));
    set(REPORT_OPTION, flag(report_check));
    OptionValue formats{false, {}, {}};
    for (std::size_t i = 0; i < export_checks.size(); ++i)
        if (export_checks[i]->isChecked()) formats.words.emplace_back(EXPORT_OPTION.choices[i]);
    // The option counts as on exactly when at least one format is checked.
    formats.on = !formats.words.empty();
    set(EXPORT_OPTION, formats);
    return v;
}

// Returns the first problem found, or nothing when the run may start. The worker environment is
// looked at only once the form itself is in order.
std::optional<QString> ExtractionTab::form_problem(const std::vector<std::string>& files,
                                                   const std::optional<QString>& tab_problem) const {
    std::optional<std::string> mode_problem;
    if (tab_problem) mode_problem = tab_problem->toStdString();
    // The qualifier is needed, because inside this class the plain name means the member function
    // itself.
    const auto problem = corvane::form_problem(!files.empty(), !output_row->output_dir.isEmpty(),
                                               mode_problem, split_group->split_total());
    if (problem) return QString::fromStdString(*problem);
    if (auto environment = analysis::worker_environment_problem()) return QString::fromStdString(*environment);
    return std::nullopt;
}

// Both callbacks write to the same log view. They capture this, so the returned object must not be
// used after the page is gone.
RunFolderLog ExtractionTab::run_folder_log() {
    return {[this](const std::string& line) { append_log(line); }, [this](const std::string& line) { append_log(line); }};
}

void ExtractionTab::begin_run(int file_count) {
    run_btn->setEnabled(false);
    // The value goes back to 0 before the maximum changes: a leftover value of 20 above a new
    // maximum of 5 would make the bar reset itself.
    progress_bar->setValue(0);
    progress_bar->setMaximum(file_count);
    stop_btn->setEnabled(true);
    run_total_ = file_count;
    // Drops the last run's clock, so its elapsed time cannot enter the first estimate of this one.
    first_done_.invalidate();
    progress_label->setText(QString::fromStdString(file_progress_text(0, file_count, {})));
}

void ExtractionTab::append_log(const std::string& line) {
    // Appended as plain text, so characters such as < or & in a file name show up as they are.
    log_view->appendPlainText(QString::fromStdString(line));
}

}  // namespace corvane
