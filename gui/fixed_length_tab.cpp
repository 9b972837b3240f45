/*
 * Builds the page for cutting files into windows of one length and carries a run from the form to
 * its last log line. The constructor places the controls ExtractionTab has already created among
 * its own. start_extraction resolves the inputs, checks the form, turns it into a FixedRequest
 * through option_values and opens the run folder, then hands the run to a worker on its own
 * thread. The worker's counts come back to on_finished, which closes the log and ends the run.
 */
#include "gui/fixed_length_tab.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "core/inputs.h"
#include "runs/run_messages.h"
#include "runs/run_options.h"

namespace corvane {
namespace {

// A spin box with the option's decimals, range and initial value.
QDoubleSpinBox* seconds_spin(const RunOption& option) {
    auto* spin = new QDoubleSpinBox;
    spin->setDecimals(option.decimals);
    spin->setRange(option.min, option.max);
    spin->setValue(option.initial);
    return spin;
}

QString label(const RunOption& option) {
    return QString::fromStdString(option_form_label(option, FIXED_MODE));
}

}  // namespace

FixedLengthTab::FixedLengthTab() : ExtractionTab(FIXED_MODE) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(input_picker);

    auto* segmentation = new QGroupBox("Segmentation");
    auto* seg_grid = new QGridLayout(segmentation);
    seg_grid->addWidget(new QLabel(label(FIXED_DURATION_OPTION)), 0, 0);
    // The initial value goes in before the hop follows the duration; the hop box comes after.
    duration_spin = seconds_spin(FIXED_DURATION_OPTION);
    // From here a change of duration calls sync_hop_default, which reads overlap_check and
    // hop_spin; both are still null, so the duration must not change until they exist.
    connect(duration_spin, &QDoubleSpinBox::valueChanged, this, &FixedLengthTab::sync_hop_default);
    seg_grid->addWidget(duration_spin, 0, 1);
    overlap_check = new QCheckBox("Enable overlap (hop < duration)");
    connect(overlap_check, &QCheckBox::toggled, this, &FixedLengthTab::on_overlap_toggled);
    seg_grid->addWidget(overlap_check, 0, 2);
    seg_grid->addWidget(new QLabel(label(HOP_OPTION)), 0, 3);
    hop_spin = seconds_spin(HOP_OPTION);
    hop_spin->setEnabled(false);
    seg_grid->addWidget(hop_spin, 0, 4);
    duration_spin->setToolTip(option_tooltip(FIXED_DURATION_OPTION));
    hop_spin->setToolTip(option_tooltip(HOP_OPTION));
    overlap_check->setToolTip("Lets the hop differ from the duration; off, windows lie side by side.");
    seg_grid->addWidget(random_one_check, 1, 0, 1, 5);
    layout->addWidget(segmentation);

    auto* processing = new QGroupBox(PROCESSING_GROUP_TITLE);
    auto* proc_grid = new QGridLayout(processing);
    // Creates both silence widgets through reference parameters, so it has to come before they are
    // added to the grid.
    make_switched_spin(SILENCE_THRESH_OPTION, label(SILENCE_THRESH_OPTION), silence_check, silence_spin);
    proc_grid->addWidget(silence_check, 0, 0);
    proc_grid->addWidget(silence_spin, 0, 1);
    add_processing_rows(proc_grid, 1);
    layout->addWidget(processing);

    add_run_section(layout);
    connect(run_btn, &QPushButton::clicked, this, &FixedLengthTab::start_extraction);
}

void FixedLengthTab::sync_hop_default(double value) {
    if (!overlap_check->isChecked()) hop_spin->setValue(value);
}

void FixedLengthTab::on_overlap_toggled(bool on) {
    hop_spin->setEnabled(on);
    // Discards a typed hop: with duration 3 and hop 1, switching overlap off shows 3, and
    // switching it on again starts from 3.
    if (!on) hop_spin->setValue(duration_spin->value());
}

RunOptionValues FixedLengthTab::option_values() const {
    RunOptionValues v = shared_option_values();
    v[std::string(FIXED_DURATION_OPTION.name)] = {true, {duration_spin->value()}, {}};
    // With overlap off, the number mirrored in the hop box is not sent; the entry stays as
    // shared_option_values left it.
    if (overlap_check->isChecked()) v[std::string(HOP_OPTION.name)] = {true, {hop_spin->value()}, {}};
    if (silence_check->isChecked())
        v[std::string(SILENCE_THRESH_OPTION.name)] = {true, {double(silence_spin->value())}, {}};
    return v;
}

FixedRequest FixedLengthTab::build_settings() const { return from_option_values<FixedRequest>(option_values()); }

void FixedLengthTab::start_extraction() {
    std::vector<std::string> skipped_run_folders, unreadable;
    const std::vector<std::string> files = input_picker->resolved_files(&skipped_run_folders, &unreadable);
    if (auto problem = form_problem(files)) {
        for (const auto& line : unreadable) log_view->appendPlainText(QString::fromStdString(line));
        log_view->appendPlainText(*problem);
        return;
    }
    // The folder is opened before begin_run, so a run that is not ready returns without the form
    // having entered its running state.
    OpenedRun<FixedSettings> run = open_run(run_folder_log(), build_settings(), files);
    if (run.state != RunTargetOpened::ready) return;

    // This refers into `run`, which is moved into the worker below, so the settings and the run
    // folder must be read before that.
    const FixedSettings& settings = run.settings;
    begin_run(static_cast<int>(files.size()));
    append_log(fixed_start_line(settings.duration_sec, settings.hop_sec, files.size(), run.target.run_dir));
    for (const auto& skipped : skipped_run_folders) append_log(skipped_run_folder_line(skipped));
    for (const auto& line : unreadable) append_log(line);

    // Neither object gets a parent: moveToThread refuses an object that has one, and
    // start_run_thread arranges their deletion, after which the QPointers read null.
    thread = new QThread;
    worker = new FixedLengthWorker(std::move(run));
    worker->moveToThread(thread);
    start_run_thread(thread.data(), worker.data(), &FixedLengthWorker::finished, this,
                     &FixedLengthTab::on_finished);
}

void FixedLengthTab::on_finished(int ok, int failed, qlonglong written, qlonglong skipped_silent,
                                 qlonglong skipped_other) {
    append_log(fixed_summary_line(ok, failed, written, skipped_silent, skipped_other));
    end_run();
}

}  // namespace corvane
