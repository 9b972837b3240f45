#pragma once

#include <QMainWindow>

namespace corvane {

// The program's only window: one page per extraction mode, nothing remembered between starts.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};

}  // namespace corvane
