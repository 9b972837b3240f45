#pragma once
// The feature step of a run: features.csv for the excerpts the run wrote.
//
// Both run functions take it as their RunCallbacks::feature_step (runs/run_types.h), so the core
// needs no analysis library:
//
//     callbacks.feature_step = corvane::_write_feature_rows_if_requested;
//
// Pass it always; it checks `save_features` itself and does nothing at all when that is off,
// so a run without the option never starts an analysis worker. Call it on the run's worker
// thread, once, after the manifest step. Runs of both tabs may be in it at the same time. The
// excerpts are analysed in the analysis workers (analysis/analysis_pool.h), `options.jobs` at once,
// and committed in record order, so the table and the log are the same for every jobs value.

#include <string>
#include <vector>

#include "runs/run_types.h"
#include "core/segment_record.h"
#include "features/features_csv.h"

namespace corvane {

// When `save_features` is on and `records` is not empty: logs
//   "Extracting audio features (essentia)..."
// analyses every "written" record's output file, and when any row results writes
// {output_dir}/features.csv and logs
//   "Wrote features: {path} ({count} row(s))"
// A failing excerpt is logged by _collect_feature_rows and left out; when any failed, the step
// ends with "Feature extraction failed for {failed} of {count} excerpt(s)." and the outcome
// counts them. When Essentia cannot be loaded at all, that is logged once ("Feature extraction
// is unavailable: {error}") and every excerpt counts as failed. A stop (options.stop_requested)
// ends the analyses within moments; the rows finished by then are written. A failure to write the
// table is logged as "Could not write features: {error}" (details on stderr) and not thrown, so
// the run ends normally with its manifest and excerpts in place. Never throws.
FeatureStepOutcome _write_feature_rows_if_requested(const std::vector<SegmentRecord>& records,
                                                    const std::string& output_dir,
                                                    bool save_features, const LogCallback& log_cb,
                                                    const FeatureStepOptions& options = {});

// The feature rows of the "written" records, in record order. An excerpt whose analysis fails is
// logged as "{name}: feature extraction failed - {error}" (details on stderr), gets no row and is
// counted in `outcome`. `row_sources`, when given, receives the record of each row.
std::vector<FeatureRow> _collect_feature_rows(const std::vector<SegmentRecord>& records,
                                              const LogCallback& log_cb,
                                              const FeatureStepOptions& options = {},
                                              FeatureStepOutcome* outcome = nullptr,
                                              std::vector<const SegmentRecord*>* row_sources = nullptr);

// The feature step of a shard (runs/shards.h): the same analysis, but the rows are kept per
// excerpt in {output_dir}/features.rows (a file of our own, keyed by the excerpt's path relative
// to `output_dir`), so that merge can write features.csv in global order under the final names.
// Logs as _write_feature_rows_if_requested. Never throws.
FeatureStepOutcome write_shard_feature_rows(const std::vector<SegmentRecord>& records,
                                             const std::string& output_dir, bool save_features,
                                             const LogCallback& log_cb,
                                             const FeatureStepOptions& options = {});

// A shard's features.rows: path relative to its folder -> descriptor map. A missing file gives
// nothing; a damaged one throws std::runtime_error.
std::vector<std::pair<std::string, FeatureMap>> read_shard_feature_rows(const std::string& shard_dir);

}  // namespace corvane
