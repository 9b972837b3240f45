#pragma once
// The analysis of one excerpt, in an analysis worker (worker/worker_main.cpp), and the writer
// of features.csv. Knows nothing of runs or records: the feature step of a run
// (features/feature_step.h) drives it.

#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "worker/essentia_bridge.h"
#include "worker/flattened_extractor.h"
#include "analysis/analysis_types.h"

namespace corvane {

// The settings of the Trellisk feature extractor, so our tables compare with its tables.
// 22500 Hz, not the 22050 Hz of the region classifier's window analysis.
inline constexpr int SAMPLE_RATE = 22500;
inline constexpr int FRAME_SIZE = 512;
inline constexpr int HOP_SIZE = 256;
inline constexpr std::array<const char*, 3> STATS = {"mean", "stdev", "skew"};

// The one Essentia Extractor of the process. A run of each tab can be in its feature step at
// once; the bridge already makes Python calls take turns, but one Extractor object must never
// run twice at the same time, so every run goes through this lock.
class SharedExtractor {
public:
    SharedExtractor();  // builds the Essentia Extractor: throws ess::EssentiaError on failure
    ess::Pool operator()(const std::vector<float>& signal) const;

private:
    FlattenedExtractor extractor_;
    mutable std::mutex mutex_;
};

// The shared extractor, built on the first call (once, even when two threads ask together).
// A failed build keeps nothing and throws; the next call tries again.
const SharedExtractor& _get_extractor();

// The flattened descriptor map of one audio file: decoded to mono at SAMPLE_RATE, analysed whole
// by the shared extractor, aggregated with STATS; "tonal" and "rhythm" descriptors left out,
// arrays as "{name}.{index}". Values are Essentia's single-precision numbers widened exactly;
// NaN and infinities are kept. The file is read through load_mono_signal. Throws (ess::EssentiaError or other std::exception) on any
// failure of loading, analysis, aggregation or conversion.
FeatureMap extract_features(const std::string& audio_path);

}  // namespace corvane
