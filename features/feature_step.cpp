/*
 * Runs the feature analysis over a run's written excerpts and stores the result, either as the
 * final table or as a shard's binary rows file. Both entry points go through
 * _collect_feature_rows, which starts analyses ahead in the shared pool but takes results in
 * record order. A shared cancel flag carries a stop to the analyses, and the outcome carries the
 * stop and the failure count back. Failures of single excerpts and of the final write are logged,
 * not thrown. read_shard_feature_rows reads back what write_shard_feature_rows wrote, field by
 * field in the same order.
 */
#include "features/feature_step.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>

#include "core/run_layout.h"
#include "util/binary_io.h"
#include "util/file_io.h"
#include "util/ordered_ahead.h"
#include "runs/run_common.h"
#include "analysis/analysis_pool.h"

namespace corvane {

namespace {

// stderr gets the full path and the kind of error; the log line gets only what the user needs.
void report_details(const std::string& what, const std::string& path, std::exception_ptr error) {
    std::cerr << what << ": " << path << "\n  " << error_type(error) << ": "
              << error_text(error) << std::endl;
}

// The callback may be unset; log lines in these functions go through this check.
void log_line(const LogCallback& log_cb, const std::string& line) {
    if (log_cb) log_cb(line);
}

bool asked_to_stop(const FeatureStepOptions& options) {
    return options.stop_requested && options.stop_requested();
}

}  // namespace

// Stops and failures come back through the outcome, beside whatever rows were finished.
// row_sources receives pointers into records, so records must outlive it and stay unmodified while
// it is used.
std::vector<FeatureRow> _collect_feature_rows(const std::vector<SegmentRecord>& records,
                                              const LogCallback& log_cb,
                                              const FeatureStepOptions& options,
                                              FeatureStepOutcome* outcome,
                                              std::vector<const SegmentRecord*>* row_sources) {
    FeatureStepOutcome local;
    // Callers that pass no outcome get a local one, so the code below can count without testing
    // for null.
    FeatureStepOutcome& out = outcome ? *outcome : local;
    std::vector<const SegmentRecord*> written;
    for (const auto& record : records)
        if (record.status == STATUS_WRITTEN) written.push_back(&record);
    std::vector<FeatureRow> rows;
    if (written.empty()) return rows;

    auto& pool = analysis::AnalysisPool::shared();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    int jobs = 1;
    // The pool's answer, not options.jobs, sets how many excerpts are started ahead below.
    try {
        // Beside the diagnostics, not in the log, which is the same for every --jobs.
        jobs = pool.reserve_jobs(options.jobs, [](const std::string& line) { std::cerr << line << std::endl; });
        // A missing environment would fail every excerpt with the same text: say it once.
        std::future<void> ready = pool.check_ready(cancel);
        wait_stoppable(ready, [&] { return asked_to_stop(options); }, [&] { cancel->store(true); });
    } catch (const RunStopped&) {
        // Must come before the catch-all, which would log a stop as unavailable analysis and count
        // every excerpt as failed.
        out.stopped = true;
        return rows;
    } catch (...) {
        auto error = std::current_exception();
        log_line(log_cb, "Feature extraction is unavailable: " + error_text(error));
        // No excerpt is at fault here; the first one's path just stands for the whole set in the
        // details.
        report_details("feature extraction is unavailable", written.front()->output_path, error);
        out.failed = static_cast<long long>(written.size());
        return rows;
    }

    // Holds references to written, pool and cancel, so those must stay alive and written unchanged
    // while it is in use.
    OrderedAhead<analysis::FeatureValues> ahead(
        written.size(), static_cast<std::size_t>(jobs),
        [&](std::size_t i) { return pool.analyse_features(written[i]->output_path, cancel); });
    for (std::size_t i = 0; i < written.size(); ++i) {
        const SegmentRecord& record = *written[i];
        std::string name = std::filesystem::path(record.output_path).filename().string();
        if (asked_to_stop(options)) {
            out.stopped = true;
            break;
        }
        try {
            // take throws before anything is appended, so a failed excerpt leaves no row. The
            // record is pushed right after its row, which keeps row k and source k about the same
            // excerpt.
            rows.push_back({name, ahead.take(i, [&] { return asked_to_stop(options); },
                                             [&] { cancel->store(true); })});
            if (row_sources) row_sources->push_back(&record);
        } catch (const RunStopped&) {
            out.stopped = true;
            break;
        } catch (...) {
            auto error = std::current_exception();
            // One failure does not end the loop; the next excerpt is still taken.
            ++out.failed;
            log_line(log_cb, name + ": feature extraction failed - " + error_text(error));
            report_details("feature extraction failed", record.output_path, error);
        }
    }
    cancel->store(true);  // excerpts started ahead of a stop
    return rows;
}

FeatureStepOutcome _write_feature_rows_if_requested(const std::vector<SegmentRecord>& records,
                                                    const std::string& output_dir,
                                                    bool save_features, const LogCallback& log_cb,
                                                    const FeatureStepOptions& options) {
    FeatureStepOutcome outcome;
    if (!save_features || records.empty()) return outcome;
    log_line(log_cb, "Extracting audio features (essentia)...");
    std::vector<FeatureRow> rows = _collect_feature_rows(records, log_cb, options, &outcome);
    long long excerpts = 0;
    // Counts the written records again, since after a stop rows plus failures fall short of them.
    // With 10 written, a stop after 6 and 1 failure among those, the log says 5 of 10 analysed and
    // 1 of 10 failed.
    for (const auto& record : records) excerpts += record.status == STATUS_WRITTEN ? 1 : 0;
    if (outcome.stopped)
        log_line(log_cb, "Feature step stopped: " + std::to_string(rows.size()) + " of " +
                             std::to_string(excerpts) + " excerpt(s) analysed.");
    if (!rows.empty()) {
        const std::string path = RunLayout(output_dir).features();
        try {
            write_features_csv(rows, path);
            log_line(log_cb, "Wrote features: " + path + " (" + std::to_string(rows.size()) + " row(s))");
        } catch (...) {
            // The manifest and the excerpts are already on disk; a lost table must not end the run
            // in an error state, whichever front end called us.
            auto error = std::current_exception();
            log_line(log_cb, "Could not write features: " + error_text(error));
            report_details("could not write features", path, error);
        }
    }
    if (outcome.failed > 0)
        log_line(log_cb, "Feature extraction failed for " + std::to_string(outcome.failed) + " of " +
                             std::to_string(excerpts) + " excerpt(s).");
    return outcome;
}

namespace {
// Exactly 8 bytes with no terminating zero, so sizeof gives the length that is written, compared
// and skipped.
constexpr char ROWS_MAGIC[8] = {'C', 'R', 'V', 'F', 'R', 'O', 'W', '1'};
}  // namespace

// The layout is the magic, the row count, then per row its path, its feature count and that many
// pairs of name and double. read_shard_feature_rows must change together with it. Unlike
// features.csv, the file is written even with no rows, with a count of 0.
FeatureStepOutcome write_shard_feature_rows(const std::vector<SegmentRecord>& records,
                                             const std::string& output_dir, bool save_features,
                                             const LogCallback& log_cb,
                                             const FeatureStepOptions& options) {
    FeatureStepOutcome outcome;
    if (!save_features || records.empty()) return outcome;
    log_line(log_cb, "Extracting audio features (essentia)...");
    std::vector<const SegmentRecord*> sources;
    const std::vector<FeatureRow> rows = _collect_feature_rows(records, log_cb, options, &outcome, &sources);
    binary::Writer w;
    w.bytes().append(ROWS_MAGIC, sizeof ROWS_MAGIC);
    w.put<std::uint64_t>(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // FeatureRow keeps only the last path component, so the path comes from the record.
        // lexically_relative works on the text alone: "out/corpus/a.wav" against "out" gives
        // "corpus/a.wav", but an absolute path against a relative folder gives an empty one.
        w.put_text(std::filesystem::path(sources[k]->output_path).lexically_relative(output_dir).string());
        w.put<std::uint64_t>(rows[k].features.size());
        for (const auto& [key, value] : rows[k].features) {
            w.put_text(key);
            w.put<double>(value);
        }
    }
    const std::string path = RunLayout(output_dir).feature_rows();
    try {
        write_file_atomically(path, w.finish());
        log_line(log_cb, "Wrote feature rows: " + path + " (" + std::to_string(rows.size()) + " row(s))");
    } catch (...) {
        auto error = std::current_exception();
        log_line(log_cb, "Could not write features: " + error_text(error));
        report_details("could not write features", path, error);
    }
    if (outcome.failed > 0)
        log_line(log_cb, "Feature extraction failed for " + std::to_string(outcome.failed) + " excerpt(s).");
    return outcome;
}

std::vector<std::pair<std::string, FeatureMap>> read_shard_feature_rows(const std::string& shard_dir) {
    const std::string path = RunLayout(shard_dir).feature_rows();
    const std::optional<std::string> read = read_file_if_present(path);
    if (!read) return {};
    const std::string& bytes = *read;
    if (bytes.size() < sizeof ROWS_MAGIC || bytes.compare(0, sizeof ROWS_MAGIC, ROWS_MAGIC, sizeof ROWS_MAGIC) != 0)
        throw std::runtime_error(path + ": not a feature rows file");
    binary::Reader r(path, "feature rows file", bytes, sizeof ROWS_MAGIC);
    // Verified before any count is read, because the counts below decide how much is allocated.
    if (!r.check_matches()) r.fail("its check does not match its contents");
    std::vector<std::pair<std::string, FeatureMap>> out(r.count());
    for (auto& [key, features] : out) {
        key = r.text();
        features.resize(r.count());
        for (auto& [name, value] : features) {
            name = r.text();
            value = r.get<double>();
        }
    }
    // The counts must account for the whole file, so leftover bytes are an error too.
    if (!r.done()) r.fail("bytes after its end");
    return out;
}

}  // namespace corvane
