/*
 * Decodes audio files into PCM clips, measures and transforms them, and writes them out again.
 * Decoding goes by the first bytes: WAV is parsed in memory, FLAC goes through libFLAC, and what
 * those two decline goes to an ffmpeg process whose WAV output returns through the same parser. A
 * clip is a shared pointer into sample bytes plus a frame count, so slices share one buffer, while
 * operations that change samples build a new one. Encoders fill a temporary file beside the target
 * and rename it last. The ffmpeg and ffprobe paths are process-wide and must be set before work
 * that needs ffmpeg.
 */
#include "core/audio_clip.h"

#include "core/inputs.h"

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

#include "core/process.h"
#include "core/stop_signals.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Samples are kept and written little-endian, which is also how this machine holds them, so a
// WAV file's data chunk is used as it lies in memory.
static_assert(std::endian::native == std::endian::little, "little-endian hosts only");

namespace corvane {

namespace {

const char* const FFMPEG_NOT_FOUND = "ffmpeg not found: install the ffmpeg package or put ffmpeg on PATH";
// Where a macOS application started from the file manager finds ffmpeg when PATH lacks it.
const char* const FFMPEG_FALLBACKS[] = {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg",
                                       "/usr/bin/ffmpeg"};

// Guards the two paths below. Readers copy the string out under the lock, so a path already in use
// by one thread is not changed by a later set in another.
std::mutex programs_mutex;
std::string _ffmpeg_path;   // the converter program; empty until configured
std::string _ffprobe_path;  // the probe program; empty until configured

// ---------------------------------------------------------------------------------------------
// Little helpers

[[noreturn]] void fail_errno(const std::string& what, int err) {
    // The code comes in as an argument, so errno is read at the call and not after other work here
    // could have changed it. Callers mostly pass the file's path as `what`, which becomes the
    // start of the message.
    throw std::system_error(err, std::generic_category(), what);
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 would
// not fit a signed int. The bytes 44 AC 00 00 give 0x44 + 0xAC00 = 44100.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

template <class T>
T load(const std::uint8_t* p) {
    // Copied rather than read through a cast pointer: a data chunk or a slice can start at an
    // address that is not aligned for T, and memcpy is defined for that.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store(std::uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}
std::int32_t load_s24(const std::uint8_t* p) {
    std::uint32_t u = p[0] | (p[1] << 8) | (static_cast<std::uint32_t>(p[2]) << 16);
    // The shift up by 8 puts bit 23 in the sign position and the shift down spreads it. FF FF FF
    // becomes 0xFFFFFF00 and then -1.
    return static_cast<std::int32_t>(u << 8) >> 8;
}
// Keeps the low 24 bits only, so the value must already lie in -8388608..8388607; anything wider
// would wrap. Callers clamp or shift to that range first.
void store_s24(std::uint8_t* p, std::int32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
}

// ffmpeg and ffprobe read a bare argument as an option when it starts with "-" and as a URL when
// it has a protocol prefix ("concat:", "http:"); "file:" plus an absolute path is only ever a file.
std::string ffmpeg_file_arg(const std::string& path) {
    return "file:" + std::filesystem::absolute(path).string();
}

// Throws instead of returning an empty path. Callers ask for it first, so a missing ffmpeg is
// reported before a probe is started or an output file is created.
std::string converter() {
    std::lock_guard lock(programs_mutex);
    if (_ffmpeg_path.empty()) throw std::runtime_error(FFMPEG_NOT_FOUND);
    return _ffmpeg_path;
}

// An empty result is allowed here, unlike in converter(): probe() then returns its defaults and
// decoding goes on without them.
std::string prober() {
    std::lock_guard lock(programs_mutex);
    return _ffprobe_path;
}

// The names for headerless PCM on a pipe, used for both input and output. They have to agree with
// the byte layout that load, store and the 24-bit helpers use, as nothing in the stream itself
// would show a mismatch.
const char* ffmpeg_raw_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::U8: return "u8";
        case SampleFormat::S16: return "s16le";
        case SampleFormat::S24: return "s24le";
        case SampleFormat::S32: return "s32le";
        case SampleFormat::F32: return "f32le";
    }
    return "s16le";
}

// ffmpeg's own account of a failure; when it runs long, its end, where the cause is.
std::string failure_text(const ProcessResult& r) {
    // A text of 5000 characters becomes "..." and its last 2000. When ffmpeg said nothing at all,
    // the exit status stands in, so the message is never left without a cause.
    constexpr std::size_t MAX_TEXT = 2000;
    std::string text = trim_text(r.err);
    if (text.size() > MAX_TEXT) text = "..." + text.substr(text.size() - MAX_TEXT);
    return text.empty() ? "exit status " + std::to_string(r.exit_status) : text;
}

// ---------------------------------------------------------------------------------------------
// Reading whole files


class Fd {
public:
    // Holds one descriptor and closes it at the end of the scope; a negative value means that
    // nothing is held. Copying is disabled, since two owners would close the same number twice.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Passes the duty to close to the caller. decode_audio_file uses it to give the descriptor to
    // decode_flac.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// read() may return less than asked, so this loops until `want` bytes are there or the file ends.
// A result below `want` therefore always means end of file, which read_rest relies on; real errors
// throw, and an interrupted call is repeated.
std::size_t read_fully(int fd, std::uint8_t* into, std::size_t want, const std::string& path) {
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, into + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno(path, errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The rest of an open file from its current offset, read in one go after the `already` bytes
// at `head`.
ByteBuffer read_rest(int fd, std::size_t already, const std::uint8_t* head, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail_errno(path, errno);
    // The size can be 0 for files that do not report one, such as pipes. `expect` is then raised
    // to the bytes already read, and the loop at the end collects the rest.
    std::size_t expect = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    expect = std::max(expect, already);
    ByteBuffer file;
    file.room(expect + 1);
    file.append(head, already);
    // One byte more than the size we were told, to notice a file that grew meanwhile.
    const std::size_t want = expect + 1 - already;
    // For a 1000-byte file with 12 bytes already read, want is 989 and the read brings 988. The
    // size then equals `expect` and the loop below is skipped.
    file.commit(read_fully(fd, file.room(want), want, path));
    // The extra byte did arrive, so there is more than fstat reported. Reading goes on in steps of
    // 1 MiB until one comes back short.
    if (file.size() > expect) {
        constexpr std::size_t CHUNK = 1 << 20;
        for (;;) {
            std::size_t n = read_fully(fd, file.room(CHUNK), CHUNK, path);
            file.commit(n);
            if (n < CHUNK) break;
        }
    }
    return file;
}

// ---------------------------------------------------------------------------------------------
// WAV

enum class WavCoding { Int, Float, Other };

// Where the samples lie in a WAV image. The offset counts from the start of the image, and
// data_size is already cut to the bytes that are present, so a reader can use both without
// checking them against the image again.
struct WavLayout {
    std::size_t data_offset = 0;
    std::size_t data_size = 0;
    int sample_rate = 0;
    int channels = 0;
    int container_bytes = 0;  // bytes per sample
    WavCoding coding = WavCoding::Other;
};

// Needs 12 bytes: the id, a 4-byte size that is not looked at, and the form type. This is why
// decode_audio_file reads exactly 12 bytes before it chooses a decoder.
bool is_riff_wave(const std::uint8_t* p, std::size_t n) {
    return n >= 12 && (std::memcmp(p, "RIFF", 4) == 0 || std::memcmp(p, "RF64", 4) == 0) &&
           std::memcmp(p + 8, "WAVE", 4) == 0;
}

// The layout of a RIFF/WAVE (or RF64) image, or nothing when it is not one that we can take as it
// lies: no fmt or data chunk, or samples that are not plain integer or float PCM.
std::optional<WavLayout> parse_wav(const std::uint8_t* p, std::size_t n) {
    if (!is_riff_wave(p, n)) return std::nullopt;
    bool rf64 = std::memcmp(p, "RF64", 4) == 0;
    std::optional<std::uint64_t> ds64_data_size;
    WavLayout w;
    bool have_fmt = false, have_data = false;
    unsigned tag = 0, block_align = 0, bits = 0;
    std::size_t pos = 12;
    // Stops as soon as both chunks are known, so tags after the audio are not walked. The two may
    // come in either order.
    while (pos + 8 <= n && !(have_fmt && have_data)) {
        const std::uint8_t* chunk = p + pos;
        std::uint64_t size = le32(chunk + 4);
        std::size_t body = pos + 8;
        std::size_t avail = n - body;
        if (std::memcmp(chunk, "ds64", 4) == 0 && rf64 && size >= 16 && avail >= 16) {
            // In the ds64 body the 64-bit data size follows the 8-byte RIFF size, hence offset 16
            // from the chunk's start. It is used later if the data chunk's own 32-bit field holds
            // 0xFFFFFFFF.
            ds64_data_size = le64(chunk + 16);
        } else if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // Both the declared size and the bytes really left are checked, since the fields read
            // below reach to the end of these 16 bytes.
            if (size < 16 || avail < 16) return std::nullopt;
            tag = le16(chunk + 8);
            w.channels = le16(chunk + 10);
            w.sample_rate = static_cast<int>(le32(chunk + 12));
            block_align = le16(chunk + 20);
            bits = le16(chunk + 22);
            if (tag == 0xFFFE) {
                // WAVE_FORMAT_EXTENSIBLE: the real format tag opens the sub-format GUID.
                static const std::uint8_t GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
                // The extensible body is 40 bytes long with the GUID at offset 24. Its first two
                // bytes carry the tag, for example 01 00 for integer PCM, and the other 14 must
                // match the fixed tail or the tag means something else.
                if (size < 40 || avail < 40) return std::nullopt;
                if (std::memcmp(chunk + 8 + 26, GUID_TAIL, 14) != 0) return std::nullopt;
                tag = le16(chunk + 8 + 24);
            }
            have_fmt = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            w.data_offset = body;
            // 0 and 0xFFFFFFFF are what a writer that could not seek back leaves: data to the end.
            std::uint64_t declared = size;
            if (rf64 && size == 0xFFFFFFFF && ds64_data_size) declared = *ds64_data_size;
            else if (size == 0 || size == 0xFFFFFFFF) declared = avail;
            // A file that was cut short still gives what it has: 1000 bytes declared with 600 left
            // makes data_size 600.
            w.data_size = static_cast<std::size_t>(std::min<std::uint64_t>(declared, avail));
            have_data = true;
            // The step to the next chunk must use the resolved length, not the placeholder in the
            // header; this matters when fmt comes after data.
            size = declared;
        }
        // Chunks start at even distances, so an odd size is followed by one pad byte: a body at 20
        // with size 5 puts the next chunk at 26.
        std::uint64_t next = static_cast<std::uint64_t>(body) + size + (size & 1);
        if (next > n) break;
        pos = static_cast<std::size_t>(next);
    }
    if (!have_fmt || !have_data) return std::nullopt;
    if (w.channels <= 0 || w.sample_rate <= 0 || block_align == 0 ||
        block_align % static_cast<unsigned>(w.channels) != 0)
        return std::nullopt;
    // The sample width comes from the frame size, not from `bits`. Stereo with 24 valid bits in
    // 8-byte frames has 4-byte containers and is read as such.
    w.container_bytes = static_cast<int>(block_align / static_cast<unsigned>(w.channels));
    // The valid bits, rounded up to bytes, must fit the container: 20 bits need 3 bytes, so a
    // 2-byte container is refused.
    if (bits == 0 || (bits + 7) / 8 > static_cast<unsigned>(w.container_bytes)) return std::nullopt;
    // Tag 1 is integer PCM and tag 3 is IEEE float. With any other tag, compressed codecs
    // included, the result is empty and decode_audio_file turns to ffmpeg.
    if (tag == 1 && w.container_bytes >= 1 && w.container_bytes <= 4)
        w.coding = WavCoding::Int;
    else if (tag == 3 && (w.container_bytes == 4 || w.container_bytes == 8))
        w.coding = WavCoding::Float;
    else
        return std::nullopt;
    return w;
}

// parse_wav has already limited integer samples to 1 to 4 bytes, so the default case stands for 4.
SampleFormat int_format(int bytes) {
    switch (bytes) {
        case 1: return SampleFormat::U8;
        case 2: return SampleFormat::S16;
        case 3: return SampleFormat::S24;
        default: return SampleFormat::S32;
    }
}

// ---------------------------------------------------------------------------------------------
// FLAC

struct FlacSink {
    // What the libFLAC callbacks share with decode_flac. `channels` stays 0 until the first frame
    // has fixed the layout. `failed` and `cancelled` are kept apart because the first leads to a
    // retry with ffmpeg and the second to an exception.
    ByteBuffer bytes;
    int bits = 0;
    int channels = 0;
    int sample_rate = 0;
    SampleFormat format = SampleFormat::S16;
    bool failed = false;
    bool cancelled = false;
};

// 8-bit FLAC is signed; it is held as WAV's unsigned 8-bit so that it stays one byte per sample.
// Odd depths are shifted up to fill their container, which keeps their level relative to full scale.
SampleFormat flac_format(int bits) {
    if (bits <= 8) return SampleFormat::U8;
    if (bits <= 16) return SampleFormat::S16;
    if (bits <= 24) return SampleFormat::S24;
    return SampleFormat::S32;
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* client) {
    auto& sink = *static_cast<FlacSink*>(client);
    // Asked once per frame, so a long decode can be stopped midway. The callback is called from C
    // code, so it sets a flag and aborts, and decode_flac throws once the decoder is gone.
    if (thread_cancel_requested()) {
        sink.cancelled = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    int channels = static_cast<int>(frame->header.channels);
    int bits = static_cast<int>(frame->header.bits_per_sample);
    if (sink.channels == 0) {
        sink.channels = channels;
        sink.bits = bits;
        sink.sample_rate = static_cast<int>(frame->header.sample_rate);
        sink.format = flac_format(bits);
    }
    // All samples go into one buffer with a single layout, so a stream that changes its channel
    // count or depth midway is given up here and left to ffmpeg.
    if (channels != sink.channels || bits != sink.bits) {
        sink.failed = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const std::size_t n = frame->header.blocksize;
    const int width = bytes_per_sample(sink.format);
    // A 12-bit stream is held as S16, which makes the shift 4: the largest sample, 2047, becomes
    // 32752, close to the 16-bit maximum.
    const int shift = width * 8 - bits;
    const std::size_t stride = static_cast<std::size_t>(channels * width);
    // libFLAC delivers one array per channel, while a clip is interleaved. For stereo S16 the
    // stride is 4 bytes and channel 1 starts at offset 2. The bytes are committed only after every
    // channel has filled its places.
    std::uint8_t* out = sink.bytes.room(n * stride);
    for (int c = 0; c < channels; ++c) {
        const FLAC__int32* in = buffer[c];
        std::uint8_t* o = out + c * width;
        switch (sink.format) {
            case SampleFormat::U8:
                // Adding 128 moves the signed range -128..127 to 0..255, where silence is 128.
                for (std::size_t i = 0; i < n; ++i) o[i * stride] = static_cast<std::uint8_t>((in[i] << shift) + 128);
                break;
            case SampleFormat::S16:
                for (std::size_t i = 0; i < n; ++i) store(o + i * stride, static_cast<std::int16_t>(in[i] << shift));
                break;
            case SampleFormat::S24:
                for (std::size_t i = 0; i < n; ++i) store_s24(o + i * stride, in[i] << shift);
                break;
            default:
                for (std::size_t i = 0; i < n; ++i)
                    store(o + i * stride, static_cast<std::int32_t>(static_cast<std::uint32_t>(in[i]) << shift));
                break;
        }
    }
    sink.bytes.commit(n * stride);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* meta, void* client) {
    auto& sink = *static_cast<FlacSink*>(client);
    if (meta->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const auto& info = meta->data.stream_info;
    int width = bytes_per_sample(flac_format(static_cast<int>(info.bits_per_sample)));
    // The sample count is per channel, so three minutes of 16-bit stereo at 44100 Hz ask for
    // 7938000 * 2 * 2 = 31752000 bytes. A count of 0 means unknown, and the limit of 2^40 bytes
    // keeps an absurd header from causing a huge request. Nothing is committed, so a wrong count
    // does not change the clip's length.
    std::uint64_t total = info.total_samples * info.channels * static_cast<std::uint64_t>(width);
    if (total > 0 && total < (std::uint64_t{1} << 40)) sink.bytes.room(static_cast<std::size_t>(total));
}

void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
    // libFLAC can find its way back after an error and carry on. The flag still makes decode_flac
    // decline the whole stream, so that a clip with a gap is not returned as if it were whole.
    static_cast<FlacSink*>(client)->failed = true;
}

// The whole stream, or nothing when libFLAC met anything it could not decode cleanly (the caller
// then hands the file to ffmpeg, which conceals what it can or says what is wrong).
std::optional<AudioClip> decode_flac(int fd) {
    FlacSink sink;
    FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
    if (!dec) throw std::bad_alloc();
    // On success the FILE takes over the descriptor. On failure it is still ours, so it is closed
    // before the empty result sends the file to ffmpeg.
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        FLAC__stream_decoder_delete(dec);
        return std::nullopt;
    }
    // From here on libFLAC owns and closes the file.
    bool ok = FLAC__stream_decoder_init_FILE(dec, file, flac_write, flac_metadata, flac_error, &sink) ==
              FLAC__STREAM_DECODER_INIT_STATUS_OK;
    // A failed init leaves the file to us only if the decoder never got past uninitialised.
    if (!ok && FLAC__stream_decoder_get_state(dec) == FLAC__STREAM_DECODER_UNINITIALIZED) std::fclose(file);
    // A true return from the processing call is not enough, because errors reported through the
    // callback may have been skipped over. The decoder must also stand at the end of the stream
    // with no failure noted.
    ok = ok && FLAC__stream_decoder_process_until_end_of_stream(dec) &&
         FLAC__stream_decoder_get_state(dec) == FLAC__STREAM_DECODER_END_OF_STREAM && !sink.failed;
    FLAC__stream_decoder_finish(dec);
    FLAC__stream_decoder_delete(dec);
    // Thrown only after the decoder has been deleted, and before the fallback below, so that a
    // cancelled decode does not go on to start ffmpeg.
    if (sink.cancelled) throw ProcessCancelled();
    // A stream with headers but no audio frame leaves `channels` at 0 and counts as not decoded.
    if (!ok || sink.channels == 0) return std::nullopt;
    return AudioClip(std::move(sink.bytes), sink.sample_rate, sink.channels, sink.format);
}

// ---------------------------------------------------------------------------------------------
// ffmpeg decoding

struct ProbeInfo {
    // Empty strings and zeros mean "not known", and the users of this struct treat them so.
    std::string codec, sample_fmt;
    int bits = 0;
    double duration = 0;
    int sample_rate = 0, channels = 0;
};

// Gives defaults instead of an error when there is no ffprobe, when it cannot be started or when
// it exits with a failure. Decoding then assumes 16-bit output and makes no size estimate.
ProbeInfo probe(const std::string& path) {
    ProbeInfo info;
    std::string ffprobe = prober();
    if (ffprobe.empty()) return info;
    ProcessResult r;
    try {
        // The stream chosen here, the first audio stream, must be the one that decode_with_ffmpeg
        // maps; otherwise the format would be picked from the wrong stream.
        r = run_process({ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries",
                         "stream=codec_name,sample_fmt,bits_per_raw_sample,bits_per_sample,"
                         "sample_rate,channels,duration",
                         "-of", "default=noprint_wrappers=1", ffmpeg_file_arg(path)});
    } catch (const std::system_error&) {
        return info;  // ffmpeg itself will say what is wrong with the file
    }
    if (r.exit_status != 0) return info;
    std::string text(r.out.begin(), r.out.end());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        std::string line = trim_text(text.substr(at, eol - at));
        at = eol + 1;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // atoi turns a value such as "N/A" into 0, which reads as not known. For the depth, the
        // first positive value of either key wins, so a 0 in one does not hide the other.
        int number = std::atoi(value.c_str());
        if (key == "codec_name") info.codec = value;
        else if (key == "sample_fmt") info.sample_fmt = value;
        else if ((key == "bits_per_raw_sample" || key == "bits_per_sample") && number > 0 && info.bits == 0)
            info.bits = number;
        else if (key == "sample_rate") info.sample_rate = number;
        else if (key == "channels") info.channels = number;
        else if (key == "duration") info.duration = std::atof(value.c_str());
    }
    return info;
}

// The PCM codec that holds the stream's samples without losing width: 8, 16, 24 or 32-bit
// integers as they are, float from uncompressed float sources, and 16-bit for lossy codecs
// (their float output carries no more than that).
SampleFormat decoded_format(const ProbeInfo& info) {
    // A trailing "p" marks planar layout, which says nothing about width: "fltp" is treated as
    // "flt" and "s32p" as "s32".
    std::string fmt = info.sample_fmt;
    if (!fmt.empty() && fmt.back() == 'p') fmt.pop_back();
    if (fmt == "u8") return SampleFormat::U8;
    if (fmt == "s16") return SampleFormat::S16;
    // ffmpeg has no 24-bit sample format and holds such audio in s32, so the real depth decides:
    // 24 bits give S24, 16 give S16, and an unknown depth keeps all 32.
    if (fmt == "s32") return info.bits > 0 && info.bits <= 24 ? (info.bits <= 16 ? SampleFormat::S16 : SampleFormat::S24)
                                                              : SampleFormat::S32;
    if (fmt == "s64") return SampleFormat::S32;
    // Float output counts as real float only for codecs named "pcm_...": pcm_f32le gives F32,
    // while AAC, which also decodes to float, falls through to S16.
    if ((fmt == "flt" || fmt == "dbl") && info.codec.rfind("pcm_", 0) == 0) return SampleFormat::F32;
    return SampleFormat::S16;
}

const char* pcm_codec(SampleFormat f) {
    switch (f) {
        case SampleFormat::U8: return "pcm_u8";
        case SampleFormat::S16: return "pcm_s16le";
        case SampleFormat::S24: return "pcm_s24le";
        case SampleFormat::S32: return "pcm_s32le";
        case SampleFormat::F32: return "pcm_f32le";
    }
    return "pcm_s16le";
}

}  // namespace

// Lets the functions of the unnamed namespace build a clip over a buffer that already exists. The
// constructor behind it checks nothing, so the caller must bring a positive rate and channel count
// and a frame count that fits the buffer.
struct AudioClipAccess {
    static AudioClip make(std::shared_ptr<const std::uint8_t> data, std::size_t frames, int rate,
                          int channels, SampleFormat format) {
        return AudioClip(std::move(data), frames, rate, channels, format);
    }
};

namespace {

// A clip over a WAV image's data chunk, sharing the image's buffer when the samples can be used
// as they lie (anything but 64-bit float, which becomes 32-bit float).
AudioClip clip_from_wav(std::shared_ptr<const std::uint8_t> image, const WavLayout& w) {
    const std::size_t block = static_cast<std::size_t>(w.channels) * w.container_bytes;
    // Whole frames only: 10 bytes of 16-bit stereo make 2 frames and the last 2 bytes are left
    // out. parse_wav has made sure that `block` is not 0.
    const std::size_t frames = w.data_size / block;
    const std::uint8_t* samples = image.get() + w.data_offset;
    if (w.coding == WavCoding::Float && w.container_bytes == 8) {
        // Clips have no 64-bit format, so this case needs a buffer of its own, with 4 bytes for
        // every 8 read.
        std::vector<std::uint8_t> out(frames * w.channels * 4);
        for (std::size_t i = 0; i < frames * w.channels; ++i)
            store(out.data() + 4 * i, static_cast<float>(load<double>(samples + 8 * i)));
        return AudioClip(std::move(out), w.sample_rate, w.channels, SampleFormat::F32);
    }
    SampleFormat format = w.coding == WavCoding::Float ? SampleFormat::F32 : int_format(w.container_bytes);
    // The new pointer aims at the samples but shares ownership of the whole image, so nothing is
    // copied and the header stays in memory as long as a clip or slice of it lives.
    return AudioClipAccess::make(std::shared_ptr<const std::uint8_t>(std::move(image), samples), frames,
                                 w.sample_rate, w.channels, format);
}

AudioClip decode_with_ffmpeg(const std::string& path) {
    std::string ffmpeg = converter();
    // MP3 is always lossy: its samples need no more than 16 bits, so no probe is needed (the
    // probe is a process start of its own, a good part of a short file's decode time).
    std::string ext = file_extension(base_name(path));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    bool mp3 = ext == ".mp3";
    ProbeInfo info = mp3 ? ProbeInfo{} : probe(path);
    SampleFormat format = mp3 ? SampleFormat::S16 : decoded_format(info);
    // An estimate of the output size, 0 when not known. Ten seconds of 16-bit stereo at 44100 Hz
    // give 1764000 bytes, plus 65536 for the header and an inexact duration. Durations of a
    // million seconds or more are not believed.
    std::size_t expected = 0;
    if (info.duration > 0 && info.sample_rate > 0 && info.channels > 0 && info.duration < 1e6)
        expected = static_cast<std::size_t>(info.duration * info.sample_rate * info.channels *
                                             bytes_per_sample(format)) + (1 << 16);
    // A WAV stream on the pipe brings the rate and the channel count with the samples.
    ProcessResult r = run_process({ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-loglevel", "error", "-i",
                                   ffmpeg_file_arg(path), "-map", "0:a:0", "-map_metadata", "-1",
                                   "-c:a", pcm_codec(format), "-f", "wav", "-"},
                                  {}, expected);
    if (r.exit_status != 0) throw std::runtime_error("ffmpeg could not decode " + path + ": " + failure_text(r));
    // ffmpeg cannot seek back on a pipe to fill in the sizes, so the header keeps placeholders,
    // which parse_wav reads as data up to the end of the output.
    auto w = parse_wav(r.out.data(), r.out.size());
    if (!w) throw std::runtime_error("ffmpeg could not decode " + path + ": no audio in its output");
    return clip_from_wav(r.out.release(), *w);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AudioClip

int bytes_per_sample(SampleFormat format) {
    switch (format) {
        case SampleFormat::U8: return 1;
        case SampleFormat::S16: return 2;
        case SampleFormat::S24: return 3;
        case SampleFormat::S32: return 4;
        case SampleFormat::F32: return 4;
    }
    return 2;
}

AudioClip::AudioClip() = default;

AudioClip::AudioClip(std::vector<std::uint8_t> bytes, int sample_rate, int channels, SampleFormat format)
    : sample_rate_(sample_rate), channels_(channels), format_(format) {
    if (channels <= 0) throw std::invalid_argument("channels must be > 0");
    if (sample_rate <= 0) throw std::invalid_argument("sample rate must be > 0");
    // The checks above must come first, because the frame size is a divisor here. Bytes that do
    // not fill a last frame are not counted.
    frames_ = bytes.size() / frame_bytes();
    // The vector moves into a shared holder, and data_ points at its bytes while keeping the
    // holder alive, so the samples are not copied.
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = std::shared_ptr<const std::uint8_t>(owner, owner->data());
}

AudioClip::AudioClip(ByteBuffer bytes, int sample_rate, int channels, SampleFormat format)
    : sample_rate_(sample_rate), channels_(channels), format_(format) {
    if (channels <= 0) throw std::invalid_argument("channels must be > 0");
    if (sample_rate <= 0) throw std::invalid_argument("sample rate must be > 0");
    // The size has to be read before release() gives the buffer away in the next line.
    frames_ = bytes.size() / frame_bytes();
    data_ = bytes.release();
}

AudioClip::AudioClip(std::shared_ptr<const std::uint8_t> data, std::size_t frames, int sample_rate,
                     int channels, SampleFormat format)
    : data_(std::move(data)), frames_(frames), sample_rate_(sample_rate), channels_(channels), format_(format) {}

// 44101 frames at 44100 Hz give 1000 ms. The product is formed in 128 bits, so it cannot overflow
// for any frame count.
long long AudioClip::length_ms() const {
    if (sample_rate_ <= 0) return 0;
    // Whole milliseconds, rounded down: every window that fits in the length then lies wholly
    // inside the clip, so no excerpt comes out a frame short.
    auto ms = static_cast<__int128>(frames_) * 1000 / sample_rate_;
    return static_cast<long long>(ms);
}

// Both ends go through the same mapping, so slices that meet at a millisecond join without a gap
// or an overlap. At 44100 Hz, 10 to 25 ms is frames 441 to 1102, which makes 661 frames. Times
// outside the clip are pulled to its ends, and an end before the start gives an empty clip.
AudioClip AudioClip::slice_ms(long long start_ms, long long end_ms) const {
    auto frame_at = [&](long long ms) -> std::size_t {
        if (ms <= 0) return 0;
        // The frame at or before the millisecond (floor), never past the end.
        __int128 f = static_cast<__int128>(ms) * sample_rate_ / 1000;
        return f >= static_cast<__int128>(frames_) ? frames_ : static_cast<std::size_t>(f);
    };
    std::size_t begin = frame_at(start_ms);
    std::size_t end = std::max(begin, frame_at(end_ms));
    AudioClip out = *this;
    // Shares ownership of the full buffer, so a short slice keeps the samples of its whole source
    // in memory.
    if (data_) out.data_ = std::shared_ptr<const std::uint8_t>(data_, data_.get() + begin * frame_bytes());
    out.frames_ = end - begin;
    return out;
}

// The span does not own the samples: it is valid only while this clip, or another that shares the
// buffer, is alive. An empty clip gives an empty span.
std::span<const std::uint8_t> AudioClip::pcm_bytes() const {
    if (!data_ || frames_ == 0) return {};
    return {data_.get(), frames_ * frame_bytes()};
}

namespace {

// Sum of squared samples, each relative to full scale, and the largest absolute sample (also
// relative to full scale). One tight loop per format.
double sum_squares(SampleFormat format, const std::uint8_t* p, std::size_t n) {
    switch (format) {
        case SampleFormat::U8: {
            // Samples are measured from 128. A square is at most 2^14, so the integer sum stays
            // exact.
            std::uint64_t acc = 0;
            for (std::size_t i = 0; i < n; ++i) {
                int v = static_cast<int>(p[i]) - 128;
                acc += static_cast<std::uint64_t>(v * v);
            }
            return static_cast<double>(acc) / (128.0 * 128.0);
        }
        case SampleFormat::S16: {
            std::uint64_t acc = 0;
            std::size_t i = 0;
#ifdef __SSE2__
            // Squares summed in pairs: at most 2 * 2^30, exact when read as unsigned 32-bit.
            __m128i lanes = _mm_setzero_si128();
            const __m128i zero = _mm_setzero_si128();
            for (; i + 8 <= n; i += 8) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i));
                __m128i pairs = _mm_madd_epi16(v, v);
                // Interleaving with zeros widens each 32-bit pair sum to 64 bits without a sign.
                // Two samples of -32768 sum to 2^31, which a signed widening would make negative.
                lanes = _mm_add_epi64(lanes, _mm_unpacklo_epi32(pairs, zero));
                lanes = _mm_add_epi64(lanes, _mm_unpackhi_epi32(pairs, zero));
            }
            std::uint64_t halves[2];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), lanes);
            acc = halves[0] + halves[1];
#endif
            // Takes the up to 7 samples left over from the vector loop, or all of them in a build
            // without SSE2.
            for (; i < n; ++i) {
                std::int32_t v = load<std::int16_t>(p + 2 * i);
                acc += static_cast<std::uint32_t>(v * v);
            }
            return static_cast<double>(acc) / (32768.0 * 32768.0);
        }
        case SampleFormat::S24: {
            // 2^46 per square: sum blocks in integers, then in double.
            double total = 0;
            for (std::size_t i = 0; i < n;) {
                // A block of 2^16 squares of at most 2^46 each sums to no more than 2^62, which
                // fits the accumulator.
                std::size_t stop = std::min(n, i + (std::size_t{1} << 16));
                std::uint64_t acc = 0;
                for (; i < stop; ++i) {
                    std::int64_t v = load_s24(p + 3 * i);
                    acc += static_cast<std::uint64_t>(v * v);
                }
                total += static_cast<double>(acc);
            }
            return total / (8388608.0 * 8388608.0);
        }
        case SampleFormat::S32: {
            // Squares reach 2^62 here, so a 64-bit integer sum would overflow after a few samples.
            // The sums are kept in double, in two independent halves.
            double a0 = 0, a1 = 0;
            std::size_t i = 0;
            for (; i + 2 <= n; i += 2) {
                double v0 = load<std::int32_t>(p + 4 * i), v1 = load<std::int32_t>(p + 4 * i + 4);
                a0 += v0 * v0;
                a1 += v1 * v1;
            }
            if (i < n) {
                double v = load<std::int32_t>(p + 4 * i);
                a0 += v * v;
            }
            return (a0 + a1) / (2147483648.0 * 2147483648.0);
        }
        case SampleFormat::F32: {
            double a0 = 0, a1 = 0;
            std::size_t i = 0;
            for (; i + 2 <= n; i += 2) {
                double v0 = load<float>(p + 4 * i), v1 = load<float>(p + 4 * i + 4);
                a0 += v0 * v0;
                a1 += v1 * v1;
            }
            if (i < n) {
                double v = load<float>(p + 4 * i);
                a0 += v * v;
            }
            return a0 + a1;
        }
    }
    return 0;
}

// The size of the most negative sample of each format, which is also the divisor used in
// sum_squares; the two must stay in step, or levels and normalized peaks would refer to different
// scales.
double full_scale(SampleFormat format) {
    switch (format) {
        case SampleFormat::U8: return 128.0;
        case SampleFormat::S16: return 32768.0;
        case SampleFormat::S24: return 8388608.0;
        case SampleFormat::S32: return 2147483648.0;
        case SampleFormat::F32: return 1.0;
    }
    return 1.0;
}

// The largest absolute sample, in the format's own units (U8 measured from 128).
double peak_of(SampleFormat format, const std::uint8_t* p, std::size_t n) {
    switch (format) {
        case SampleFormat::U8: {
            int peak = 0;
            for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(p[i]) - 128));
            return peak;
        }
        case SampleFormat::S16: {
            int peak = 0;
            // The sample becomes an int before abs, because 32768 does not fit in 16 bits.
            for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(load<std::int16_t>(p + 2 * i))));
            return peak;
        }
        case SampleFormat::S24: {
            std::int32_t peak = 0;
            for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(load_s24(p + 3 * i)));
            return peak;
        }
        case SampleFormat::S32: {
            std::int64_t peak = 0;
            // Worked in 64 bits for the same reason: the magnitude of the lowest 32-bit value does
            // not fit in 32 bits.
            for (std::size_t i = 0; i < n; ++i) peak = std::max<std::int64_t>(peak, std::llabs(load<std::int32_t>(p + 4 * i)));
            return static_cast<double>(peak);
        }
        case SampleFormat::F32: {
            float peak = 0;
            for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(load<float>(p + 4 * i)));
            return peak;
        }
    }
    return 0;
}

}  // namespace

