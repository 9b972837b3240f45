#include <QApplication>

#include "core/audio_clip.h"
#include "gui/main_window.h"
#include "gui/run_registry.h"
#include "gui/startup.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    corvane::configure_ffmpeg();
    corvane::set_app_icon_if_present();

    // Closing the window during a run: the event loop ends, then every running worker is asked
    // to stop after its current file and its thread is waited for, so no QThread is destroyed
    // while it runs and the files done so far still get their manifest.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &corvane::stop_runs_and_wait);

    corvane::MainWindow window;
    window.show();
    return app.exec();
}
