/*
 * Checks the main window as it opens and the way the application icon reaches it. For the icon,
 * the resource lookup is pointed at a temporary folder, where the test puts nothing, a folder or a
 * real PNG before it calls set_app_icon_if_present. The return value, the application's icon and
 * the icon of a new window must then agree.
 */
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QTabWidget>
#include <gtest/gtest.h>

#include <cstdlib>

#include "gui/bf_classifier_tab.h"
#include "gui/fixed_length_tab.h"
#include "gui/main_window.h"
#include "gui/startup.h"
#include "gui_test_util.h"

namespace corvane {
namespace {

using testing::TempDir;

TEST(MainWindow, OpensWithTitleSizeAndBothPagesFixedLengthFirst) {
    MainWindow window;
    EXPECT_EQ(window.windowTitle(), "Corvane - Audio Excerpt Extractor");
    EXPECT_EQ(window.size(), QSize(780, 820));
    // 0 by 0 is Qt's value for no minimum, so the size above is a starting size and not a lower
    // limit.
    EXPECT_EQ(window.minimumSize(), QSize(0, 0));

    auto* tabs = qobject_cast<QTabWidget*>(window.centralWidget());
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->tabText(0), "Fixed-Length Extraction");
    EXPECT_EQ(tabs->tabText(1), "BF Classifier Regions");
    // qobject_cast returns null for another class, so these lines check the type of each page.
    EXPECT_NE(qobject_cast<FixedLengthTab*>(tabs->widget(0)), nullptr);
    EXPECT_NE(qobject_cast<BFClassifierTab*>(tabs->widget(1)), nullptr);
    EXPECT_EQ(tabs->currentIndex(), 0);
}

// Points the shipped data files at a folder of the test's own through the packaged-build route.
class AppIcon : public ::testing::Test {
protected:
    void SetUp() override {
        // Environment variables belong to the whole process; TearDown unsets them so that later
        // tests do not look in a deleted folder.
        setenv("CORVANE_PACKAGED", "1", 1);
        setenv("CORVANE_RESOURCE_DIR", dir.str().c_str(), 1);
        std::filesystem::create_directories(dir.path() / "assets");
        QApplication::setWindowIcon(QIcon());
    }
    void TearDown() override {
        unsetenv("CORVANE_PACKAGED");
        unsetenv("CORVANE_RESOURCE_DIR");
        QApplication::setWindowIcon(QIcon());
    }
    TempDir dir;
};

TEST_F(AppIcon, IsSetOnlyFromARegularFile) {
    // The folder case has something at the icon's path that is not a regular file, so a mere test
    // for existence would not do.
    enum class Shipped { nothing, folder, png };
    struct Case {
        const char* name;
        Shipped shipped;
        bool expect_icon;
    };
    const Case cases[] = {
        {"no icon file", Shipped::nothing, false},
        {"folder named AppIcon.png", Shipped::folder, false},
        {"png file", Shipped::png, true},
    };
    const auto icon_path = dir.path() / "assets" / "AppIcon.png";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all copes with a file, a folder or nothing at all, whichever the previous case
        // left.
        std::filesystem::remove_all(icon_path);
        // Clearing the icon keeps each result independent of the order of the cases.
        QApplication::setWindowIcon(QIcon());
        if (c.shipped == Shipped::folder) std::filesystem::create_directory(icon_path);
        if (c.shipped == Shipped::png) {
            QImage image(16, 16, QImage::Format_ARGB32);
            image.fill(Qt::red);
            ASSERT_TRUE(image.save(QString::fromStdString(icon_path.string()), "PNG"));
        }
        EXPECT_EQ(set_app_icon_if_present(), c.expect_icon);
        EXPECT_EQ(!QApplication::windowIcon().isNull(), c.expect_icon);
        // A window without an icon of its own reports the application's, which is what this new
        // window is checked for.
        MainWindow window;
        EXPECT_EQ(!window.windowIcon().isNull(), c.expect_icon);
    }
}

}  // namespace
}  // namespace corvane
