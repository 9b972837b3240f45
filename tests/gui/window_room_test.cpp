// The region page at the window's first size and at a larger one: every control within reach,
// at least ten lines of log, and the log taking the height a larger window gives.
// With CORVANE_SCREENSHOT_DIR set (run under Xvfb with QT_QPA_PLATFORM=xcb for a real look), each
// size is also saved there as a picture.
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QScrollArea>
#include <QTabWidget>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "gui/bf_classifier_tab.h"
#include "gui/main_window.h"
#include "gui_test_util.h"

namespace corvane {
namespace {

// Lines of text the log's viewport has room for.
int log_lines_shown(const QPlainTextEdit* log) {
    return log->viewport()->height() / log->fontMetrics().lineSpacing();
}

// The window at `width` x `height` on its region page, laid out; the page is returned.
BFClassifierTab* show_region_page(MainWindow& window, int width, int height) {
    auto* tabs = qobject_cast<QTabWidget*>(window.centralWidget());
    tabs->setCurrentIndex(1);
    window.resize(width, height);
    window.show();
    QCoreApplication::processEvents();
    QTest::qWait(50);
    return qobject_cast<BFClassifierTab*>(tabs->currentWidget());
}

void save_shot(QWidget& window, const std::string& name) {
    const char* dir = std::getenv("CORVANE_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    QTest::qWait(200);
    window.grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

// A control is within reach when it lies inside the window, or inside a scroll area that lies
// inside the window (the user scrolls to it).
bool reachable(QWidget* control, QWidget* window) {
    if (!control->isVisibleTo(window)) return false;
    QWidget* frame = control;
    for (QWidget* w = control->parentWidget(); w && w != window; w = w->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(w)) frame = area;
    const QRect box(frame->mapTo(window, QPoint(0, 0)), frame->size());
    return window->rect().contains(box);
}

TEST(RegionPageRoom, EveryControlInReachAndTenLinesOfLogAtTheFirstSize) {
    struct Case {
        int width, height;
        bool unfolded;
        const char* shot;
    };
    const Case cases[] = {
        {780, 820, false, "region_780x820"},
        {780, 820, true, "region_780x820_more"},
        {1400, 1000, false, "region_1400x1000"},
        {1400, 1000, true, "region_1400x1000_more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shot);
        MainWindow window;
        BFClassifierTab* tab = show_region_page(window, c.width, c.height);
        ASSERT_NE(tab, nullptr);
        if (c.unfolded) tab->more_options_btn->setChecked(true);
        QCoreApplication::processEvents();
        EXPECT_EQ(window.height(), c.height);
        EXPECT_GE(log_lines_shown(tab->log_view), 10);
        std::vector<QWidget*> controls;
        for (auto* w : tab->findChildren<QAbstractButton*>()) controls.push_back(w);
        for (auto* w : tab->findChildren<QAbstractSpinBox*>()) controls.push_back(w);
        for (auto* w : tab->findChildren<QComboBox*>()) controls.push_back(w);
        for (QWidget* control : controls) {
            // Folded away, the extra options are reached through the button that unfolds them.
            if (!c.unfolded && tab->more_options_area->isAncestorOf(control)) continue;
            EXPECT_TRUE(reachable(control, &window)) << control->objectName().toStdString() << " "
                                                      << control->metaObject()->className() << " "
                                                      << control->toolTip().left(40).toStdString();
        }
        save_shot(window, c.shot);
    }
}

TEST(RegionPageRoom, ALargerWindowGivesItsHeightToTheLog) {
    // Unfolded, the options take their whole height first (by about 1400 pixels).
    for (auto [unfolded, height] : {std::pair{false, 1000}, std::pair{true, 1500}}) {
        SCOPED_TRACE(unfolded ? "unfolded" : "folded");
        MainWindow window;
        BFClassifierTab* tab = show_region_page(window, 1400, height);
        tab->more_options_btn->setChecked(unfolded);
        QCoreApplication::processEvents();
        const int before = tab->log_view->height();
        window.resize(1400, height + 200);
        QCoreApplication::processEvents();
        EXPECT_GE(tab->log_view->height(), before + 195);
        // With room, the unfolded options show whole.
        if (unfolded) {
            EXPECT_GE(tab->more_options_area->height(),
                      tab->more_options_area->widget()->sizeHint().height());
        }
    }
}

}  // namespace
}  // namespace corvane
