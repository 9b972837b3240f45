#include "gui/startup.h"

#include <QApplication>
#include <QIcon>
#include <QString>
#include <exception>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "util/paths.h"

namespace corvane {

bool set_app_icon_if_present() {
    std::string icon_path;
    try {
        icon_path = data_path("assets", "AppIcon.png");
    } catch (const std::exception& e) {
        // The region tab reports it again with every file that needs the tables.
        std::cerr << "corvane: " << e.what() << std::endl;
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(icon_path, ec)) return false;
    QApplication::setWindowIcon(QIcon(QString::fromStdString(icon_path)));
    return true;
}

}  // namespace corvane
