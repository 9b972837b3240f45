#include "regions/bf_segment_extractor.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "audio/audio_clip.h"
#include "core/inputs.h"
#include "util/text_format.h"
#include "regions/affect_predictor.h"
#include "regions/bf_classifier.h"
#include "regions/model_file.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::mutex segmenter_mutex;
SegmenterBuilder segmenter_builder;
// Never deleted (but by set_segmenter_builder): the trained classifier holds analysis objects
// that must not be torn down while the process exits. One per classifier kind.
std::map<ClassifierKind, const RegionAnalyser*>& _shared_segmenters =
    *new std::map<ClassifierKind, const RegionAnalyser*>;
struct WithModels {
    const RegionAnalyser* segmenter;
    ClassifierKind kind;
};
// Never deleted either. The maps themselves are never destroyed, so that they still point at
// them after the static destructors have run (the leak check runs after those).
std::map<std::string, WithModels>& segmenters_with_models = *new std::map<std::string, WithModels>;

struct Candidate {
    long long index;
    const RegionRecord* region;
    long long start_ms;
    long long end_ms;
    std::optional<double> level;  // measured by the silence filter
};

double ms_to_sec(long long ms) { return static_cast<double>(ms) / 1000.0; }

// The manifest records of one file's regions.
class RegionRecords {
public:
    RegionRecords(const std::string& input_path, const std::optional<std::string>& split_label,
                  bool with_confidence)
        : input_path_(input_path), split_(split_label.value_or("")), with_confidence_(with_confidence) {}

    SegmentRecord operator()(long long index, const RegionRecord& region, double start_sec, double end_sec,
                             double dbfs, const char* status) const {
        SegmentRecord r;
        r.source = input_path_;
        r.split = split_;
        r.segment_index = index;
        r.start_sec = start_sec;
        r.end_sec = end_sec;
        r.dbfs = dbfs;
        r.status = status;
        r.region_type = region.type;
        r.arousal = format_fixed(region.arousal, 3);
        r.valence = format_fixed(region.valence, 3);
        if (with_confidence_) r.confidence = region.confidence;
        return r;
    }

private:
    const std::string& input_path_;
    const std::string split_;
    const bool with_confidence_;
};

// The filtering pass: the excerpts the regions give (a tile each, or one per region), with a
// record for each one left out (type not asked for, too short, silent). A region's index is its
// place among all regions, so the indexes of the records of one file can have gaps. Tiles are
// numbered in file order instead, one index per record, since a region can give many.
std::vector<Candidate> candidate_excerpts(const std::vector<RegionRecord>& regions, const SpooledAudio& audio,
                                          double duration_sec, long long segment_ms,
                                          const std::set<std::string>& include_types,
                                          const RegionExportOptions& options, const RegionRecords& record,
                                          SegmentResult& result) {
    std::vector<Candidate> candidates;
    long long next_tile_index = 0;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const RegionRecord& region = regions[i];
        if (!include_types.contains(region.type)) {
            ++result.segments_skipped_other;
            continue;
        }
        if (region.duration < duration_sec) {
            const long long index = options.tile ? next_tile_index++ : static_cast<long long>(i);
            result.records.push_back(record(index, region, region.start, region.end, 0.0, STATUS_SKIPPED_TOO_SHORT));
            ++result.segments_skipped_other;
            continue;
        }
        const long long start_ms = seconds_to_ms(region.start);
        const long long tiles = options.tile ? std::max(1LL, seconds_to_ms(region.duration) / segment_ms) : 1;
        for (long long t = 0; t < tiles; ++t) {
            // A region may run past the decoded audio: its first excerpt is then cut short, as
            // without tiling, but no further tile is made that the audio cannot fill.
            if (t > 0 && start_ms + (t + 1) * segment_ms > audio.length_ms()) break;
            const long long index = options.tile ? next_tile_index++ : static_cast<long long>(i);
            const long long tile_start = start_ms + t * segment_ms;
            // A file shorter than a whole millisecond gives no excerpt: too short, as fixed mode
            // drops such a file's remainder.
            if (audio.length_ms() == 0) {
                result.records.push_back(record(index, region, region.start, region.end, 0.0, STATUS_SKIPPED_TOO_SHORT));
                ++result.segments_skipped_other;
                break;
            }
            // Measured here only for the filter; otherwise only the excerpts kept are measured.
            // A slice past the end of the audio comes back short.
            std::optional<double> level;
            if (options.silence_thresh_dbfs) {
                level = audio.slice_ms(tile_start, tile_start + segment_ms).level_dbfs();
                if (is_silent(*level, *options.silence_thresh_dbfs)) {
                    result.records.push_back(record(index, region, ms_to_sec(tile_start),
                                                    ms_to_sec(tile_start + segment_ms), *level, STATUS_SKIPPED_SILENT));
                    ++result.segments_skipped_silent;
                    continue;
                }
            }
            const ConfidenceOptions& conf = options.confidence;
            const auto own = conf.type_min.find(region.type);
            const std::optional<double> threshold =
                own != conf.type_min.end() ? std::optional<double>(own->second) : conf.min_confidence;
            if (threshold && region.confidence < *threshold) {
                result.records.push_back(record(index, region, ms_to_sec(tile_start), ms_to_sec(tile_start + segment_ms),
                                                level.value_or(0.0), STATUS_SKIPPED_LOW_CONFIDENCE));
                ++result.segments_skipped_other;
                continue;
            }
            candidates.push_back({index, &region, tile_start, tile_start + segment_ms, level});
        }
    }
    return candidates;
}

