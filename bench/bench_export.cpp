// Region export of one long file, without the analysis: regions of one type every few seconds
// are handed to export_regions, as a region run does once its windows are classified. Run by
// bench_long.py, which samples the memory of this process and its ffmpeg children.
//
//   bench_export FILE OUT_DIR LENGTH_SEC [EVERY_SEC=60] [DURATION_SEC=5]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "audio/audio_clip.h"
#include "regions/bf_segment_extractor.h"

using namespace corvane;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_export FILE OUT_DIR LENGTH_SEC [EVERY_SEC] [DURATION_SEC]\n");
        return 2;
    }
    const std::string file = argv[1], out = argv[2];
    const double length = std::atof(argv[3]);
    const double every = argc > 4 ? std::atof(argv[4]) : 60.0;
    const double duration = argc > 5 ? std::atof(argv[5]) : 5.0;
    configure_ffmpeg();
    try {
        std::vector<RegionRecord> regions;
        for (double at = 0; at + duration <= length; at += every)
            regions.push_back({TYPE_FORE, duration, at, at + duration, {}, 0.0, 0.0, {}});
        SegmentResult r = export_regions(regions, file, out, duration);
        std::printf("%lld written\n", r.segments_written);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
