// The transforms of a stream: resampling through one ffmpeg process, and the downmix.
#include "audio/pcm_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "audio/audio_internal.h"
#include "util/process.h"

namespace corvane {

using namespace audio_detail;

namespace {

// Counts bytes, not frames: it caps what one exchange takes from the child, and refill() divides
// it by the frame size to size its request to the source.
constexpr std::size_t READ_PIECE = 1 << 20;

// Bytes go from the source into input_, through the child, into out_, and leave as clips of whole
// frames. One call to next() may run several exchanges, or none when out_ already holds enough
// from earlier ones.
class ResampledStream : public PcmStream {
public:
    ResampledStream(PcmStream& source, int rate) : source_(source) {
        sample_rate_ = rate;
        channels_ = source.channels();
        format_ = source.format();
        frame_bytes_ = static_cast<std::size_t>(channels_) * bytes_per_sample(format_);
    }

    AudioClip next(std::size_t max_frames) override {
        // A request for 0 frames counts as 1, because an empty clip would tell the caller that the
        // stream has ended.
        const std::size_t want = std::max<std::size_t>(max_frames, 1) * frame_bytes_;
        while (out_.size() < want && !ended_) {
            if (!child_) {
                // Nothing is run for an empty stream, as with_sample_rate runs nothing for an
                // empty clip.
                if (!refill()) {
                    ended_ = true;
                    break;
                }
                start_child();
            }
            // A new piece is fetched only once the child has taken the whole of the last one,
            // since refill() overwrites input_. The test of input_done_ comes before refill() so
            // that an exhausted source isn't read again. Closing the input tells ffmpeg that no
            // more is coming, so that it writes out its tail and ends.
            if (fed_ == input_.pcm_bytes().size() && !input_done_ && !refill()) {
                input_done_ = true;
                child_->close_input();
            }
            ChildStream::Moved moved;
            try {
                std::span<const std::uint8_t> in;
                // After the input is closed the span stays empty, and the exchange only collects
                // output.
                if (!input_done_) in = input_.pcm_bytes().subspan(fed_);
                moved = child_->exchange(in, out_.room(READ_PIECE), READ_PIECE);
            } catch (const ProcessTimedOut&) {
                fail_timed_out(program_, child_->time_limit(), doing());
            }
            out_.commit(moved.got);
            fed_ += moved.taken;
            // The child started with program_time_limit(0), so only the part that grows with the
            // bytes taken is added here; the base isn't granted twice.
            if (moved.taken > 0)
                child_->extend_time_limit(program_time_limit(moved.taken) - program_time_limit(0));
            if (child_->output_ended()) {
                // ended_ is set before the exit status is judged, so a call made after the throw
                // can't exchange data with a finished child.
                ProcessResult r = child_->finish();
                ended_ = true;
                if (r.exit_status != 0)
                    throw std::runtime_error("ffmpeg could not resample to " + std::to_string(sample_rate_) +
                                             " Hz: " + failure_text(r));
            }
        }
        // While the stream runs, a piece is cut to the frames asked for and the surplus waits in
        // out_. At the end all that is left goes out at once, even beyond max_frames: with 4-byte
        // frames, 10 leftover bytes give 2 frames and the last 2 bytes are discarded. The next
        // call then finds out_ empty and returns the empty clip that marks the end.
        std::size_t whole = out_.size() / frame_bytes_ * frame_bytes_;
        if (!ended_) whole = std::min(whole, want / frame_bytes_ * frame_bytes_);
        std::uint8_t* into = nullptr;
        AudioClip piece = unfilled_clip(whole / frame_bytes_, sample_rate_, channels_, format_, into);
        if (whole > 0) std::memcpy(into, out_.data(), whole);
        out_.drop(whole);
        if (ended_) out_.drop(out_.size());  // a part frame at the end is dropped, as in a whole clip
        return piece;
    }

private:
    std::string doing() const { return "to resample to " + std::to_string(sample_rate_) + " Hz"; }

    // The source's next piece as input; false at its end.
    bool refill() {
        // The added 1 keeps the request above zero whatever the frame size. With 4-byte frames it
        // asks for 1048576 / 4 + 1 = 262145 frames.
        input_ = source_.next(READ_PIECE / frame_bytes_ + 1);
        fed_ = 0;
        return input_.frame_count() > 0;
    }

    void start_child() {
        program_ = converter();
        const char* raw = ffmpeg_raw_name(format_);
        // Sample format and channel count are the same on both pipes and only the rate differs, so
        // frame_bytes_ measures input and output alike.
        child_.emplace(std::vector<std::string>{program_, "-nostdin", "-hide_banner", "-nostats", "-loglevel",
                                                "error", "-f", raw, "-ar", std::to_string(source_.sample_rate()),
                                                "-ac", std::to_string(channels_), "-i", "pipe:0", "-ar",
                                                std::to_string(sample_rate_), "-f", raw, "pipe:1"},
                       true, program_time_limit(0));
    }

    PcmStream& source_;
    std::size_t frame_bytes_ = 0;
    std::string program_;
    std::optional<ChildStream> child_;
    AudioClip input_;  // the source's piece being fed
    // Bytes of input_ that the child has taken so far; it goes back to 0 with each new piece.
    std::size_t fed_ = 0;
    // Set when the source runs out; ended_ follows later, once the child's output has closed too.
    bool input_done_ = false;
    ByteQueue out_;
    bool ended_ = false;
};

// samples_in_file() keeps its default of nothing here, because the samples in the source's file
// are not the mixed ones.
class MonoStream : public PcmStream {
public:
    explicit MonoStream(PcmStream& source) : source_(source) {
        sample_rate_ = source.sample_rate();
        channels_ = 1;
        format_ = source.format();
    }
    AudioClip next(std::size_t max_frames) override { return source_.next(max_frames).to_mono(); }

private:
    PcmStream& source_;
};

class SameStream : public PcmStream {
public:
    explicit SameStream(PcmStream& source) : source_(source) {
        sample_rate_ = source.sample_rate();
        channels_ = source.channels();
        format_ = source.format();
    }
    AudioClip next(std::size_t max_frames) override { return source_.next(max_frames); }
    // Passed on so that a reader such as SpooledAudio::from_stream can still use the file in place
    // when no conversion was needed.
    std::optional<SamplesInFile> samples_in_file() const override { return source_.samples_in_file(); }

private:
    PcmStream& source_;
};

}  // namespace

std::unique_ptr<PcmStream> resampled_stream(PcmStream& source, int rate) {
    if (rate <= 0) throw std::invalid_argument("sample rate must be > 0");
    // Equal rates need no process, and the samples pass through untouched.
    if (rate == source.sample_rate()) return std::make_unique<SameStream>(source);
    return std::make_unique<ResampledStream>(source, rate);
}

std::unique_ptr<PcmStream> mono_stream(PcmStream& source) {
    if (source.channels() == 1) return std::make_unique<SameStream>(source);
    return std::make_unique<MonoStream>(source);
}

}  // namespace corvane