// Takes the mean square over all channels. The factor is 10, not 20, because no square root was
// taken: samples all at half of full scale have a mean square of 0.25, about -6.02 dB. An empty or
// silent clip gives minus infinity.
double AudioClip::level_dbfs() const {
    std::size_t n = frames_ * static_cast<std::size_t>(channels_);
    if (n == 0) return -std::numeric_limits<double>::infinity();
    double sum = sum_squares(format_, data_.get(), n);
    if (!(sum > 0)) return -std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(sum / static_cast<double>(n));
}

AudioClip AudioClip::peak_normalized(double headroom_db) const {
    std::size_t n = frames_ * static_cast<std::size_t>(channels_);
    if (n == 0) return *this;
    const std::uint8_t* p = data_.get();
    double peak = peak_of(format_, p, n);
    if (!(peak > 0)) return *this;  // silence has no peak to bring anywhere
    // One gain for all channels, so their balance is kept. An S16 peak of 16384 with no headroom
    // gives a gain of 2; with 6 dB of headroom it is about 1.002.
    const double gain = full_scale(format_) * std::pow(10.0, -headroom_db / 20.0) / peak;
    std::vector<std::uint8_t> out(n * static_cast<std::size_t>(bytes_per_sample(format_)));
    std::uint8_t* o = out.data();
    // Rounds first and clamps second. The clamp is needed even at the peak: 16384 * 2 is 32768,
    // one above the S16 maximum.
    auto scaled = [gain](double v, double lo, double hi) { return std::clamp(std::nearbyint(v * gain), lo, hi); };
    switch (format_) {
        case SampleFormat::U8:
            for (std::size_t i = 0; i < n; ++i)
                o[i] = static_cast<std::uint8_t>(scaled(static_cast<int>(p[i]) - 128, -128, 127) + 128);
            break;
        case SampleFormat::S16:
            for (std::size_t i = 0; i < n; ++i)
                store(o + 2 * i, static_cast<std::int16_t>(scaled(load<std::int16_t>(p + 2 * i), -32768, 32767)));
            break;
        case SampleFormat::S24:
            for (std::size_t i = 0; i < n; ++i)
                store_s24(o + 3 * i, static_cast<std::int32_t>(scaled(load_s24(p + 3 * i), -8388608, 8388607)));
            break;
        case SampleFormat::S32:
            for (std::size_t i = 0; i < n; ++i)
                store(o + 4 * i, static_cast<std::int32_t>(scaled(load<std::int32_t>(p + 4 * i), -2147483648.0, 2147483647.0)));
            break;
        case SampleFormat::F32:
            for (std::size_t i = 0; i < n; ++i)
                store(o + 4 * i, static_cast<float>(std::clamp(load<float>(p + 4 * i) * gain, -1.0, 1.0)));
            break;
    }
    return AudioClip(std::move(out), sample_rate_, channels_, format_);
}

