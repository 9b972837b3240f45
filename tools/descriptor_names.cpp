// Prints the flattened descriptor names of the region classifier's window vector with their
// positions: the column order of the training tables.
//
//   corvane-descriptors            # window configuration (frame 2048, hop 1024, seven statistics)
//   corvane-descriptors --features # feature-table configuration (frame 512, hop 256, three statistics)

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "worker/essentia_bridge.h"

int main(int argc, char** argv) {
    using namespace corvane::ess;
    bool features = argc > 1 && std::strcmp(argv[1], "--features") == 0;
    int frame = features ? 512 : 2048, hop = features ? 256 : 1024;
    std::vector<std::string> stats = features
        ? std::vector<std::string>{"mean", "stdev", "skew"}
        : std::vector<std::string>{"mean", "stdev", "skew", "dmean", "dvar", "dmean2", "dvar2"};
    try {
        Extractor extractor({{"lowLevelFrameSize", frame}, {"lowLevelHopSize", hop},
                             {"dynamicsFrameSize", frame}, {"dynamicsHopSize", hop}});
        PoolAggregator aggregator(stats);
        std::vector<float> signal(32768);
        for (size_t i = 0; i < signal.size(); ++i)
            signal[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * i / 22050.0));
        Pool pool = extractor(signal);
        auto flat = flatten_descriptors(aggregator(pool).descriptors());
        for (size_t i = 0; i < flat.size(); ++i) std::printf("%zu\t%s\n", i, flat[i].first.c_str());
    } catch (const EssentiaError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
