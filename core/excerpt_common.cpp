// The parts of excerpt writing that fixed-length extraction and region export share.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <system_error>

#include "core/inputs.h"
#include "util/md5.h"
#include "audio/pcm_stream.h"
#include "audio/sample_values.h"
#include "core/segment_extractor.h"
#include "util/error_text.h"
#include "util/text_format.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Excerpts made and hashed together; copies (normalised or read back) stop a batch at
// MAX_BATCH_BYTES.
constexpr std::size_t HASH_BATCH = 8;
// The limit is 33,554,432 bytes. It is tested before an excerpt joins a batch, so one excerpt may
// carry the batch past it, and a single larger excerpt still goes through alone.
constexpr std::size_t MAX_BATCH_BYTES = 32u << 20;

// Each call moves the caller's state on by a fixed odd step and returns a scrambled copy of it.
// The same starting state therefore gives the same sequence of draws, which pick_one_index relies
// on.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

// The choice looks random but depends only on the absolute path and `count`: the MD5 of the path
// seeds the generator. Running again on the same path with the same count picks the same index,
// while a moved file may get another.
std::size_t pick_one_index(const std::string& input_path, std::size_t count) {
    if (count == 0) throw std::invalid_argument("nothing to pick from");
    std::string text = absolute_path_text(input_path);
    auto digest = md5_digest(text.data(), text.size());
    std::uint64_t state = 0;
    // Packs the first eight digest bytes with the first as the highest. Changing this order would
    // change the pick for existing paths.
    for (int i = 0; i < 8; ++i) state = (state << 8) | digest[i];
    const std::uint64_t n = count;
    // A plain remainder would favour low indexes, so the lowest 2^64 mod n draws are thrown away.
    // With n = 10 that is 6: draws 0 to 5 are redrawn, and the number of draws left divides evenly
    // by 10. Unsigned wrap-around makes 0 - n equal 2^64 - n, which has the same remainder. For a
    // power of two nothing is rejected.
    const std::uint64_t reject_below = (0 - n) % n;  // 2^64 mod n
    for (;;) {
        std::uint64_t r = splitmix64(state);
        if (r >= reject_below) return static_cast<std::size_t>(r % n);
    }
}

// Only builds the path; make_excerpt_folder is what creates it. An empty label counts as no label,
// so the excerpts then go straight into `output_dir`.
std::string excerpt_dest_dir(const std::string& output_dir,
                             const std::optional<std::string>& split_label) {
    if (!split_label || split_label->empty()) return output_dir;
    return path_join(output_dir, *split_label);
}

// May be called again for the same folder, because create_directories accepts one that already
// exists.
std::string make_excerpt_folder(const std::string& output_dir,
                                const std::optional<std::string>& split_label) {
    std::string dir = excerpt_dest_dir(output_dir, split_label);
    into_own_folder([&] { std::filesystem::create_directories(dir); });
    return dir;
}

// Shortens a stem so that it fits in a file name together with the longest tail it will get. A cut
// stem ends in "~" and eight hex digits of the MD5 of the whole stem, which keeps long stems with
// the same beginning apart. With a limit of 255 and a longest tail of 12, for instance, 255 - 12 -
// 9 leaves 234 bytes of the stem.
std::string fitted_stem(const std::string& stem, std::size_t longest_tail) {
    if (stem.size() + longest_tail <= MAX_NAME_BYTES) return stem;
    const std::string mark = "~" + md5_hex(stem).substr(0, 8);
    // Compared before subtracting, because the sizes are unsigned and would wrap round. When the
    // tail leaves no room, only the mark remains.
    std::size_t keep = MAX_NAME_BYTES > longest_tail + mark.size()
                           ? MAX_NAME_BYTES - longest_tail - mark.size()
                           : 0;
    // Never end inside a UTF-8 sequence: back off over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    return stem.substr(0, keep) + mark;
}

// Tries the stem itself, then stem_2, stem_3 and so on, until none of the tails is taken. One
// variant has to suit all tails, so the excerpts of a file share one stem. The number is added
// before fitting: even if the cut removes it from a long stem, the hash in the mark still differs
// from one try to the next. `taken` must answer false at some point, or the loop does not end.
std::string first_free_stem(const std::string& stem, const std::vector<std::string>& tails,
                            const std::function<bool(const std::string& name)>& taken) {
    std::size_t longest_tail = 0;
    for (const auto& tail : tails) longest_tail = std::max(longest_tail, tail.size());
    for (long long n = 1;; ++n) {
        std::string variant =
            fitted_stem(n == 1 ? stem : stem + "_" + std::to_string(n), longest_tail);
        bool free = true;
        for (const auto& tail : tails) {
            if (taken(variant + tail)) {
                free = false;
                break;
            }
        }
        if (free) return variant;
    }
}

// Looks for names on disk only. In a folder that does not exist yet all names are free, so the
// first variant is chosen.
std::string unclaimed_stem(const std::string& dest_dir, const std::string& stem,
                           const std::vector<std::string>& tails) {
    return first_free_stem(stem, tails, [&](const std::string& name) {
        std::error_code ec;
        // symlink_status: a dangling link holds the name too.
        return fs::exists(fs::symlink_status(path_join(dest_dir, name), ec));
    });
}

