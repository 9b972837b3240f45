#include "gui/startup.h"

#include <QApplication>
#include <QIcon>
#include <QString>
#include <filesystem>
#include <system_error>

#include "gui/paths.h"

namespace corvane {

bool set_app_icon_if_present() {
    const std::string icon_path = data_path("assets", "AppIcon.png");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(icon_path, ec)) return false;
    QApplication::setWindowIcon(QIcon(QString::fromStdString(icon_path)));
    return true;
}

}  // namespace corvane
