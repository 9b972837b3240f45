#pragma once
// The lines a run's front end writes around the run itself: the start lines and the summary.
// Plain C++ (header only): the window and corvane-cli both print these, so their lines agree.

#include <cstddef>
#include <optional>
#include <string>

#include "util/text_format.h"

namespace corvane {

inline std::string split_sum_problem(int total) {
    return "Train/val/test percentages must sum to 100 (currently " + std::to_string(total) + ").";
}

inline constexpr const char* NO_REGION_TYPE_PROBLEM = "Select at least one region type to include.";

// The checks of a tab before a run, in their order: files, an output folder, the mode's own
// check (`mode_problem`), the split's sum (`split_total`, absent when the split is off). The
// first that fails is logged and nothing starts.
inline std::optional<std::string> form_problem(bool have_files, bool have_output,
                                               const std::optional<std::string>& mode_problem,
                                               std::optional<int> split_total) {
    if (!have_files) return "No audio files to process.";
    if (!have_output) return "Choose an output folder first.";
    if (mode_problem) return mode_problem;
    if (split_total && *split_total != 100) return split_sum_problem(*split_total);
    return std::nullopt;
}

inline std::string could_not_create_folder_line(const std::string& error) {
    return "Could not create output folder: " + error;
}

inline std::string created_folder_line(const std::string& run_dir) {
    return "Created output folder: " + run_dir;
}

// Reals in their shortest round-trip form with a point ("5.0", "1.25"), whatever the locale.
inline std::string fixed_start_line(double duration_sec, double hop_sec, std::size_t file_count,
                                    const std::string& run_dir) {
    return "Extracting " + format_real(duration_sec) + "s segments (hop " + format_real(hop_sec) +
           "s) from " + std::to_string(file_count) + " file(s) into " + run_dir + "/corpus...";
}

inline std::string regions_start_line(std::size_t file_count, const std::string& run_dir) {
    return "Detecting BF-classifier regions in " + std::to_string(file_count) +
           " file(s), exporting into " + run_dir + "/corpus...";
}

inline std::string fixed_summary_line(long long ok, long long failed, long long written,
                                      long long skipped_silent, long long skipped_other) {
    return "Done. " + std::to_string(ok) + " file(s) processed, " + std::to_string(failed) +
           " failed, " + std::to_string(written) + " segment(s) written, " +
           std::to_string(skipped_silent) + " skipped as silent, " + std::to_string(skipped_other) +
           " skipped as duplicate/not-selected.";
}

// `confidence_dropped`: only for a run with a confidence filter, which has its own count.
inline std::string regions_summary_line(long long ok, long long failed, long long written,
                                        long long skipped_other,
                                        std::optional<long long> confidence_dropped = std::nullopt) {
    return "Done. " + std::to_string(ok) + " file(s) processed, " + std::to_string(failed) +
           " failed, " + std::to_string(written) + " region(s) written, " +
           std::to_string(skipped_other) + " skipped" +
           (confidence_dropped ? ", " + std::to_string(*confidence_dropped) + " dropped by the confidence filter"
                               : std::string()) +
           ".";
}

// "45 s", "3 min 10 s", "1 h 5 min": a time left, rounded up to whole seconds.
inline std::string duration_words(double seconds) {
    long long s = seconds > 0 ? static_cast<long long>(seconds + 0.999) : 0;
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

// The time a run still needs: the pace of the files finished after the first (whose time also
// holds the models' training and the first decodes) applied to the files left. Absent before
// the second file has finished.
inline std::optional<double> seconds_left(int done, int total, double seconds_since_first_done) {
    if (done < 2 || done >= total) return std::nullopt;
    return seconds_since_first_done / (done - 1) * (total - done);
}

// The window's progress line: the file under way, then the time left once it can be told.
inline std::string file_progress_text(int done, int total, std::optional<double> left) {
    if (total > 0 && done >= total)
        return std::to_string(total) + " of " + std::to_string(total) + " file(s) handled";
    std::string text = "File " + std::to_string(done + 1) + " of " + std::to_string(total);
    if (left) text += ", about " + duration_words(*left) + " left";
    return text;
}

// The window's line while the classifier's models are built.
inline std::string training_progress_text(int step, int steps, const std::string& what) {
    if (step >= steps) return "Models ready";
    return "Training the classifier's models: step " + std::to_string(step + 1) + " of " +
           std::to_string(steps) + " (" + what + ")";
}

}  // namespace corvane
