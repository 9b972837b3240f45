#pragma once
// `corvane-cli export`: a finished run folder as datasets that training stacks load. One writer
// per format behind one entry point:
//
// - audiofolder: metadata.csv beside the excerpts (corpus/, or each corpus/{split}/) and the
//   dataset card corpus/README.md, for the Hugging Face `datasets` library;
// - webdataset: tar shards export/webdataset/{split}-{NNNNNN}.tar of {key}.{ext} and {key}.json;
// - lhotse: recordings and supervisions (jsonl.gz) of the written excerpts, export/lhotse/;
// - lhotse-source: the same pointing into the source recordings by offset, export/lhotse-source/;
// - index: export/index/index.csv, every excerpt as source, exact sample offsets and labels,
//   with the processing a loader applies (processing.json).
//
// The same run folder gives the same bytes, whether it ran whole, resumed, in shards, or is
// exported again: everything follows the manifest's order and nothing holds a time or an owner.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "export/export_source.h"
#include "runs/run_options.h"
#include "runs/run_types.h"

namespace corvane {

inline constexpr const auto& EXPORT_FORMATS = EXPORT_FORMAT_WORDS;

// The library's authors advise shards of hundreds of MB to a few GB.
inline constexpr std::uint64_t TAR_MAX_SIZE_DEFAULT =
    static_cast<std::uint64_t>(TAR_MAX_SIZE_OPTION.initial) * 1'000'000;
inline constexpr std::uint64_t TAR_MAX_COUNT_DEFAULT =
    static_cast<std::uint64_t>(TAR_MAX_COUNT_OPTION.initial);

struct ExportOptions {
    std::uint64_t tar_max_size = TAR_MAX_SIZE_DEFAULT;    // bytes of one tar at most
    std::uint64_t tar_max_count = TAR_MAX_COUNT_DEFAULT;  // samples of one tar at most
};

// The export a run's settings ask for (its formats and the tars' limits).
ExportOptions export_options(const CommonRunSettings& settings);

// True for the formats that carry the excerpt files themselves (not those of a run without audio).
bool export_needs_audio(std::string_view format);

// The refusal of a run without audio for these formats, or empty text.
std::string no_audio_refusal(const std::vector<std::string>& formats);

struct ExportWritten {
    std::string format;
    std::string path;  // the folder or file that holds it
    std::size_t excerpts = 0;
};

// Writes each format of a finished run folder. Throws ExportRefused before writing anything for
// an unfinished folder, or formats that need audio the run did not write; file system errors
// pass through (an export cut short leaves the previous one of its format in place).
std::vector<ExportWritten> export_run(const std::string& run_dir,
                                      const std::vector<std::string>& formats,
                                      const ExportOptions& options = {});

// "Exported {format}: {path} ({n} excerpts)".
std::string export_line(const ExportWritten& written);

}  // namespace corvane
