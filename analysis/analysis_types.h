#pragma once
// What the two sides of the analysis agree on, for the programs that never load Essentia: the
// analysis windows of a file, a window's feature vector and an excerpt's descriptor map.

#include <string>
#include <utility>
#include <vector>

namespace corvane {

// Analysis of a file: 22050 Hz, one channel, windows of 32768 samples that neither overlap nor
// leave gaps.
inline constexpr int ANALYSIS_SAMPLE_RATE = 22050;
inline constexpr int ANALYSIS_WINDOW = 32768;
// The Extractor's low-level and dynamics frame and hop, and the window length asked for before it
// is adjusted to whole frames.
inline constexpr int ANALYSIS_FRAME_SIZE = 2048;
inline constexpr int ANALYSIS_HOP_SIZE = 1024;
inline constexpr double ANALYSIS_WINDOW_DURATION = 1.5;

// Start (or end, with k + 1) of window k in seconds: k * 32768 formed exactly, then / 22050.
inline double window_time(long long k) {
    return static_cast<double>(k * ANALYSIS_WINDOW) / static_cast<double>(ANALYSIS_SAMPLE_RATE);
}

// The private folders under $TMPDIR of a run's pool (a long file's decoded signal) and of a worker
// (a file's stand-ins), util/owned_temp_dir.h; the pool removes those whose owner was killed.
inline constexpr const char* SIGNAL_FOLDER_PREFIX = "corvane-signal";
inline constexpr const char* SCRATCH_FOLDER_PREFIX = "corvane-analysis";

// One window's flattened descriptor names and its cleaned feature vector, entry for entry.
struct WindowVector {
    std::vector<std::string> names;
    std::vector<double> vector;
};

// Descriptor name -> value, in the aggregated pool's order; names are unique.
using FeatureMap = std::vector<std::pair<std::string, double>>;

}  // namespace corvane
