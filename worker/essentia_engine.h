#pragma once
// The Segmenter's one Essentia Extractor, and the step that turns one analysis window into its
// cleaned feature vector. The table builder calls the same step, so training rows and analysed
// windows come from one code path.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis_types.h"
#include "worker/essentia_bridge.h"
#include "worker/flattened_extractor.h"

namespace corvane {

// The aggregation statistics of a window's pool, in this order.
extern const std::vector<std::string> WINDOW_STATS;

class EssentiaEngine {
public:
    // Stores the three numbers, builds the Extractor and prints "engine start".
    EssentiaEngine(int sampleRate, int frameSize, int hopSize);

    const int sampleRate;
    const int frameSize;
    const int hopSize;
    // Only the frame and hop sizes are set; its sample rate stays at Essentia's default, which
    // is the configuration the models were trained on. Runs only the parts the vector keeps.
    const FlattenedExtractor extractor;
};

// NaN -> 0, +inf -> largest finite double, -inf -> its negative; finite values unchanged.
double clean_feature_value(double value);

// Splits a flattened descriptor map into its names and its cleaned values.
WindowVector clean_flattened(std::vector<std::pair<std::string, double>> flat);

// Extractor, aggregation with WINDOW_STATS, flattening, pools emptied, values cleaned.
WindowVector window_feature_vector(const FlattenedExtractor& extractor,
                                   const ess::PoolAggregator& aggregator, const float* samples,
                                   std::size_t n);

// Windows [first_window, first_window + max) of a file's analysis signal: their samples (fewer at
// the signal's end, none past it) and the length of the whole signal. Window k is the samples from
// k * ANALYSIS_WINDOW on, the last one padded with zeros, as FrameGenerator cuts them with frame
// and hop ANALYSIS_WINDOW from zero, the last frame to the end of the file.
struct SignalRange {
    static constexpr std::uint64_t UNKNOWN = UINT64_MAX;  // a signal still being decoded

    std::uint64_t first_window = 0;
    std::vector<float> samples;
    std::uint64_t sample_count = 0;

    std::uint64_t total_windows() const {
        return sample_count == UNKNOWN ? UNKNOWN : (sample_count + ANALYSIS_WINDOW - 1) / ANALYSIS_WINDOW;
    }
};

// The range from one decoding of the file in pieces (stream_mono_signal), so memory holds the range
// and never the whole signal. With `keep`, the whole signal is also written there as raw floats,
// complete under that name or absent; the decoding of a file's first windows writes it under
// growing_signal(keep) until it is complete (analysis/protocol.h). Failing to write it only costs
// the next worker a decoding. `decoding` is called after each piece of the signal, for a caller
// that must show it is alive.
SignalRange decode_signal_range(const std::string& path, std::uint64_t first_window, std::uint64_t max,
                                const std::string& keep = "", const std::function<void()>& decoding = {});

// The range from the signal another worker keeps under `kept`, or is still writing: waits, calling
// `waiting` every few hundredths of a second, until the range or the whole signal is there. The
// signal's length is UNKNOWN in a range read before the end. None when there is no signal to wait
// for (its writing failed): the caller decodes the file itself. Throws when the run has abandoned
// the file.
std::optional<SignalRange> shared_signal_range(const std::string& kept, std::uint64_t first_window,
                                               std::uint64_t max, const std::function<void()>& waiting);

// The ANALYSIS_WINDOW samples of window k of a range that holds it: in the range itself, or in
// `padded` for a window the signal's end cuts short.
const float* window_samples(const SignalRange& range, std::uint64_t k, std::vector<float>& padded);

// The range read from a signal that decode_signal_range kept; none when it is absent or unreadable.
std::optional<SignalRange> kept_signal_range(const std::string& kept, std::uint64_t first_window,
                                             std::uint64_t max);

// The windows of a range analysed, the file's window count and its length in samples.
// `after_window(k)` is called once window k is analysed. An analysis worker answers a region
// request with this; a long file can be analysed in parts by several.
struct WindowChunk {
    std::size_t sample_count = 0;
    std::size_t total_windows = 0;
    std::vector<WindowVector> windows;
};
WindowChunk analyse_range_windows(const EssentiaEngine& engine, const SignalRange& range,
                                  const std::function<void(std::size_t k)>& after_window = {});

// Windows [first, first + max) of the file (fewer at its end), decoded and analysed.
WindowChunk analyse_file_windows(const EssentiaEngine& engine, const std::string& path,
                                 std::size_t first, std::size_t max,
                                 const std::function<void(std::size_t k)>& after_window = {});

// Every window vector of one file, in time order: what the region analysis feeds the classifier,
// without classifying and without diagnostics.
std::vector<WindowVector> file_window_vectors(const EssentiaEngine& engine, const std::string& path);

// The six diagnostic lines the analysis of a file of `sample_count` samples prints.
std::vector<std::string> analysis_diagnostic_lines(std::size_t sample_count);

}  // namespace corvane