AudioClip AudioClip::to_mono() const {
    // A clip that is already mono is returned sharing its buffer; otherwise the format and rate
    // stay and only the channel count changes.
    if (channels_ == 1) return *this;
    const std::size_t n = frames_;
    const int c = channels_;
    const std::uint8_t* p = data_.get();
    std::vector<std::uint8_t> out(n * static_cast<std::size_t>(bytes_per_sample(format_)));
    std::uint8_t* o = out.data();
    // The mean of the channels, rounded to the nearest value (halves away from zero).
    auto mean = [c](std::int64_t sum) {
        // The sum is 64-bit so that adding channels cannot overflow the sample type. Samples 3 and
        // 4 give 3.5 and so 4, while -3 and -4 give -4.
        return static_cast<std::int64_t>(std::llround(static_cast<double>(sum) / c));
    };
    switch (format_) {
        case SampleFormat::U8:
            for (std::size_t f = 0; f < n; ++f) {
                std::int64_t s = 0;
                // Centred on 0 before averaging and moved back after, so that rounding away from
                // zero works around silence and not around byte 0.
                for (int k = 0; k < c; ++k) s += static_cast<int>(p[f * c + k]) - 128;
                o[f] = static_cast<std::uint8_t>(mean(s) + 128);
            }
            break;
        case SampleFormat::S16:
            for (std::size_t f = 0; f < n; ++f) {
                std::int64_t s = 0;
                for (int k = 0; k < c; ++k) s += load<std::int16_t>(p + 2 * (f * c + k));
                store(o + 2 * f, static_cast<std::int16_t>(mean(s)));
            }
            break;
        case SampleFormat::S24:
            for (std::size_t f = 0; f < n; ++f) {
                std::int64_t s = 0;
                for (int k = 0; k < c; ++k) s += load_s24(p + 3 * (f * c + k));
                store_s24(o + 3 * f, static_cast<std::int32_t>(mean(s)));
            }
            break;
        case SampleFormat::S32:
            for (std::size_t f = 0; f < n; ++f) {
                std::int64_t s = 0;
                for (int k = 0; k < c; ++k) s += load<std::int32_t>(p + 4 * (f * c + k));
                store(o + 4 * f, static_cast<std::int32_t>(std::clamp<std::int64_t>(mean(s), INT32_MIN, INT32_MAX)));
            }
            break;
        case SampleFormat::F32:
            for (std::size_t f = 0; f < n; ++f) {
                double s = 0;
                for (int k = 0; k < c; ++k) s += load<float>(p + 4 * (f * c + k));
                // Float samples need no rounding step, and a mean lies between its smallest and
                // largest input, so there is no clamp either.
                store(o + 4 * f, static_cast<float>(s / c));
            }
            break;
    }
    return AudioClip(std::move(out), sample_rate_, 1, format_);
}

