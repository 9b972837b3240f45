#pragma once
// Fixed-length extraction of one source file, and the pieces that region export shares with it:
// the dedup registry, the one-per-file pick, destination folders and excerpt names.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/audio_clip.h"
#include "audio/spooled_audio.h"
#include "core/segment_record.h"

namespace corvane {

// MD5 (32 lower-case hex digits) of an excerpt's final PCM bytes -> output path of the first
// excerpt of the run written with that content; empty text while that write is under way (and
// for good when it failed). One per run, shared by all its files.
using DedupRegistry = std::unordered_map<std::string, std::string>;

// The options both extractions take (fixed-length windows and regions).
struct ExcerptOptions {
    std::string output_format = "wav";
    bool normalize_loudness = false;
    double normalize_headroom_db = 0.1;
    std::optional<int> target_sample_rate;  // absent or 0: the file's own rate
    bool force_mono = false;
    DedupRegistry* dedup_registry = nullptr;  // absent: no duplicate skipping
    std::optional<std::string> split_label;   // absent or empty: no split subfolder
    bool pick_one_random = false;
    // Where the file's audio comes from; empty: load_processed_audio with the options above. A
    // run sets it to hand over audio it decoded ahead.
    std::function<SpooledAudio(const std::string& path)> load_audio;
    // Shown the processed audio once it is loaded, before any slicing (the report's envelope).
    std::function<void(const SpooledAudio& audio)> on_audio;
    // When writing fails part way: filled with what had been written (a run journal keeps it).
    FileFailure* on_failure = nullptr;
    // No other source can take the names of this one's excerpts: they take its stem without
    // looking at the folder, and replace what a killed attempt at the same file left there.
    bool own_names = false;
    // False: write no excerpt file. Each excerpt that would be written is recorded as "indexed"
    // with an empty output path; duplicates are still decided on its content.
    bool write_audio = true;
    // Told after each batch of excerpts is written: how many of the file's are done, of how many.
    std::function<void(std::size_t done, std::size_t total)> on_progress;
};

struct FixedLengthOptions : ExcerptOptions {
    std::optional<double> hop_sec;  // absent or 0: the duration
    std::optional<double> silence_thresh_dbfs;  // absent: no silence filter
};

// Cuts `input_path` into windows of `duration_sec`, filters them and writes the survivors into
// `output_dir` (or its split subfolder). Throws std::invalid_argument for a duration or hop that
// is not above 0 or comes to 0 ms; errors of decoding, the file system and encoding pass through.
SegmentResult extract_fixed_length_segments(const std::string& input_path,
                                            const std::string& output_dir, double duration_sec,
                                            const FixedLengthOptions& options = {});

// The silence filter of both extractions: an excerpt of digital silence, or whose level is below
// `thresh_dbfs`, is skipped as silent.
bool is_silent(double level_dbfs, double thresh_dbfs);

// The one-per-file pick: an index below `count` (> 0), uniform, and the same for the same path
// text and count in every run, process and machine. The generator is splitmix64 seeded with the
// first 8 bytes (big endian) of the MD5 of the absolute path text; the draw rejects the values
// below 2^64 mod count, so every index is equally likely.
std::size_t pick_one_index(const std::string& input_path, std::size_t count);

// `output_dir` joined with the split label when there is one.
std::string excerpt_dest_dir(const std::string& output_dir,
                             const std::optional<std::string>& split_label);
// The same folder, made when it is missing. A folder that cannot be made there (no permission,
// the run's folder gone or replaced by a file) throws MachineFailure: every file would fail so.
std::string make_excerpt_folder(const std::string& output_dir,
                                const std::optional<std::string>& split_label);

// The longest file name, in bytes, that the file systems we write to take.
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// `stem` as it is when `{stem}{tail}` fits in MAX_NAME_BYTES for the longest tail; otherwise cut
// to its first bytes (never inside a UTF-8 sequence) followed by "~" and the first 8 hex digits
// of the MD5 of the whole stem, as many bytes as leave the longest name at MAX_NAME_BYTES. The
// same stem always gives the same name, and stems that differ only past the cut still differ.
std::string fitted_stem(const std::string& stem, std::size_t longest_tail);

// Two sources of one run can share a stem (a/x.wav and b/x.wav, or x.wav and x.flac) and land in
// the same folder. So that no excerpt ever replaces another file, a source's excerpts take the
// first of `stem`, `stem_2`, `stem_3`, ... for which none of the names `{variant}{tail}` (one
// tail per excerpt the source may write, e.g. "_seg0003.wav") exists yet in `dest_dir`. Each
// variant is first fitted to the longest tail (fitted_stem).
std::string unclaimed_stem(const std::string& dest_dir, const std::string& stem,
                           const std::vector<std::string>& tails);
// The same choice where `taken(name)` says whether a file name is taken (the merge of shards
// decides names before any file is in place).
std::string first_free_stem(const std::string& stem, const std::vector<std::string>& tails,
                            const std::function<bool(const std::string& name)>& taken);

// "_seg0007.wav": the window index with at least four digits.
std::string fixed_excerpt_tail(long long index, const std::string& output_format);

// Seconds (already known to be above 0) as whole milliseconds, halves to even. Throws
// std::invalid_argument "{name} must be at least 0.001 (1 ms), got {seconds}" when that comes
// to 0 ms: a 0 ms window would make empty excerpts or never advance.
long long positive_ms(const char* name, double seconds);

// The clip both extractions cut from: the whole file decoded, then resampled (absent or 0 keeps
// its own rate), then mixed down, once per file. Errors are the audio-clip facility's, and
// check_sample_values's for a float source holding NaN, infinite or out-of-range samples.
AudioClip load_processed_clip(const std::string& input_path, std::optional<int> target_sample_rate,
                              bool force_mono);

// The same, decoded and processed piece by piece into a temporary file (load_processed_clip's
// samples and errors, in memory that does not grow with the file).
SpooledAudio load_processed_audio(const std::string& input_path, std::optional<int> target_sample_rate,
                                  bool force_mono);

// The audio an extraction cuts from: options.load_audio's, or else load_processed_audio's.
SpooledAudio load_excerpt_audio(const std::string& input_path, const ExcerptOptions& options);

// An excerpt that has passed its file's filters and pick, on its way to be written.
struct PendingExcerpt {
    AudioClip slice;        // the raw slice; the record's dbfs is its level
    SegmentRecord record;   // every field but status, output_path and duplicate_of
    std::string name_tail;  // the file name after the stem, e.g. "_seg0003.wav"
    // When set, the slice is read with this just before it is written (`slice` then only gives
    // the rate and channels), so that no more than a few slices are held at once.
    std::function<AudioClip()> read_slice;
};

// The note for the run's log when `output_format` cannot hold the clip's channels or rate as
// they are ("mp3 cannot hold 8 channel(s) at 192000 Hz: excerpts written with 2 channel(s) at
// 48000 Hz"); nothing when it can.
std::optional<std::string> output_change_note(const AudioClip& clip, const std::string& output_format);

// The writing pass both extractions end with, in the order given: peak-normalise, then the dedup
// registry protocol (digest already held -> "skipped_duplicate" with the held text; else the
// digest is claimed with empty text, and given the output path once the write succeeded), then
// write `dest_dir`/{variant}{tail}, where the variant is unclaimed_stem over all the tails (with
// own_names, the stem fitted to the longest tail).
// Without write_audio nothing is written: the record says "indexed", and the registry holds the
// path the excerpt would have had, which its duplicates name.
// Counts and records go into `result`. An error ends the pass at once: files already written and
// registry entries already made stay, and options.on_failure (if any) is told of them. Of the
// options it reads only those of writing: the format, normalising, the registry, on_failure,
// own_names, write_audio and on_progress.
void write_excerpts(std::vector<PendingExcerpt>& pending, const std::string& dest_dir,
                    const std::string& stem, const ExcerptOptions& options, SegmentResult& result);

}  // namespace corvane
