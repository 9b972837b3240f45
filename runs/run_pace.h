#pragma once
// How fast a run gets through its audio, and so how long it still needs: the one estimate that
// the CLI's progress bar and `status` share. A rate is audio seconds per wall second; the length
// of a file not yet measured is estimated from the files that were.
//
// The pace record of a shard (RunLayout::pace() of its folder) keeps, per file it handled, its audio length and when it was committed,
// so that `status` can tell audio done and a rate without decoding anything. A line per file,
// appended; a line a kill cut short is ignored, and a file handled again counts once, as last
// written:
//   file {index} {audio seconds} {unix seconds when the process began its files} {unix seconds now}

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Wall time measured before a rate is told: the first seconds of a run say little.
inline constexpr double PACE_MIN_WALL_SEC = 2.0;

// Audio seconds per wall second, once at least PACE_MIN_WALL_SEC and some audio were measured.
std::optional<double> audio_rate(double audio_sec, double wall_sec);

// The wall time `audio_left_sec` of audio takes at `rate` (per worker) with `workers` at once.
// Absent without a rate.
std::optional<double> time_left(double audio_left_sec, std::optional<double> rate, int workers = 1);

// The length of a file not yet measured, from those that were: its size times their seconds per
// byte when sizes are known on both sides, else their mean length.
class LengthEstimate {
public:
    // A measured file; `bytes` below 0: its size is not known.
    void measured(double seconds, long long bytes = -1);
    // Absent before any file was measured.
    std::optional<double> length(long long bytes = -1) const;

private:
    std::size_t files_ = 0;
    double seconds_ = 0;
    double sized_seconds_ = 0;
    long long sized_bytes_ = 0;
};

// The wall clock now, in seconds since 1970: what a pace record's times are.
double unix_seconds();

// One file's line of a pace record.
struct PacedFile {
    double audio_sec = 0;
    double started = 0;    // when its process began its files (unix seconds)
    double committed = 0;  // when the file was committed (unix seconds)
};

// Appends a file's line; throws std::system_error when the record cannot be written.
void append_pace(const std::string& path, std::size_t index, const PacedFile& file);
// The files of a record by their place in the run's list; empty when there is no record.
std::map<std::size_t, PacedFile> read_pace(const std::string& path);

// What a record says of the audio done and of the wall time it took: each process's files, from
// when it began them to its last commit, summed over the processes (attempts) that wrote it.
struct PaceTotals {
    double audio_sec = 0;
    double wall_sec = 0;
};
PaceTotals pace_totals(const std::map<std::size_t, PacedFile>& files);

// A run's progress as its front end sees it, file by file, for a bar and the time left.
// `now` is seconds on any steady clock, the same for every call.
class PaceMeter {
public:
    explicit PaceMeter(std::size_t files) : files_(files) {}

    // File `file` (its place in the run's list) is under way: `done_sec` of its audio is done,
    // of `length_sec` when known.
    void file_audio(std::size_t file, double done_sec, std::optional<double> length_sec, double now);
    // File `file` is handled; `length_sec` when it was measured (absent for a failed file, or
    // one an earlier run did).
    void file_finished(std::size_t file, std::optional<double> length_sec, double now);

    // Files handled, plus the share done of each under way: 0 to the number of files.
    double files_done() const;
    // The audio still to do over the pace so far, once both can be told.
    std::optional<double> seconds_left(double now) const;

private:
    struct Under {
        double done = 0;
        std::optional<double> length;
    };
    double audio_done() const;
    void start(double now);
    std::size_t files_;
    std::size_t finished_ = 0;
    // The pace is timed from the first audio done, not from the first event: what comes before
    // (the models' training, a worker's start, the first decode) happens once, not per second
    // of audio.
    std::optional<double> started_;
    double audio_at_start_ = 0;
    double finished_audio_ = 0;      // of the files measured here
    std::vector<double> finished_lengths_;
    std::map<std::size_t, Under> under_;
};

}  // namespace corvane
