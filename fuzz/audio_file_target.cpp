#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "audio/audio_clip.h"
#include "fuzz/targets.h"

namespace corvane::fuzz {

namespace {

// One scratch file per process, in memory when the system offers it.
const std::string& scratch_path() {
    static const std::string path = [] {
        std::filesystem::path dir = std::filesystem::is_directory("/dev/shm")
                                        ? std::filesystem::path("/dev/shm")
                                        : std::filesystem::temp_directory_path();
        return (dir / ("corvane-fuzz-" + std::to_string(::getpid()) + ".audio")).string();
    }();
    return path;
}

}  // namespace

int audio_file(const std::uint8_t* data, std::size_t size) {
    const std::string& path = scratch_path();
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    try {
        AudioClip clip = decode_audio_file(path);
        // Walk every decoded sample, so a clip that claims more than its buffer holds shows.
        volatile double level = clip.level_dbfs();
        (void)level;
        AudioClip mono = clip.to_mono();
        AudioClip part = mono.slice_ms(mono.length_ms() / 3, mono.length_ms());
        volatile std::size_t bytes = part.peak_normalized(0.1).pcm_bytes().size();
        (void)bytes;
    } catch (const std::exception&) {
        // A reader's error is a fine outcome for bad bytes.
    }
    std::remove(path.c_str());
    return 0;
}

}  // namespace corvane::fuzz

#ifdef CORVANE_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corvane::fuzz::audio_file(data, size);
}
#endif