AudioClip AudioClip::with_sample_rate(int rate) const {
    if (rate <= 0) throw std::invalid_argument("sample rate must be > 0");
    if (rate == sample_rate_) return *this;
    // With no samples there is nothing to convert, so only the rate is changed and ffmpeg need not
    // be installed.
    if (frames_ == 0) {
        AudioClip out = *this;
        out.sample_rate_ = rate;
        return out;
    }
    std::string ffmpeg = converter();
    const char* raw = ffmpeg_raw_name(format_);
    // The frame count scaled by the ratio of the rates, with 64 frames to spare. One second of
    // 16-bit stereo from 48000 to 44100 Hz expects 44164 frames, or 176656 bytes.
    std::size_t expected = static_cast<std::size_t>(static_cast<double>(frames_) * rate / sample_rate_ + 64) * frame_bytes();
    // Raw PCM has no header, so the options before -i must describe the input completely; those
    // after it describe the output. The same raw format on both sides keeps the sample width.
    ProcessResult r = run_process({ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-loglevel", "error", "-f", raw,
                                   "-ar", std::to_string(sample_rate_), "-ac", std::to_string(channels_),
                                   "-i", "pipe:0", "-ar", std::to_string(rate), "-f", raw, "pipe:1"},
                                  pcm_bytes(), expected);
    if (r.exit_status != 0) throw std::runtime_error("ffmpeg could not resample to " + std::to_string(rate) + " Hz: " + failure_text(r));
    return AudioClip(std::move(r.out), rate, channels_, format_);
}

