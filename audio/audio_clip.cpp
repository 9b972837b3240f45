// The clip itself: construction, positions, measurement and transforms. Reading files is the
// readers' (wav_reader, flac_reader, ffmpeg_reader behind decode_audio_file), writing them the
// encoders' (audio_encoders).
#include "audio/audio_clip.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "audio/audio_encoders.h"
#include "audio/audio_internal.h"
#include "util/process.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Samples are kept and written little-endian, which is also how this machine holds them, so a
// WAV file's data chunk is used as it lies in memory.
static_assert(std::endian::native == std::endian::little, "little-endian hosts only");

namespace corvane {

using namespace audio_detail;

// The size of one channel's sample, not of a frame. S24 is packed into three bytes, which is why
// the loops below step by 3 and use load_s24 and store_s24.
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
    // Both checks come before the division by the frame size, which depends on the channel count.
    if (channels <= 0) throw std::invalid_argument("channels must be > 0");
    if (sample_rate <= 0) throw std::invalid_argument("sample rate must be > 0");
    // Rounds down, so trailing bytes that do not fill a frame are left out: 10 bytes of stereo S16
    // make 2 frames of 4 bytes, and the last 2 bytes are never read.
    frames_ = bytes.size() / frame_bytes();
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    // An aliasing pointer: it points at the first sample but shares ownership of the whole vector,
    // so the bytes live as long as any clip that refers to them.
    data_ = std::shared_ptr<const std::uint8_t>(owner, owner->data());
}

AudioClip::AudioClip(ByteBuffer bytes, int sample_rate, int channels, SampleFormat format)
    : sample_rate_(sample_rate), channels_(channels), format_(format) {
    if (channels <= 0) throw std::invalid_argument("channels must be > 0");
    if (sample_rate <= 0) throw std::invalid_argument("sample rate must be > 0");
    // The size is read before release gives the buffer away.
    frames_ = bytes.size() / frame_bytes();
    data_ = bytes.release();
}

// Nothing is checked here: the caller must pass a frame count that the data really covers, and a
// valid rate and channel count.
AudioClip::AudioClip(std::shared_ptr<const std::uint8_t> data, std::size_t frames, int sample_rate,
                     int channels, SampleFormat format)
    : data_(std::move(data)), frames_(frames), sample_rate_(sample_rate), channels_(channels), format_(format) {}

// The product is formed in 128 bits, so it cannot overflow. At 22050 Hz, 22051 frames last
// 1000.045 ms and give 1000.
long long AudioClip::length_ms() const {
    if (sample_rate_ <= 0) return 0;
    // Whole milliseconds, rounded down: every window that fits in the length then lies wholly
    // inside the clip, so no excerpt comes out a frame short.
    auto ms = static_cast<__int128>(frames_) * 1000 / sample_rate_;
    return static_cast<long long>(ms);
}

// Copies no samples; the slice points into the same buffer. Both ends go through frame_at, so
// slices that share a boundary neither overlap nor leave a gap: at 44100 Hz, 15 ms is frame 661.5,
// taken as 661 both as the end of one slice and as the start of the next.
AudioClip AudioClip::slice_ms(long long start_ms, long long end_ms) const {
    auto frame_at = [&](long long ms) -> std::size_t {
        if (ms <= 0) return 0;
        // The frame at or before the millisecond (floor), never past the end.
        __int128 f = static_cast<__int128>(ms) * sample_rate_ / 1000;
        return f >= static_cast<__int128>(frames_) ? frames_ : static_cast<std::size_t>(f);
    };
    std::size_t begin = frame_at(start_ms);
    // An end before the start gives an empty clip; without the max, the unsigned subtraction below
    // would wrap to a huge frame count.
    std::size_t end = std::max(begin, frame_at(end_ms));
    AudioClip out = *this;
    // Shares ownership with the source, so even a short slice keeps the whole original buffer in
    // memory.
    if (data_) out.data_ = std::shared_ptr<const std::uint8_t>(data_, data_.get() + begin * frame_bytes());
    out.frames_ = end - begin;
    return out;
}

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
            std::uint64_t acc = 0;
            for (std::size_t i = 0; i < n; ++i) {
                // Unsigned 8-bit audio has its silence at 128, so the offset comes off before
                // squaring.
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
                // Squares eight samples and adds neighbours into four 32-bit sums: 3 and 4 give
                // 25. Two samples of -32768 give 2^31, which has the sign bit set.
                __m128i pairs = _mm_madd_epi16(v, v);
                // Interleaving with zero widens the sums to 64 bits as unsigned numbers; widening
                // with the sign would turn that 2^31 negative.
                lanes = _mm_add_epi64(lanes, _mm_unpacklo_epi32(pairs, zero));
                lanes = _mm_add_epi64(lanes, _mm_unpackhi_epi32(pairs, zero));
            }
            std::uint64_t halves[2];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), lanes);
            acc = halves[0] + halves[1];
