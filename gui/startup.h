#pragma once

namespace corvane {

// Sets the application-wide window icon from the shipped assets/AppIcon.png when that path names
// a regular file; a missing icon (or a folder of that name) is no error. Returns whether it was
// set. Needs the QApplication to exist.
bool set_app_icon_if_present();

}  // namespace corvane
