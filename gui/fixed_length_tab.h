#pragma once

#include <QPointer>
#include <QSpinBox>

#include "runs/fixed_run.h"
#include "gui/extraction_tab.h"
#include "gui/run_workers.h"

namespace corvane {

// The page of the fixed-length run: windows of one duration, stepping by the hop.
class FixedLengthTab : public ExtractionTab {
    Q_OBJECT
public:
    FixedLengthTab();

    // The settings of a run as the form stands; the hop is the duration unless overlap is on.
    // The form's values of the mode's options, as the CLI's parser gives them.
    RunOptionValues option_values() const;
    FixedRequest build_settings() const;

    // The latest run's thread and worker; they delete themselves when the run is over.
    // (`thread` hides QObject::thread() inside this class.)
    QPointer<QThread> thread;
    QPointer<FixedLengthWorker> worker;

    QDoubleSpinBox* duration_spin = nullptr;
    QCheckBox* overlap_check = nullptr;
    QDoubleSpinBox* hop_spin = nullptr;
    QCheckBox* silence_check = nullptr;
    QSpinBox* silence_spin = nullptr;

public slots:
    void sync_hop_default(double value);
    void on_overlap_toggled(bool on);
    void start_extraction();
    void on_finished(int ok, int failed, qlonglong written, qlonglong skipped_silent,
                     qlonglong skipped_other);
};

}  // namespace corvane
