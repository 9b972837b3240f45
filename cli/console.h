#pragma once
// Where a CLI run's text goes: log lines to standard output, errors and details to standard
// error, and a progress bar on standard error when that is a terminal, with the time left as the
// window shows it. The bar is wiped before
// any other text is written and drawn again after it, so lines never run into it. Once standard
// output is a closed pipe (a reader such as `head` has gone), log lines are dropped and the run
// goes on.

#include <chrono>
#include <optional>
#include <string>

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
    // The share (0 to 1) of the file under way that is done: the bar moves within a file.
    void file_share(double share);
    // Wipes the bar for good.
    void finish();

private:
    void wipe_bar();
    void draw_bar();
    bool show_bar_;
    bool bar_visible_ = false;
    bool stdout_closed_ = false;
    int done_ = 0;
    int total_ = 0;
    double share_ = 0;
    std::optional<std::chrono::steady_clock::time_point> first_done_;
};

}  // namespace corvane::cli