// Pads to at least four digits and never cuts: index 7 with "wav" gives "_seg0007.wav", and 12345
// gives "_seg12345.wav".
std::string fixed_excerpt_tail(long long index, const std::string& output_format) {
    std::string digits = std::to_string(index);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return "_seg" + digits + "." + output_format;
}

// The test is made on the converted value, so a positive number of seconds that converts to 0 ms
// is refused as well. `name` is the setting's name as the message shows it.
long long positive_ms(const char* name, double seconds) {
    const long long ms = seconds_to_ms(seconds);
    if (ms < 1)
        throw std::invalid_argument(std::string(name) + " must be at least 0.001 (1 ms), got " +
                                    format_real(seconds));
    return ms;
}

// Samples are checked as decoded, before resampling or mixing can spread a bad value into its
// neighbours. The rate change comes before the mix to mono, the same order as in
// load_processed_audio.
AudioClip load_processed_clip(const std::string& input_path, std::optional<int> target_sample_rate,
                              bool force_mono) {
    AudioClip clip = decode_audio_file(input_path);
    check_sample_values(clip, input_path);
    // A target rate of 0 means the same as no target: the clip keeps its own rate.
    if (target_sample_rate && *target_sample_rate != 0)
        clip = clip.with_sample_rate(*target_sample_rate);
    if (force_mono) clip = clip.to_mono();
    return clip;
}

namespace {

// The decoded stream with its float samples checked as check_sample_values checks a whole clip.
// A bad sample ends the stream for what comes after it, but the decoder is read to its end
// first, so that its own failure is the one reported, as with a whole decode.
class CheckedStream : public PcmStream {
public:
    // The wrapper reports the source's rate, channels and format as its own, since the pieces pass
    // through unchanged.
    CheckedStream(PcmStream& source, const std::string& path) : source_(source), path_(path) {
        sample_rate_ = source.sample_rate();
        channels_ = source.channels();
        format_ = source.format();
    }
    AudioClip next(std::size_t max_frames) override {
        AudioClip piece = source_.next(max_frames);
        try {
            check_sample_values(piece, path_);
        } catch (...) {
            // The error is kept aside while the source is drained. If the source throws during
            // that, its exception leaves instead and this one is dropped.
            std::exception_ptr bad = std::current_exception();
            while (source_.next(max_frames).frame_count() > 0) {
            }
            // Reached only when the decoder came to its end, an empty piece, without failing.
            std::rethrow_exception(bad);
        }
        return piece;
    }
    // Float samples must be looked at, so only integer ones are left where they lie.
    std::optional<SamplesInFile> samples_in_file() const override {
        if (format_ == SampleFormat::F32) return std::nullopt;
        return source_.samples_in_file();
    }

private:
    // Neither the source nor the path is owned, so both must outlive this object.
    PcmStream& source_;
    const std::string& path_;
};

}  // namespace

// Chains decoding, checking, optional resampling and optional mixing, and lets SpooledAudio pull
// the result through. The first pass opens the file with `through_ffmpeg` false. If
// ReadAgainThroughFfmpeg is thrown anywhere along the chain, the second pass builds it anew from
// the start of the file; other errors leave at once.
SpooledAudio load_processed_audio(const std::string& input_path, std::optional<int> target_sample_rate,
                                  bool force_mono) {
    for (bool through_ffmpeg : {false, true}) {
        try {
            std::unique_ptr<PcmStream> decoded = open_audio_stream(input_path, through_ffmpeg);
            CheckedStream checked(*decoded, input_path);
            std::unique_ptr<PcmStream> resampled;
            // `top` is the last stage so far. Each stage reads from the one before it, so they are
            // declared in that order and destroyed in reverse.
            PcmStream* top = &checked;
            if (target_sample_rate && *target_sample_rate != 0) {
                resampled = resampled_stream(*top, *target_sample_rate);
                top = resampled.get();
            }
            std::unique_ptr<PcmStream> mixed;
            if (force_mono) {
                mixed = mono_stream(*top);
                top = mixed.get();
            }
            return SpooledAudio::from_stream(*top);
        } catch (const ReadAgainThroughFfmpeg&) {
            // Already on the second pass, so there is no other way left to read the file.
            if (through_ffmpeg) throw;
        }
    }
    throw std::logic_error("unreachable");
}

// A caller's own loader replaces the whole chain and is given only the path; the target rate and
// the mono setting are not applied to its result here.
SpooledAudio load_excerpt_audio(const std::string& input_path, const ExcerptOptions& options) {
    if (options.load_audio) return options.load_audio(input_path);
    return load_processed_audio(input_path, options.target_sample_rate, options.force_mono);
}

// Gives nothing when the output format keeps both rate and channel count.
std::optional<std::string> output_change_note(const AudioClip& clip, const std::string& output_format) {
    const EncodedShape have{clip.sample_rate(), clip.channels()};
    const EncodedShape written = encoded_shape(output_format, have.sample_rate, have.channels);
    if (written == have) return std::nullopt;
    auto shape_text = [](const EncodedShape& s) {
        return std::to_string(s.channels) + " channel(s) at " + std::to_string(s.sample_rate) + " Hz";
    };
    return output_format + " cannot hold " + shape_text(have) + ": excerpts written with " +
           shape_text(written);
}

