#include "features/feature_step.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <typeinfo>

namespace corvane {

namespace {

std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string error_kind(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ess::EssentiaError&) {
        return "EssentiaError";
    } catch (const std::filesystem::filesystem_error&) {
        return "filesystem_error";
    } catch (const std::system_error&) {
        return "system_error";
    } catch (const std::exception& e) {
        return typeid(e).name();
    } catch (...) {
        return "non-standard exception";
    }
}

// stderr gets the full path and the kind of error; the log line gets only what the user needs.
void report_details(const std::string& what, const std::string& path, std::exception_ptr error) {
    std::cerr << what << ": " << path << "\n  " << error_kind(error) << ": "
              << error_text(error) << std::endl;
}

void log_line(const LogCallback& log_cb, const std::string& line) {
    if (log_cb) log_cb(line);
}

}  // namespace

std::vector<FeatureRow> _collect_feature_rows(const std::vector<SegmentRecord>& records,
                                              const LogCallback& log_cb) {
    std::vector<FeatureRow> rows;
    for (const auto& record : records) {
        if (record.status != STATUS_WRITTEN) continue;
        std::string name = std::filesystem::path(record.output_path).filename().string();
        try {
            rows.push_back({name, extract_features(record.output_path)});
        } catch (...) {
            auto error = std::current_exception();
            log_line(log_cb, name + ": feature extraction failed - " + error_text(error));
            report_details("feature extraction failed", record.output_path, error);
        }
    }
    return rows;
}

void _write_feature_rows_if_requested(const std::vector<SegmentRecord>& records,
                                      const std::string& output_dir, bool save_features,
                                      const LogCallback& log_cb) {
    if (!save_features || records.empty()) return;
    log_line(log_cb, "Extracting audio features (essentia)...");
    std::vector<FeatureRow> rows = _collect_feature_rows(records, log_cb);
    if (rows.empty()) return;
    const std::string path = (std::filesystem::path(output_dir) / "features.csv").string();
    try {
        write_features_csv(rows, path);
    } catch (...) {
        // The manifest and the excerpts are already on disk; a lost table must not end the run
        // in an error state, whichever front end called us.
        auto error = std::current_exception();
        log_line(log_cb, "Could not write features: " + error_text(error));
        report_details("could not write features", path, error);
        return;
    }
    log_line(log_cb, "Wrote features: " + path + " (" + std::to_string(rows.size()) + " row(s))");
}

}  // namespace corvane
