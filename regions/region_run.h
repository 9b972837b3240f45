#pragma once
// The region run, free of any window system: the GUI's BFClassifierWorker and
// `corvane-cli regions` both call run_regions.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/run_types.h"

namespace corvane {

// The settings map of a region run; field names are the settings' keys.
struct RegionSettings : CommonRunSettings {
    double duration_sec = 1.0;
    std::set<std::string> include_types;  // never empty when a tab builds it
};

struct RegionRunTotals {
    int ok = 0;
    int failed = 0;
    long long total_written = 0;
    long long total_other = 0;
    // After the file loop: manifest.csv could not be written / the feature step threw. Both are
    // logged; the CLI turns them into a failing exit status.
    bool manifest_failed = false;
    bool feature_step_failed = false;
};

// Obtains the process-wide region classifier, then exports every file's regions into the run
// folder's corpus folder, writes manifest.csv, runs the feature step and returns the totals that
// the worker's `finished` carries. Never throws.
RegionRunTotals run_regions(const std::vector<std::string>& audio_files, const std::string& run_dir,
                            const RegionSettings& settings, const RunCallbacks& callbacks);

}  // namespace corvane