// ---------------------------------------------------------------------------------------------
// Encoding

namespace {

// A new file beside `path`, which becomes `path` only once it is complete.
class PendingFile {
public:
    // The temporary file lies in the target's own folder because rename cannot cross file systems.
    // The process id separates processes and the counter separates threads, as in
    // "a.wav.part-1234-0". O_EXCL turns a name left over from an earlier run into EEXIST, and the
    // next number is tried.
    explicit PendingFile(const std::string& path) : path_(path) {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0;; ++attempt) {
            tmp_ = path + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
            fd_ = ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) break;
            if (errno != EEXIST || attempt > 100) fail_errno(path, errno);
        }
        // Registered only once the file exists, so a failed open leaves nothing behind to remove.
        tracked_.set(tmp_);
    }
    // Without a commit the temporary file is deleted, so an encode that throws leaves no partial
    // file and an older file at `path` stays as it was.
    ~PendingFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(tmp_.c_str());
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::string& temp_path() const { return tmp_; }
    int fd() const { return fd_; }
    // Hands the descriptor to someone who will close it (libFLAC through its FILE).
    int release_fd() {
        // After this neither commit() nor the destructor closes the descriptor; a second close
        // could hit a number that another thread has since been given.
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Takes the parts by value because it moves their pointers and lengths forward as bytes are
    // written. Empty parts, such as a pad of length 0, are skipped.
    void write_all(std::vector<iovec> parts) {
        std::size_t i = 0;
        while (i < parts.size()) {
            if (parts[i].iov_len == 0) {
                ++i;
                continue;
            }
            ssize_t n = ::writev(fd_, parts.data() + i, static_cast<int>(std::min<std::size_t>(parts.size() - i, IOV_MAX)));
            if (n < 0) {
                if (errno == EINTR) continue;
                fail_errno(path_, errno);
            }
            // writev may stop partway. With parts of 44 and 1000 bytes and 100 written, the first
            // is done, and the second moves on by 56 bytes with 944 left for the next round.
            auto left = static_cast<std::size_t>(n);
            while (i < parts.size() && left >= parts[i].iov_len) left -= parts[i++].iov_len;
            if (left > 0) {
                parts[i].iov_base = static_cast<char*>(parts[i].iov_base) + left;
                parts[i].iov_len -= left;
            }
        }
    }

    // Close comes before the rename and is checked, since some file systems report a failed write
    // only then. When the descriptor was released, only the rename remains. The flag is set last,
    // so that any failure still lets the destructor remove the temporary file.
    void commit() {
        if (fd_ >= 0) {
            int fd = release_fd();
            if (::close(fd) != 0) fail_errno(path_, errno);
        }
        if (std::rename(tmp_.c_str(), path_.c_str()) != 0) fail_errno(path_, errno);
        committed_ = true;
    }

private:
    std::string path_, tmp_;
    int fd_ = -1;
    bool committed_ = false;
    TrackedTempFile tracked_;  // removed if we are ended at once
};

