/*
 * Turns audio lengths and wall times into a rate and a remaining time, along two paths. In a live
 * run, PaceMeter takes events per file, holds open files in a map and closed ones in sums, and
 * passes what is left through LengthEstimate, audio_rate and time_left. Across processes,
 * append_pace writes a line per file, read_pace parses the lines into a map, and pace_totals
 * reduces that map to an audio sum and a wall-time sum.
 */
#include "runs/run_pace.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace corvane {

std::optional<double> audio_rate(double audio_sec, double wall_sec) {
    // Negated comparisons also turn away NaN, which a plain <= test would let through.
    if (!(audio_sec > 0) || !(wall_sec >= PACE_MIN_WALL_SEC)) return std::nullopt;
    return audio_sec / wall_sec;
}

std::optional<double> time_left(double audio_left_sec, std::optional<double> rate, int workers) {
    if (!rate || !(*rate > 0)) return std::nullopt;
    return std::max(audio_left_sec, 0.0) / (*rate * std::max(workers, 1));
}

void LengthEstimate::measured(double seconds, long long bytes) {
    ++files_;
    seconds_ += seconds;
    // Both sized sums cover the same files, so their ratio stays a true seconds per byte.
    if (bytes > 0) {
        sized_seconds_ += seconds;
        sized_bytes_ += bytes;
    }
}

std::optional<double> LengthEstimate::length(long long bytes) const {
    if (files_ == 0) return std::nullopt;
    // After 60 s in 600 bytes and 30 s of unknown size, 200 bytes give 20 s, and an unknown size
    // gives the mean, 45 s.
    if (bytes >= 0 && sized_bytes_ > 0) return static_cast<double>(bytes) * sized_seconds_ / static_cast<double>(sized_bytes_);
    return seconds_ / static_cast<double>(files_);
}

double unix_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void append_pace(const std::string& path, std::size_t index, const PacedFile& file) {
    char line[128];
    const int n = std::snprintf(line, sizeof line, "file %zu %.3f %.3f %.3f\n", index, file.audio_sec, file.started,
                                file.committed);
    // One write of a whole line with O_APPEND: a kill leaves at worst a line cut short.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    const ssize_t wrote = ::write(fd, line, static_cast<std::size_t>(n));
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    // A short write sets no errno, so it is reported as EIO.
    if (wrote != n) throw std::system_error(wrote < 0 ? error : EIO, std::generic_category(), path);
}

std::map<std::size_t, PacedFile> read_pace(const std::string& path) {
    std::map<std::size_t, PacedFile> files;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // no newline: cut short
        std::istringstream fields(line);
        std::string word;
        std::size_t index = 0;
        PacedFile f;
        std::string rest;
        // Text after the fifth field rejects the line, as when an append landed right behind a
        // line cut short.
        if (!(fields >> word >> index >> f.audio_sec >> f.started >> f.committed) || word != "file" ||
            (fields >> rest) || !std::isfinite(f.audio_sec) || f.audio_sec < 0)
            continue;
        files[index] = f;
    }
    return files;
}

PaceTotals pace_totals(const std::map<std::size_t, PacedFile>& files) {
    std::map<double, std::pair<double, double>> attempts;  // started -> audio, last commit
    for (const auto& [index, f] : files) {
        // Files with an equal start time form one attempt. Commits at 130 and 150 from start 100,
        // and at 420 from start 400, give 50 + 20 = 70 s, leaving out the idle gap.
        auto& [audio, last] = attempts.try_emplace(f.started, 0.0, f.started).first->second;
        audio += f.audio_sec;
        last = std::max(last, f.committed);
    }
    PaceTotals totals;
    for (const auto& [started, attempt] : attempts) {
        totals.audio_sec += attempt.first;
        totals.wall_sec += attempt.second - started;
    }
    return totals;
}

double PaceMeter::audio_done() const {
    double done = finished_audio_;
    for (const auto& [file, u] : under_) done += u.done;
    return done;
}

void PaceMeter::start(double now) {
    if (started_) return;
    const double done = audio_done();
    if (done <= 0) return;
    started_ = now;
    // Audio done before timing began is subtracted from the rate in seconds_left.
    audio_at_start_ = done;
}

void PaceMeter::file_audio(std::size_t file, double done_sec, std::optional<double> length_sec, double now) {
    Under& u = under_[file];
    // Set before the cap below reads it; a call without a length keeps the known one.
    u.length = length_sec ? length_sec : u.length;
    // Audio done never goes back: the start of a file may be told after its first windows.
    u.done = std::max(u.done, u.length ? std::min(done_sec, *u.length) : done_sec);
    start(now);
}

void PaceMeter::file_finished(std::size_t file, std::optional<double> length_sec, double now) {
    // Leaves under_ before its full length is added, so its audio is not counted twice.
    under_.erase(file);
    ++finished_;
    if (length_sec) {
        finished_audio_ += *length_sec;
        finished_lengths_.push_back(*length_sec);
    }
    start(now);
}

double PaceMeter::files_done() const {
    double done = static_cast<double>(finished_);
    for (const auto& [file, u] : under_)
        if (u.length && *u.length > 0) done += u.done / *u.length;
    return std::min(done, static_cast<double>(files_));
}

std::optional<double> PaceMeter::seconds_left(double now) const {
    // Also keeps the unsigned files_ - finished_ below from wrapping.
    if (!started_ || finished_ >= files_) return std::nullopt;
    LengthEstimate lengths;
    for (double l : finished_lengths_) lengths.measured(l);
    for (const auto& [file, u] : under_)
        if (u.length) lengths.measured(*u.length);
    const auto typical = lengths.length();
    if (!typical) return std::nullopt;
    double left = 0;
    for (const auto& [file, u] : under_) left += std::max(u.length.value_or(*typical) - u.done, 0.0);
    const std::size_t waiting = files_ - finished_ - std::min(under_.size(), files_ - finished_);
    left += static_cast<double>(waiting) * *typical;
    // With 4 files, one finished at 60 s and one at 20 of 60 s, 40 + 2 * 60 = 160 s are left, or
    // 20 s at rate 8. The rate already spans all files under way, so no worker count is passed.
    return time_left(left, audio_rate(audio_done() - audio_at_start_, now - *started_));
}

}  // namespace corvane
