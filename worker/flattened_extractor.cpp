#include "worker/flattened_extractor.h"

namespace corvane {

ess::Parameters kept_parts_only(ess::Parameters parameters) {
    // relativeIoi and the mid level read the rhythm's beats and onsets, the mid level the tuning.
    parameters.emplace_back("rhythm", false);
    parameters.emplace_back("midLevel", false);
    parameters.emplace_back("relativeIoi", false);
    return parameters;
}

FlattenedExtractor::FlattenedExtractor(const ess::Parameters& parameters)
    : standard(parameters), kept(kept_parts_only(parameters)) {}

ess::Pool FlattenedExtractor::operator()(const float* samples, std::size_t count) const {
    try {
        return kept(samples, count);
    } catch (const ess::EssentiaError&) {
        return standard(samples, count);
    }
}

}  // namespace corvane
