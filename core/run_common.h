#pragma once
// The parts of a headless run that the fixed-length and the region run share: the split label of
// a file, the failure line of a file, the stop check between files, and the wrap-up after the
// file loop (manifest, feature step). None of them throws.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/run_types.h"

namespace corvane {

// The failure's message, and its type for the details on standard error.
std::string error_text(std::exception_ptr error);
std::string error_type(std::exception_ptr error);

// The details of a failure: to the run's error_details callback, else to standard error.
void report_details(const RunCallbacks& callbacks, const std::string& text);

// Absent when splitting is off; "train", "val" or "test" otherwise.
std::optional<std::string> run_split_label(const std::string& path, bool split_enabled,
                                           int train_pct, int val_pct, int test_pct);

// " [val]" after the file name when the file has a split label.
std::string split_note(const std::optional<std::string>& split_label);

// "{file}: FAILED - {error}" in the log, what failed and why in the details.
void report_file_failure(const RunCallbacks& callbacks, const std::string& path,
                         std::exception_ptr error);

// Asked before file `i` (from 1): true when the caller asked the run to stop, after logging
// how far it got.
bool stop_before_file(const RunCallbacks& callbacks, int i, int total);

struct WrapUp {
    bool manifest_failed = false;
    bool feature_step_failed = false;
};

// After the file loop: manifest.csv in the run folder when there is any record ("Wrote manifest:
// {path}"), then the feature step unless the run was stopped. A failure of either is logged and
// flagged, never thrown: the front end waits for the totals to end the run.
WrapUp finish_run(const std::vector<SegmentRecord>& all_records, const std::string& run_dir,
                  bool save_features, bool stopped, const RunCallbacks& callbacks);

}  // namespace corvane
