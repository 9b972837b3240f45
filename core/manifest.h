#pragma once
// manifest.csv: one line per candidate excerpt of a run, written or skipped, and why.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/segment_record.h"
#include "util/csv.h"

namespace corvane {

inline constexpr const char* MANIFEST_HEADER[] = {
    "source", "split", "segment_index", "start_sec", "end_sec", "dbfs", "status",
    "output_path", "duplicate_of", "region_type", "arousal", "valence",
};

// The last column, after those of MANIFEST_HEADER, of a run that asks for confidences.
inline constexpr const char* MANIFEST_CONFIDENCE = "confidence";

// The record's twelve fields as manifest text: times with three decimals, the level with two
// ("-inf" for digital silence); with `confidence_column`, its confidence with three decimals
// after them (empty for a record without one).
std::vector<std::string> manifest_fields(const SegmentRecord& record, bool confidence_column = false);

// Whether some record carries a confidence, and so the manifest its column.
bool has_confidence_column(const std::vector<SegmentRecord>& records);

// Writes the header and one line per record, in the order given, replacing any file at
// `manifest_path`; the confidence column is there when some record has a confidence. Throws
// std::system_error with the system's message.
void write_manifest(const std::vector<SegmentRecord>& records, const std::string& manifest_path);

// One line of a manifest read back, as its text; the field of a column the file lacks is empty.
struct ManifestLine {
    std::string source, split, segment_index, start_sec, end_sec, dbfs, status, output_path,
        duplicate_of, region_type, arousal, valence;
};

// The lines of manifest text, in file order, blank lines left out. Columns are found by name in
// the header, so a manifest with columns added or moved still reads; region_type, arousal and
// valence may be missing (manifests of older fixed-length runs). Throws std::runtime_error
// "{name}: no column {column}" when another column is missing, and "{name}: line {n}: a quoted
// field does not end" for a text cut short or damaged inside quotes.
std::vector<ManifestLine> parse_manifest(std::string_view text, const std::string& name);

// A manifest file read one line at a time, so that memory does not grow with its lines (an
// export reads hundreds of thousands); columns are found as parse_manifest finds them, and a
// column beyond the twelve (confidence) by its name.
class ManifestReader {
public:
    // Reads the header. Throws std::system_error when the file cannot be opened, and
    // parse_manifest's errors for a missing column or a damaged header.
    explicit ManifestReader(const std::string& path);
    ManifestReader(const ManifestReader&) = delete;
    ManifestReader& operator=(const ManifestReader&) = delete;

    bool has_column(const std::string& column) const { return columns_.count(column) != 0; }
    // The next line (blank lines left out); false at the end. Throws std::runtime_error
    // "{path}: line {n}: a quoted field does not end" (the file was cut short or damaged), or
    // for a failed read.
    bool next(ManifestLine& line);
    // The current line's field of `column`; empty when the file or the line has none.
    std::string field(const std::string& column) const;
    // The current line's row in the file, from 1 for the header (a line end inside quotes does
    // not start a row).
    std::size_t line_number() const { return csv_.rows_read(); }

private:
    bool next_row();
    std::string_view read_chunk();
    std::string path_;
    struct Close {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    // Owned so that a header refused in the constructor still closes the file.
    std::unique_ptr<std::FILE, Close> file_;
    std::string buffer_;
    CsvReader csv_;
    std::unordered_map<std::string, std::size_t> columns_;
    std::vector<std::size_t> places_;  // per field of a ManifestLine, its column or npos
    std::vector<std::string> row_;
};

}  // namespace corvane