// Writes the excerpts of one file under a common stem, adding a record to `result` for each,
// duplicates included. Records are moved out of `pending`, so the list is spent afterwards.
void write_excerpts(std::vector<PendingExcerpt>& pending, const std::string& dest_dir,
                    const std::string& stem, const ExcerptOptions& options, SegmentResult& result) {
    if (pending.empty()) return;
    std::vector<std::string> tails;
    tails.reserve(pending.size());
    for (const auto& p : pending) tails.push_back(p.name_tail);
    std::size_t longest_tail = 0;
    for (const auto& tail : tails) longest_tail = std::max(longest_tail, tail.size());
    // With `own_names` the stem is only shortened and the folder is not searched for existing
    // names.
    const std::string name_stem =
        options.own_names ? fitted_stem(stem, longest_tail) : unclaimed_stem(dest_dir, stem, tails);
    result.name_stem = name_stem;
    DedupRegistry* registry = options.dedup_registry;
    // Uses the first excerpt's `slice` even where `read_slice` supplies the samples, so `slice`
    // must carry the right rate and channels there too.
    if (auto note = output_change_note(pending.front().slice, options.output_format))
        result.notes.push_back(*note);

    // In small batches: the excerpts of a batch are made and hashed together (the digests of
    // several excerpts are computed side by side), then each goes through the registry and the
    // write in order. Normalised copies are held one batch at a time.
    std::string writing;  // the digest of the write under way
    try {
        for (std::size_t at = 0; at < pending.size();) {
            std::vector<AudioClip> excerpts;
            std::size_t batch_bytes = 0;
            // With normalised copies of 20 MiB each, the second brings the total to 40 MiB and the
            // batch closes at two.
            while (at + excerpts.size() < pending.size() && excerpts.size() < HASH_BATCH &&
                   batch_bytes < MAX_BATCH_BYTES) {
                const PendingExcerpt& p = pending[at + excerpts.size()];
                const AudioClip slice = p.read_slice ? p.read_slice() : p.slice;
                excerpts.push_back(options.normalize_loudness
                                       ? slice.peak_normalized(options.normalize_headroom_db)
                                       : slice);
                // Slices read back are copies too.
                if (options.normalize_loudness || p.read_slice) batch_bytes += excerpts.back().pcm_bytes().size();
            }
            std::vector<std::string> digests;
            // Digests are taken after any normalising, so duplicates are judged by the samples
            // that would be encoded.
            if (registry) {
                std::vector<std::span<const std::uint8_t>> bytes;
                for (const auto& e : excerpts) bytes.push_back(e.pcm_bytes());
                digests = md5_hex_many(bytes);
            }
            for (std::size_t k = 0; k < excerpts.size(); ++k) {
                PendingExcerpt& p = pending[at + k];
                if (registry) {
                    // Looked up one at a time, after earlier excerpts of the batch were entered,
                    // so two equal excerpts in one batch are also caught.
                    auto found = registry->find(digests[k]);
                    if (found != registry->end()) {
                        // The size before the push is the index of the record added just below.
                        result.excerpts.push_back({result.records.size(), p.name_tail, digests[k]});
                        SegmentRecord r = std::move(p.record);
                        r.status = STATUS_SKIPPED_DUPLICATE;
                        r.duplicate_of = found->second;
                        result.records.push_back(std::move(r));
                        ++result.segments_skipped_duplicate;
                        continue;
                    }
                    (*registry)[digests[k]] = "";
                    // The digest is entered with an empty path before the write. If the write
                    // fails, `writing` tells the caller which entry was left that way.
                    writing = digests[k];
                }
                std::string output_path = path_join(dest_dir, name_stem + p.name_tail);
                if (options.write_audio)
                    into_own_folder([&] { excerpts[k].encode_to_file(output_path, options.output_format); });
                ++result.segments_written;
                // The path is filled in after the write has returned, and before the string is
                // moved into the record.
                if (registry) (*registry)[digests[k]] = output_path;
                writing.clear();
                SegmentRecord r = std::move(p.record);
                r.status = options.write_audio ? STATUS_WRITTEN : STATUS_INDEXED;
                r.output_path = options.write_audio ? std::move(output_path) : std::string();
                result.excerpts.push_back(
                    {result.records.size(), p.name_tail, registry ? digests[k] : std::string()});
                result.records.push_back(std::move(r));
            }
            at += excerpts.size();
            // Called once per batch; the count includes skipped duplicates.
            if (options.on_progress) options.on_progress(at, pending.size());
        }
    } catch (...) {
        // The caller gets what was done so far along with the tails of all pending excerpts, not
        // just the written ones. The error is still thrown on.
        if (FileFailure* failure = options.on_failure) {
            failure->partial = result;
            failure->partial.output_dir = dest_dir;
            failure->name_tails = std::move(tails);
            failure->failed_digest = writing;
        }
        throw;
    }
}

}  // namespace corvane
