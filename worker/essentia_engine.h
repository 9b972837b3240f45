#pragma once
// The Segmenter's one Essentia Extractor, and the step that turns one analysis window into its
// cleaned feature vector. The table builder calls the same step, so training rows and analysed
// windows come from one code path.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "analysis/analysis_types.h"
#include "worker/essentia_bridge.h"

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
    // is the configuration the models were trained on.
    const ess::Extractor extractor;
};

// NaN -> 0, +inf -> largest finite double, -inf -> its negative; finite values unchanged.
double clean_feature_value(double value);

// Splits a flattened descriptor map into its names and its cleaned values.
WindowVector clean_flattened(std::vector<std::pair<std::string, double>> flat);

// Extractor, aggregation with WINDOW_STATS, flattening, pools emptied, values cleaned.
WindowVector window_feature_vector(const ess::Extractor& extractor,
                                   const ess::PoolAggregator& aggregator, const float* samples,
                                   std::size_t n);

// The file at ANALYSIS_SAMPLE_RATE in one channel (Essentia's MonoLoader, through
// load_mono_signal: any codec ffmpeg decodes, any name; NaN and such samples fail the file).
std::vector<float> load_analysis_signal(const std::string& path);

// The analysis windows of a signal: FrameGenerator with frame and hop ANALYSIS_WINDOW, starting
// from zero, the last short window padded with zeros.
std::vector<std::vector<float>> analysis_windows(const std::vector<float>& signal);

// Windows [first, first + max) of a file's analysis (fewer at its end), the file's window count
// and its length in samples. `after_window(k)` is called once window k is analysed. An analysis
// worker answers a region request with this; a long file can be analysed in parts by several.
struct WindowChunk {
    std::size_t sample_count = 0;
    std::size_t total_windows = 0;
    std::vector<WindowVector> windows;
};
WindowChunk analyse_file_windows(const EssentiaEngine& engine, const std::string& path,
                                 std::size_t first, std::size_t max,
                                 const std::function<void(std::size_t k)>& after_window = {});
// The same, from the file's signal as `load_analysis_signal` gave it.
WindowChunk analyse_signal_windows(const EssentiaEngine& engine, std::vector<float> signal,
                                   std::size_t first, std::size_t max,
                                   const std::function<void(std::size_t k)>& after_window = {});

// Every window vector of one file, in time order: what the region analysis feeds the classifier,
// without classifying and without diagnostics.
std::vector<WindowVector> file_window_vectors(const EssentiaEngine& engine, const std::string& path);

// The six diagnostic lines the analysis of a file of `sample_count` samples prints.
std::vector<std::string> analysis_diagnostic_lines(std::size_t sample_count);

}  // namespace corvane
