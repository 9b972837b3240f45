#include "worker/analysis_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <system_error>

#include "analysis/analysis_types.h"
#include "audio/audio_clip.h"
#include "audio/ffmpeg_reader.h"
#include "audio/wav_reader.h"
#include "util/file_names.h"
#include "util/owned_temp_dir.h"
#include "util/path_text.h"
#include "audio/sample_values.h"
#include "worker/essentia_bridge.h"

namespace corvane {

namespace {

namespace fs = std::filesystem;

// ffprobe's names of the codecs the pinned Essentia's loader decodes, each one tried. Whatever is
// not here goes through ffmpeg first.
const std::set<std::string> LOADER_CODECS = {
    "pcm_u8",    "pcm_s16le", "pcm_s16be", "pcm_s24le", "pcm_s24be", "pcm_s32le", "pcm_f32le",
    "pcm_f32be", "pcm_f64le", "pcm_alaw",  "pcm_mulaw", "gsm_ms",    "flac",      "alac",
    "mp3",       "mp2",       "vorbis",    "aac",       "wmav1",     "wmav2",
};

// A folder of our own (mode 0700) for one file's stand-ins, removed with them on every path.
class ScratchDir {
public:
    ScratchDir() : dir_(SCRATCH_FOLDER_PREFIX) {}
    std::string file(const std::string& name) const { return dir_.path() + "/" + name; }

private:
    OwnedTempDir dir_;
};

// Integer PCM or IEEE float in a RIFF WAVE (plain or extensible) at the widths the loader
// reads itself; `integer` tells which.
bool pcm_wave(const unsigned char* h, std::size_t n, bool& integer) {
    const std::optional<WavFormat> format = wav_format(h, n);
    if (!format || format->rf64) return false;
    const unsigned bits = format->bits;
    integer = format->tag == 1;
    if (format->tag == 1) return bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (format->tag == 3) return bits == 32 || bits == 64;
    return false;
}

// The length of the MPEG audio Layer III frame whose header is at `p`, or 0 when it is none.
// `like` (when not null) is a header the frame must match in version and sample rate.
std::size_t layer3_frame(const unsigned char* p, const unsigned char* like) {
    static const int BITRATE_V1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int BITRATE_V2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const int RATE[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
    const int version = (p[1] >> 3) & 3, layer = (p[1] >> 1) & 3;
    const int bitrate_index = p[2] >> 4, rate_index = (p[2] >> 2) & 3;
    if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return 0;
    if (like && ((like[1] & 0x18) != (p[1] & 0x18) || (like[2] & 0x0C) != (p[2] & 0x0C))) return 0;
    const long bitrate = 1000L * (version == 3 ? BITRATE_V1 : BITRATE_V2)[bitrate_index];
    const long rate = RATE[version][rate_index];
    return static_cast<std::size_t>((version == 3 ? 144 : 72) * bitrate / rate + ((p[2] >> 1) & 1));
}

// An MP3: an optional ID3v2 tag, then three Layer III frames in a row, which no other format's
// probe outbids (the loader's demuxer is chosen by probing the content, as ffmpeg's is).
bool mp3_stream(const unsigned char* h, std::size_t n) {
    std::size_t at = 0;
    if (n >= 10 && std::equal(h, h + 3, "ID3")) {
        if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return false;
        at = 10 + ((static_cast<std::size_t>(h[6]) << 21) | (h[7] << 14) | (h[8] << 7) | h[9]) +
             ((h[5] & 0x10) ? 10 : 0);
    }
    const unsigned char* first = nullptr;
    for (int frame = 0; frame < 3; ++frame) {
        if (at + 4 > n) return false;
        const std::size_t length = layer3_frame(h + at, first);
        if (length < 4) return false;
        if (!first) first = h + at;
        at += length;
    }
    return true;
}

enum class Route { decode_first, direct };

// The first bytes of a regular file; a FIFO or device is refused rather than waited on.
std::size_t read_head(const std::string& path, unsigned char* head, std::size_t capacity) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error(not_regular_file_text(path, st.st_mode));
    }
    std::size_t got = 0;
    while (got < capacity) {
        ssize_t r = ::read(fd, head + got, capacity - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return got;
}

// A process that only analyses (build-tables, an analysis worker) may never have located the
// programs: done here once, unless someone configured them already.
void locate_programs_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (converter_program().empty()) configure_ffmpeg();
    });
}

