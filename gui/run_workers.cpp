#include "gui/run_workers.h"

#include <exception>
#include <iostream>

#include "features/feature_step.h"
#include "regions/model_file.h"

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
    callbacks.stop_requested = [stop = stop_] { return stop->load(); };
    return callbacks;
}

void RunWorker::announce_report(const RunTotals& totals) {
    if (!totals.report_path.empty()) emit report_written(QString::fromStdString(totals.report_path));
}

FixedLengthWorker::FixedLengthWorker(std::vector<std::string> audio_files_, std::string run_dir_,
                                     FixedSettings settings_)
    : audio_files(std::move(audio_files_)),
      run_dir(std::move(run_dir_)),
      corpus_dir(run_dir + "/corpus"),
      settings(std::move(settings_)) {}

void FixedLengthWorker::run() {
    FixedRunTotals totals;
    try {
        totals = run_fixed_length(audio_files, run_dir, settings, make_callbacks());
    } catch (const std::exception& e) {
        report_unexpected(this, e.what());
    }
    announce_report(totals);
    emit finished(totals.ok, totals.failed, totals.total_written, totals.total_silent,
                  totals.total_other);
}

BFClassifierWorker::BFClassifierWorker(std::vector<std::string> audio_files_, std::string run_dir_,
                                       RegionSettings settings_)
    : audio_files(std::move(audio_files_)),
      run_dir(std::move(run_dir_)),
      corpus_dir(run_dir + "/corpus"),
      settings(std::move(settings_)) {}

BFClassifierWorker::BFClassifierWorker(RunFolderPlan plan_, RegionSettings settings_)
    : audio_files(plan_.files),
      run_dir(plan_.work_dir),
      corpus_dir(run_dir + "/corpus"),
      settings(std::move(settings_)),
      plan(std::move(plan_)) {}

void BFClassifierWorker::run() {
    RegionRunTotals totals;
    try {
        RegionSettings run_settings = settings;
        RunCallbacks callbacks = make_callbacks();
        bool ready = true;
        if (plan) {
            // The run folder keeps its models, so a resumed run predicts as the first part did.
            try {
                run_settings.models_file = keep_run_models(plan->run_dir, settings.models_file, settings.classifier);
                callbacks.journal = plan->journal.get();
            } catch (const std::exception& e) {
                emit log(QString::fromStdString(e.what()));
                totals.failed = static_cast<int>(audio_files.size());
                ready = false;
            }
        }
        if (ready) totals = run_regions(audio_files, run_dir, run_settings, callbacks);
    } catch (const std::exception& e) {
        report_unexpected(this, e.what());
    }
    announce_report(totals);
    emit finished(totals.ok, totals.failed, totals.total_written, totals.total_other,
                  filters_confidence(settings) ? totals.total_confidence : -1);
}

}  // namespace corvane
