#include "features/feature_step.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <typeinfo>

#include "core/binary_io.h"
#include "core/csv.h"
#include "core/run_common.h"

namespace corvane {

namespace {

// stderr gets the full path and the kind of error; the log line gets only what the user needs.
void report_details(const std::string& what, const std::string& path, std::exception_ptr error) {
    std::cerr << what << ": " << path << "\n  " << error_type(error) << ": "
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

namespace {
constexpr char ROWS_MAGIC[8] = {'C', 'R', 'V', 'F', 'R', 'O', 'W', '1'};
const char* const ROWS_FILE = "features.rows";
}  // namespace

void _write_shard_feature_rows(const std::vector<SegmentRecord>& records,
                               const std::string& output_dir, bool save_features,
                               const LogCallback& log_cb) {
    if (!save_features || records.empty()) return;
    log_line(log_cb, "Extracting audio features (essentia)...");
    binary::Writer w;
    w.bytes().append(ROWS_MAGIC, sizeof ROWS_MAGIC);
    std::vector<const SegmentRecord*> written;
    for (const auto& r : records)
        if (r.status == STATUS_WRITTEN) written.push_back(&r);
    std::size_t rows = 0;
    binary::Writer items;
    for (const SegmentRecord* record : written) {
        std::string name = std::filesystem::path(record->output_path).filename().string();
        try {
            FeatureMap features = extract_features(record->output_path);
            items.put_text(std::filesystem::path(record->output_path).lexically_relative(output_dir).string());
            items.put<std::uint64_t>(features.size());
            for (const auto& [key, value] : features) {
                items.put_text(key);
                items.put<double>(value);
            }
            ++rows;
        } catch (...) {
            auto error = std::current_exception();
            log_line(log_cb, name + ": feature extraction failed - " + error_text(error));
            report_details("feature extraction failed", record->output_path, error);
        }
    }
    w.put<std::uint64_t>(rows);
    w.bytes() += items.bytes();
    const std::string path = (std::filesystem::path(output_dir) / ROWS_FILE).string();
    try {
        write_file_atomically(path, w.finish());
    } catch (...) {
        auto error = std::current_exception();
        log_line(log_cb, "Could not write features: " + error_text(error));
        report_details("could not write features", path, error);
        return;
    }
    log_line(log_cb, "Wrote feature rows: " + path + " (" + std::to_string(rows) + " row(s))");
}

std::vector<std::pair<std::string, FeatureMap>> read_shard_feature_rows(const std::string& shard_dir) {
    const std::string path = (std::filesystem::path(shard_dir) / ROWS_FILE).string();
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < sizeof ROWS_MAGIC || bytes.compare(0, sizeof ROWS_MAGIC, ROWS_MAGIC, sizeof ROWS_MAGIC) != 0)
        throw std::runtime_error(path + ": not a feature rows file");
    binary::Reader r(path, "feature rows file", bytes, sizeof ROWS_MAGIC);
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
    if (!r.done()) r.fail("bytes after its end");
    return out;
}

}  // namespace corvane
