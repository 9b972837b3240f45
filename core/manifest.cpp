#include "core/manifest.h"

#include <cmath>
#include <iterator>

#include "util/csv.h"
#include "util/file_io.h"
#include "util/text_format.h"

namespace corvane {

std::vector<std::string> manifest_fields(const SegmentRecord& r) {
    std::string dbfs = std::isinf(r.dbfs) && r.dbfs < 0 ? "-inf" : format_fixed(r.dbfs, 2);
    return {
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
}

void write_manifest(const std::vector<SegmentRecord>& records, const std::string& manifest_path) {
    std::string text =
        csv_row(std::vector<std::string>(std::begin(MANIFEST_HEADER), std::end(MANIFEST_HEADER)));
    for (const auto& record : records) text += csv_row(manifest_fields(record));
    write_file_atomically(manifest_path, text);
}

}  // namespace corvane
