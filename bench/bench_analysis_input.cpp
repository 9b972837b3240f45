// What handing files to Essentia's loader through load_mono_signal costs, against the loader
// called directly on the same file in the same run. Usage: bench_analysis_input [--rounds R]
//
// Excerpts of 5 s (44.1 kHz stereo tone) as WAV, FLAC and MP3 (read by the loader: a header look, or
// an ffprobe run for MP3) and as Opus (decoded by ffmpeg into a temporary float WAV first; its
// reference is the loader on the WAV, since the loader cannot read Opus). Prints the median time
// of one load at 22500 Hz per type and the ratio to the reference.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_clip.h"
#include "worker/analysis_input.h"
#include "worker/essentia_bridge.h"
#include "support/analysis_fixtures.h"
#include "support/temp_dir.h"

using namespace corvane;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename F>
double seconds(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    configure_ffmpeg();
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        std::string reference;
    };
    std::vector<Case> cases = {{"wav", dir.path() + "/s16.wav", ""},
                               {"flac", dir.path() + "/x.flac", ""},
                               {"mp3", dir.path() + "/x.mp3", ""},
                               {"opus", dir.path() + "/x.ogg", dir.path() + "/s16.wav"}};
    fixture::ffmpeg_tone(cases[0].path, {"-ac", "2", "-t", "5"});
    fixture::ffmpeg_tone(cases[1].path, {"-ac", "2", "-t", "5"});
    fixture::ffmpeg_tone(cases[2].path, {"-ac", "2", "-t", "5", "-c:a", "libmp3lame"});
    fixture::ffmpeg_tone(cases[3].path, {"-ac", "2", "-t", "5", "-c:a", "libopus"});
    ess::mono_loader(cases[0].path, 22500);  // interpreter start and first use, untimed

    std::printf("%-6s %12s %12s %8s\n", "type", "ours (ms)", "loader (ms)", "ratio");
    for (const auto& c : cases) {
        const std::string& reference = c.reference.empty() ? c.path : c.reference;
        std::vector<double> ours, theirs;
        for (int r = 0; r < rounds; ++r) {
            // Alternate which side goes first.
            if (r % 2) ours.push_back(seconds([&] { load_mono_signal(c.path, 22500); }));
            theirs.push_back(seconds([&] { ess::mono_loader(reference, 22500); }));
            if (!(r % 2)) ours.push_back(seconds([&] { load_mono_signal(c.path, 22500); }));
        }
        const double a = median(ours), b = median(theirs);
        std::printf("%-6s %12.2f %12.2f %8.2f\n", c.name, a * 1e3, b * 1e3, a / b);
    }
    return 0;
}
