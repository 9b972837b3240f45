// The fixed-length job on a WAV file (decode, 60 five-second slices, the level of each, each
// written as wav) against ffmpeg decoding the same file to nothing. Prints medians and the ratio.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/audio_clip.h"
#include "util/process.h"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

// Fixed sizes of the job: 300 s cut into 5000 ms slices gives 60 slices. The printed labels spell
// out "5 min" and "60 x" by hand, so they have to change together with these constants.
constexpr int RATE = 44100;
constexpr int SECONDS = 300;
constexpr int SLICE_MS = 5000;
constexpr int REPS = 7;

// Builds 44100 * 300 = 13,230,000 frames of 4 bytes each, about 52.9 MB: a 440 Hz tone on the left
// and noise on the right.
void write_test_wav(const std::string& path) {
    const std::size_t frames = static_cast<std::size_t>(RATE) * SECONDS;
    std::vector<std::uint8_t> pcm(frames * 4);
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < frames; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, and the fixed start value makes the noise the
        // same in every run. Only the upper 16 bits are used below, because the low bits of such a
        // generator repeat quickly.
        noise = noise * 1664525u + 1013904223u;
        double tone = 0.3 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / RATE);
        auto l = static_cast<std::int16_t>(32767 * tone);
        // Maps the upper half to -32768..32767 and then divides by 8, so the noise stays within
        // -4096..4095. The division makes r an int; copying its first 2 bytes relies on
        // little-endian order.
        auto r = static_cast<std::int16_t>((noise >> 16) - 32768) / 8;
        std::memcpy(&pcm[4 * i], &l, 2);
        std::memcpy(&pcm[4 * i + 2], &r, 2);
    }
    AudioClip(std::move(pcm), RATE, 2, SampleFormat::S16).encode_to_file(path, "wav");
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes the middle element of a sorted copy, index 3 for the 7 repetitions. The vector must not be
// empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    configure_ffmpeg();
    if (converter_program().empty()) {
        std::fprintf(stderr, "ffmpeg not found\n");
        return 1;
    }
    const std::string dir = (std::filesystem::temp_directory_path() / "corvane_bench_audio_clip").string();
    // Clears what an earlier run may have left, for example after the early return on an ffmpeg
    // failure.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string wav = dir + "/five_minutes.wav";
    write_test_wav(wav);

    std::vector<double> job, decode_only, levels, reference;
    double sink = 0;
    for (int rep = 0; rep < REPS; ++rep) {
        auto t0 = Clock::now();
        // The reference time includes starting the ffmpeg process. The "file:" prefix keeps a
        // colon in the path from being read as a protocol name.
        ProcessResult r = run_process({converter_program(), "-nostdin", "-hide_banner", "-loglevel", "error",
                                       "-i", "file:" + wav, "-f", "null", "-"});
        reference.push_back(seconds_since(t0));
        if (r.exit_status != 0) {
            std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
            return 1;
        }

        // Each repetition writes into a new folder, as a run does.
        const std::string out = dir + "/out" + std::to_string(rep);
        std::filesystem::create_directories(out);
        t0 = Clock::now();
        AudioClip clip = decode_audio_file(wav);
        // t0 is not reset here, so the job time below covers this decode as well as the slices.
        decode_only.push_back(seconds_since(t0));
        for (long long start = 0; start + SLICE_MS <= clip.length_ms(); start += SLICE_MS) {
            AudioClip slice = clip.slice_ms(start, start + SLICE_MS);
            sink += slice.level_dbfs();
            slice.encode_to_file(out + "/seg" + std::to_string(start / SLICE_MS) + ".wav", "wav");
        }
        job.push_back(seconds_since(t0));
        std::filesystem::remove_all(out);

        // Repeats slicing and level on the clip already in memory, which separates their cost from
        // decoding and writing.
        t0 = Clock::now();
        for (long long start = 0; start + SLICE_MS <= clip.length_ms(); start += SLICE_MS)
            sink += clip.slice_ms(start, start + SLICE_MS).level_dbfs();
        levels.push_back(seconds_since(t0));
    }
    std::filesystem::remove_all(dir);

    double ref = median(reference), mine = median(job);
    std::printf("5 min 44.1 kHz stereo 16-bit WAV, %d repetitions, medians:\n", REPS);
    std::printf("  ffmpeg -i x.wav -f null -       %8.1f ms\n", ref * 1e3);
    std::printf("  decode                          %8.1f ms\n", median(decode_only) * 1e3);
    std::printf("  60 x (slice, level)             %8.1f ms\n", median(levels) * 1e3);
    std::printf("  decode + 60 x (slice, level, write wav) %8.1f ms\n", mine * 1e3);
    std::printf("  ratio job / ffmpeg              %8.3f\n", mine / ref);
    return sink == 12345.0;  // keeps the levels from being optimised away
}
