/*
 * Cuts one recording into equal windows in three passes: list the window starts, measure each
 * window and drop silent ones, then hand the survivors to write_excerpts. Between passes only an
 * index, a start and a level are kept per window, so memory does not hold the file's samples twice
 * over. Records join the result as each window's fate is settled: silent ones first, then those
 * not picked, then what the writer adds, so they need not be in time order.
 */
#include "core/segment_extractor.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "audio/audio_clip.h"
#include "core/inputs.h"
#include "util/md5.h"
#include "util/text_format.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

struct Candidate {
    long long index;
    long long start_ms;
    double level;
};

}  // namespace

// The infinity test matters when the threshold is itself minus infinity: digital silence is not
// below it, yet must still count as silent. A level equal to a finite threshold is kept.
bool is_silent(double level_dbfs, double thresh_dbfs) {
    return (std::isinf(level_dbfs) && level_dbfs < 0) || level_dbfs < thresh_dbfs;
}

SegmentResult extract_fixed_length_segments(const std::string& input_path,
                                            const std::string& output_dir, double duration_sec,
                                            const FixedLengthOptions& options) {
    if (!(duration_sec > 0)) throw std::invalid_argument("duration_sec must be > 0");
    // An absent hop and a hop of 0 both mean windows laid end to end. The negated comparisons also
    // reject NaN, and they run before any decoding.
    double hop_sec = options.hop_sec.value_or(0.0);
    if (hop_sec == 0.0) hop_sec = duration_sec;
    if (!(hop_sec > 0)) throw std::invalid_argument("hop_sec must be > 0");
    const long long segment_ms = positive_ms("duration_sec", duration_sec);
    const long long hop_ms = positive_ms("hop_sec", hop_sec);

    const SpooledAudio audio = load_excerpt_audio(input_path, options);
    if (options.on_audio) options.on_audio(audio);

    const std::string stem = file_stem(input_path);
    const std::string dest_dir = make_excerpt_folder(output_dir, options.split_label);

    const long long total_ms = audio.length_ms();
    std::vector<long long> starts;
    // Only whole windows count: 10000 ms with 3000 ms windows and hop gives starts 0, 3000 and
    // 6000, and the last 1000 ms merely sets dropped_short_tail. A hop of at least 1 ms is what
    // ends this loop.
    for (long long start = 0; start + segment_ms <= total_ms; start += hop_ms)
        starts.push_back(start);

    SegmentResult result;
    result.source = input_path;
    result.output_dir = dest_dir;
    const std::string split = options.split_label.value_or("");
    auto make_record = [&](long long index, long long start_ms, double level, const char* status) {
        SegmentRecord r;
        r.source = input_path;
        r.split = split;
        r.segment_index = index;
        r.start_sec = static_cast<double>(start_ms) / 1000.0;
        r.end_sec = static_cast<double>(start_ms + segment_ms) / 1000.0;
        r.dbfs = level;
        r.status = status;
        return r;
    };

    // Filtering pass: each window is read and measured, and only its level kept; the windows
    // that survive are read again as they are written.
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        // The index counts all windows, silent ones included, so filtering never renumbers the
        // excerpts.
        const long long index = static_cast<long long>(i);
        double level = audio.slice_ms(starts[i], starts[i] + segment_ms).level_dbfs();
        if (options.silence_thresh_dbfs && is_silent(level, *options.silence_thresh_dbfs)) {
            result.records.push_back(make_record(index, starts[i], level, STATUS_SKIPPED_SILENT));
            ++result.segments_skipped_silent;
            continue;
        }
        candidates.push_back({index, starts[i], level});
    }

    if (options.pick_one_random && !candidates.empty()) {
        // The pick is a position among the survivors, not a window index: with window 1 of 0 to 3
        // silent, position 1 keeps window 2. A threshold that changes the survivor count can
        // change the pick.
        std::size_t chosen = pick_one_index(input_path, candidates.size());
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (i == chosen) continue;
            const auto& c = candidates[i];
            result.records.push_back(
                make_record(c.index, c.start_ms, c.level, STATUS_SKIPPED_NOT_SELECTED));
            ++result.segments_skipped_other;
        }
        Candidate keep = std::move(candidates[chosen]);
        candidates.clear();
        candidates.push_back(std::move(keep));
    }

    std::vector<PendingExcerpt> pending;
    pending.reserve(candidates.size());
    // An empty slice, enough to carry the rate and channels.
    const AudioClip shape = audio.slice_ms(0, 0);
    // The readers hold `audio` by reference, so they must run before this function returns;
    // write_excerpts below uses them in time.
    for (auto& c : candidates)
        pending.push_back({shape, make_record(c.index, c.start_ms, c.level, ""),
                           fixed_excerpt_tail(c.index, options.output_format),
                           [&audio, start = c.start_ms, segment_ms] {
                               return audio.slice_ms(start, start + segment_ms);
                           }});
    candidates.clear();
    write_excerpts(pending, dest_dir, stem, options, result);

    // A file shorter than a millisecond still held audio: its whole length is a short remainder.
    result.dropped_short_tail =
        audio.frame_count() > 0 && (starts.empty() || starts.back() + segment_ms < total_ms);
    return result;
}

}  // namespace corvane