void encode_wav(const AudioClip& clip, const std::string& path) {
    auto pcm = clip.pcm_bytes();
    const bool is_float = clip.format() == SampleFormat::F32;
    const unsigned width = static_cast<unsigned>(bytes_per_sample(clip.format()));
    const unsigned channels = static_cast<unsigned>(clip.channels());
    const std::size_t data_size = pcm.size();
    // 44 is 12 bytes of RIFF header, 24 of fmt chunk and 8 of data chunk header. Float adds 2
    // bytes for an empty extension size and 12 for the fact chunk.
    const std::size_t header_size = is_float ? 58 : 44;
    const std::size_t pad = data_size & 1;
    // The RIFF size counts everything after its first 8 bytes, the pad included, and has only 32
    // bits. Checked before the file is created.
    if (header_size - 8 + data_size + pad > 0xFFFFFFFFull)
        throw std::runtime_error(path + ": audio too long for a WAV file");

    std::uint8_t h[58] = {};
    std::uint8_t* p = h;
    std::memcpy(p, "RIFF", 4);
    put32(p + 4, static_cast<std::uint32_t>(header_size - 8 + data_size + pad));
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, "fmt ", 4);
    put32(p + 16, is_float ? 18 : 16);
    put16(p + 20, is_float ? 3 : 1);  // IEEE float or integer PCM
    put16(p + 22, channels);
    put32(p + 24, static_cast<std::uint32_t>(clip.sample_rate()));
    // Bytes per second: 44100 Hz, two channels and 2 bytes per sample give 176400.
    put32(p + 28, static_cast<std::uint32_t>(clip.sample_rate()) * channels * width);
    put16(p + 32, channels * width);
    put16(p + 34, width * 8);
    // Both kinds share the layout up to offset 36. The integer header goes on with the data chunk
    // there, the float header 14 bytes later.
    p += 36;
    if (is_float) {
        put16(p, 0);  // cbSize
        std::memcpy(p + 2, "fact", 4);
        put32(p + 6, 4);
        put32(p + 10, static_cast<std::uint32_t>(clip.frame_count()));
        p += 14;
    }
    std::memcpy(p, "data", 4);
    // The pad byte is left out of this size, though the RIFF size above includes it.
    put32(p + 4, static_cast<std::uint32_t>(data_size));

    PendingFile file(path);
    static std::uint8_t zero = 0;
    // Header, samples and pad go out together without being joined in memory first. The const_cast
    // is there because iovec has no const pointer; writev only reads from it.
    file.write_all({{h, header_size},
                    {const_cast<std::uint8_t*>(pcm.data()), data_size},
                    {&zero, pad}});
    file.commit();
}

