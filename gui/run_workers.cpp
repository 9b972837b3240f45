/*
 * Takes an opened run through to its closing signal. Each run() builds callbacks that emit the
 * worker's signals, passes them to its run function, exports the result, announces the report and
 * emits finished last. An exception derived from std::exception becomes a log line on the way, so
 * the closing steps still happen with the totals at hand. One shared stop flag is read by the run
 * through its callbacks and once more before the export.
 */
#include "gui/run_workers.h"

#include <exception>
#include <iostream>

#include "export/run_export.h"
#include "features/feature_step.h"

namespace corvane {
namespace {

// The run functions never throw; should one do so anyway, the tab must still hear `finished`.
void report_unexpected(RunWorker* worker, const char* what) {
    std::cerr << "run failed: " << what << '\n';
    emit worker->log(QString("Run failed: %1").arg(QString::fromUtf8(what)));
}

}  // namespace

RunCallbacks RunWorker::make_callbacks() {
    RunCallbacks callbacks;
    callbacks.log = [this](const std::string& line) { emit log(QString::fromStdString(line)); };
    callbacks.progress = [this](int done, int total) { emit progress(done, total); };
    callbacks.training_progress = [this](int step, int steps, const std::string& what) {
        emit training(step, steps, QString::fromStdString(what));
    };
    callbacks.feature_step = _write_feature_rows_if_requested;
    // Holds its own reference to the flag and reads it at each question, so a stop set during the
    // run is seen. The signal lambdas above borrow the worker, which must outlive them.
    callbacks.stop_requested = [stop = stop_] { return stop->load(); };
    return callbacks;
}

void RunWorker::announce_report(const RunTotals& totals) {
    if (!totals.report_path.empty()) emit report_written(QString::fromStdString(totals.report_path));
}

void RunWorker::export_at_end(const CommonRunSettings& settings, const std::string& run_dir) {
    if (!settings.export_formats || settings.export_formats->empty() || stop_->load()) return;
    std::vector<std::string> formats;
    // Walks the option's choices, not the set, so the formats come in that order and a name
    // outside the choices is dropped: choices a, b, c with c and a asked for give a, c.
    for (std::string_view f : EXPORT_OPTION.choices)
        if (settings.export_formats->count(std::string(f))) formats.emplace_back(f);
    try {
        for (const ExportWritten& w : export_run(run_dir, formats, export_options(settings)))
            emit log(QString::fromStdString(export_line(w)));
    } catch (const std::exception& e) {
        // Caught here, so a failed export leaves the run's totals in force and is not logged as a
        // failed run.
        emit log(QString::fromStdString(std::string("Could not export: ") + e.what()));
    }
}

FixedLengthWorker::FixedLengthWorker(OpenedRun<FixedSettings> run) : opened(std::move(run)) {}

void FixedLengthWorker::run() {
    FixedRunTotals totals;
    try {
        totals = run_fixed_length(opened.target.files, opened.target.run_dir, opened.settings, make_callbacks());
        export_at_end(opened.settings, opened.target.run_dir);
    } catch (const std::exception& e) {
        report_unexpected(this, e.what());
    }
    announce_report(totals);
    emit finished(totals.ok, totals.failed, totals.total_written, totals.total_silent,
                  totals.total_other);
}

BFClassifierWorker::BFClassifierWorker(OpenedRun<RegionSettings> run) : opened(std::move(run)) {}

void BFClassifierWorker::run() {
    RegionRunTotals totals;
    try {
        RunCallbacks callbacks = make_callbacks();
        // Borrowed from the plan that `opened` holds, so the plan must stay in place until
        // run_regions returns.
        if (opened.target.plan) callbacks.journal = opened.target.plan->journal.get();
        bool ready = true;
        try {
            opened.finish_set_up();
        } catch (const std::exception& e) {
            // A failed set-up fails the whole run: with 12 files, failed becomes 12 and neither
            // the run nor the export starts.
            emit log(QString::fromStdString(e.what()));
            totals.failed = static_cast<int>(opened.target.files.size());
            ready = false;
        }
        if (ready) {
            totals = run_regions(opened.target.files, opened.target.run_dir, opened.settings, callbacks);
            export_at_end(opened.settings, opened.target.plan ? opened.target.plan->run_dir : opened.target.run_dir);
        }
    } catch (const std::exception& e) {
        report_unexpected(this, e.what());
    }
    announce_report(totals);
    emit finished(totals.ok, totals.failed, totals.total_written, totals.total_other,
                  filters_confidence(opened.settings) ? totals.total_confidence : -1);
}

}  // namespace corvane
