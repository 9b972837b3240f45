#include "cli/console.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "runs/run_messages.h"

namespace corvane::cli {

namespace {
constexpr int BAR_WIDTH = 30;
}

Console::Console(bool show_bar) : show_bar_(show_bar) {}

Console::~Console() { finish(); }

void Console::wipe_bar() {
    if (!bar_visible_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    bar_visible_ = false;
}

void Console::draw_bar() {
    if (!show_bar_ || total_ <= 0) return;
    const double done = std::min(static_cast<double>(total_), done_ + (done_ < total_ ? share_ : 0.0));
    int filled = static_cast<int>(done * BAR_WIDTH / total_);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(BAR_WIDTH - filled), '.');
    // The time left as the window tells it: the pace of the files after the first.
    std::string left;
    if (first_done_) {
        const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - *first_done_).count();
        if (auto seconds = seconds_left(done_, total_, since)) left = ", about " + duration_words(*seconds) + " left";
    }
    std::fprintf(stderr, "\r\033[K[%s] %d/%d file(s)%s", bar.c_str(), done_, total_, left.c_str());
    std::fflush(stderr);
    bar_visible_ = true;
}

void Console::line(const std::string& text) {
    wipe_bar();
    if (!stdout_closed_) {
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        if (std::fflush(stdout) != 0 && errno == EPIPE) stdout_closed_ = true;
    }
    draw_bar();
}

void Console::error(const std::string& text) {
    wipe_bar();
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    draw_bar();
}

void Console::file_share(double share) {
    share_ = std::clamp(share, 0.0, 1.0);
    draw_bar();
}

void Console::progress(int done, int total) {
    if (done != done_) share_ = 0;
    if (done >= 1 && !first_done_) first_done_ = std::chrono::steady_clock::now();
    done_ = done;
    total_ = total;
    draw_bar();
}

void Console::finish() {
    wipe_bar();
    show_bar_ = false;
}

}  // namespace corvane::cli
