#include "gui/fixed_length_tab.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "core/inputs.h"
#include "gui/run_messages.h"

namespace corvane {
namespace {

QDoubleSpinBox* seconds_spin(double value) {
    auto* spin = new QDoubleSpinBox;
    spin->setDecimals(2);
    spin->setRange(0.1, 3600.0);
    spin->setValue(value);
    return spin;
}

}  // namespace

FixedLengthTab::FixedLengthTab() : ExtractionTab("Keep only one randomly-chosen segment per file") {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(input_picker);

    auto* segmentation = new QGroupBox("Segmentation");
    auto* seg_grid = new QGridLayout(segmentation);
    seg_grid->addWidget(new QLabel("Duration (s):"), 0, 0);
    // The initial value goes in before the hop follows the duration; the hop box comes after.
    duration_spin = seconds_spin(5.0);
    connect(duration_spin, &QDoubleSpinBox::valueChanged, this, &FixedLengthTab::sync_hop_default);
    seg_grid->addWidget(duration_spin, 0, 1);
    overlap_check = new QCheckBox("Enable overlap (hop < duration)");
    connect(overlap_check, &QCheckBox::toggled, this, &FixedLengthTab::on_overlap_toggled);
    seg_grid->addWidget(overlap_check, 0, 2);
    seg_grid->addWidget(new QLabel("Hop (s):"), 0, 3);
    hop_spin = seconds_spin(5.0);
    hop_spin->setEnabled(false);
    seg_grid->addWidget(hop_spin, 0, 4);
    seg_grid->addWidget(random_one_check, 1, 0, 1, 5);
    layout->addWidget(segmentation);

    auto* processing = new QGroupBox(PROCESSING_GROUP_TITLE);
    auto* proc_grid = new QGridLayout(processing);
    silence_check = new QCheckBox("Skip near-silent segments, threshold (dBFS):");
    silence_spin = new QSpinBox;
    silence_spin->setRange(-90, 0);
    silence_spin->setValue(-40);
    silence_spin->setEnabled(false);
    connect(silence_check, &QCheckBox::toggled, silence_spin, &QWidget::setEnabled);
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
    if (!on) hop_spin->setValue(duration_spin->value());
}

FixedSettings FixedLengthTab::build_settings() const {
    FixedSettings s;
    s.duration_sec = duration_spin->value();
    s.hop_sec = overlap_check->isChecked() ? hop_spin->value() : duration_spin->value();
    s.silence_thresh_dbfs.reset();
    if (silence_check->isChecked()) s.silence_thresh_dbfs = silence_spin->value();
    fill_shared_settings(s);
    return s;
}

void FixedLengthTab::start_extraction() {
    std::vector<std::string> skipped_run_folders;
    const std::vector<std::string> files = input_picker->resolved_files(&skipped_run_folders);
    if (auto problem = form_problem(files)) {
        log_view->appendPlainText(*problem);
        return;
    }
    const FixedSettings settings = build_settings();
    const auto run_dir = create_run_dir("fixed_length_extraction");
    if (!run_dir) return;

    begin_run(static_cast<int>(files.size()));
    append_log(created_folder_line(*run_dir));
    append_log(fixed_start_line(settings.duration_sec, settings.hop_sec, files.size(), *run_dir));
    for (const auto& skipped : skipped_run_folders) append_log(skipped_run_folder_line(skipped));

    thread = new QThread;
    worker = new FixedLengthWorker(files, *run_dir, settings);
    worker->moveToThread(thread);
    start_run_thread(thread.data(), worker.data(), &FixedLengthWorker::finished, this,
                     &FixedLengthTab::on_finished);
}

void FixedLengthTab::on_finished(int ok, int failed, qlonglong written, qlonglong skipped_silent,
                                 qlonglong skipped_other) {
    append_log(fixed_summary_line(ok, failed, written, skipped_silent, skipped_other));
    run_btn->setEnabled(true);
}

}  // namespace corvane
