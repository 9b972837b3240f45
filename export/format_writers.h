#pragma once
// The export writers behind export_run, and what they share: an excerpt's fields as JSON, the
// processing a run applied, and a source's exact offsets.

#include <cstdint>
#include <string>

#include "export/export_source.h"
#include "export/run_export.h"

namespace corvane::export_detail {

// "{run_dir}/export".
std::string export_dir(const ExportSource& source);

// The excerpt's manifest fields as JSON members (no braces), in a fixed order; numbers as the
// manifest wrote them, null for none ("-inf" levels included). Region fields only in region
// runs, confidence only when the manifest has it.
std::string excerpt_json_members(const ExportSource& source, const ExportExcerpt& e);
// A number of the manifest as JSON: its text, or null when empty or not finite.
std::string json_number_text(const std::string& text);

// A file's shape (rate, channels, frames), read once per source: the manifest keeps a file's
// records together, so the last one is kept.
struct SourceShapes {
    std::string path;
    int sample_rate = 0, channels = 0;
    std::uint64_t frames = 0;
    void load(const std::string& absolute);
};

// First sample frame and frame count of [start_ms, end_ms) at `rate`: a millisecond m starts at
// frame floor(m * rate / 1000), as the excerpts were cut.
std::uint64_t frame_at(long long ms, int rate);

// processing.json: what a loader does to a source's samples to get the excerpt.
std::string processing_json(const ExportSource& source);

ExportWritten write_audiofolder(const ExportSource& source, const ExportOptions& options);
ExportWritten write_webdataset(const ExportSource& source, const ExportOptions& options);
ExportWritten write_lhotse(const ExportSource& source, const ExportOptions& options);
ExportWritten write_lhotse_source(const ExportSource& source, const ExportOptions& options);
ExportWritten write_index(const ExportSource& source, const ExportOptions& options);

}  // namespace corvane::export_detail