// The cap per type: per type, the most confident; among equals the earlier, so the choice
// depends on the file alone (shards and resumed runs agree). The others are recorded as over it.
void cap_candidates_per_type(std::vector<Candidate>& candidates, long long cap, const RegionRecords& record,
                             SegmentResult& result) {
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return candidates[a].region->confidence > candidates[b].region->confidence;
    });
    std::map<std::string, long long> taken;
    std::vector<bool> keep(candidates.size(), false);
    for (std::size_t i : order)
        if (taken[candidates[i].region->type]++ < cap) keep[i] = true;
    std::vector<Candidate> kept;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        if (keep[i]) {
            kept.push_back(c);
            continue;
        }
        result.records.push_back(record(c.index, *c.region, ms_to_sec(c.start_ms), ms_to_sec(c.end_ms),
                                        c.level.value_or(0.0), STATUS_SKIPPED_OVER_CAP));
        ++result.segments_skipped_other;
    }
    candidates = std::move(kept);
}

// The one-per-file pick: the others are recorded as not selected.
void keep_one_candidate(std::vector<Candidate>& candidates, const std::string& input_path,
                        const RegionRecords& record, SegmentResult& result) {
    if (candidates.empty()) return;
    const std::size_t chosen = pick_one_index(input_path, candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i == chosen) continue;
        const Candidate& c = candidates[i];
        result.records.push_back(record(c.index, *c.region, ms_to_sec(c.start_ms), ms_to_sec(c.end_ms), 0.0,
                                        STATUS_SKIPPED_NOT_SELECTED));
        ++result.segments_skipped_other;
    }
    Candidate keep = std::move(candidates[chosen]);
    candidates.clear();
    candidates.push_back(std::move(keep));
}

// Only the candidates left are cut: measured now (unless the filter did), read again as they
// are written. A slice past the end of the audio comes back short.
std::vector<PendingExcerpt> pending_excerpts(const std::vector<Candidate>& candidates, const SpooledAudio& audio,
                                             const std::string& output_format, const RegionRecords& record) {
    std::vector<PendingExcerpt> pending;
    pending.reserve(candidates.size());
    const AudioClip shape = audio.slice_ms(0, 0);
    for (const Candidate& c : candidates) {
        const double level = c.level ? *c.level : audio.slice_ms(c.start_ms, c.end_ms).level_dbfs();
        pending.push_back({shape,
                           record(c.index, *c.region, ms_to_sec(c.start_ms), ms_to_sec(c.end_ms), level, ""),
                           "_" + c.region->type + fixed_excerpt_tail(c.index, output_format),
                           [&audio, start = c.start_ms, end = c.end_ms] { return audio.slice_ms(start, end); }});
    }
    return pending;
}

}  // namespace

namespace {

// The trained Segmenter, built as Segmenter() builds it, with its steps told.
std::unique_ptr<RegionAnalyser> trained_segmenter(const TrainingProgressCallback& progress, ClassifierKind kind) {
    constexpr int STEPS = 3;
    auto step = [&](int done, const char* what) {
        if (progress) progress(done, STEPS, what);
    };
    step(0, "window classifier");
    auto clf = std::make_unique<BFClassifier>(kind);
    step(1, "arousal and valence models");
    auto afp = std::make_unique<AffectPredict>();
    step(2, "analysis engine");
    auto built = std::make_unique<Segmenter>(std::make_unique<ModelScorer>(std::move(clf), std::move(afp)));
    step(STEPS, "");
    return built;
}

}  // namespace

