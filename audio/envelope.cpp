/*
 * Reduces PCM to one peak byte and one RMS byte per time frame, and merges such outlines into
 * shorter ones. Both compute_envelope overloads hand envelope_of a reader for a range of samples;
 * it fixes the frame length, reads one frame at a time, scales the samples to fractions of full
 * scale and turns the results into level bytes. coarsen works on those bytes alone, going back to
 * power through byte_level, so it needs no audio.
 */
#include "audio/envelope.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "audio/audio_internal.h"

namespace corvane {

namespace {

// Samples of `format` as fractions of full scale, the way level_dbfs measures them.
template <class Visit>
void for_each_sample(SampleFormat format, const std::uint8_t* p, std::size_t count, Visit visit) {
    // Integers are divided by the size of their negative extreme, so S16 runs from -1.0 to just
    // below 1.0. Floats are not clamped and may exceed 1.
    switch (format) {
        case SampleFormat::U8:
            for (std::size_t i = 0; i < count; ++i) visit((p[i] - 128.0) / 128.0);
            break;
        case SampleFormat::S16:
            for (std::size_t i = 0; i < count; ++i) {
                std::int16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                visit(v / 32768.0);
            }
            break;
        case SampleFormat::S24:
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t* s = p + 3 * i;
                std::int32_t v = s[0] | (s[1] << 8) | (s[2] << 16);
                // The three bytes arrive as an unsigned number; subtracting 2^24 restores the
                // sign, so 0xFFFFFF becomes -1.
                if (v & 0x800000) v -= 0x1000000;
                visit(v / 8388608.0);
            }
            break;
        case SampleFormat::S32:
            for (std::size_t i = 0; i < count; ++i) {
                std::int32_t v;
                std::memcpy(&v, p + 4 * i, 4);
                visit(v / 2147483648.0);
            }
            break;
        case SampleFormat::F32:
            for (std::size_t i = 0; i < count; ++i) {
                float v;
                std::memcpy(&v, p + 4 * i, 4);
                // NaN or infinite samples would poison a whole frame; they count as silence.
                visit(std::isfinite(v) ? static_cast<double>(v) : 0.0);
            }
            break;
    }
}

}  // namespace

std::uint8_t level_byte(double dbfs) {
    if (std::isnan(dbfs) || (std::isinf(dbfs) && dbfs < 0)) return ENVELOPE_SILENCE;
    if (dbfs >= 0) return 0;
    // Capped at 254 so that a very faint signal is never mistaken for ENVELOPE_SILENCE: -6.02 dBFS
    // gives 12, -200 dBFS gives 254.
    return static_cast<std::uint8_t>(std::min(254.0, std::round(-2.0 * dbfs)));
}

double byte_level(std::uint8_t value) {
    if (value == ENVELOPE_SILENCE) return -INFINITY;
    return -0.5 * value;
}

namespace {

// `read(first, last)` gives the samples of frames [first, last) as a clip.
template <class Read>
Envelope envelope_of(long long duration_ms, std::size_t frame_count, int sample_rate, SampleFormat format,
                     std::size_t max_frames, Read read) {
    Envelope env;
    env.duration_ms = duration_ms;
    max_frames = std::max<std::size_t>(max_frames, 1);
    // Division rounded up: 60000 ms in at most 1024 frames needs 59 ms each, which makes 1017
    // frames. A 5000 ms clip would need only 5 ms and gets the minimum of 10.
    const long long needed = (env.duration_ms + static_cast<long long>(max_frames) - 1) /
                             static_cast<long long>(max_frames);
    env.frame_ms = static_cast<int>(std::max<long long>(ENVELOPE_MIN_FRAME_MS, needed));
    // Without samples the outline keeps its duration and frame length, but both level vectors stay
    // empty.
    if (frame_count == 0 || sample_rate <= 0) return env;

    // At least one frame, so a clip shorter than a millisecond still gets its levels.
    const std::size_t frames = static_cast<std::size_t>(
        std::max<long long>(1, (env.duration_ms + env.frame_ms - 1) / env.frame_ms));
    env.peak.reserve(frames);
    env.rms.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const long long start_ms = static_cast<long long>(f) * env.frame_ms;
        // A frame's end is computed by the same rounding as the next one's start, so no sample is
        // skipped or counted twice. At 11025 Hz, 10 ms frames start at samples 0, 110, 220, 330
        // and 441.
        const std::size_t first = static_cast<std::size_t>(start_ms * sample_rate / 1000);
        // The last frame also takes the samples behind the last whole millisecond.
        const std::size_t last =
            f + 1 == frames
                ? frame_count
                : std::min(frame_count, static_cast<std::size_t>((start_ms + env.frame_ms) * sample_rate / 1000));
        double peak = 0.0, sum_squares = 0.0;
        std::size_t count = 0;
        // A frame can be empty when the rate is very low; it is then stored as silence.
        if (last > first) {
            const AudioClip part = read(first, last);
            const auto bytes = part.pcm_bytes();
            count = part.frame_count() * static_cast<std::size_t>(part.channels());
            for_each_sample(format, bytes.data(), count, [&](double x) {
                peak = std::max(peak, std::fabs(x));
                sum_squares += x * x;
            });
        }
        // Peak is an amplitude, hence 20 times the logarithm; the RMS below starts from mean
        // power, hence 10 times. A peak of 0.5 is -6.02 dBFS, byte 12. Zero is handled apart, as
        // it has no logarithm.
        env.peak.push_back(peak > 0 ? level_byte(20.0 * std::log10(peak)) : ENVELOPE_SILENCE);
        env.rms.push_back(sum_squares > 0 && count > 0
                              ? level_byte(10.0 * std::log10(sum_squares / static_cast<double>(count)))
                              : ENVELOPE_SILENCE);
    }
    return env;
}

}  // namespace

