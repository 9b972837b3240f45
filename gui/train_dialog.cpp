/*
 * Gathers the paths for a training, runs it in the background and shows how it went. The dialog
 * copies its fields into settings, hands them to a worker on a new thread and follows it through
 * log, progress and finished signals. Done, stopped and failed each end in one finished signal,
 * which enables Train again, ends the thread and lets worker and thread delete themselves. Closing
 * or destroying the dialog sets the shared stop flag and waits for the thread.
 */
#include "gui/train_dialog.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <exception>

#include "util/text_format.h"

namespace corvane {

QString held_out_line(const FolderTrainingOutcome& outcome) {
    if (!outcome.held_out_accuracy)
        return "Held-out files: too few files of every label to score the classifier.";
    // The windows are the sum of the rows per label: 500, 300 and 200 make 1000. An accuracy of
    // 0.875 is shown as 87.5%.
    std::size_t windows = 0;
    for (std::size_t n : outcome.tables.label_rows) windows += n;
    return QString::fromStdString("Held-out files: " + format_fixed(100.0 * *outcome.held_out_accuracy, 1) +
                                  "% of " + std::to_string(windows) + " windows labelled right (" +
                                  std::to_string(outcome.folds) + " folds of files).");
}

void TrainWorker::run() {
    try {
        // The lambdas only emit signals or read the atomic flag: widgets belong to the window
        // thread and must not be touched from here.
        const FolderTrainingOutcome outcome = train_models_from_folders(
            settings_, [this](const std::string& line) { emit log(QString::fromStdString(line)); },
            [this](std::size_t done, std::size_t total) { emit progress(int(done), int(total)); },
            [flag = stop] { return flag->load(); });
        emit log(held_out_line(outcome));
        emit finished(true, "Done. Choose the models file on the region page's Models row.");
    } catch (const RunStopped&) {
        // Handlers are tried in order, so this one stays ahead of the general one to keep a stop
        // from being shown as a failure.
        emit finished(false, "Stopped: no models were saved.");
    } catch (const std::exception& e) {
        emit finished(false, QString("Training failed: %1").arg(QString::fromStdString(e.what())));
    }
}

TrainDialog::TrainDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Train on my folders");
    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(
        "Trains the region classifier on your own labelled audio: a corpus folder holding fore/, "
        "back/ and backfore/ folders of audio files. With a ratings file (file,arousal,valence) "
        "the arousal and valence models are trained too; without it they come from the shipped "
        "tables. Annotated recordings can be added, or used instead: audio files each with an "
        "Audacity label track beside it ({stem}.txt), whose windows take the label of their span, or "
        "the run folder of a region run that wrote labels for review, once you corrected them. "
        "The tables are kept beside the models file.");
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* grid = new QGridLayout;
    // `edit` refers to one of the dialog's own pointers, so the new field is stored in the member
    // itself. The choose handler reads that member only on a click, when it is already set.
    auto row = [&](int r, const char* label, QLineEdit*& edit, const char* tip, auto choose) {
        grid->addWidget(new QLabel(label), r, 0);
        edit = new QLineEdit;
        edit->setToolTip(tip);
        grid->addWidget(edit, r, 1);
        auto* browse = new QPushButton("Browse...");
        browse->setToolTip(tip);
        grid->addWidget(browse, r, 2);
        connect(browse, &QPushButton::clicked, this, choose);
    };
    row(0, "Corpus folder:", corpus_edit, "The folder holding fore/, back/ and backfore/.", [this] {
        const QString d = QFileDialog::getExistingDirectory(this, "Select corpus folder");
        // A cancelled dialog gives an empty string, which must not wipe a path already entered;
        // the other rows do the same.
        if (!d.isEmpty()) corpus_edit->setText(d);
    });
    row(1, "Annotated recordings (optional):", labels_edit,
        "A folder of audio files, each with its Audacity label track beside it ({stem}.txt: start, end "
        "and fore, back, backfore or none per line); a window wholly inside a span gets its label. "
        "Or a region run folder (or its labels/ folder) whose review labels you corrected: each "
        "track is read onto the run's own source file.",
        [this] {
            const QString d = QFileDialog::getExistingDirectory(this, "Select annotated recordings");
            if (!d.isEmpty()) labels_edit->setText(d);
        });
    row(2, "Ratings (optional):", ratings_edit,
        "A CSV of 'file,arousal,valence' rows, file relative to the corpus folder.", [this] {
            const QString f = QFileDialog::getOpenFileName(this, "Select ratings", QString(), "CSV (*.csv);;All Files (*)");
            if (!f.isEmpty()) ratings_edit->setText(f);
        });
    row(3, "Save models to:", models_edit, "The models file to write.", [this] {
        const QString f = QFileDialog::getSaveFileName(this, "Save models", "models.bin", "Models (*.bin)");
        if (!f.isEmpty()) models_edit->setText(f);
    });
    layout->addLayout(grid);

