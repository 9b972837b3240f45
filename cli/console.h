#pragma once
// Where a CLI run's text goes: log lines to standard output, errors and details to standard
// error, and a progress bar on standard error when that is a terminal. The bar moves with the
// audio done (runs/run_pace.h) and tells the time left at that pace. The bar is wiped before
// any other text is written and drawn again after it, so lines never run into it. Once standard
// output is a closed pipe (a reader such as `head` has gone), log lines are dropped and the run
// goes on.

#include <chrono>
#include <optional>
#include <string>

#include "runs/run_types.h"

namespace corvane::cli {

class Console {
public:
    // The bar is drawn only when `show_bar` (normally: standard error is a terminal).
    explicit Console(bool show_bar);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void line(const std::string& text);   // standard output
    void error(const std::string& text);  // standard error
    void progress(int done, int total);
    // How far a file's audio has got: the bar moves within files.
    void file_audio(const FileAudio& audio);
    // Wipes the bar for good.
    void finish();

private:
    void wipe_bar();
    void draw_bar();
    bool show_bar_;
    bool bar_visible_ = false;
    bool stdout_closed_ = false;
    double now() const;
    int done_ = 0;
    int total_ = 0;
    std::optional<PaceMeter> meter_;
    std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
};

}  // namespace corvane::cli
