#pragma once
// The background workers of the two tabs. Each wraps one headless run function (the same one the
// CLI calls) and turns its callbacks into queued signals for the window thread.

#include <QObject>
#include <QString>

#include "runs/fixed_run.h"
#include "runs/run_folder.h"
#include "runs/run_open.h"
#include "runs/run_types.h"
#include "gui/run_registry.h"
#include "regions/region_run.h"

namespace corvane {

// What both workers share: the log and progress signals and the stop flag the run asks between
// files (set by the tab's Stop, and when the program ends during a run).
class RunWorker : public QObject {
    Q_OBJECT
public:
    StopFlag stop_flag() const { return stop_; }

signals:
    void log(const QString& text);
    void progress(int done, int total);
    // The run wrote its report (emitted before `finished`).
    void report_written(const QString& path);
    // The classifier's models are being trained: step `step` of `steps` (`steps` when done).
    void training(int step, int steps, const QString& what);

protected:
    RunWorker() = default;
    // Log and progress emit the signals; the feature step writes features.csv on request.
    RunCallbacks make_callbacks();
    void announce_report(const RunTotals& totals);
    // The export the settings ask for, of the finished run in `run_dir` (not of a stopped one),
    // its lines (or why it failed) to the log.
    void export_at_end(const CommonRunSettings& settings, const std::string& run_dir);

private:
    StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
};

class FixedLengthWorker : public RunWorker {
    Q_OBJECT
public:
    explicit FixedLengthWorker(OpenedRun<FixedSettings> run);

    OpenedRun<FixedSettings> opened;

signals:
    void finished(int ok, int failed, qlonglong total_written, qlonglong total_silent,
                  qlonglong total_other);

public slots:
    void run();
};

class BFClassifierWorker : public RunWorker {
    Q_OBJECT
public:
    // A run opened with its run folder's set-up (the models it keeps) left for this thread.
    explicit BFClassifierWorker(OpenedRun<RegionSettings> run);

    OpenedRun<RegionSettings> opened;

signals:
    // `confidence_dropped`: what the confidence filter dropped; -1 for a run without one.
    void finished(int ok, int failed, qlonglong total_written, qlonglong total_other, qlonglong confidence_dropped);

public slots:
    void run();
};

}  // namespace corvane
