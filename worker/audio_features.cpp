#include "worker/audio_features.h"

#include <memory>

#include "worker/analysis_input.h"
#include "worker/shared_instance.h"

namespace corvane {

namespace {

ess::Parameters extractor_parameters() {
    // Only these four; the sample rate stays at the extractor's own default on purpose, as in
    // the tables we must match.
    return {
        {"lowLevelFrameSize", FRAME_SIZE},
        {"lowLevelHopSize", HOP_SIZE},
        {"dynamicsFrameSize", FRAME_SIZE},
        {"dynamicsHopSize", HOP_SIZE},
    };
}

SharedInstance<SharedExtractor>& _shared_extractor() {
    static SharedInstance<SharedExtractor> instance(
        [] { return std::make_unique<SharedExtractor>(); });
    return instance;
}

}  // namespace

SharedExtractor::SharedExtractor() : extractor_(extractor_parameters()) {}

ess::Pool SharedExtractor::operator()(const std::vector<float>& signal) const {
    std::lock_guard lock(mutex_);
    return extractor_(signal.data(), signal.size());
}

const SharedExtractor& _get_extractor() { return _shared_extractor().get(); }

FeatureMap extract_features(const std::string& audio_path) {
    // The extractor first: a failed build fails this excerpt before its file is touched.
    const SharedExtractor& extractor = _get_extractor();
    const std::vector<float> signal = load_mono_signal(audio_path, SAMPLE_RATE);
    const ess::Pool frames = extractor(signal);
    const ess::PoolAggregator aggregate(std::vector<std::string>(STATS.begin(), STATS.end()));
    const ess::Pool aggregated = aggregate(frames);
    return ess::flatten_descriptors(aggregated.descriptors(ess::kept_by_flattening));
}

}  // namespace corvane
