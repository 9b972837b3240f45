#include <QApplication>
#include <QTimer>

#include "audio/audio_clip.h"
#include "util/stop_signals.h"
#include "gui/main_window.h"
#include "gui/run_registry.h"
#include "gui/startup.h"

namespace {
constexpr int STOP_WATCH_MS = 200;  // how soon a stop signal is acted on
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    corvane::configure_ffmpeg();
    corvane::set_app_icon_if_present();

    // Closing the window during a run: the event loop ends, then every running worker is asked
    // to stop after its current file and its thread is waited for, so no QThread is destroyed
    // while it runs and the files done so far still get their manifest.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &corvane::stop_runs_and_wait);

    // A stop signal (Ctrl-C in the terminal it was started from, SIGTERM, SIGHUP) ends the
    // program the way closing its window does; a second one ends it at once.
    corvane::install_stop_signals("corvane", true);
    QTimer stop_watch;
    QObject::connect(&stop_watch, &QTimer::timeout, &app, [] {
        if (corvane::stop_signal_received()) QCoreApplication::quit();
    });
    stop_watch.start(STOP_WATCH_MS);

    corvane::MainWindow window;
    window.show();
    const int status = app.exec();
    if (int signo = corvane::stop_signal_received()) corvane::end_by_signal(signo);
    return status;
}
