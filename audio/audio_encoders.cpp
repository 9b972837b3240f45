// The encoders: WAV and FLAC in-process, every other format through ffmpeg.
#include "audio/audio_encoders.h"

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "audio/audio_internal.h"
#include "util/error_text.h"
#include "util/file_io.h"
#include "util/stop_signals.h"

namespace corvane {

using namespace audio_detail;

namespace {

// `path` with `suffix` added to its name, the name cut short where it would pass the longest
// name a folder takes (the suffix alone keeps it unique).
std::string temp_name(const std::string& path, const std::string& suffix) {
    // The limit counts bytes of the name alone, not of the folder part. A 250-byte name with the
    // 12-byte suffix ".part-1234-0" would reach 262, so it is cut to 243 bytes.
    constexpr std::size_t MAX_NAME = 255;
    const std::size_t slash = path.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    std::size_t name_len = path.size() - name_at;
    if (name_len + suffix.size() > MAX_NAME)
        name_len = MAX_NAME > suffix.size() ? MAX_NAME - suffix.size() : 0;
    return path.substr(0, name_at + name_len) + suffix;
}

// A new file beside `path`, which becomes `path` only once it is complete.
class PendingFile {
public:
    // The process id keeps concurrent processes apart and the shared atomic counter keeps threads
    // apart. Sitting in the same folder as the target keeps the final rename within one file
    // system. Mode 0666 leaves the permissions to the umask, as for an ordinarily created file.
    explicit PendingFile(const std::string& path) : path_(path) {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0;; ++attempt) {
            tmp_ = temp_name(path, ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
            // O_EXCL refuses a file that already exists, such as one left by an earlier process
            // with the same id; the loop then tries the next counter value. O_RDWR is needed
            // because encode_flac reopens the descriptor as "w+b".
            fd_ = ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) break;
            if (errno != EEXIST || attempt > 100) fail_errno(path, errno);
        }
        // Registered only after the open succeeded, so that a file created by someone else under
        // that name is never marked for removal.
        tracked_.set(tmp_);
    }
    // Runs on each error path of the encoders once the file exists: without a commit the partial
    // file goes and whatever stood at `path` stays untouched.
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
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Takes the list by value because it advances the entries as bytes go out. With parts of 44
    // and 1000 bytes and a first write of 500, the header is passed over, 456 bytes are taken off
    // the second part and the next call sends the remaining 544.
    void write_all(std::vector<iovec> parts) {
        std::size_t i = 0;
        while (i < parts.size()) {
            if (parts[i].iov_len == 0) {
                ++i;
                continue;
            }
            // One writev takes at most IOV_MAX entries and may write less than asked, which is
            // usual for very large clips, so the loop goes on until no part is left.
            ssize_t n = ::writev(fd_, parts.data() + i, static_cast<int>(std::min<std::size_t>(parts.size() - i, IOV_MAX)));
            if (n < 0) {
                if (errno == EINTR) continue;
                fail_errno(path_, errno);
            }
            auto left = static_cast<std::size_t>(n);
            while (i < parts.size() && left >= parts[i].iov_len) left -= parts[i++].iov_len;
            if (left > 0) {
                parts[i].iov_base = static_cast<char*>(parts[i].iov_base) + left;
                parts[i].iov_len -= left;
            }
        }
    }

