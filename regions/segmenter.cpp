/*
 * Turns a file's analysis windows into typed regions with averaged features, arousal, valence and
 * a confidence. Segmenter takes the windows from the analysis pool and has the scorer label each
 * one; the label passes then rewrite types in place, conjunction folds neighbours of equal type
 * together, and finalize_regions builds the results. The passes share one vector whose length
 * stays fixed: a window that has been merged away is marked TYPE_NONE rather than erased, so
 * indexes still match the windows' order in the file. Labels must be settled before conjunction
 * runs, because merging overwrites types, starts and feature sums.
 */
#include "regions/segmenter.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <unordered_map>

#include "util/text_format.h"
#include "regions/affect_predictor.h"
#include "regions/confidence.h"

namespace corvane {

namespace {

// End smoothing looks this many windows inward from each end.
constexpr int SMOOTHING_DEPTH = 2;
// Gap filling depth used by `segment`, for "fore" and then "backfore".
constexpr int GAP_DEPTH = 2;

const char* const VOTE_ORDER[] = {TYPE_FORE, TYPE_BACK, TYPE_BACKFORE};

// The type with most votes among the given windows; ties go to the first of VOTE_ORDER, so with
// no votes at all "fore" wins.
struct Votes {
    // Indexed like VOTE_ORDER, so both must keep the same length and order. A type outside that
    // list adds no vote.
    int counts[3] = {0, 0, 0};
    void add(const std::string& type) {
        for (int t = 0; t < 3; ++t)
            if (type == VOTE_ORDER[t]) ++counts[t];
    }
    const char* winner() const {
        int best = 0;
        // The strict comparison keeps the earlier type on a tie: one vote each for "back" and
        // "backfore" gives "back".
        for (int t = 1; t < 3; ++t)
            if (counts[t] > counts[best]) best = t;
        return VOTE_ORDER[best];
    }
};

void print_line(std::ostream& out, const std::string& line) { out << line << std::endl; }

}  // namespace

// Classifier labels count from 1 while VOTE_ORDER counts from 0, so a label cannot index that
// array directly.
std::string region_type_name(int label) {
    switch (label) {
        case 1: return TYPE_FORE;
        case 2: return TYPE_BACK;
        case 3: return TYPE_BACKFORE;
    }
    throw std::runtime_error("window classifier gave label " + std::to_string(label) +
                             ", which names no region type (expected 1, 2 or 3)");
}

// Each name is paired with the vector entry at its index, so the vector needs at least as many
// entries as there are names. The times follow from k alone, which makes window k end where window
// k + 1 starts; window_records replaces them with the analysed ones.
WindowRecord make_window_record(long long k, WindowVector wv, const WindowScorer& scorer) {
    WindowRecord w;
    w.features.reserve(wv.names.size());
    for (std::size_t i = 0; i < wv.names.size(); ++i)
        w.features.emplace_back(std::move(wv.names[i]), wv.vector[i]);
    w.type = region_type_name(scorer.predict(wv.vector));
    w.probabilities = scorer.predict_prob(wv.vector);
    // Moved only now, since both predictions above read the vector.
    w.vector = std::move(wv.vector);
    w.start = window_time(k);
    w.end = window_time(k + 1);
    w.count = 1;
    return w;
}

// Picks entries in the order of the mask, which must match the column order the affect models were
// trained on. A vector that is too short throws instead of being read past its end.
std::vector<double> masked_entries(const std::vector<double>& vector, std::span<const int> mask) {
    std::vector<double> z;
    z.reserve(mask.size());
    for (int index : mask) {
        if (index < 0 || static_cast<std::size_t>(index) >= vector.size())
            throw std::runtime_error("window feature vector has " + std::to_string(vector.size()) +
                                     " entries; the affect models need entry " +
                                     std::to_string(index));
        z.push_back(vector[index]);
    }
    return z;
}

// Only an end window typed "fore" is put to the vote, and its own type is not counted. With types
// fore, back, backfore the first window becomes "back"; a lone "fore" window gets no votes and
// stays "fore".
std::vector<WindowRecord>& margin_smoothing(std::vector<WindowRecord>& processed, std::ostream& out) {
    const int n = static_cast<int>(processed.size());
    if (n == 0) return processed;

    if (processed.front().type == TYPE_FORE) {
        Votes votes;
        for (int i = 1; i < std::min(SMOOTHING_DEPTH + 1, n); ++i) votes.add(processed[i].type);
        processed.front().type = votes.winner();
    }
    if (processed.back().type == TYPE_FORE) {
        Votes votes;
        // Starts at n - 3, or at 0 in a short file, and stops before the last window, so at most
        // two neighbours vote.
        for (int i = std::max(0, n - SMOOTHING_DEPTH - 1); i < n - 1; ++i) {
            print_line(out, "i =  " + std::to_string(i));
            votes.add(processed[i].type);
        }
        processed.back().type = votes.winner();
    }
    return processed;
}

// Fills gaps of up to k_depth windows between two windows of the category, whatever types lie in
// between. k_depth must be positive, or p could stop advancing.
std::vector<WindowRecord>& kmeans_clustering(std::vector<WindowRecord>& processed, int k_depth,
                                             const std::string& category) {
    const long long n = static_cast<long long>(processed.size());
    long long p = 0;
    while (p < n) {
        if (processed[p].type != category) {
            p += 1;
            continue;
        }
        // The farthest window of the category within reach closes the gap.
        long long q = p;
        // With depth 2 and types fore, back, backfore, fore, p = 0 looks as far as index 3, finds
        // q = 3 and turns all four into "fore".
        for (long long j = p + 1; j <= p + k_depth + 1 && j < n; ++j)
            if (processed[j].type == category) q = j;
        // A difference of 0 means no match within reach and 1 means the match is adjacent, so
        // neither leaves a gap to fill.
        if (q - p > 1) {
            for (long long j = p + 1; j <= q; ++j) processed[j].type = category;
            // Resuming at q, itself of the category, lets the next gap be closed from there.
            p = q;
        } else {
            p += k_depth;
        }
    }
    return processed;
}

// The result has the names and order of Da. Entries are matched by position first and by name
// where the orders differ; a name found only in Db is dropped, while one found only in Da throws.
FeatureMap sum_feature_dicts(const FeatureMap& Da, const FeatureMap& Db) {
    FeatureMap sum;
    sum.reserve(Da.size());
    std::unordered_map<std::string, double> lookup;  // only built when the orders differ
    for (std::size_t i = 0; i < Da.size(); ++i) {
        const auto& [name, value] = Da[i];
        if (i < Db.size() && Db[i].first == name) {
            sum.emplace_back(name, value + Db[i].second);
            continue;
        }
        if (lookup.empty())
            for (const auto& [other, v] : Db) lookup.emplace(other, v);
        auto it = lookup.find(name);
        if (it == lookup.end())
            throw std::runtime_error("cannot merge windows: feature '" + name +
                                     "' is missing from the earlier window");
        sum.emplace_back(name, value + it->second);
    }
    return sum;
}

// The divisor must not be zero; a window's count starts at 1 and grows only by merging.
FeatureMap avg_dict_items(const FeatureMap& D, long long a) {
    FeatureMap avg;
    avg.reserve(D.size());
    for (const auto& [name, value] : D) avg.emplace_back(name, value / static_cast<double>(a));
    return avg;
}

// Each window absorbs the one before it when the types match, so a run's totals roll forward into
// its last window. Three "fore" windows end as none, none and one "fore" with count 3, the first
// window's start and the sum of all three feature maps.
std::vector<RegionRecord> conjunction(std::vector<WindowRecord>& processed,
                                      const WindowScorer& scorer, std::ostream& out) {
    for (std::size_t i = 1; i < processed.size(); ++i) {
        WindowRecord& prev = processed[i - 1];
        WindowRecord& cur = processed[i];
        if (cur.type != prev.type) continue;
        cur.start = prev.start;
        cur.features = sum_feature_dicts(cur.features, prev.features);
        cur.count += prev.count;
        // Marked only after the comparison and the sums, which need the earlier window's type and
        // data.
        prev.type = TYPE_NONE;
    }
    print_line(out, "Finished conjunction");
    return finalize_regions(processed, scorer);
}

// Uses only the region's own windows, not its neighbours. ModelScorer falls back to this when its
// classifier has no calibration.
double WindowScorer::calibrated_confidence(const RegionWindows& region, const std::string& type) const {
    return region_confidence(region.windows, type);
}

// Expects the state conjunction leaves, where features are sums over count windows. Vector and
// probabilities are not merged, so arousal, valence and r.probabilities come from the region's
// last window while the features are averages over the whole run.
std::vector<RegionRecord> finalize_regions(const std::vector<WindowRecord>& processed,
                                           const WindowScorer& scorer) {
    std::vector<RegionRecord> regions;
    std::size_t run_start = 0;  // the first window merged into the next region
    for (std::size_t i = 0; i < processed.size(); ++i) {
        const WindowRecord& w = processed[i];
        if (w.type == TYPE_NONE) continue;
        RegionRecord r;
        r.type = w.type;
        r.duration = w.end - w.start;
        r.start = w.start;
        r.end = w.end;
        r.features = avg_dict_items(w.features, w.count);
        r.arousal = scorer.predict_arousal(masked_entries(w.vector, AffectPredict::AROUSAL_MASK));
        r.valence = scorer.predict_valence(masked_entries(w.vector, AffectPredict::VALENCE_MASK));
        r.probabilities = w.probabilities;
        // A window marked "none" was merged into the next one that is not.
        for (std::size_t j = run_start; j <= i; ++j) r.window_probabilities.push_back(processed[j].probabilities);
        // The neighbours are the single windows just outside the region, null at either end of the
        // file. For types none, none, fore, back, the first region covers windows 0 to 2, has no
        // window before it and has window 3 after it.
        const RegionWindows around{r.window_probabilities,
                                   run_start > 0 ? &processed[run_start - 1].probabilities : nullptr,
                                   i + 1 < processed.size() ? &processed[i + 1].probabilities : nullptr};
        run_start = i + 1;
        // Must come before r is moved into the list, as the confidence is worked out from r's
        // window probabilities.
        r.confidence = scorer.calibrated_confidence(around, r.type);
        regions.push_back(std::move(r));
    }
    return regions;
}

// The order affects the result: the "fore" pass may overwrite "backfore" windows inside a gap, and
// the later "backfore" pass sees only what is left and may overwrite "fore" in turn.
void label_passes(std::vector<WindowRecord>& processed, std::ostream& out) {
    margin_smoothing(processed, out);
    kmeans_clustering(processed, GAP_DEPTH, TYPE_FORE);
    kmeans_clustering(processed, GAP_DEPTH, TYPE_BACKFORE);
}

// Takes the windows by value because the passes and the merge rewrite them.
RegionSegments segment_windows(const std::string& afile, std::vector<WindowRecord> processed,
                               const WindowScorer& scorer, std::ostream& out) {
    if (processed.empty())
        throw std::runtime_error("no analysis window in " + afile + ": the file holds no audio");
    label_passes(processed, out);
    return {afile, conjunction(processed, scorer, out)};
}

// The default future is already fulfilled with empty windows, so waiting on it returns at once.
std::future<analysis::FileWindows> RegionAnalyser::start_analysis(const std::string&,
                                                                  const analysis::CancelFlag&) const {
    std::promise<analysis::FileWindows> none;
    none.set_value({});
    return none.get_future();
}

RegionSegments RegionAnalyser::segment(const std::string& afile) const {
    return segment(afile, start_analysis(afile, {}).get());
}

// The pool's readiness result is fetched before the start line is printed, so an exception from it
// means no Segmenter is built.
Segmenter::Segmenter(std::unique_ptr<WindowScorer> scorer)
    : scorer_(std::move(scorer)), out_(&std::cout) {
    analysis::AnalysisPool::shared().check_ready().get();
    std::cout << "engine start" << std::endl;
}

Segmenter::~Segmenter() = default;

std::future<analysis::FileWindows> Segmenter::start_analysis(const std::string& afile,
                                                            const analysis::CancelFlag& cancel) const {
    return analysis::AnalysisPool::shared().analyse_regions(afile, cancel);
}

RegionSegments Segmenter::segment(const std::string& afile, analysis::FileWindows windows) const {
    return segment_windows(afile, window_records(std::move(windows)), *scorer_, *out_);
}

// Gives the windows as the classifier labelled them, before any smoothing, gap filling or merging.
std::vector<WindowRecord> Segmenter::extract_regions(const std::string& afile) const {
    return window_records(start_analysis(afile, {}).get());
}

std::vector<WindowRecord> Segmenter::window_records(analysis::FileWindows windows) const {
    for (const auto& line : windows.lines) print_line(*out_, line);
    std::vector<WindowRecord> processed;
    processed.reserve(windows.vectors.size());
    for (std::size_t k = 0; k < windows.vectors.size(); ++k) {
        // The names are copied for every window because make_window_record moves them out of its
        // argument, while each vector is used once and can be moved.
        WindowRecord w = make_window_record(static_cast<long long>(k),
                                            {windows.names, std::move(windows.vectors[k])}, *scorer_);
        // starts and ends are read at the vector's index without a check, so they must be at least
        // as long as vectors.
        w.start = windows.starts[k];
        w.end = windows.ends[k];
        processed.push_back(std::move(w));
    }
    return processed;
}

std::vector<WindowRecord>& Segmenter::margin_smoothing(std::vector<WindowRecord>& processed) const {
    return corvane::margin_smoothing(processed, *out_);
}

std::vector<WindowRecord>& Segmenter::kmeans_clustering(std::vector<WindowRecord>& processed,
                                                        int k_depth,
                                                        const std::string& category) const {
    return corvane::kmeans_clustering(processed, k_depth, category);
}

std::vector<RegionRecord> Segmenter::conjunction(std::vector<WindowRecord>& processed) const {
    return corvane::conjunction(processed, *scorer_, *out_);
}

std::vector<RegionRecord> Segmenter::finalize_regions(const std::vector<WindowRecord>& processed) const {
    return corvane::finalize_regions(processed, *scorer_);
}

// The qualified name matters: unqualified, the call would find this member first and recurse
// without end.
FeatureMap Segmenter::sum_feature_dicts(const FeatureMap& Da, const FeatureMap& Db) {
    return corvane::sum_feature_dicts(Da, Db);
}

FeatureMap Segmenter::avg_dict_items(const FeatureMap& D, long long a) {
    return corvane::avg_dict_items(D, a);
}

}  // namespace corvane
