#pragma once
// "Train on my folders...": models trained on a labelled corpus folder (fore/, back/,
// backfore/) and an optional ratings file, saved to a models file the region page can then use.
// The work runs on a thread of its own (regions/folder_training.h), with progress and a Stop.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <atomic>
#include <memory>

#include "regions/folder_training.h"

namespace corvane {

class TrainWorker : public QObject {
    Q_OBJECT
public:
    explicit TrainWorker(FolderTrainingSettings settings) : settings_(std::move(settings)) {}
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

signals:
    void log(const QString& line);
    void progress(int done, int total);
    // `ok`: the models were saved; `summary` is the last line to show.
    void finished(bool ok, const QString& summary);

public slots:
    void run();

private:
    FolderTrainingSettings settings_;
};

class TrainDialog : public QDialog {
    Q_OBJECT
public:
    explicit TrainDialog(QWidget* parent = nullptr);
    ~TrainDialog() override;

    QLineEdit* corpus_edit = nullptr;
    QLineEdit* labels_edit = nullptr;  // annotated recordings with their label tracks
    QLineEdit* ratings_edit = nullptr;
    QLineEdit* models_edit = nullptr;
    QPushButton* train_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QProgressBar* progress_bar = nullptr;
    QPlainTextEdit* log_view = nullptr;

    QPointer<QThread> thread;

signals:
    void models_saved(const QString& path);

public slots:
    void start_training();
    void stop_training();
    void on_finished(bool ok, const QString& summary);

protected:
    void reject() override;  // Close and Escape wait for a stopped training

private:
    std::shared_ptr<std::atomic<bool>> stop_;
    void wait_for_thread();
};

// "Held-out files: 87.5% of 1200 windows labelled right (5 folds of files)."
QString held_out_line(const FolderTrainingOutcome& outcome);

}  // namespace corvane
