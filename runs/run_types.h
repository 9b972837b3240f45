#pragma once
// What a headless run (fixed-length or region) takes besides its settings: the callbacks through
// which the GUI worker or the CLI hears from it.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/segment_record.h"
#include "runs/run_options.h"

namespace corvane {

using LogCallback = std::function<void(const std::string& line)>;
using ProgressCallback = std::function<void(int done, int total)>;
// Building models step by step: `what` is the step now under way; step == steps when done.
using TrainingProgressCallback = std::function<void(int step, int steps, const std::string& what)>;

// Thrown out of a file's (or an excerpt's) work when the run was asked to stop while it was
// under way: the run ends there, as if the stop had come just before that file.
class RunStopped : public std::runtime_error {
public:
    RunStopped() : std::runtime_error("stopped") {}
};

// What the feature step takes besides its records: how many excerpts to analyse at once
// (0: the CPUs this process may use), and the run's stop, asked while it waits.
struct FeatureStepOptions {
    int jobs = 0;
    std::function<bool()> stop_requested;
};

struct FeatureStepOutcome {
    long long failed = 0;  // written excerpts that got no row
    bool stopped = false;
};

// The feature step of a run (features.csv); injected so the core needs no analysis library.
using FeatureStep = std::function<FeatureStepOutcome(
    const std::vector<SegmentRecord>& records, const std::string& run_dir, bool save_features,
    const LogCallback& log, const FeatureStepOptions& options)>;

// The settings both modes take under the same keys (the output, processing and split options);
// their options and initial values are declared in runs/run_options.h.
struct CommonRunSettings {
    std::string output_format{FORMAT_OPTION.choices[0]};
    bool normalize_loudness = false;
    double normalize_headroom_db = NORMALIZE_OPTION.initial;
    std::optional<int> target_sample_rate;
    bool force_mono = false;
    bool dedup = false;
    bool split_enabled = false;
    int train_pct = SPLIT_OPTION.initial_list[0];
    int val_pct = SPLIT_OPTION.initial_list[1];
    int test_pct = SPLIT_OPTION.initial_list[2];
    bool pick_one_random = false;
    bool save_features = false;
    // Files (region analysis) and excerpts (feature step) analysed at once; 0: the CPUs this process may use.
    // Output is the same for every value.
    int jobs = 0;
    // report.html at the end of the run, and the sidecars it draws from (report_data/) as files
    // are decoded. Off: the run writes exactly what it wrote before the report existed.
    bool write_report = false;
    // Formats to export the run folder in when the run is done (export/run_export.h); none: no
    // export. The tars' limits of the webdataset format.
    std::optional<std::set<std::string>> export_formats;
    // Index the excerpts without writing them (--no-audio).
    bool no_audio = false;
    int tar_max_size_mb = static_cast<int>(TAR_MAX_SIZE_OPTION.initial);
    int tar_max_count = static_cast<int>(TAR_MAX_COUNT_OPTION.initial);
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
    long long features_failed = 0;  // written excerpts without a features.csv row
    // The report asked for: its path once written; report_failed when it could not be (logged;
    // the CLI exits 1).
    std::string report_path;
    bool report_failed = false;
    // Region runs with --labels: labels/ could not be written (logged); the CLI exits 1.
    bool labels_failed = false;
    // The run stopped on a failure of the machine (a full disk, say): its text. The CLI exits 1.
    std::string machine_failure;
};

// What a resumable run keeps of its finished files (runs/run_journal.h). `file` is the file's
// place in the run's list.
class FileJournal {
public:
    virtual ~FileJournal() = default;
    // What an earlier run committed for the file (its result or its failure), if anything.
    virtual std::optional<FileOutcome> finished(std::size_t file) = 0;
    // The same question, cheaply: for work started ahead of the loop, which skips such files.
    virtual bool is_finished(std::size_t file) const = 0;
    // Called once the file's excerpts are complete, before its result joins the run's; for a
    // failed file, once it has failed (never when the failure came with a stop).
    virtual void commit(std::size_t file, const FileOutcome& outcome) = 0;
};

struct RunCallbacks {
    LogCallback log;             // one line for the run's log
    ProgressCallback progress;   // files handled so far, files in the run
    // The share (0 to 1) of the file under way that is done: its excerpts written so far.
    std::function<void(double share)> file_share;
    FeatureStep feature_step;    // may be empty: no feature step
    // Asked between files and while a file's analysis or the feature step waits, always on the
    // run's own thread; true ends the run early (the manifest of the files done is still
    // written). Used when the window closes during a run.
    std::function<bool()> stop_requested;
    // Details of a failure (which file, what went wrong); standard error when empty. The CLI
    // routes them past its progress bar.
    LogCallback error_details;
    // Region runs: the classifier's models while they are trained, before the first file.
    TrainingProgressCallback training_progress;
    // Resumable runs: finished files are taken from it instead of being extracted again.
    FileJournal* journal = nullptr;
    // Shards: for a file (its place in this run's list) whose excerpt names no other file of the
    // whole run can take, the run folder's corpus, where they are written under their final names
    // (merge then moves nothing); absent: this run's own corpus folder.
    std::function<std::optional<std::string>(std::size_t file)> own_names_corpus;
    // Shards: the whole run's folder, which keeps the report data for merge's page.
    std::optional<std::string> shard_of_run;
};

}  // namespace corvane