    // Closes first, since close can still report a write error, and only then renames, which
    // replaces an existing `path` in one step. The descriptor is given up before the close so that
    // the destructor cannot close it a second time; if either step fails, the destructor removes
    // the temporary file.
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

// libFLAC and ffmpeg tell a failed write only in words: whether it was the folder's doing (full,
// read-only, gone) is judged from the folder, while the unfinished file is still there.
[[noreturn]] void fail_writing(const std::string& path, const std::string& text) {
    const std::size_t slash = path.rfind('/');
    // A bare name gives ".", "/a.flac" gives "/" (the cut would leave empty text) and "out/a.flac"
    // gives "out".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (const int code = destination_fault(folder))
        throw MachineFailure(text + " (" + folder + ": " + std::generic_category().message(code) + ")", code);
    throw std::runtime_error(text);
}

}  // namespace

void encode_wav(const AudioClip& clip, const std::string& path) {
    auto pcm = clip.pcm_bytes();
    const bool is_float = clip.format() == SampleFormat::F32;
    const unsigned width = static_cast<unsigned>(bytes_per_sample(clip.format()));
    const unsigned channels = static_cast<unsigned>(clip.channels());
    const std::size_t data_size = pcm.size();
    // RIFF header 12, fmt chunk 8 + 16 and data header 8 make 44. Float adds the 2-byte cbSize and
    // a 12-byte fact chunk, making 58.
    const std::size_t header_size = is_float ? 58 : 44;
    // RIFF chunks start at even offsets, so odd data gets one zero byte after it. The RIFF size
    // counts that byte, the data chunk's own size does not.
    const std::size_t pad = data_size & 1;
    // The RIFF size leaves out its own first 8 bytes and has to fit 32 bits. Three mono U8 frames
    // give 36 + 3 + 1 = 40 in a 48-byte file. Checked before any file is created, and it also
    // keeps the narrower casts below from cutting the sizes.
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
    // Bytes per second: 44100 Hz stereo S16 gives 44100 * 2 * 2 = 176400.
    put32(p + 28, static_cast<std::uint32_t>(clip.sample_rate()) * channels * width);
    put16(p + 32, channels * width);
    put16(p + 34, width * 8);
    p += 36;
    if (is_float) {
        put16(p, 0);  // cbSize
        std::memcpy(p + 2, "fact", 4);
        put32(p + 6, 4);
        put32(p + 10, static_cast<std::uint32_t>(clip.frame_count()));
        p += 14;
    }
    std::memcpy(p, "data", 4);
    put32(p + 4, static_cast<std::uint32_t>(data_size));

    PendingFile file(path);
    static std::uint8_t zero = 0;
    // Header, samples and pad byte go out together without copying the samples. The const_cast is
    // there because iovec has no const form; writev only reads the memory.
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
    // Declared after `file`, so it is destroyed first: on an error the encoder closes its FILE
    // before the temporary file is unlinked.
    struct Deleter {
        FLAC__StreamEncoder* e;
        ~Deleter() { FLAC__stream_encoder_delete(e); }
    } deleter{enc};
    FLAC__stream_encoder_set_channels(enc, channels);
    FLAC__stream_encoder_set_bits_per_sample(enc, bits);
    FLAC__stream_encoder_set_sample_rate(enc, static_cast<unsigned>(clip.sample_rate()));
    FLAC__stream_encoder_set_compression_level(enc, 5);
    FLAC__stream_encoder_set_total_samples_estimate(enc, clip.frame_count());

    FILE* out = ::fdopen(file.fd(), "w+b");
    if (!out) fail_errno(path, errno);
    // From here the FILE closes the descriptor. Were `file` to keep it too, it would be closed
    // twice, and the second close could hit an unrelated file that had since been given the same
    // number.
    file.release_fd();
    auto status = FLAC__stream_encoder_init_FILE(enc, out, nullptr, nullptr);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        // Past uninitialised, the encoder owns the file and closes it when it is deleted.
        if (FLAC__stream_encoder_get_state(enc) == FLAC__STREAM_ENCODER_UNINITIALIZED) std::fclose(out);
        // ENCODER_ERROR only says that the cause is in the encoder's state, so the text is taken
        // from there.
        std::string why = status == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR
                              ? FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(enc)]
                              : FLAC__StreamEncoderInitStatusString[status];
        fail_writing(path, "could not encode " + path + " as flac: " + why);
    }

    const std::uint8_t* p = clip.pcm_bytes().data();
    const std::size_t total = clip.frame_count() * channels;
    constexpr std::size_t BLOCK = 4096;
    std::vector<FLAC__int32> buf(BLOCK * channels);
    bool ok = true;
    // `at` counts single samples, not frames. 10000 stereo frames go out as 4096, 4096 and 1808;
    // `n` stays a multiple of the channel count because both the total and the step are.
    for (std::size_t at = 0; at < total && ok; at += BLOCK * channels) {
        std::size_t n = std::min(total - at, BLOCK * channels);
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t k = at + i;
            // FLAC takes signed integers of the chosen width: U8 moves from 0..255 to -128..127,
            // and S32 drops its low 8 bits, so 0x12345678 becomes 0x123456.
            switch (format) {
                case SampleFormat::U8: buf[i] = static_cast<int>(p[k]) - 128; break;
                case SampleFormat::S16: buf[i] = load<std::int16_t>(p + 2 * k); break;
                case SampleFormat::S24: buf[i] = load_s24(p + 3 * k); break;
                case SampleFormat::S32: buf[i] = load<std::int32_t>(p + 4 * k) >> 8; break;
                case SampleFormat::F32:
                    // Scaled by 2^23: 0.5 becomes 4194304, while 1.0 would give 8388608, one past
                    // the 24-bit maximum, and is clamped to 8388607.
                    buf[i] = static_cast<FLAC__int32>(std::clamp(std::nearbyint(static_cast<double>(load<float>(p + 4 * k)) * 8388608.0),
                                                                 -8388608.0, 8388607.0));
                    break;
            }
        }
        ok = FLAC__stream_encoder_process_interleaved(enc, buf.data(), static_cast<unsigned>(n / channels));
    }
    // Read before finish(), which puts the encoder back to its uninitialised state and so loses
    // the cause.
    std::string why = FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(enc)];
    // finish() writes the final STREAMINFO and closes the file.
    ok = FLAC__stream_encoder_finish(enc) && ok;
    if (!ok) fail_writing(path, "could not encode " + path + " as flac: " + why);
    file.commit();
}