#endif
            // Takes the up to seven samples left over by the vector loop, or all of them where
            // SSE2 is absent. A square is at most 2^30 and fits the 32-bit product.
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
                // fits 64 bits; blocks of 2^18 could overflow. The inner loop advances i, so the
                // outer one has no step of its own.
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
            // A square can reach 2^62, so four of them could already overflow a 64-bit integer;
            // the sums are therefore kept in double. Even and odd positions have separate sums, so
            // neither addition waits for the other.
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
        // Float samples are already relative to full scale, so nothing is divided at the end.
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

// Must stay in the same units as peak_of, because peak_normalized divides one by the other.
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
            // The absolute value is taken as an int, so -32768 gives 32768, which a 16-bit type
            // could not hold.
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
            // Widened to 64 bits first, because the absolute value of the lowest 32-bit number
            // does not fit 32 bits.
            for (std::size_t i = 0; i < n; ++i) peak = std::max<std::int64_t>(peak, std::llabs(load<std::int32_t>(p + 4 * i)));
            return static_cast<double>(peak);
        }
        case SampleFormat::F32: {
            float peak = 0;
            // With the running peak as the first argument, std::max keeps it when the sample is
            // NaN, so such samples do not count.
            for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(load<float>(p + 4 * i)));
            return peak;
        }
    }
    return 0;
}

}  // namespace

// Ten times the logarithm of the mean square equals twenty times that of the RMS. Samples that all
// sit at half of full scale have a mean square of 0.25 and give about -6.02 dBFS. All channels
// count together.
double AudioClip::level_dbfs() const {
    std::size_t n = frames_ * static_cast<std::size_t>(channels_);
    if (n == 0) return -std::numeric_limits<double>::infinity();
    double sum = sum_squares(format_, data_.get(), n);
    // Written as a negation so that a NaN sum, which float samples can produce, also ends up as
    // minus infinity.
    if (!(sum > 0)) return -std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(sum / static_cast<double>(n));
}

// One gain serves all channels, so their balance is kept. For S16 with a peak of 16384 and 1 dB of
// headroom, the gain is 32768 * 0.89125 / 16384, about 1.7825, and the peak becomes 29205. The
// result has its own buffer; empty and silent clips come back still sharing theirs.
AudioClip AudioClip::peak_normalized(double headroom_db) const {
    std::size_t n = frames_ * static_cast<std::size_t>(channels_);
    if (n == 0) return *this;
    const std::uint8_t* p = data_.get();
    double peak = peak_of(format_, p, n);
    if (!(peak > 0)) return *this;  // silence has no peak to bring anywhere
    const double gain = full_scale(format_) * std::pow(10.0, -headroom_db / 20.0) / peak;
    std::vector<std::uint8_t> out(n * static_cast<std::size_t>(bytes_per_sample(format_)));
    std::uint8_t* o = out.data();
    // The clamp matters with no headroom: a positive peak then scales to 32768, one more than S16
    // can hold, and would not survive the cast.
    auto scaled = [gain](double v, double lo, double hi) { return std::clamp(std::nearbyint(v * gain), lo, hi); };
    switch (format_) {
        case SampleFormat::U8:
            // Scaled around the midpoint and then shifted back; scaling the raw byte would move
            // the silence level as well.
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
            // Floats are not rounded, only limited to full scale, which takes effect when the
            // headroom is negative.
            for (std::size_t i = 0; i < n; ++i)
                store(o + 4 * i, static_cast<float>(std::clamp(load<float>(p + 4 * i) * gain, -1.0, 1.0)));
            break;
    }
    return AudioClip(std::move(out), sample_rate_, channels_, format_);
}

