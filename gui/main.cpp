#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "analysis/analysis_pool.h"
#include "audio/audio_clip.h"
#include "models/boosted_trees.h"
#include "util/manual_page.h"
#include "util/stop_signals.h"
#include "util/version.h"
#include "gui/main_window.h"
#include "gui/run_registry.h"
#include "gui/startup.h"

namespace {
constexpr int STOP_WATCH_MS = 200;  // how soon a stop signal is acted on

const char* const HELP =
    "usage: corvane [--version] [--help]\n"
    "\n"
    "Opens Corvane's window. Its two tabs turn folders of audio recordings into\n"
    "machine-learning datasets: \"Fixed-Length Extraction\" cuts every file into windows of\n"
    "one length, \"BF Classifier Regions\" exports the foreground, background and\n"
    "background+foreground regions a trained classifier finds. Each run writes a run folder:\n"
    "the excerpts in its corpus/ folder, manifest.csv listing every candidate and what became\n"
    "of it and, on request, features.csv and report.html. corvane-cli makes the same runs from\n"
    "the command line.\n"
    "\n"
    "Options:\n"
    "  --version\n"
    "      Print the releases of Corvane, Essentia and XGBoost in use.\n"
    "  --help\n"
    "      Show this help.\n"
    "Qt's own options, such as -platform offscreen, are taken too.\n"
    "\n"
    "Environment:\n"
    "  CORVANE_VENV\n"
    "      The Python environment that holds essentia and numpy (default: .venv beside the\n"
    "      program).\n"
    "  CORVANE_RESOURCE_DIR\n"
    "      With CORVANE_PACKAGED=1, the folder that holds datasets/ and assets/ in place of\n"
    "      the program's own folder.\n";

// --help, --version and the build's --manual-page [FILE]: answered before any window exists,
// so they need no display. Returns the exit status, or -1 to go on.
int answer_without_window(int argc, char** argv) {
    if (argc < 2) return -1;
    const std::string arg = argv[1];
    if (arg == "--help" || arg == "-h") {
        std::fputs(HELP, stdout);
        return 0;
    }
    if (arg == "--version") {
        std::fputs(corvane::version_text("corvane", corvane::analysis::essentia_release(),
                                         corvane::ml::xgboost_release())
                       .c_str(),
                   stdout);
        return 0;
    }
    if (arg == "--manual-page" && argc <= 3) {
        corvane::ManualPage page;
        page.program = "corvane";
        page.summary = "the desktop application that turns audio recordings into datasets";
        page.footer = "corvane " + std::string(corvane::corvane_version());
        page.help = HELP;
        page.see_also = {"corvane-cli(1)"};
        const std::string text = corvane::manual_page(page);
        if (argc == 2) return std::fputs(text.c_str(), stdout) < 0 ? 1 : 0;
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        return out ? 0 : 1;
    }
    return -1;
}
}  // namespace

int main(int argc, char** argv) {
    if (int status = answer_without_window(argc, argv); status >= 0) return status;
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
