#pragma once

#include <QPointer>
#include <set>
#include <string>

#include "gui/extraction_tab.h"
#include "gui/run_workers.h"
#include "regions/region_run.h"

namespace corvane {

// The page of the region run: classifier regions of the chosen types, trimmed to one duration.
class BFClassifierTab : public ExtractionTab {
    Q_OBJECT
public:
    BFClassifierTab();

    // "fore", "back" and "backfore" for the checked boxes.
    std::set<std::string> selected_types() const;
    RegionSettings build_settings() const;

    // The latest run's thread and worker; they delete themselves when the run is over.
    // (`thread` hides QObject::thread() inside this class.)
    QPointer<QThread> thread;
    QPointer<BFClassifierWorker> worker;

    QDoubleSpinBox* duration_spin = nullptr;
    QCheckBox* fore_check = nullptr;
    QCheckBox* back_check = nullptr;
    QCheckBox* backfore_check = nullptr;
    // --classifier: one entry per kind, in its order; the first (the ridge) selected.
    QComboBox* classifier_combo = nullptr;

public slots:
    void start_extraction();
    void on_finished(int ok, int failed, qlonglong written, qlonglong skipped_other);
};

}  // namespace corvane
