#include "core/manifest.h"

#include <cmath>
#include <iterator>

#include "util/csv.h"
#include "util/file_io.h"
#include "util/text_format.h"

namespace corvane {

std::vector<std::string> manifest_fields(const SegmentRecord& r, bool confidence_column) {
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
    if (confidence_column) fields.push_back(r.confidence ? format_fixed(*r.confidence, 3) : "");
    return fields;
}

bool has_confidence_column(const std::vector<SegmentRecord>& records) {
    for (const auto& r : records)
        if (r.confidence) return true;
    return false;
}

void write_manifest(const std::vector<SegmentRecord>& records, const std::string& manifest_path) {
    const bool confidence = has_confidence_column(records);
    std::vector<std::string> header(std::begin(MANIFEST_HEADER), std::end(MANIFEST_HEADER));
    if (confidence) header.push_back(MANIFEST_CONFIDENCE);
    std::string text = csv_row(header);
    for (const auto& record : records) text += csv_row(manifest_fields(record, confidence));
    write_file_atomically(manifest_path, text);
}

}  // namespace corvane
