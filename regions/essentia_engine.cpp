/*
 * Turns an audio file into one named feature vector per analysis window. file_window_vectors
 * drives the path: it loads the signal, cuts it into windows, and has window_feature_vector
 * extract, aggregate and flatten the descriptors of each one. The flattened pairs end in
 * clean_flattened, which leaves no NaN or infinity among the values.
 */
#include "regions/essentia_engine.h"

#include <cmath>
#include <iostream>
#include <limits>

#include "core/inputs.h"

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

// NaN becomes 0 and an infinity becomes the largest finite double of its sign, so later arithmetic
// starts from finite numbers.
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

// Taken by value so that the names can be moved out. names[i] belongs to vector[i], in the order
// given; an empty list gives two empty vectors.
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
    require_regular_file(path);  // the loader would wait forever on a named pipe
    return ess::mono_loader(path, ANALYSIS_SAMPLE_RATE);
}

std::vector<std::vector<float>> analysis_windows(const std::vector<float>& signal) {
    // The hop equals the window length, so successive windows do not overlap.
    return ess::frame_generator(signal, ANALYSIS_WINDOW, ANALYSIS_WINDOW, true, true);
}

std::vector<WindowVector> file_window_vectors(const EssentiaEngine& engine, const std::string& path) {
    auto signal = load_analysis_signal(path);
    auto windows = analysis_windows(signal);
    signal = {};
    // One aggregator serves all windows of the file; the pools it works on are made anew for each
    // window.
    ess::PoolAggregator aggregator(WINDOW_STATS);
    std::vector<WindowVector> out;
    out.reserve(windows.size());
    for (const auto& window : windows)
        out.push_back(window_feature_vector(engine.extractor, aggregator, window.data(), window.size()));
    return out;
}

}  // namespace corvane