// Samples are interleaved, so channel k of frame f is at index f * c + k: in stereo, channel 1 of
// frame 3 is sample 7. An empty clip passes through with no loop body run, so its data pointer is
// not read.
AudioClip AudioClip::to_mono() const {
    if (channels_ == 1) return *this;
    const std::size_t n = frames_;
    const int c = channels_;
    const std::uint8_t* p = data_.get();
    std::vector<std::uint8_t> out(n * static_cast<std::size_t>(bytes_per_sample(format_)));
    std::uint8_t* o = out.data();
    // The mean of the channels, rounded to the nearest value (halves away from zero).
    auto mean = [c](std::int64_t sum) {
        return static_cast<std::int64_t>(std::llround(static_cast<double>(sum) / c));
    };
    switch (format_) {
        case SampleFormat::U8:
            for (std::size_t f = 0; f < n; ++f) {
                std::int64_t s = 0;
                // The offset comes off each sample before averaging and goes back on once, so that
                // rounding is symmetric around silence.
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
                // Summed in 64 bits, since two S32 samples can already exceed 32.
                std::int64_t s = 0;
                for (int k = 0; k < c; ++k) s += load<std::int32_t>(p + 4 * (f * c + k));
                store(o + 4 * f, static_cast<std::int32_t>(std::clamp<std::int64_t>(mean(s), INT32_MIN, INT32_MAX)));
            }
            break;
        case SampleFormat::F32:
            for (std::size_t f = 0; f < n; ++f) {
                double s = 0;
                for (int k = 0; k < c; ++k) s += load<float>(p + 4 * (f * c + k));
                // The mean of floats is stored without rounding or limiting, so values beyond full
                // scale stay as they are.
                store(o + 4 * f, static_cast<float>(s / c));
            }
            break;
    }
    return AudioClip(std::move(out), sample_rate_, 1, format_);
}

AudioClip AudioClip::with_sample_rate(int rate) const {
    if (rate <= 0) throw std::invalid_argument("sample rate must be > 0");
    if (rate == sample_rate_) return *this;
    // Without frames there is nothing to convert, so only the rate changes and no program is
    // started.
    if (frames_ == 0) {
        AudioClip out = *this;
        out.sample_rate_ = rate;
        return out;
    }
    std::string ffmpeg = converter();
    const char* raw = ffmpeg_raw_name(format_);
    // An estimate with 64 frames to spare: one second of stereo S16 going from 44100 to 22050 Hz
    // gives (22050 + 64) * 4 = 88456 bytes. The new clip's frame count comes from the bytes
    // actually returned.
    std::size_t expected = static_cast<std::size_t>(static_cast<double>(frames_) * rate / sample_rate_ + 64) * frame_bytes();
    // Raw samples carry no header, so the format, rate and channel count before -i tell ffmpeg how
    // to read its input; the rate and format after it describe the output. The output's channel
    // count is not given, so ffmpeg keeps the input's.
    ProcessResult r = run_program({ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-loglevel", "error", "-f", raw,
                                   "-ar", std::to_string(sample_rate_), "-ac", std::to_string(channels_),
                                   "-i", "pipe:0", "-ar", std::to_string(rate), "-f", raw, "pipe:1"},
                                  pcm_bytes().size(), "to resample to " + std::to_string(rate) + " Hz",
                                  pcm_bytes(), expected);
    // Checked before the output is used, so samples from a failed run do not become a clip.
    if (r.exit_status != 0) throw std::runtime_error("ffmpeg could not resample to " + std::to_string(rate) + " Hz: " + failure_text(r));
    return AudioClip(std::move(r.out), rate, channels_, format_);
}
// The comparison is exact, so any other spelling, such as "WAV", goes to ffmpeg along with the
// remaining formats.
void AudioClip::encode_to_file(const std::string& path, const std::string& output_format) const {
    if (output_format == "wav")
        encode_wav(*this, path);
    else if (output_format == "flac")
        encode_flac(*this, path);
    else
        encode_with_ffmpeg(*this, path, output_format);
}

}  // namespace corvane
