#pragma once
// Fuzz targets for the readers of outside bytes. Each takes one input and must neither crash nor
// read or write out of bounds, whatever the bytes; errors of the readers are fine. The libFuzzer
// programs (`make fuzz`) and the regression test of the ordinary suite both call these.

#include <cstddef>
#include <cstdint>

namespace corvane::fuzz {

// The bytes as an audio file handed to decode_audio_file (WAV and FLAC are read in-process; with
// no ffmpeg configured every other input fails at once), then measured and mixed down.
int audio_file(const std::uint8_t* data, std::size_t size);

// The bytes as a training table, through the table parser.
int table_csv(const std::uint8_t* data, std::size_t size);

// The bytes as a run folder's manifest.csv (after NUL bytes: its report_data/run.json and one
// file's report sidecar), read back by the CSV reader and the report; the rows must survive
// writing and reading again, and the report's data must be valid JSON in UTF-8.
int manifest_csv(const std::uint8_t* data, std::size_t size);

}  // namespace corvane::fuzz