// The extension for a link's name, when it is plain ASCII (the loader's probe may use it).
std::string plain_extension(const std::string& path) {
    std::string ext = file_extension(base_name(path));
    if (ext.size() > 8 ||
        !std::all_of(ext.begin() + (ext.empty() ? 0 : 1), ext.end(),
                     [](unsigned char c) { return c < 0x80 && std::isalnum(c); }))
        return "";
    return ext;
}

// Types known from their first bytes need no ffprobe run (a process start costs about as much as
// the loader's whole work on an excerpt): PCM or float WAV, native FLAC, MP3.
Route route_of(const std::string& path) {
    std::vector<unsigned char> head(16384);
    const std::size_t n = read_head(path, head.data(), head.size());
    bool integer = false;
    if (pcm_wave(head.data(), n, integer)) return Route::direct;
    if ((n >= 4 && std::equal(head.data(), head.data() + 4, "fLaC")) || mp3_stream(head.data(), n))
        return Route::direct;
    locate_programs_once();
    return LOADER_CODECS.count(probe_audio_codec(path)) ? Route::direct : Route::decode_first;
}

}  // namespace

bool loader_reads_directly(const std::string& path) { return route_of(path) != Route::decode_first; }

namespace {

// Runs `load` on a path the loader reads for `path` (the file itself, a link of a plain name, or
// ffmpeg's float WAV of it) and returns what it gives. `may_retry` tells whether a refusal may
// still be answered by decoding with ffmpeg first (nothing of the file was taken yet).
template <typename Load>
auto through_loader(const std::string& path, Load&& load, const std::function<bool()>& may_retry) {
    std::optional<ScratchDir> scratch;
    std::string loader_path = path;
    const Route route = route_of(path);
    if (route == Route::decode_first) {
        scratch.emplace();
        loader_path = scratch->file("decoded.wav");
        decode_to_float_wav_file(path, loader_path);
    } else if (!valid_utf8(path)) {
        scratch.emplace();
        loader_path = scratch->file("source" + plain_extension(path));
        fs::create_symlink(fs::absolute(path), loader_path);
    }
    try {
        return load(loader_path);
    } catch (const std::exception&) {
        // The loader opens fewer containers than ffmpeg (CAF, Wave64 holding a codec it knows),
        // and its demuxer probes integer samples for compressed streams, takes a stretch that
        // happens to spell a frame (a byte-swapped AC-3 one) for such a stream, then refuses the
        // whole file. ffmpeg reads such files; when that fails too, the loader's error stands.
        if (route == Route::decode_first || !may_retry()) throw;
        const std::exception_ptr refusal = std::current_exception();
        try {
            locate_programs_once();
            ScratchDir decoded;
            const std::string wav = decoded.file("decoded.wav");
            decode_to_float_wav_file(path, wav);
            return load(wav);
        } catch (const std::exception&) {
            std::rethrow_exception(refusal);
        }
    }
}

}  // namespace

std::vector<float> load_mono_signal(const std::string& path, double sample_rate) {
    std::vector<float> signal = through_loader(
        path, [&](const std::string& loader_path) { return ess::mono_loader(loader_path, sample_rate); },
        [] { return true; });
    check_sample_values(signal, path);
    return signal;
}

std::uint64_t stream_mono_signal(const std::string& path, double sample_rate,
                                 const std::function<void(const float*, std::size_t)>& put) {
    bool taken = false;
    const auto checked = [&](const float* samples, std::size_t count) {
        taken = taken || count > 0;
        check_sample_values(std::span<const float>(samples, count), path);
        put(samples, count);
    };
    return through_loader(
        path, [&](const std::string& loader_path) { return ess::mono_loader_stream(loader_path, sample_rate, checked); },
        [&] { return !taken; });
}

}  // namespace corvane