    auto* buttons = new QHBoxLayout;
    train_btn = new QPushButton("Train");
    train_btn->setToolTip("Analyses every file, scores the classifier on held-out files and saves the models.");
    stop_btn = new QPushButton("Stop");
    stop_btn->setToolTip("Stops after the file under way; no models are saved.");
    stop_btn->setEnabled(false);
    auto* close_btn = new QPushButton("Close");
    buttons->addWidget(train_btn);
    buttons->addWidget(stop_btn);
    buttons->addStretch(1);
    buttons->addWidget(close_btn);
    layout->addLayout(buttons);
    progress_bar = new QProgressBar;
    progress_bar->setToolTip("Files analysed so far.");
    layout->addWidget(progress_bar);
    log_view = new QPlainTextEdit;
    log_view->setReadOnly(true);
    layout->addWidget(log_view);
    connect(train_btn, &QPushButton::clicked, this, &TrainDialog::start_training);
    connect(stop_btn, &QPushButton::clicked, this, &TrainDialog::stop_training);
    connect(close_btn, &QPushButton::clicked, this, &TrainDialog::reject);
    resize(640, 420);
}

// The thread has no parent, so without this wait it would go on running after the dialog is gone.
TrainDialog::~TrainDialog() { wait_for_thread(); }

void TrainDialog::wait_for_thread() {
    // Null before the first training and again once a finished thread has deleted itself.
    if (!thread) return;
    // The flag comes first, since the thread cannot end before the worker's run() returns. The
    // quit is given directly because the one connected to the worker's finished is queued for the
    // window thread, which wait() blocks.
    if (stop_) stop_->store(true);
    thread->quit();
    thread->wait();
}

void TrainDialog::reject() {
    wait_for_thread();
    QDialog::reject();
}

void TrainDialog::start_training() {
    // Either source of labelled audio is enough; only with both empty is there nothing to train
    // on.
    if (corpus_edit->text().isEmpty() && labels_edit->text().isEmpty()) {
        log_view->appendPlainText("Choose a corpus folder first.");
        return;
    }
    if (models_edit->text().isEmpty()) {
        log_view->appendPlainText("Choose where to save the models first.");
        return;
    }
    FolderTrainingSettings s;
    s.corpus_dir = corpus_edit->text().toStdString();
    if (!labels_edit->text().isEmpty()) s.labels_dir = labels_edit->text().toStdString();
    if (!ratings_edit->text().isEmpty()) s.ratings_csv = ratings_edit->text().toStdString();
    s.models_file = models_edit->text().toStdString();
    train_btn->setEnabled(false);
    stop_btn->setEnabled(true);
    progress_bar->setValue(0);
    progress_bar->setMaximum(0);  // busy until the number of files is known

    thread = new QThread;
    auto* worker = new TrainWorker(s);
    // Shares ownership of the flag, so it can still be set after the worker has deleted itself.
    stop_ = worker->stop;
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &TrainWorker::run);
    connect(worker, &TrainWorker::log, log_view, &QPlainTextEdit::appendPlainText);
    // With the dialog as context the lambda is queued to the window thread; without it, it would
    // run on the emitting thread and touch the progress bar from there.
    connect(worker, &TrainWorker::progress, this, [this](int done, int total) {
        progress_bar->setMaximum(total);
        progress_bar->setValue(done);
    });
    connect(worker, &TrainWorker::finished, this, &TrainDialog::on_finished);
    connect(worker, &TrainWorker::finished, thread, &QThread::quit);
    connect(worker, &TrainWorker::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

void TrainDialog::stop_training() {
    if (stop_) stop_->store(true);
    // Train stays disabled until on_finished, so its button cannot begin a second training while
    // the first winds down.
    stop_btn->setEnabled(false);
}

void TrainDialog::on_finished(bool ok, const QString& summary) {
    log_view->appendPlainText(summary);
    train_btn->setEnabled(true);
    stop_btn->setEnabled(false);
    // The maximum is still 0 when no progress arrived, as after a stop before the first file; 1
    // ends the busy animation.
    if (progress_bar->maximum() == 0) progress_bar->setMaximum(1);
    if (ok) emit models_saved(models_edit->text());
}

}  // namespace corvane
