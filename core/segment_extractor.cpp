#include "core/segment_extractor.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <system_error>

#include "core/audio_clip.h"
#include "core/inputs.h"
#include "core/md5.h"
#include "core/text_format.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Excerpts made and hashed together; normalised copies stop a batch at MAX_BATCH_BYTES.
constexpr std::size_t HASH_BATCH = 8;
constexpr std::size_t MAX_BATCH_BYTES = 32u << 20;

struct Candidate {
    long long index;
    long long start_ms;
    AudioClip slice;
    double level;
};

}  // namespace

SegmentResult extract_fixed_length_segments(const std::string& input_path,
                                            const std::string& output_dir, double duration_sec,
                                            const FixedLengthOptions& options) {
    if (!(duration_sec > 0)) throw std::invalid_argument("duration_sec must be > 0");
    double hop_sec = options.hop_sec.value_or(0.0);
    if (hop_sec == 0.0) hop_sec = duration_sec;
    if (!(hop_sec > 0)) throw std::invalid_argument("hop_sec must be > 0");
    const long long segment_ms = seconds_to_ms(duration_sec);
    const long long hop_ms = seconds_to_ms(hop_sec);
    // Windows of 0 ms would never end the window loop (hop) or make empty excerpts (duration).
    if (segment_ms < 1)
        throw std::invalid_argument("duration_sec must be at least 0.001 (1 ms), got " +
                                    format_real(duration_sec));
    if (hop_ms < 1)
        throw std::invalid_argument("hop_sec must be at least 0.001 (1 ms), got " +
                                    format_real(hop_sec));

    AudioClip clip = decode_audio_file(input_path);
    if (options.target_sample_rate && *options.target_sample_rate != 0)
        clip = clip.with_sample_rate(*options.target_sample_rate);
    if (options.force_mono) clip = clip.to_mono();

    const std::string stem = file_stem(input_path);
    const std::string dest_dir = excerpt_dest_dir(output_dir, options.split_label);
    fs::create_directories(dest_dir);

    const long long total_ms = clip.length_ms();
    std::vector<long long> starts;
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

    // Filtering pass: every slice is a view on the decoded clip, cut before the first write.
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const long long index = static_cast<long long>(i);
        AudioClip slice = clip.slice_ms(starts[i], starts[i] + segment_ms);
        double level = slice.level_dbfs();
        if (options.silence_thresh_dbfs &&
            ((std::isinf(level) && level < 0) || level < *options.silence_thresh_dbfs)) {
            result.records.push_back(make_record(index, starts[i], level, STATUS_SKIPPED_SILENT));
            ++result.segments_skipped_silent;
            continue;
        }
        candidates.push_back({index, starts[i], std::move(slice), level});
    }

    if (options.pick_one_random && !candidates.empty()) {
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

    std::vector<std::string> tails;
    tails.reserve(candidates.size());
    for (const auto& c : candidates) tails.push_back(fixed_excerpt_tail(c.index, options.output_format));
    const std::string name_stem = candidates.empty() ? stem : unclaimed_stem(dest_dir, stem, tails);

    // Writing pass, in small batches: the excerpts of a batch are made and hashed together (the
    // digests of several excerpts are computed side by side), then each goes through the
    // registry and the write in index order. Normalised copies are held one batch at a time.
    for (std::size_t at = 0; at < candidates.size();) {
        std::vector<AudioClip> excerpts;
        std::size_t batch_bytes = 0;
        while (at + excerpts.size() < candidates.size() && excerpts.size() < HASH_BATCH &&
               batch_bytes < MAX_BATCH_BYTES) {
            const AudioClip& slice = candidates[at + excerpts.size()].slice;
            excerpts.push_back(options.normalize_loudness
                                   ? slice.peak_normalized(options.normalize_headroom_db)
                                   : slice);
            if (options.normalize_loudness) batch_bytes += excerpts.back().pcm_bytes().size();
        }
        std::vector<std::string> digests;
        if (options.dedup_registry) {
            std::vector<std::span<const std::uint8_t>> bytes;
            for (const auto& e : excerpts) bytes.push_back(e.pcm_bytes());
            digests = md5_hex_many(bytes);
        }
        for (std::size_t k = 0; k < excerpts.size(); ++k) {
            const std::size_t i = at + k;
            const Candidate& c = candidates[i];
            if (options.dedup_registry) {
                auto found = options.dedup_registry->find(digests[k]);
                if (found != options.dedup_registry->end()) {
                    SegmentRecord r =
                        make_record(c.index, c.start_ms, c.level, STATUS_SKIPPED_DUPLICATE);
                    r.duplicate_of = found->second;
                    result.records.push_back(std::move(r));
                    ++result.segments_skipped_duplicate;
                    continue;
                }
                (*options.dedup_registry)[digests[k]] = "";
            }
            std::string output_path = path_join(dest_dir, name_stem + tails[i]);
            excerpts[k].encode_to_file(output_path, options.output_format);
            ++result.segments_written;
            if (options.dedup_registry) (*options.dedup_registry)[digests[k]] = output_path;
            SegmentRecord r = make_record(c.index, c.start_ms, c.level, STATUS_WRITTEN);
            r.output_path = std::move(output_path);
            result.records.push_back(std::move(r));
        }
        at += excerpts.size();
    }

    result.dropped_short_tail =
        total_ms > 0 && (starts.empty() || starts.back() + segment_ms < total_ms);
    return result;
}

}  // namespace corvane
