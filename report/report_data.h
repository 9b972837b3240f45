#pragma once
// What a run asked to write a report keeps for it in its run folder, beside manifest.csv:
//
//   report_data/run.json            the run's mode and settings, and each file's outcome
//   report_data/files/{md5}.json    per source file (MD5 of the source path text): its length,
//                                   envelope and, in region runs, every region the classifier found
//
// Each file is written whole under a temporary name and renamed. A run without the report option
// writes none of them.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_clip.h"
#include "audio/envelope.h"
#include "core/run_layout.h"

namespace corvane {


// One region of the classifier's list for a file, whatever its type.
struct ReportRegion {
    std::string type;
    double start = 0.0;
    double end = 0.0;
    double arousal = 0.0;
    double valence = 0.0;
    // In [0, 1]: how sure the classifier is of the type; absent when the run gave none.
    std::optional<double> confidence;
};

// The sidecar of one source file.
struct FileSidecar {
    std::string source;
    Envelope envelope;
    bool has_regions = false;
    std::vector<ReportRegion> regions;
};

// "{run_dir}/report_data/files/{md5 of source}.json".
std::string file_sidecar_path(const std::string& run_dir, const std::string& source);
// Writes the sidecar (creating its folders); throws std::system_error / filesystem_error.
// `durable`: synced to disk before it is renamed into place, as journal entries are.
void write_file_sidecar(const std::string& run_dir, const FileSidecar& sidecar, bool durable = false);
// The sidecar of `source`, or nothing when it is missing, unreadable, malformed or names
// another source.
std::optional<FileSidecar> read_file_sidecar(const std::string& run_dir, const std::string& source);

// A file's outcome as run.json keeps it.
struct ReportFileOutcome {
    bool handled = false;  // false: never started (the run was stopped before it)
    bool ok = false;
    std::string error;
};

// run.json's text: the run's mode, settings (a JSON object) and each file's outcome.
std::string run_json_text(const std::string& mode, const std::string& settings_json, bool stopped,
                          const std::vector<std::string>& audio_files,
                          const std::vector<ReportFileOutcome>& outcomes);

// The shards of a run keep the run's mode and settings here, in the run folder's report_data/, for
// merge to write run.json and the page of the whole run.
// The mode and settings a shard kept; nothing when no shard asked for the report or kept its
// regions. `page`: the report was asked for (its file ends ',"page":false}' when not).
struct ShardedRunReport {
    std::string mode;
    std::string settings_json;
    bool page = true;
};
std::optional<ShardedRunReport> read_sharded_run_report(const std::string& run_dir);

// What a run writes as it goes when its report was asked for. The file hooks may be called from
// any thread.
class RunReportRecorder {
public:
    // `mode` is "fixed" or "regions"; `settings_json` a JSON object of the run's settings.
    RunReportRecorder(std::string run_dir, std::string mode, std::string settings_json,
                      std::vector<std::string> audio_files);
    // A shard's recorder: `run_dir` is the whole run's folder, where the file sidecars go;
    // finish() then keeps only the run's mode and settings for merge and writes no page.
    void set_shard() { shard_ = true; }
    // Off: the run keeps report_data/ (for labels) but writes no page, nor does merge for it.
    void set_page(bool page) { page_ = page; }
    // Labels need every file's regions: the sidecars survive a crash as the journal does.
    void set_durable(bool durable) { durable_ = durable; }

    // The classifier's regions of a file, kept until its clip is decoded.
    void regions_found(const std::string& source, std::vector<ReportRegion> regions);
    // Writes the file's sidecar: its envelope and the regions found before. A sidecar that cannot
    // be written only costs the report that file's waveform, unless it is durable (for labels):
    // then the error is thrown, and fails the file.
    void clip_decoded(const std::string& source, const SpooledAudio& audio);
    // The file at `index` of the run's list was handled: processed, or failed with `error`.
    void file_outcome(std::size_t index, bool ok, const std::string& error);

    // Writes run.json (stopped: files after the last one handled were never started), then
    // report.html when the page is asked for; returns the report's path (empty for a shard or
    // without the page). Throws on failure.
    std::string finish(bool stopped);

private:
    using Outcome = ReportFileOutcome;
    bool shard_ = false;
    bool page_ = true;
    bool durable_ = false;
    std::string run_dir_;
    std::string mode_;
    std::string settings_json_;
    std::vector<std::string> audio_files_;
    std::mutex mutex_;
    std::vector<Outcome> outcomes_;
    std::vector<std::pair<std::string, std::vector<ReportRegion>>> pending_regions_;
};

}  // namespace corvane