void encode_with_ffmpeg(const AudioClip& clip, const std::string& path, const std::string& format) {
    std::string ffmpeg = converter();
    PendingFile file(path);
    const char* raw = ffmpeg_raw_name(clip.format());
    // -xerror: without it ffmpeg ends with status 0 when writing the trailer or closing the file
    // fails (a full disk), leaving a cut-short excerpt that would count as written.
    std::vector<std::string> argv = {ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-xerror", "-loglevel", "error", "-f", raw,
                                     "-ar", std::to_string(clip.sample_rate()), "-ac", std::to_string(clip.channels()),
                                     "-i", "pipe:0"};
    // Say what the format cannot hold should become, rather than leave it to ffmpeg's choice.
    const EncodedShape shape = encoded_shape(format, clip.sample_rate(), clip.channels());
    // ffmpeg applies options to the file that follows them: the -ar and -ac before "-i" describe
    // the raw input, these describe the output and make it resample or mix down.
    if (shape.channels != clip.channels()) argv.insert(argv.end(), {"-ac", std::to_string(shape.channels)});
    if (shape.sample_rate != clip.sample_rate()) argv.insert(argv.end(), {"-ar", std::to_string(shape.sample_rate)});
    // The format is named because the temporary name does not end in the usual extension, and -y
    // is needed because PendingFile has already created the file.
    argv.insert(argv.end(), {"-f", format, "-y", ffmpeg_file_arg(file.temp_path())});
    ProcessResult r = run_program(argv, clip.pcm_bytes().size(), "to encode " + path + " as " + format,
                                  clip.pcm_bytes());
    if (r.exit_status != 0)
        fail_writing(path, "ffmpeg could not encode " + path + " as " + format + ": " + failure_text(r));
    file.commit();
}

EncodedShape encoded_shape(const std::string& output_format, int sample_rate, int channels) {
    // Only mp3 is limited here. The rate goes up to the next one it supports, so 22051 becomes
    // 24000, and above the list it drops to 48000, as for 96000. More than two channels become
    // two.
    if (output_format != "mp3") return {sample_rate, channels};
    static constexpr int MP3_RATES[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    int rate = 48000;
    for (int r : MP3_RATES) {
        if (r >= sample_rate) {
            rate = r;
            break;
        }
    }
    return {rate, std::min(channels, 2)};
}

}  // namespace corvane
