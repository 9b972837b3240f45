/*
 * Turns an audio file into one cleaned feature vector per analysis window, and lets one worker's
 * decoding serve others through a file on disk. Samples reach a SignalRange in one of three ways:
 * a fresh decoding, a finished kept file, or a file another process is still writing.
 * analyse_range_windows then cuts the range into windows, padding a short last one with zeros, and
 * sends them through extraction, aggregation, flattening and cleaning. Sharing rests on two names:
 * samples grow under a part name and are renamed to the kept name only when complete, so a reader
 * that finds the kept name can take its size as the signal's length.
 */
#include "worker/essentia_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <thread>

#include "analysis/protocol.h"
#include "util/file_names.h"
#include "util/text_format.h"
#include "worker/analysis_input.h"

namespace corvane {

const std::vector<std::string> WINDOW_STATS = {"mean",  "stdev",  "skew", "dmean",
                                               "dvar",  "dmean2", "dvar2"};

namespace {

// The low-level and dynamics parts get the same frame and hop, so both follow the sizes given to
// the engine.
ess::Parameters extractor_parameters(int frameSize, int hopSize) {
    return {{"lowLevelFrameSize", frameSize},
            {"lowLevelHopSize", hopSize},
            {"dynamicsFrameSize", frameSize},
            {"dynamicsHopSize", hopSize}};
}

}  // namespace

EssentiaEngine::EssentiaEngine(int sampleRate, int frameSize, int hopSize)
    : sampleRate(sampleRate),
      frameSize(frameSize),
      hopSize(hopSize),
      extractor(extractor_parameters(frameSize, hopSize)) {
    std::cout << "engine start" << std::endl;
}

double clean_feature_value(double value) {
    if (std::isnan(value)) return 0.0;
    if (std::isinf(value))
        return value > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
    return value;
}

WindowVector window_feature_vector(const FlattenedExtractor& extractor,
                                   const ess::PoolAggregator& aggregator, const float* samples,
                                   std::size_t n) {
    ess::Pool pool = extractor(samples, n);
    ess::Pool aggregated = aggregator(pool);
    // The filter runs before the values are fetched, so dropped descriptors cost no conversion. A
    // kept value that is neither scalar, array nor text makes flatten_descriptors throw, and the
    // window yields no vector.
    auto flat = ess::flatten_descriptors(aggregated.descriptors(ess::kept_by_flattening));
    // Nothing of this window may reach the next one.
    pool.clear();
    aggregated.clear();
    return clean_flattened(std::move(flat));
}

// Takes the map by value so the names can be moved out. names[i] and vector[i] stay a pair, in
// pool order.
WindowVector clean_flattened(std::vector<std::pair<std::string, double>> flat) {
    WindowVector out;
    out.names.reserve(flat.size());
    out.vector.reserve(flat.size());
    for (auto& [name, value] : flat) {
        out.names.push_back(std::move(name));
        out.vector.push_back(clean_feature_value(value));
    }
    return out;
}

namespace {

constexpr std::uint64_t WINDOW = ANALYSIS_WINDOW;
constexpr std::uint64_t NO_END = std::numeric_limits<std::uint64_t>::max();

// The first sample of window k, or NO_END when that lies beyond any signal.
std::uint64_t window_start(std::uint64_t k) { return k > NO_END / WINDOW ? NO_END : k * WINDOW; }

// The end saturates instead of wrapping: first_window 3 with the largest max gives NO_END, meaning
// "to the end of the signal", where a plain sum would wrap to window 2.
std::uint64_t range_end(std::uint64_t first_window, std::uint64_t max) {
    return window_start(max > NO_END - first_window ? NO_END : first_window + max);
}

// The whole signal written as it comes under `part`, and put in place when complete. The first
// failure to write ends the writing and the file: the analysis goes on without it.
class SignalFile {
public:
    SignalFile(std::string part, std::string final_path) : final_(std::move(final_path)), part_(std::move(part)) {
        // A failed open leaves fd_ negative, which turns write, finish and drop into no-ops.
        fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    ~SignalFile() { drop(); }
    SignalFile(const SignalFile&) = delete;
    SignalFile& operator=(const SignalFile&) = delete;

    void write(const float* samples, std::size_t count) {
        const char* at = reinterpret_cast<const char*>(samples);
        std::size_t left = count * sizeof(float);
        // One ::write may take only part of the bytes, so the loop moves on by what was taken and
        // retries after an interrupting signal. After a real failure drop() makes fd_ negative,
        // and later pieces are ignored.
        while (fd_ >= 0 && left > 0) {
            const ssize_t done = ::write(fd_, at, left);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) return drop();
            at += done;
            left -= static_cast<std::size_t>(done);
        }
    }

