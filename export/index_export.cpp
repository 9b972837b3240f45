// index.csv: every excerpt as its source, exact sample offsets at the source's rate and its
// labels, so that a training loader can read excerpts straight from the sources; beside it,
// processing.json says what the run did to the samples.
#include "export/export_files.h"
#include "export/format_writers.h"
#include "util/csv.h"
#include "util/file_io.h"
#include "util/file_names.h"

namespace corvane::export_detail {

namespace {
constexpr const char* INDEX_FILE = "index.csv";
constexpr const char* PROCESSING_FILE = "processing.json";
}  // namespace

ExportWritten write_index(const ExportSource& source, const ExportOptions&) {
    StagedFolder folder(export_dir(source), "index");
    OutputFile index(folder.file(INDEX_FILE));
    std::vector<std::string> header = {"source", "split", "segment_index", "start_sec", "end_sec",
                                       "sample_rate", "channels", "start_sample", "num_samples",
                                       "status", "file_name"};
    const bool regions = source.regions();
    if (regions) header.insert(header.end(), {"region_type", "arousal", "valence"});
    if (source.has_confidence) header.emplace_back("confidence");
    index.write(csv_row(header));
    SourceShapes shapes;
    for_each_excerpt(source, [&](const ExportExcerpt& e) {
        shapes.load(e.absolute);
        const std::uint64_t start = frame_at(e.start_ms, shapes.sample_rate);
        const std::uint64_t end = frame_at(e.end_ms, shapes.sample_rate);
        std::vector<std::string> row = {e.absolute, e.split, std::to_string(e.segment_index),
                                        e.start_sec, e.end_sec, std::to_string(shapes.sample_rate),
                                        std::to_string(shapes.channels), std::to_string(start),
                                        std::to_string(end - start), e.status, e.file_name};
        if (regions) row.insert(row.end(), {e.region_type, e.arousal, e.valence});
        if (source.has_confidence) row.push_back(e.confidence);
        index.write(csv_row(row));
    });
    index.close();
    write_file_atomically(folder.file(PROCESSING_FILE), processing_json(source));
    return {"index", folder.commit(), source.excerpts};
}

}  // namespace corvane::export_detail
