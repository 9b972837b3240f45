#pragma once
// What a headless run (fixed-length or region) takes besides its settings: the callbacks through
// which the GUI worker or the CLI hears from it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/segment_record.h"

namespace corvane {

using LogCallback = std::function<void(const std::string& line)>;
using ProgressCallback = std::function<void(int done, int total)>;

// The feature step of a run (features.csv); injected so the core needs no analysis library.
using FeatureStep = std::function<void(const std::vector<SegmentRecord>& records,
                                       const std::string& run_dir, bool save_features,
                                       const LogCallback& log)>;

// The settings both modes take under the same keys (the output, processing and split options).
struct CommonRunSettings {
    std::string output_format = "wav";
    bool normalize_loudness = false;
    double normalize_headroom_db = 0.1;
    std::optional<int> target_sample_rate;
    bool force_mono = false;
    bool dedup = false;
    bool split_enabled = false;
    int train_pct = 70;
    int val_pct = 15;
    int test_pct = 15;
    bool pick_one_random = false;
    bool save_features = false;
    // report.html at the end of the run, and the sidecars it draws from (report_data/) as files
    // are decoded. Off: the run writes exactly what it wrote before the report existed.
    bool write_report = false;
};

// What every run reports when it ends; each mode adds its own counts.
struct RunTotals {
    int ok = 0;
    int failed = 0;
    long long total_written = 0;
    long long total_other = 0;
    // After the file loop: manifest.csv could not be written / the feature step threw. Both are
    // logged; the CLI turns them into a failing exit status.
    bool manifest_failed = false;
    bool feature_step_failed = false;
    // The report asked for: its path once written; report_failed when it could not be (logged).
    std::string report_path;
    bool report_failed = false;
};

// What a resumable run keeps of its finished files (core/run_journal.h). `file` is the file's
// place in the run's list.
class FileJournal {
public:
    virtual ~FileJournal() = default;
    // The result an earlier run committed for the file, if any.
    virtual std::optional<SegmentResult> finished(std::size_t file) = 0;
    // Called once the file's excerpts are complete, before its result joins the run's.
    virtual void commit(std::size_t file, const SegmentResult& result) = 0;
};

struct RunCallbacks {
    LogCallback log;             // one line for the run's log
    ProgressCallback progress;   // files handled so far, files in the run
    FeatureStep feature_step;    // may be empty: no feature step
    // Asked between files; true ends the loop early (the manifest of the files done is still
    // written). Used when the window closes during a run.
    std::function<bool()> stop_requested;
    // Details of a failure (which file, what went wrong); standard error when empty. The CLI
    // routes them past its progress bar.
    LogCallback error_details;
    // Resumable runs: finished files are taken from it instead of being extracted again.
    FileJournal* journal = nullptr;
};

}  // namespace corvane