void encode_flac(const AudioClip& clip, const std::string& path) {
    const SampleFormat format = clip.format();
    const unsigned channels = static_cast<unsigned>(clip.channels());
    // 32-bit and float samples are written at 24 bits, the deepest that FLAC readers generally take.
    const unsigned bits = format == SampleFormat::U8 ? 8 : format == SampleFormat::S16 ? 16 : 24;

    if (channels > FLAC__MAX_CHANNELS)
        throw std::runtime_error("could not encode " + path + " as flac: FLAC holds at most " +
                                 std::to_string(FLAC__MAX_CHANNELS) + " channels, not " + std::to_string(channels));
    PendingFile file(path);
    FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
    if (!enc) throw std::bad_alloc();
    // Declared after `file` and so destroyed before it: when something throws, the encoder closes
    // its FILE before the temporary file is removed.
    struct Deleter {
        FLAC__StreamEncoder* e;
        ~Deleter() { FLAC__stream_encoder_delete(e); }
    } deleter{enc};
    FLAC__stream_encoder_set_channels(enc, channels);
    FLAC__stream_encoder_set_bits_per_sample(enc, bits);
    FLAC__stream_encoder_set_sample_rate(enc, static_cast<unsigned>(clip.sample_rate()));
    FLAC__stream_encoder_set_compression_level(enc, 5);
    FLAC__stream_encoder_set_total_samples_estimate(enc, clip.frame_count());

    // Opened for reading as well as writing, because libFLAC goes back to the start to complete
    // the header. The descriptor is released only after this has worked; until then PendingFile
    // still closes it.
    FILE* out = ::fdopen(file.fd(), "w+b");
    if (!out) fail_errno(path, errno);
    file.release_fd();
    auto status = FLAC__stream_encoder_init_FILE(enc, out, nullptr, nullptr);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        // Past uninitialised, the encoder owns the file and closes it when it is deleted.
        if (FLAC__stream_encoder_get_state(enc) == FLAC__STREAM_ENCODER_UNINITIALIZED) std::fclose(out);
        std::string why = status == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR
                              ? FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(enc)]
                              : FLAC__StreamEncoderInitStatusString[status];
        throw std::runtime_error("could not encode " + path + " as flac: " + why);
    }

    const std::uint8_t* p = clip.pcm_bytes().data();
    const std::size_t total = clip.frame_count() * channels;
    constexpr std::size_t BLOCK = 4096;
    std::vector<FLAC__int32> buf(BLOCK * channels);
    bool ok = true;
    // Steps in whole frames, so n always divides by the channel count. For 10000 stereo frames the
    // passes hold 4096, 4096 and 1808 frames.
    for (std::size_t at = 0; at < total && ok; at += BLOCK * channels) {
        std::size_t n = std::min(total - at, BLOCK * channels);
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t k = at + i;
            switch (format) {
                case SampleFormat::U8: buf[i] = static_cast<int>(p[k]) - 128; break;
                case SampleFormat::S16: buf[i] = load<std::int16_t>(p + 2 * k); break;
                case SampleFormat::S24: buf[i] = load_s24(p + 3 * k); break;
                // Drops the low 8 bits, which takes the 32-bit range to the 24-bit range that was
                // declared to the encoder.
                case SampleFormat::S32: buf[i] = load<std::int32_t>(p + 4 * k) >> 8; break;
                case SampleFormat::F32:
                    // 0.5 becomes 4194304. 1.0 would become 8388608, one above the 24-bit maximum,
                    // so the clamp brings it to 8388607.
                    buf[i] = static_cast<FLAC__int32>(std::clamp(std::nearbyint(static_cast<double>(load<float>(p + 4 * k)) * 8388608.0),
                                                                 -8388608.0, 8388607.0));
                    break;
            }
        }
        ok = FLAC__stream_encoder_process_interleaved(enc, buf.data(), static_cast<unsigned>(n / channels));
    }
    // Read before finish(), which resets the encoder and with it the state that names the cause.
    std::string why = FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(enc)];
    // finish() writes the final STREAMINFO and closes the file.
    ok = FLAC__stream_encoder_finish(enc) && ok;
    if (!ok) throw std::runtime_error("could not encode " + path + " as flac: " + why);
    file.commit();
}

