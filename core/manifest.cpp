/*
 * Turns segment records into CSV text and reads such text back, either whole with parse_manifest
 * or row by row with ManifestReader. Both readers map the header's names to columns, turn that map
 * into one position per known field, and copy each row through those positions, so the file's
 * column order does not matter. Writing relies on fixed order instead: manifest_fields must list
 * its values as MANIFEST_HEADER does. ManifestReader keeps the current row in row_, which next
 * replaces and field reads.
 */
#include "core/manifest.h"

#include <cmath>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "util/file_io.h"
#include "util/text_format.h"

namespace corvane {

std::vector<std::string> manifest_fields(const SegmentRecord& r, bool confidence_column) {
    // Only negative infinity gets the fixed text; other levels go through format_fixed.
    std::string dbfs = std::isinf(r.dbfs) && r.dbfs < 0 ? "-inf" : format_fixed(r.dbfs, 2);
    std::vector<std::string> fields{
        r.source,
        r.split,
        std::to_string(r.segment_index),
        format_fixed(r.start_sec, 3),
        format_fixed(r.end_sec, 3),
        dbfs,
        r.status,
        r.output_path,
        r.duplicate_of,
        r.region_type,
        r.arousal,
        r.valence,
    };
    // An absent confidence still adds an empty field, so the row stays as long as the header.
    if (confidence_column) fields.push_back(r.confidence ? format_fixed(*r.confidence, 3) : "");
    return fields;
}

bool has_confidence_column(const std::vector<SegmentRecord>& records) {
    for (const auto& r : records)
        if (r.confidence) return true;
    return false;
}

void write_manifest(const std::vector<SegmentRecord>& records, const std::string& manifest_path) {
    // Decided once for the whole file, so the header and all rows have the same number of columns.
    const bool confidence = has_confidence_column(records);
    std::vector<std::string> header(std::begin(MANIFEST_HEADER), std::end(MANIFEST_HEADER));
    if (confidence) header.push_back(MANIFEST_CONFIDENCE);
    std::string text = csv_row(header);
    for (const auto& record : records) text += csv_row(manifest_fields(record, confidence));
    write_file_atomically(manifest_path, text);
}

namespace {

// The fields of a ManifestLine in MANIFEST_HEADER's order.
constexpr std::string ManifestLine::* LINE_FIELDS[] = {
    &ManifestLine::source,      &ManifestLine::split,        &ManifestLine::segment_index,
    &ManifestLine::start_sec,   &ManifestLine::end_sec,      &ManifestLine::dbfs,
    &ManifestLine::status,      &ManifestLine::output_path,  &ManifestLine::duplicate_of,
    &ManifestLine::region_type, &ManifestLine::arousal,      &ManifestLine::valence,
};
// Compares the counts only; a new column must also take the same position in both arrays.
static_assert(std::size(LINE_FIELDS) == std::size(MANIFEST_HEADER));

// The largest size_t, so the test "place < row.size()" fails for an absent column without a check
// of its own.
constexpr std::size_t MISSING = static_cast<std::size_t>(-1);
constexpr std::size_t READ_CHUNK = 1 << 20;

bool optional_column(const std::string& name) {
    return name == "region_type" || name == "arousal" || name == "valence";
}

// Per field of a ManifestLine, its place among the header's columns, or MISSING.
std::vector<std::size_t> field_places(const std::unordered_map<std::string, std::size_t>& col,
                                      const std::string& name) {
    std::vector<std::size_t> at(std::size(MANIFEST_HEADER));
    for (std::size_t f = 0; f < std::size(MANIFEST_HEADER); ++f) {
        const std::string column = MANIFEST_HEADER[f];
        auto found = col.find(column);
        // The first missing column in MANIFEST_HEADER's order is the one named.
        if (found == col.end() && !optional_column(column))
            throw std::runtime_error(name + ": no column " + column);
        at[f] = found == col.end() ? MISSING : found->second;
    }
    return at;
}

std::unordered_map<std::string, std::size_t> column_map(const std::vector<std::string>& header) {
    std::unordered_map<std::string, std::size_t> col;
    // emplace keeps the first column when a name is repeated.
    for (std::size_t i = 0; i < header.size(); ++i) col.emplace(header[i], i);
    return col;
}

// A row with a single empty field; a real manifest has at least the nine required columns.
bool blank_row(const std::vector<std::string>& row) { return row.size() == 1 && row[0].empty(); }

}  // namespace

std::vector<ManifestLine> parse_manifest(std::string_view text, const std::string& name) {
    std::vector<std::vector<std::string>> rows;
    try {
        rows = parse_csv(text);
    } catch (const CsvError& e) {
        throw std::runtime_error(name + ": " + e.what());
    }
    // Empty text is treated as an empty header, so it ends in the missing column error instead of
    // reading rows[0].
    const std::vector<std::size_t> at =
        field_places(column_map(rows.empty() ? std::vector<std::string>{} : rows[0]), name);
    std::vector<ManifestLine> lines;
    lines.reserve(rows.size());
    for (std::size_t r = 1; r < rows.size(); ++r) {
        auto& row = rows[r];
        if (blank_row(row)) continue;
        ManifestLine& line = lines.emplace_back();
        // A row shorter than the header leaves its last fields empty. Moving is possible because
        // different names never share a column, so no cell is taken twice.
        for (std::size_t f = 0; f < std::size(MANIFEST_HEADER); ++f)
            if (at[f] < row.size()) line.*LINE_FIELDS[f] = std::move(row[at[f]]);
    }
    return lines;
}

// The callback captures `this`, so the reader must stay at its address.
ManifestReader::ManifestReader(const std::string& path)
    : path_(path), file_(std::fopen(path.c_str(), "rb")), csv_([this] { return read_chunk(); }) {
    if (!file_) throw std::system_error(errno, std::generic_category(), path);
    // Must come before the first next_row: reading into an empty buffer would look like the end of
    // the file.
    buffer_.resize(READ_CHUNK);
    next_row();
    columns_ = column_map(row_);
    places_ = field_places(columns_, path);
}

std::string_view ManifestReader::read_chunk() {
    // The returned view points into buffer_ and holds only until the next call. Zero bytes can
    // mean the end or a failure, which ferror tells apart.
    const std::size_t n = std::fread(buffer_.data(), 1, buffer_.size(), file_.get());
    if (n == 0 && std::ferror(file_.get())) throw std::runtime_error(path_ + ": read error");
    return std::string_view(buffer_.data(), n);
}

bool ManifestReader::next_row() {
    try {
        return csv_.next(row_);
    } catch (const CsvError& e) {
        throw std::runtime_error(path_ + ": " + e.what());
    }
}

bool ManifestReader::next(ManifestLine& line) {
    do {
        if (!next_row()) return false;
    } while (blank_row(row_));
    // Every field is assigned, even an absent one, so a `line` reused by the caller keeps nothing
    // from the row before. Values are copied, not moved, because field still reads row_.
    for (std::size_t f = 0; f < std::size(MANIFEST_HEADER); ++f)
        line.*LINE_FIELDS[f] = places_[f] < row_.size() ? row_[places_[f]] : std::string();
    return true;
}

// An unknown column and a short row both give empty text; has_column tells them apart. Before the
// first next, row_ still holds the header, so a known column gives its own name.
std::string ManifestReader::field(const std::string& column) const {
    auto found = columns_.find(column);
    return found != columns_.end() && found->second < row_.size() ? row_[found->second] : std::string();
}

}  // namespace corvane