const RegionAnalyser& get_shared_segmenter(const LogCallback& log_cb, ClassifierKind kind,
                                           const TrainingProgressCallback& progress) {
    std::lock_guard lock(segmenter_mutex);
    auto found = _shared_segmenters.find(kind);
    if (found != _shared_segmenters.end()) return *found->second;
    if (log_cb) log_cb(SEGMENTER_INIT_LINE);
    std::unique_ptr<RegionAnalyser> built =
        segmenter_builder ? segmenter_builder() : trained_segmenter(progress, kind);
    if (!built) throw std::runtime_error("the region classifier could not be built");
    const RegionAnalyser* kept = built.release();
    _shared_segmenters.emplace(kind, kept);
    return *kept;
}

const RegionAnalyser& get_segmenter_with_models(const std::string& models_file,
                                                const LogCallback& log_cb, ClassifierKind kind) {
    std::lock_guard lock(segmenter_mutex);
    auto found = segmenters_with_models.find(models_file);
    if (found != segmenters_with_models.end()) {
        check_classifier_kind(found->second.kind, models_file, kind);
        return *found->second.segmenter;
    }
    if (log_cb) log_cb("Loading BF classifier models: " + models_file);
    LoadedModels models = load_models(models_file);
    const ClassifierKind held = models.classifier->kind();
    check_classifier_kind(held, models_file, kind);
    std::cout << "classifier initialized" << std::endl;  // as when they are trained
    auto built = std::make_unique<Segmenter>(
        std::make_unique<ModelScorer>(std::move(models.classifier), std::move(models.affect)));
    const RegionAnalyser* kept = built.release();
    segmenters_with_models.emplace(models_file, WithModels{kept, held});
    return *kept;
}

void set_segmenter_builder(SegmenterBuilder builder) {
    std::lock_guard lock(segmenter_mutex);
    segmenter_builder = std::move(builder);
    for (auto& [kind, segmenter] : _shared_segmenters) delete segmenter;
    _shared_segmenters.clear();
}

long long confidence_skips(const SegmentResult& result) {
    long long n = 0;
    for (const auto& r : result.records)
        n += r.status == STATUS_SKIPPED_LOW_CONFIDENCE || r.status == STATUS_SKIPPED_OVER_CAP;
    return n;
}

SegmentResult extract_bf_classifier_segments(const RegionAnalyser& seg_engine,
                                             const std::string& input_path,
                                             const std::string& output_dir, double duration_sec,
                                             const RegionExportOptions& options) {
    if (!(duration_sec > 0)) throw std::invalid_argument("duration_sec must be > 0");
    positive_ms("duration_sec", duration_sec);
    // The analysis reads the file at its own settings, before (and apart from) the export decode.
    return export_regions(seg_engine.segment(input_path).regions, input_path, output_dir,
                          duration_sec, options);
}

SegmentResult export_regions(const std::vector<RegionRecord>& regions, const std::string& input_path,
                             const std::string& output_dir, double duration_sec,
                             const RegionExportOptions& options) {
    if (!(duration_sec > 0)) throw std::invalid_argument("duration_sec must be > 0");
    const long long segment_ms = positive_ms("duration_sec", duration_sec);
    const std::set<std::string>& include_types =
        options.include_types && !options.include_types->empty() ? *options.include_types
                                                                 : ALL_REGION_TYPES;

    if (options.on_regions) options.on_regions(regions);

    const SpooledAudio audio = load_excerpt_audio(input_path, options);
    if (options.on_audio) options.on_audio(audio);
    const std::string stem = file_stem(input_path);
    const std::string dest_dir = make_excerpt_folder(output_dir, options.split_label);

    SegmentResult result;
    result.source = input_path;
    result.output_dir = dest_dir;
    const RegionRecords record(input_path, options.split_label, options.confidence.any());
    std::vector<Candidate> candidates =
        candidate_excerpts(regions, audio, duration_sec, segment_ms, include_types, options, record, result);
    if (options.confidence.cap_per_type)
        cap_candidates_per_type(candidates, *options.confidence.cap_per_type, record, result);
    if (options.pick_one_random) keep_one_candidate(candidates, input_path, record, result);
    std::vector<PendingExcerpt> pending = pending_excerpts(candidates, audio, options.output_format, record);
    candidates.clear();
    write_excerpts(pending, dest_dir, stem, options, result);
    return result;
}

}  // namespace corvane