void encode_with_ffmpeg(const AudioClip& clip, const std::string& path, const std::string& format) {
    std::string ffmpeg = converter();
    PendingFile file(path);
    const char* raw = ffmpeg_raw_name(clip.format());
    // -f is needed because the temporary name has no extension to tell the format, and -y because
    // PendingFile has already created the file, which ffmpeg would otherwise not overwrite.
    ProcessResult r = run_process({ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-loglevel", "error", "-f", raw,
                                   "-ar", std::to_string(clip.sample_rate()), "-ac", std::to_string(clip.channels()),
                                   "-i", "pipe:0", "-f", format, "-y", ffmpeg_file_arg(file.temp_path())},
                                  clip.pcm_bytes());
    if (r.exit_status != 0)
        throw std::runtime_error("ffmpeg could not encode " + path + " as " + format + ": " + failure_text(r));
    file.commit();
}

}  // namespace

void AudioClip::encode_to_file(const std::string& path, const std::string& output_format) const {
    // Names are compared exactly. Anything but "wav" and "flac" goes to ffmpeg unchanged as the
    // name of its output format.
    if (output_format == "wav")
        encode_wav(*this, path);
    else if (output_format == "flac")
        encode_flac(*this, path);
    else
        encode_with_ffmpeg(*this, path, output_format);
}

// ---------------------------------------------------------------------------------------------
// Decoding

AudioClip decode_audio_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail_errno(path, errno);
    std::uint8_t head[12];
    // A file shorter than 12 bytes is no error here; it matches neither WAV nor a whole FLAC
    // stream and ends up with ffmpeg.
    std::size_t got = read_fully(fd.get(), head, sizeof head, path);
    if (is_riff_wave(head, got)) {
        ByteBuffer file = read_rest(fd.get(), got, head, path);
        if (auto w = parse_wav(file.data(), file.size())) return clip_from_wav(file.release(), *w);
    } else if (got >= 4 && std::memcmp(head, "fLaC", 4) == 0) {
        // libFLAC has to see the stream from its first byte, so the header read above is undone.
        // If the input cannot seek, ffmpeg takes over with the path.
        if (::lseek(fd.get(), 0, SEEK_SET) == 0) {
            if (auto clip = decode_flac(fd.release())) return std::move(*clip);
        }
    }
    // Every other type, and WAV or FLAC that the readers above do not take (compressed WAV,
    // damaged streams), goes to ffmpeg.
    return decode_with_ffmpeg(path);
}

// ---------------------------------------------------------------------------------------------
// Programs

void set_converter_program(const std::string& path) {
    std::lock_guard lock(programs_mutex);
    _ffmpeg_path = path;
}

void set_probe_program(const std::string& path) {
    std::lock_guard lock(programs_mutex);
    _ffprobe_path = path;
}

// Returns an empty string when nothing is set, where the internal converter() throws, so it can be
// used to ask whether ffmpeg is configured.
std::string converter_program() {
    std::lock_guard lock(programs_mutex);
    return _ffmpeg_path;
}

std::string probe_program() {
    std::lock_guard lock(programs_mutex);
    return _ffprobe_path;
}

namespace {

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);  // stat follows links
}

// The ffmpeg that a shell would run: the first PATH entry holding an executable that is not a
// folder. An empty entry means the current folder.
std::optional<std::string> which_ffmpeg() {
    const char* env = std::getenv("PATH");
    // An unset PATH gets a default list, while a PATH that is set but empty counts as a single
    // empty entry. ":/usr/bin" tries ./ffmpeg first and then /usr/bin/ffmpeg.
    std::string search = env ? env : "/bin:/usr/bin";
    std::size_t at = 0;
    for (;;) {
        std::size_t colon = search.find(':', at);
        std::string dir = search.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/ffmpeg";
        struct stat st {};
        // The folder test is needed because a folder that may be entered also passes the X_OK
        // check.
        if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> _locate_ffmpeg() {
    // which_ffmpeg stops at its first match. If that is not a regular file, the search goes on
    // with the fixed list, not with later PATH entries.
    if (auto found = which_ffmpeg(); found && is_regular_file(*found)) return found;
    for (const char* candidate : FFMPEG_FALLBACKS)
        if (is_regular_file(candidate)) return std::string(candidate);
    return std::nullopt;
}

// When no ffmpeg is found, the earlier settings stay and no error is raised; converter() reports
// the lack when ffmpeg is first needed. ffprobe is looked for in the same folder as ffmpeg, and if
// it is not there the probe path is left as it was.
void configure_ffmpeg() {
    auto ffmpeg = _locate_ffmpeg();
    if (!ffmpeg) return;
    set_converter_program(*ffmpeg);
    std::string ffprobe = (std::filesystem::path(*ffmpeg).parent_path() / "ffprobe").string();
    if (is_regular_file(ffprobe)) set_probe_program(ffprobe);
}

}  // namespace corvane
