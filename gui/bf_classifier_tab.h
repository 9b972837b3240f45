#pragma once

#include <QGroupBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QSpinBox>
#include <QDoubleSpinBox>
#include <QToolButton>

#include <array>
#include <functional>
#include <set>
#include <string>

#include "gui/extraction_tab.h"
#include "gui/run_workers.h"
#include "regions/region_run.h"

class QVBoxLayout;

namespace corvane {

// The page of the region run: classifier regions of the chosen types, trimmed to one duration.
class BFClassifierTab : public ExtractionTab {
    Q_OBJECT
public:
    BFClassifierTab();

    // "fore", "back" and "backfore" for the checked boxes.
    std::set<std::string> selected_types() const;
    // The form's values of the mode's options, as the CLI's parser gives them.
    RunOptionValues option_values() const;
    RegionRequest build_settings() const;

    // The latest run's thread and worker; they delete themselves when the run is over.
    // (`thread` hides QObject::thread() inside this class.)
    QPointer<QThread> thread;
    QPointer<BFClassifierWorker> worker;

    QDoubleSpinBox* duration_spin = nullptr;
    QCheckBox* fore_check = nullptr;
    QCheckBox* back_check = nullptr;
    QCheckBox* backfore_check = nullptr;
    // Under the designed groups, folded at first: every option beyond them, in the groups
    // below, inside a scroll area.
    QWidget* more_options = nullptr;
    QToolButton* more_options_btn = nullptr;  // checked: unfolded
    QScrollArea* more_options_area = nullptr;

    // Its first group: the classifier, the report (report_check, open_report_btn) and labels.
    QGroupBox* classifier_group = nullptr;
    // --classifier: one entry per kind, in its order; the first (the ridge) selected.
    QComboBox* classifier_combo = nullptr;
    QCheckBox* labels_check = nullptr;  // --labels

    // The silence filter and tiling of excerpts.
    QGroupBox* excerpts_group = nullptr;
    QCheckBox* silence_check = nullptr;
    QSpinBox* silence_spin = nullptr;
    QCheckBox* tile_check = nullptr;

    // Then the confidence column, thresholds (all types, or one type) and the cap per type.
    QGroupBox* confidence_group = nullptr;
    QCheckBox* confidence_check = nullptr;
    QCheckBox* min_confidence_check = nullptr;
    QDoubleSpinBox* min_confidence_spin = nullptr;
    // Per type, in the order of the types: fore, back, backfore.
    std::array<QCheckBox*, 3> type_confidence_checks{};
    std::array<QDoubleSpinBox*, 3> type_confidence_spins{};
    QCheckBox* cap_check = nullptr;
    QSpinBox* cap_spin = nullptr;

    // The group after it: the models the classifier uses, and a resumable run folder.
    QGroupBox* models_group = nullptr;
    QComboBox* models_combo = nullptr;  // "Built-in", then the models files chosen
    QPushButton* choose_models_btn = nullptr;
    QPushButton* train_btn = nullptr;
    QCheckBox* run_dir_check = nullptr;
    QLineEdit* run_dir_edit = nullptr;
    QPushButton* choose_run_dir_btn = nullptr;
    // Asked before a run takes up an unfinished run of the chosen folder; a dialog unless set.
    std::function<bool(const QString& question)> confirm_resume;

public slots:
    void start_extraction();
    void choose_models_file();
    // Adds a models file to the choice (once) and selects it.
    void add_models_file(const QString& path);
    void choose_run_dir();
    void open_train_dialog();
    void on_finished(int ok, int failed, qlonglong written, qlonglong skipped_other, qlonglong confidence_dropped);

private:
    // The page's parts, each with its controls; make_more_options gives the folding part's body.
    QGroupBox* make_selection_group();
    QVBoxLayout* make_more_options();
    QGroupBox* make_classifier_group();
    QGroupBox* make_excerpts_group();
    QGroupBox* make_confidence_group();
    QGroupBox* make_models_group();
    // When the chosen run folder holds an unfinished run of these settings and files, whether the
    // user wants to resume it; true when there is nothing to ask.
    bool resume_agreed(const RegionRequest& request, const std::vector<std::string>& files);
};

}  // namespace corvane
