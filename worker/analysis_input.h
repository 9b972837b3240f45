#pragma once
// Every file Essentia analyses comes through here, so the loader only ever reads what it reads
// safely. Essentia's MonoLoader refuses some codecs that ffmpeg decodes (Opus, the ADPCM family),
// and after such a refusal the next loader of the process crashes; it takes its file name as
// text, so a name that is not valid UTF-8 cannot even be handed over.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

// The file decoded by Essentia's MonoLoader to one channel at `sample_rate`, as today for every
// file the loader reads itself. A file of any other codec (or one that cannot be told) is first
// decoded by the ffmpeg program into a 32-bit float WAV at its own rate and channels, and the
// loader reads that, so resampling and downmix stay the loader's. A name that is not valid UTF-8
// is reached through a link of a plain name. Both live in a private temporary folder that is
// gone when this returns or throws. The signal then passes check_sample_values: NaN, infinite
// and out-of-range samples fail the file instead of hanging the analysis.
// Errors: "{path}: {system's text}" when the file cannot be opened, "{path}: not a regular
// file (a named pipe)" and the like (never waiting on one), "ffmpeg could not decode {path}: {ffmpeg's message}", the loader's own, and
// check_sample_values's.
std::vector<float> load_mono_signal(const std::string& path, double sample_rate);

// The same samples through Essentia's streaming loader, handed to `put` in pieces, in order, so
// that the whole signal is never in memory (a day-long file is 7.6 GB at 22050 Hz); each piece is
// checked before `put` sees it. Returns the number of samples. The same errors.
std::uint64_t stream_mono_signal(const std::string& path, double sample_rate,
                                 const std::function<void(const float* samples, std::size_t count)>& put);

// Whether the loader is handed `path` itself (after opening it): a WAV of integer PCM or float,
// a native FLAC or an MP3, known from its first bytes, or else a codec that ffprobe names and
// the loader is known to decode.
bool loader_reads_directly(const std::string& path);

}  // namespace corvane
