#pragma once
// The Essentia Extractor as a flattened descriptor map sees it. Flattening drops every "tonal"
// and "rhythm" descriptor, and no kept descriptor is computed from them, so the Extractor that
// runs has its rhythm and mid-level (tonal) parts switched off: those parts cost six windows in
// seven, mostly in building the rhythm network anew on every call (bench/bench_window_breakdown).
// The tuning frequency stays on, because the high-level step that gives the average loudness and
// the pitch statistics of "sfx" reads it. What runs are the standard Extractor's own algorithms
// with its own parameters, so every kept value is the standard one, bit for bit
// (tests/worker/flattened_extractor_test.cpp).

#include <cstddef>

#include "worker/essentia_bridge.h"

namespace corvane {

class FlattenedExtractor {
public:
    // The parameters of the standard Extractor; the parts are switched off on top of them.
    explicit FlattenedExtractor(const ess::Parameters& parameters);

    // A pool whose kept descriptors (ess::kept_by_flattening) are the standard Extractor's. When
    // the kept parts fail, the standard Extractor runs on the same samples, so that a failure is
    // its own, word for word. Not reentrant, like the Extractor.
    ess::Pool operator()(const float* samples, std::size_t count) const;

    // Every part, as the parameters say: the reference, and the one whose errors are reported.
    const ess::Extractor standard;
    const ess::Extractor kept;
};

// The parameters with the parts whose descriptors flattening drops switched off.
ess::Parameters kept_parts_only(ess::Parameters parameters);

}  // namespace corvane
