/*
 * Fills the window with one tab page per extraction mode; the pages need no parent or delete here,
 * since the tab widget takes them over.
 */
#include "gui/main_window.h"

#include <QTabWidget>

#include "gui/bf_classifier_tab.h"
#include "gui/fixed_length_tab.h"

namespace corvane {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle("Corvane - Audio Excerpt Extractor");
    resize(780, 820);
    auto* tabs = new QTabWidget;
    tabs->addTab(new FixedLengthTab, "Fixed-Length Extraction");
    tabs->addTab(new BFClassifierTab, "BF Classifier Regions");
    setCentralWidget(tabs);
}

}  // namespace corvane
