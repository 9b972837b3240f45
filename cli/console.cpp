/*
 * Writes text and a progress bar to one terminal by wiping the bar, writing, and drawing it again.
 * progress() must come first: it creates the PaceMeter that file_audio() feeds and draw_bar()
 * reads. After finish() text still goes out, but no bar returns.
 */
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

// Repeating finish() is harmless, so the bar also goes when a scope ends early.
Console::~Console() { finish(); }

void Console::wipe_bar() {
    if (!bar_visible_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    bar_visible_ = false;
}

void Console::draw_bar() {
    // Also guards the division by total_ below.
    if (!show_bar_ || total_ <= 0) return;
    const double done = meter_ ? std::max(meter_->files_done(), static_cast<double>(done_)) : done_;
    // With 1.5 of 4 files done, 1.5 * 30 / 4 = 11.25 gives 11 marks.
    const int filled = std::clamp(static_cast<int>(done * BAR_WIDTH / total_), 0, BAR_WIDTH);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(BAR_WIDTH - filled), '.');
    std::string left;
    if (meter_)
        if (auto seconds = meter_->seconds_left(now())) left = ", about " + duration_words(*seconds) + " left";
    std::fprintf(stderr, "\r\033[K[%s] %d/%d file(s)%s", bar.c_str(), done_, total_, left.c_str());
    std::fflush(stderr);
    bar_visible_ = true;
}

void Console::line(const std::string& text) {
    wipe_bar();
    if (!stdout_closed_) {
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        // EPIPE arrives only if SIGPIPE does not end the process first.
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

double Console::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - created_).count();
}

void Console::file_audio(const FileAudio& audio) {
    if (!meter_) return;
    if (audio.finished)
        meter_->file_finished(audio.file, audio.length_sec, now());
    else
        meter_->file_audio(audio.file, audio.done_sec, audio.length_sec, now());
    draw_bar();
}

void Console::progress(int done, int total) {
    // A new total restarts the pace; compare before total_ is overwritten.
    if (!meter_ || total != total_) meter_.emplace(static_cast<std::size_t>(std::max(total, 0)));
    done_ = done;
    total_ = total;
    draw_bar();
}

void Console::finish() {
    wipe_bar();
    show_bar_ = false;
}

}  // namespace corvane::cli
