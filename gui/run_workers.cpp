#include "gui/run_workers.h"

#include <exception>
#include <iostream>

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

void BFClassifierWorker::run() {
    RegionRunTotals totals;
    try {
        totals = run_regions(audio_files, run_dir, settings, make_callbacks());
    } catch (const std::exception& e) {
        report_unexpected(this, e.what());
    }
    announce_report(totals);
    emit finished(totals.ok, totals.failed, totals.total_written, totals.total_other);
}

}  // namespace corvane
