#include "gui/bf_classifier_tab.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>

#include "core/inputs.h"
#include "runs/run_messages.h"
#include "runs/run_options.h"

namespace corvane {

namespace {

QString label(const RunOption& option) {
    return QString::fromStdString(option_form_label(option, REGIONS_MODE));
}

QString text(std::string_view words) { return QString::fromUtf8(words.data(), qsizetype(words.size())); }

}  // namespace

BFClassifierTab::BFClassifierTab() : ExtractionTab(REGIONS_MODE) {
    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(
        "This tab finds regions in each file with the trained background/foreground/backfore "
        "classifier, built on Essentia feature extraction and a machine-learning toolkit, and "
        "exports the regions that match the filters below. The classifier is trained from the CSV "
        "tables shipped with the application once, the first time you click Extract after starting "
        "it, which takes several seconds.");
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addWidget(input_picker);

    auto* selection = new QGroupBox("Region selection");
    auto* sel_grid = new QGridLayout(selection);
    sel_grid->addWidget(new QLabel(label(REGIONS_DURATION_OPTION)), 0, 0);
    duration_spin = new QDoubleSpinBox;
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
    QCheckBox** checks[] = {&fore_check, &back_check, &backfore_check};
    for (std::size_t i = 0; i < std::size(checks); ++i) {
        auto* check = *checks[i] = new QCheckBox(text(TYPES_OPTION.choice_labels[i]));
        check->setChecked(std::find(initial_types.begin(), initial_types.end(), TYPES_OPTION.choices[i]) !=
                          initial_types.end());
        types->addWidget(check);
    }
    sel_grid->addLayout(types, 1, 1);
    sel_grid->addWidget(random_one_check, 2, 0, 1, 2);
    sel_grid->addWidget(new QLabel(label(CLASSIFIER_OPTION)), 3, 0);
    classifier_combo = new QComboBox;
    for (std::string_view choice : CLASSIFIER_OPTION.choice_labels) classifier_combo->addItem(text(choice));
    classifier_combo->setToolTip(
        "Ridge: the standard window classifier. Boosted trees: gradient-boosted trees (XGBoost), "
        "trained the first time a run uses them.");
    sel_grid->addWidget(classifier_combo, 3, 1);
    layout->addWidget(selection);

    auto* processing = new QGroupBox(PROCESSING_GROUP_TITLE);
    auto* proc_grid = new QGridLayout(processing);
    add_processing_rows(proc_grid, 0);
    layout->addWidget(processing);

    add_run_section(layout);
    connect(run_btn, &QPushButton::clicked, this, &BFClassifierTab::start_extraction);
}

std::set<std::string> BFClassifierTab::selected_types() const {
    std::set<std::string> types;
    const QCheckBox* checks[] = {fore_check, back_check, backfore_check};
    for (std::size_t i = 0; i < std::size(checks); ++i)
        if (checks[i]->isChecked()) types.insert(std::string(TYPES_OPTION.choices[i]));
    return types;
}

RegionSettings BFClassifierTab::build_settings() const {
    RegionSettings s;
    s.duration_sec = duration_spin->value();
    s.include_types = selected_types();
    s.classifier = classifier_kind(CLASSIFIER_OPTION.choices[static_cast<std::size_t>(
        std::max(classifier_combo->currentIndex(), 0))]);
    fill_shared_settings(s);
    return s;
}

void BFClassifierTab::start_extraction() {
    std::vector<std::string> skipped_run_folders;
    const std::vector<std::string> files = input_picker->resolved_files(&skipped_run_folders);
    std::optional<QString> types_problem;
    if (selected_types().empty()) types_problem = NO_REGION_TYPE_PROBLEM;
    if (auto problem = form_problem(files, types_problem)) {
        log_view->appendPlainText(*problem);
        return;
    }
    const RegionSettings settings = build_settings();
    const auto run_dir = create_run_dir(std::string(REGIONS_MODE.run_prefix));
    if (!run_dir) return;

    begin_run(static_cast<int>(files.size()));
    append_log(created_folder_line(*run_dir));
    append_log(regions_start_line(files.size(), *run_dir));
    for (const auto& skipped : skipped_run_folders) append_log(skipped_run_folder_line(skipped));

    thread = new QThread;
    worker = new BFClassifierWorker(files, *run_dir, settings);
    worker->moveToThread(thread);
    start_run_thread(thread.data(), worker.data(), &BFClassifierWorker::finished, this,
                     &BFClassifierTab::on_finished);
}

void BFClassifierTab::on_finished(int ok, int failed, qlonglong written, qlonglong skipped_other) {
    append_log(regions_summary_line(ok, failed, written, skipped_other));
    run_btn->setEnabled(true);
}

}  // namespace corvane
