#pragma once
// The fixed-length run, free of any window system: the GUI worker and `corvane-cli fixed` both
// call run_fixed_length, so a run behaves the same from either.

#include <optional>
#include <string>
#include <vector>

#include "runs/option_binding.h"
#include "runs/run_types.h"

namespace corvane {

// The settings map of a fixed-length run; field names are the settings' keys.
struct FixedSettings : CommonRunSettings {
    double duration_sec = FIXED_DURATION_OPTION.initial;
    double hop_sec = FIXED_DURATION_OPTION.initial;  // the duration unless overlap is chosen
    std::optional<int> silence_thresh_dbfs;

    static constexpr const RunMode& mode = FIXED_MODE;
    static const OptionBindings<FixedSettings>& bindings();
    // A fixed-length run needs nothing in its run folder beyond what opening it made.
    static void set_up_run_folder(const RunFolderPlan&, FixedSettings&) {}
};

struct FixedRunTotals : RunTotals {
    long long total_silent = 0;
};

using FixedRequest = RunRequest<FixedSettings>;

// Cuts every file into the run folder's corpus folder, writes manifest.csv, runs the feature step
// and returns the totals that the worker's `finished` carries. Never throws: a failed file is
// logged and counted, and a failure after the file loop is logged.
FixedRunTotals run_fixed_length(const std::vector<std::string>& audio_files,
                                const std::string& run_dir, const FixedSettings& settings,
                                const RunCallbacks& callbacks);

}  // namespace corvane