Envelope compute_envelope(const AudioClip& clip, std::size_t max_frames) {
    return envelope_of(clip.length_ms(), clip.frame_count(), clip.sample_rate(), clip.format(), max_frames,
                       [&](std::size_t first, std::size_t last) {
                           // A view on the clip's own bytes, which outlive it.
                           const std::size_t frame_bytes =
                               static_cast<std::size_t>(clip.channels()) * bytes_per_sample(clip.format());
                           const std::uint8_t* at = clip.pcm_bytes().data() + first * frame_bytes;
                           // The pointer shares ownership with an empty owner, so nothing is
                           // copied or freed. The piece must not outlive `clip`; envelope_of drops
                           // each piece before it reads the next.
                           return AudioClipAccess::make(std::shared_ptr<const std::uint8_t>(std::shared_ptr<void>(), at),
                                                        last - first, clip.sample_rate(), clip.channels(),
                                                        clip.format());
                       });
}

Envelope compute_envelope(const SpooledAudio& audio, std::size_t max_frames) {
    return envelope_of(audio.length_ms(), audio.frame_count(), audio.sample_rate(), audio.format(), max_frames,
                       [&](std::size_t first, std::size_t last) { return audio.frames(first, last); });
}

Envelope coarsen(const Envelope& envelope, std::size_t max_frames) {
    // The mean power of a level byte, looked up: reports merge millions of frames.
    static const auto POWER = [] {
        std::array<double, 256> table{};
        // Stops short of 255, so ENVELOPE_SILENCE keeps the table's initial 0.0 and adds no power.
        for (int v = 0; v < 255; ++v) table[v] = std::pow(10.0, byte_level(static_cast<std::uint8_t>(v)) / 10.0);
        return table;
    }();
    const std::size_t n = envelope.peak.size();
    max_frames = std::max<std::size_t>(max_frames, 1);
    // An empty outline also leaves here; past this point each group spans at least two frames.
    if (n <= max_frames) return envelope;
    // Rounded up to stay within the limit: 1000 frames in at most 300 gives groups of 4, so 250
    // frames.
    const std::size_t group = (n + max_frames - 1) / max_frames;
    Envelope out;
    out.duration_ms = envelope.duration_ms;
    out.frame_ms = envelope.frame_ms * static_cast<int>(group);
    for (std::size_t at = 0; at < n; at += group) {
        const std::size_t end = std::min(n, at + group);
        std::uint8_t peak = ENVELOPE_SILENCE;
        double power = 0.0;
        for (std::size_t i = at; i < end; ++i) {
            // A smaller byte is a louder level, so the minimum is the highest peak.
            if (envelope.peak[i] != ENVELOPE_SILENCE)
                peak = peak == ENVELOPE_SILENCE ? envelope.peak[i] : std::min(peak, envelope.peak[i]);
            if (i < envelope.rms.size()) power += POWER[envelope.rms[i]];
        }
        out.peak.push_back(peak);
        // Silent frames count in the divisor: a frame at byte 0 merged with a silent one has half
        // the power, -3.01 dBFS, byte 6.
        out.rms.push_back(power > 0 ? level_byte(10.0 * std::log10(power / double(end - at)))
                                    : ENVELOPE_SILENCE);
    }
    return out;
}

}  // namespace corvane