    void finish() {
        if (fd_ < 0) return;
        // The close comes before the rename because it can still report a failed write; such a
        // file must not appear under the final name.
        const bool closed = ::close(fd_) == 0;
        // Cleared before the rename so that the destructor's drop() neither closes the descriptor
        // again nor unlinks the part.
        fd_ = -1;
        if (!closed || std::rename(part_.c_str(), final_.c_str()) != 0) ::unlink(part_.c_str());
    }

private:
    void drop() {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
        ::unlink(part_.c_str());
    }

    std::string final_, part_;
    int fd_ = -1;
};

// Samples [from, to) of the raw floats in `fd`; false when they cannot all be read.
bool read_samples(int fd, std::uint64_t from, std::uint64_t to, std::vector<float>& into) {
    // Needs from <= to, since the unsigned difference would otherwise wrap to a huge size.
    into.resize(to - from);
    char* at = reinterpret_cast<char*>(into.data());
    std::size_t left = into.size() * sizeof(float);
    off_t offset = static_cast<off_t>(from * sizeof(float));
    while (left > 0) {
        const ssize_t got = ::pread(fd, at, left, offset);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended before `to`; a partly filled `into` must then not be used.
        if (got <= 0) return false;
        at += got;
        offset += got;
        left -= static_cast<std::size_t>(got);
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

SignalRange decode_signal_range(const std::string& path, std::uint64_t first_window, std::uint64_t max,
                                const std::string& keep, const std::function<void()>& decoding) {
    SignalRange range;
    range.first_window = first_window;
    const std::uint64_t from = window_start(first_window), to = range_end(first_window, max);
    // Any other decoding of the file (its writing failed before) takes a name of its own: two
    // such workers may write at once.
    std::optional<SignalFile> file;
    if (!keep.empty())
        file.emplace(first_window == 0 ? analysis::growing_signal(keep) : keep + ".part." + std::to_string(::getpid()),
                     keep);
    // Position in the whole signal of the current piece's first sample.
    std::uint64_t at = 0;
    range.sample_count = stream_mono_signal(path, ANALYSIS_SAMPLE_RATE, [&](const float* samples, std::size_t count) {
        if (file) file->write(samples, count);
        // Overlap of this piece with the wanted range. With at 1000, count 500, from 1200 and an
        // open end, lo is 1200 and hi 1500, so samples 200 to 499 of the piece are copied. A piece
        // outside the range gives lo >= hi and is only written to the file.
        const std::uint64_t lo = std::max(at, from), hi = std::min(at + count, to);
        if (lo < hi) range.samples.insert(range.samples.end(), samples + (lo - at), samples + (hi - at));
        at += count;
        if (decoding) decoding();
    });
    // Reached only when the decoding returned normally. If it throws, the SignalFile destructor
    // removes the unfinished part instead.
    if (file) file->finish();
    return range;
}

std::optional<SignalRange> kept_signal_range(const std::string& kept, std::uint64_t first_window,
                                             std::uint64_t max) {
    const int fd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<SignalRange> out;
    // An empty file, or one whose size is not a whole number of floats, counts as no signal.
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size % static_cast<off_t>(sizeof(float)) == 0) {
        SignalRange range;
        range.first_window = first_window;
        range.sample_count = static_cast<std::uint64_t>(st.st_size) / sizeof(float);
        // Both ends are clamped to the length, so a range past the signal's end comes back with no
        // samples but a valid sample_count, and from <= to holds for read_samples.
        const std::uint64_t from = std::min(window_start(first_window), range.sample_count);
        const std::uint64_t to = std::min(range_end(first_window, max), range.sample_count);
        if (read_samples(fd, from, to, range.samples)) out = std::move(range);
    }
    ::close(fd);
    return out;
}

// Each round looks for the complete file first, then the abandoned mark, then the growing file. A
// range reaching past the signal's end, or one with an open end, can't be met by the growing file,
// so it is answered once the complete file appears.
std::optional<SignalRange> shared_signal_range(const std::string& kept, std::uint64_t first_window,
                                               std::uint64_t max, const std::function<void()>& waiting) {
    const std::string growing = analysis::growing_signal(kept);
    const std::uint64_t from = window_start(first_window), to = range_end(first_window, max);
    for (;;) {
        if (auto whole = kept_signal_range(kept, first_window, max)) return whole;
        if (exists(analysis::abandoned_signal(kept)))
            throw std::runtime_error("the analysis of the file was abandoned");
        const int fd = ::open(growing.c_str(), O_RDONLY | O_CLOEXEC);
        // The writer may have renamed the file between the first look and this open, hence the
        // second look before giving up.
        if (fd < 0) {
            // Complete just now, or its writing failed.
            if (auto whole = kept_signal_range(kept, first_window, max)) return whole;
            return std::nullopt;
        }
        struct stat st {};
        SignalRange range;
        range.first_window = first_window;
        range.sample_count = SignalRange::UNKNOWN;
        // Samples once written never change, so a range the file already holds is final.
        const bool there = ::fstat(fd, &st) == 0 && to != NO_END &&
                           static_cast<std::uint64_t>(st.st_size) / sizeof(float) >= to &&
                           read_samples(fd, from, to, range.samples);
        ::close(fd);
        if (there) return range;
        if (waiting) waiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// k must lie in the range, or the subtraction wraps. The pointer leads into `range` or `padded`,
// so it holds only until either changes, including the next call that refills `padded`.
const float* window_samples(const SignalRange& range, std::uint64_t k, std::vector<float>& padded) {
    const std::size_t at = (k - range.first_window) * WINDOW;
    const float* samples = range.samples.data() + at;
    const std::size_t held = std::min<std::size_t>(WINDOW, range.samples.size() - at);
    if (held == WINDOW) return samples;
    padded.assign(WINDOW, 0.0f);
    std::copy(samples, samples + held, padded.begin());
    return padded.data();
}

WindowChunk analyse_range_windows(const EssentiaEngine& engine, const SignalRange& range,
                                  const std::function<void(std::size_t k)>& after_window) {
    WindowChunk chunk;
    chunk.sample_count = range.sample_count;
    chunk.total_windows = range.total_windows();
    // Rounds up, so samples filling two and a half windows give 3, and an empty range gives 0.
    const std::size_t count = (range.samples.size() + WINDOW - 1) / WINDOW;
    ess::PoolAggregator aggregator(WINDOW_STATS);
    chunk.windows.reserve(count);
    // Shared by the loop's calls; each window is analysed before the next could overwrite it.
    std::vector<float> padded;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t k = range.first_window + i;
        chunk.windows.push_back(
            window_feature_vector(engine.extractor, aggregator, window_samples(range, k, padded), WINDOW));
        if (after_window) after_window(k);
    }
    return chunk;
}

WindowChunk analyse_file_windows(const EssentiaEngine& engine, const std::string& path,
                                 std::size_t first, std::size_t max,
                                 const std::function<void(std::size_t k)>& after_window) {
    return analyse_range_windows(engine, decode_signal_range(path, first, max), after_window);
}

std::vector<WindowVector> file_window_vectors(const EssentiaEngine& engine, const std::string& path) {
    // The largest max saturates in range_end, so the range runs to the signal's end and the whole
    // signal is held in memory.
    return analyse_file_windows(engine, path, 0, std::numeric_limits<std::size_t>::max()).windows;
}

std::vector<std::string> analysis_diagnostic_lines(std::size_t sample_count) {
    const int window_size = static_cast<int>(ANALYSIS_SAMPLE_RATE * ANALYSIS_WINDOW_DURATION);
    // Integer division cuts the window to whole frames: a window of 1000 with frames of 300 would
    // give 900.
    const int adjusted_window = (window_size / ANALYSIS_FRAME_SIZE) * ANALYSIS_FRAME_SIZE;
    const double frame_duration = (ANALYSIS_FRAME_SIZE / 2.0) / ANALYSIS_SAMPLE_RATE;
    return {
        std::to_string(static_cast<long long>(ANALYSIS_WINDOW_DURATION / frame_duration)) +
            "  frames in a window",
        "frame duration:  " + format_real(frame_duration),
        "audio len:  " + std::to_string(sample_count),
        "number frames total:  " + format_real(static_cast<double>(sample_count) / ANALYSIS_FRAME_SIZE),
        "window size:  " + std::to_string(window_size),
        "frame adjusted window size:  " + std::to_string(adjusted_window),
    };
}

}  // namespace corvane
