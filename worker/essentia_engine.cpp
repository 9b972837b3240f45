#include "worker/essentia_engine.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "util/file_names.h"
#include "util/text_format.h"
#include "worker/analysis_input.h"

namespace corvane {

const std::vector<std::string> WINDOW_STATS = {"mean",  "stdev",  "skew", "dmean",
                                               "dvar",  "dmean2", "dvar2"};

namespace {

ess::Parameters extractor_parameters(int frameSize, int hopSize) {
    return {{"lowLevelFrameSize", frameSize},
            {"lowLevelHopSize", hopSize},
            {"dynamicsFrameSize", frameSize},
            {"dynamicsHopSize", hopSize}};
}

}  // namespace

EssentiaEngine::EssentiaEngine(int sampleRate, int frameSize, int hopSize)
    : sampleRate(sampleRate),
      frameSize(frameSize),
      hopSize(hopSize),
      extractor(extractor_parameters(frameSize, hopSize)) {
    std::cout << "engine start" << std::endl;
}

double clean_feature_value(double value) {
    if (std::isnan(value)) return 0.0;
    if (std::isinf(value))
        return value > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
    return value;
}

WindowVector window_feature_vector(const ess::Extractor& extractor,
                                   const ess::PoolAggregator& aggregator, const float* samples,
                                   std::size_t n) {
    ess::Pool pool = extractor(samples, n);
    ess::Pool aggregated = aggregator(pool);
    auto flat = ess::flatten_descriptors(aggregated.descriptors(ess::kept_by_flattening));
    // Nothing of this window may reach the next one.
    pool.clear();
    aggregated.clear();
    return clean_flattened(std::move(flat));
}

WindowVector clean_flattened(std::vector<std::pair<std::string, double>> flat) {
    WindowVector out;
    out.names.reserve(flat.size());
    out.vector.reserve(flat.size());
    for (auto& [name, value] : flat) {
        out.names.push_back(std::move(name));
        out.vector.push_back(clean_feature_value(value));
    }
    return out;
}

std::vector<float> load_analysis_signal(const std::string& path) {
    return load_mono_signal(path, ANALYSIS_SAMPLE_RATE);  // regular files only, as it says
}

std::vector<std::vector<float>> analysis_windows(const std::vector<float>& signal) {
    return ess::frame_generator(signal, ANALYSIS_WINDOW, ANALYSIS_WINDOW, true, true);
}

WindowChunk analyse_file_windows(const EssentiaEngine& engine, const std::string& path,
                                 std::size_t first, std::size_t max,
                                 const std::function<void(std::size_t k)>& after_window) {
    return analyse_signal_windows(engine, load_analysis_signal(path), first, max, after_window);
}

WindowChunk analyse_signal_windows(const EssentiaEngine& engine, std::vector<float> signal,
                                   std::size_t first, std::size_t max,
                                   const std::function<void(std::size_t k)>& after_window) {
    WindowChunk chunk;
    chunk.sample_count = signal.size();
    auto windows = analysis_windows(signal);
    signal = {};
    chunk.total_windows = windows.size();
    const std::size_t end = first + std::min(max, windows.size() - std::min(first, windows.size()));
    ess::PoolAggregator aggregator(WINDOW_STATS);
    chunk.windows.reserve(end > first ? end - first : 0);
    for (std::size_t k = first; k < end; ++k) {
        chunk.windows.push_back(
            window_feature_vector(engine.extractor, aggregator, windows[k].data(), windows[k].size()));
        windows[k] = {};
        if (after_window) after_window(k);
    }
    return chunk;
}

std::vector<WindowVector> file_window_vectors(const EssentiaEngine& engine, const std::string& path) {
    return analyse_file_windows(engine, path, 0, std::numeric_limits<std::size_t>::max()).windows;
}

std::vector<std::string> analysis_diagnostic_lines(std::size_t sample_count) {
    const int window_size = static_cast<int>(ANALYSIS_SAMPLE_RATE * ANALYSIS_WINDOW_DURATION);
    const int adjusted_window = (window_size / ANALYSIS_FRAME_SIZE) * ANALYSIS_FRAME_SIZE;
    const double frame_duration = (ANALYSIS_FRAME_SIZE / 2.0) / ANALYSIS_SAMPLE_RATE;
    return {
        std::to_string(static_cast<long long>(ANALYSIS_WINDOW_DURATION / frame_duration)) +
            "  frames in a window",
        "frame duration:  " + format_real(frame_duration),
        "audio len:  " + std::to_string(sample_count),
        "number frames total:  " + format_real(static_cast<double>(sample_count) / ANALYSIS_FRAME_SIZE),
        "window size:  " + std::to_string(window_size),
        "frame adjusted window size:  " + std::to_string(adjusted_window),
    };
}

}  // namespace corvane
