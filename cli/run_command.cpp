#include "cli/run_command.h"

#include <cstdio>
#include <exception>

#include "core/audio_clip.h"
#include "core/fixed_run.h"
#include "core/paths.h"
#include "core/stop_signals.h"
#include "features/feature_step.h"

namespace corvane::cli {

int usage_error(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "corvane-cli %s: %s\nTry 'corvane-cli %s --help'.\n", command.c_str(),
                 message.c_str(), command.c_str());
    return 2;
}

std::optional<std::string> form_problem(const std::vector<std::string>& files,
                                        const CommonRunOptions& options,
                                        const std::optional<std::string>& mode_problem) {
    if (files.empty()) return "No audio files to process.";
    if (!options.output_dir) return "Choose an output folder first.";
    if (mode_problem) return mode_problem;
    const int sum = options.train_pct + options.val_pct + options.test_pct;
    if (options.split_enabled && sum != 100)
        return "Train/val/test percentages must sum to 100 (currently " + std::to_string(sum) +
               ").";
    return std::nullopt;
}

std::optional<std::string> start_run_folder(Console& console, const std::string& output_dir,
                                            const std::string& prefix) {
    configure_ffmpeg();
    try {
        base_dir();  // a resource folder that is not there fails the run before it starts
    } catch (const std::exception& e) {
        console.error(e.what());
        return std::nullopt;
    }
    try {
        std::string run_dir = make_run_dir(output_dir, prefix);
        console.line("Created output folder: " + run_dir);
        return run_dir;
    } catch (const std::exception& e) {
        console.error(std::string("Could not create output folder: ") + e.what());
        return std::nullopt;
    }
}

RunCallbacks console_callbacks(Console& console) {
    RunCallbacks callbacks;
    callbacks.log = [&console](const std::string& text) { console.line(text); };
    callbacks.progress = [&console](int done, int total) { console.progress(done, total); };
    callbacks.error_details = [&console](const std::string& text) { console.error(text); };
    callbacks.feature_step = _write_feature_rows_if_requested;
    callbacks.stop_requested = [] { return stop_signal_received() != 0; };
    set_run_stoppable(true);
    return callbacks;
}

int run_status(Console& console, const RunTotals& totals) {
    if (int signo = stop_signal_received()) {
        console.error("corvane-cli: run stopped by " + signal_name(signo));
        end_by_signal(signo);
    }
    return totals.failed == 0 && !totals.manifest_failed && !totals.feature_step_failed &&
                   totals.features_failed == 0
               ? 0
               : 1;
}

}  // namespace corvane::cli
