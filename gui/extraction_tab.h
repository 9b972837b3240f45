#pragma once
// What the two tabs have in common: the shared controls, the form checks, the run folder, and
// the start of a worker on its own thread. Each tab lays out its own page and builds its own
// settings; a run follows the same road in both.

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "gui/form_parts.h"
#include "gui/run_registry.h"
#include "gui/run_workers.h"
#include "runs/option_binding.h"
#include "runs/run_options.h"

class QGridLayout;
class QHBoxLayout;
class QVBoxLayout;

namespace corvane {

// A single '&' in a group box title marks a shortcut and is not shown; "&&" shows as "&".
inline constexpr const char* PROCESSING_GROUP_TITLE = "Filtering && processing";
// The region page's part that holds every option beyond the designed ones, and its groups.
inline constexpr const char* MORE_OPTIONS_TITLE = "More options: classifier, report, labels, silence and tiling, confidence, models, run folder";
inline constexpr const char* CLASSIFIER_GROUP_TITLE = "Classifier, report and labels";
inline constexpr const char* EXCERPTS_GROUP_TITLE = "Silence and tiling";
inline constexpr const char* CONFIDENCE_GROUP_TITLE = "Confidence";
inline constexpr const char* MODELS_GROUP_TITLE = "Classifier models and run folder";
inline constexpr const char* NO_RUN_FOLDER_PROBLEM = "Choose a run folder first.";

class ExtractionTab : public QWidget {
    Q_OBJECT
public:
    InputFileListWidget* input_picker = nullptr;
    QCheckBox* random_one_check = nullptr;
    QCheckBox* normalize_check = nullptr;
    QDoubleSpinBox* normalize_spin = nullptr;
    QCheckBox* resample_check = nullptr;
    QComboBox* resample_combo = nullptr;
    QCheckBox* mono_check = nullptr;
    QCheckBox* dedup_check = nullptr;
    QCheckBox* save_features_check = nullptr;
    // Below the shared processing rows: write report.html with the run, and open the latest one.
    QCheckBox* report_check = nullptr;
    QPushButton* open_report_btn = nullptr;
    // Under the report's row: the formats to export the run folder in when the run is done, one
    // check box per format in the option's order.
    std::vector<QCheckBox*> export_checks;
    SplitGroup* split_group = nullptr;
    OutputRow* output_row = nullptr;
    QPushButton* run_btn = nullptr;
    QProgressBar* progress_bar = nullptr;
    QPlainTextEdit* log_view = nullptr;
    // In the row of the "Log:" caption: the file under way with the time left, and Stop.
    QWidget* progress_row = nullptr;
    QLabel* progress_label = nullptr;
    QPushButton* stop_btn = nullptr;

    // The report of this tab's latest run that wrote one; empty until then.
    QString report_path;

public slots:
    // Opens report_path in the system's browser.
    void open_report();
    void on_report_written(const QString& path);
    // The stop of closing the window: the file under way ends, the manifest of the files done
    // is written, and the log says how far the run got.
    void stop_run();
    void on_progress(int done, int total);
    void on_training(int step, int steps, const QString& what);

protected:
    // Creates the shared controls (not yet laid out) with the mode's labels, their initial values
    // and wiring.
    explicit ExtractionTab(const RunMode& mode);

    // Normalisation, resampling and mono, duplicate skipping, feature saving and (unless
    // `with_report` is false) the report row and the export row, from `row` down.
    void add_processing_rows(QGridLayout* grid, int row, bool with_report = true);
    // The report's box and its Open button, in one row.
    QHBoxLayout* make_report_row();
    // "Export as:" and a box per format, in one row.
    QHBoxLayout* make_export_row();
    // The split group, the output row, the run button, the progress bar and the log.
    void add_run_section(QVBoxLayout* layout);
    // The log keeps room for this many lines however small the window.
    void keep_log_lines(int lines);

    // The first form problem, in the order the user is told about them; `tab_problem` is the
    // tab's own check, which comes after the output folder and before the split.
    std::optional<QString> form_problem(const std::vector<std::string>& files,
                                        const std::optional<QString>& tab_problem = {}) const;
    // Opening a run logs its folder's lines and errors here.
    RunFolderLog run_folder_log();
    void begin_run(int file_count);
    // The run's end, after its summary line: Run again, Stop no longer.
    void end_run();
    void append_log(const std::string& line);

    // The values of the shared controls' options, as the CLI's parser gives them, over the
    // mode's initial values (the options the window has no control for keep those).
    RunOptionValues shared_option_values() const;

    // Wires a worker already moved to `run_thread` to this tab and starts the thread. The
    // worker and the thread delete themselves when the run is over.
    template <typename Worker, typename Tab, typename... Counts>
    void start_run_thread(QThread* run_thread, Worker* run_worker,
                          void (Worker::*finished)(Counts...), Tab* tab,
                          void (Tab::*on_finished)(Counts...)) {
        connect(run_thread, &QThread::started, run_worker, &Worker::run);
        connect(run_worker, &RunWorker::log, log_view, &QPlainTextEdit::appendPlainText);
        connect(run_worker, &RunWorker::progress, progress_bar,
                [bar = progress_bar](int done, int) { bar->setValue(done); });
        connect(run_worker, &RunWorker::progress, this, &ExtractionTab::on_progress);
        connect(run_worker, &RunWorker::training, this, &ExtractionTab::on_training);
        connect(run_worker, &RunWorker::report_written, this, &ExtractionTab::on_report_written);
        connect(run_worker, finished, tab, on_finished);
        connect(run_worker, finished, run_thread, &QThread::quit);
        connect(run_worker, finished, run_worker, &QObject::deleteLater);
        connect(run_thread, &QThread::finished, run_thread, &QObject::deleteLater);
        run_stop_ = run_worker->stop_flag();
        track_run(run_thread, run_stop_);
        run_thread->start();
    }

private:
    const RunMode& mode_;
    StopFlag run_stop_;          // the latest run's
    QElapsedTimer first_done_;   // started when the run's first file is done
    int run_total_ = 0;
};

}  // namespace corvane
