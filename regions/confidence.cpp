/*
 * Turns the class probabilities of a region's windows into one confidence, fits corrections to it
 * from samples marked right or wrong, and stores the fit as tab-separated lines. fit_calibration
 * fits a slope and offset per type, then hands the same samples to fit_region_model, which boosts
 * one-split stumps over the region features. When applied, ConfidenceCalibration::region uses the
 * stumps if there are any and the per-type map otherwise. One type index runs through
 * probabilities, slopes, offsets and the one-hot features, so its order has to agree in all of
 * them.
 */
#include "regions/confidence.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "core/run_words.h"
#include "regions/segmenter.h"
#include "util/text_format.h"

namespace corvane {

namespace {

// Keeps logit finite: a raw value of 0 or 1 becomes about -13.8 or 13.8 instead of an infinity
// that would spoil the fit's sums.
constexpr double RAW_FLOOR = 1e-6;
// Pull of the fit towards slope 1 and offset 0, against a loss summed over windows: enough to
// keep a type with only right windows from running off, too little to matter with hundreds.
constexpr double PULL = 1.0;
// A slope above 0 keeps each type's map rising, so calibration never reverses the order of two
// regions of one type. The reader refuses slopes that are not above 0.
constexpr double MIN_SLOPE = 0.05;

// The region model's boosting: chosen on held-out folds of the shipped corpus.
constexpr int MODEL_ROUNDS = 300;
constexpr double MODEL_RATE = 0.1;
// Added to each side's curvature sum, so the divisor of a leaf value is at least 1 and sides with
// little evidence move the score less.
constexpr double MODEL_L2 = 1.0;
constexpr double MODEL_MIN_LEAF = 20;  // windows on either side of a split
constexpr std::size_t MODEL_CUTS = 32;  // candidate thresholds per feature: quantiles

double logit(double p) {
    p = std::clamp(p, RAW_FLOOR, 1.0 - RAW_FLOOR);
    return std::log(p / (1.0 - p));
}

// Each branch takes exp of a number that is not positive, so exp cannot overflow. The second form
// alone would give infinity over infinity for a large z.
double sigmoid(double z) { return z >= 0 ? 1.0 / (1.0 + std::exp(-z)) : std::exp(z) / (1.0 + std::exp(z)); }

// The penalised logistic loss of one type's map.
double map_loss(std::span<const ConfidenceSample> samples, int t, double a, double b) {
    // Has to stay the function whose gradient and curvature fit_calibration sums, pull included:
    // the step halving there compares its values to decide whether a Newton step helped.
    double loss = 0.5 * PULL * ((a - 1.0) * (a - 1.0) + b * b);
    for (const ConfidenceSample& s : samples) {
        if (s.type != t) continue;
        const double z = a * logit(s.raw) + b;
        // log(1 + e^z) - right * z, without overflow
        loss += (z > 0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z))) - (s.right ? z : 0.0);
    }
    return loss;
}

}  // namespace

// Same order as the initialiser at the end of region_features. The words are also written into
// calibration lines and looked up on reading, so renaming one makes existing stump lines fail to
// load.
const char* const REGION_FEATURE_NAMES[REGION_FEATURES] = {"mean",   "least",  "greatest", "spread",
                                                           "lead",   "passed", "before",   "after",
                                                           "fore",   "back",   "backfore"};

// Windows (0.7, 0.2, 0.1) and (0.4, 0.5, 0.1) with type 0 give mean 0.55, least 0.4, greatest 0.7,
// spread 0.15, lead (0.5 - 0.1) / 2 = 0.2 and passed 0.5, since the second window's top label is
// another type. An index outside 0 to 2 or a region without windows gives all zeros.
RegionFeatures region_features(const RegionWindows& region, int type) {
    RegionFeatures f{};
    if (type < 0 || type > 2 || region.windows.empty()) return f;
    const auto t = static_cast<std::size_t>(type);
    const double n = static_cast<double>(region.windows.size());
    double sum = 0.0, least = 1.0, greatest = 0.0, lead = 0.0, passed = 0.0;
    for (const auto& p : region.windows) {
        sum += p[t];
        least = std::min(least, p[t]);
        greatest = std::max(greatest, p[t]);
        double other = 0.0;
        for (std::size_t c = 0; c < 3; ++c)
            if (c != t) other = std::max(other, p[c]);
        lead += p[t] - other;
        // The top label, the first of equals, as the classifiers predict.
        std::size_t best = 0;
        for (std::size_t c = 1; c < 3; ++c)
            if (p[c] > p[best]) best = c;
        passed += best != t ? 1.0 : 0.0;
    }
    const double mean = sum / n;
    double square = 0.0;
    for (const auto& p : region.windows) square += (p[t] - mean) * (p[t] - mean);
    // A missing neighbour is marked -1, below any probability, so a stump can split it off from a
    // neighbour that merely scores low. The last three flags let one model over all types still
    // treat them differently.
    f = {mean, least, greatest, std::sqrt(square / n), lead / n, passed / n,
         region.before ? (*region.before)[t] : -1.0, region.after ? (*region.after)[t] : -1.0,
         type == 0 ? 1.0 : 0.0, type == 1 ? 1.0 : 0.0, type == 2 ? 1.0 : 0.0};
    return f;
}

// Gives -1 for an unknown word; callers test for that before using the result as an array index.
int region_type_index(const std::string& type) {
    const auto at = std::find(REGION_TYPE_WORDS.begin(), REGION_TYPE_WORDS.end(), type);
    return at == REGION_TYPE_WORDS.end() ? -1 : static_cast<int>(at - REGION_TYPE_WORDS.begin());
}

double region_confidence(std::span<const std::array<double, 3>> window_probabilities, const std::string& type) {
    const int t = region_type_index(type);
    if (t < 0 || window_probabilities.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& p : window_probabilities) sum += p[static_cast<std::size_t>(t)];
    // The mean can leave the range 0 to 1 slightly through rounding, hence the clamp.
    return std::clamp(sum / static_cast<double>(window_probabilities.size()), 0.0, 1.0);
}

// Works on log odds: with slope 0.5 and offset 0, a raw 0.8 has log odds 1.386, halved to 0.693,
// which maps back to 0.667. Slope 1 and offset 0 return the raw value, apart from the floor near 0
// and 1. An unknown type keeps its raw value.
double ConfidenceCalibration::apply(const std::string& type, double raw) const {
    const int t = region_type_index(type);
    if (t < 0) return raw;
    return sigmoid(slope[static_cast<std::size_t>(t)] * logit(raw) + offset[static_cast<std::size_t>(t)]);
}

double ConfidenceCalibration::model(const RegionFeatures& features) const {
    double z = bias;
    // A value equal to the threshold goes below, the same side as in the fit's bins; changing the
    // comparison in one place would make applied scores differ from fitted ones.
    for (const ConfidenceStump& s : stumps)
        z += features[static_cast<std::size_t>(s.feature)] <= s.threshold ? s.below : s.above;
    return sigmoid(z);
}

double ConfidenceCalibration::region(const RegionWindows& r, const std::string& type) const {
    const int t = region_type_index(type);
    if (t < 0 || r.windows.empty()) return 0.0;
    // Without stumps, as after a fit on too few samples, the mean probability goes through its
    // type's map. With stumps the slopes and offsets play no part.
    if (stumps.empty()) return apply(type, region_confidence(r.windows, type));
    return model(region_features(r, t));
}

// Each type is fitted on its own samples only. A type with none has a zero gradient at the start,
// so it stops at once with slope 1 and offset 0.
ConfidenceCalibration fit_calibration(std::span<const ConfidenceSample> samples) {
    ConfidenceCalibration c;
    for (int t = 0; t < 3; ++t) {
        // Newton's method on the penalised logistic loss in (slope, offset).
        double a = 1.0, b = 0.0;
        for (int iter = 0; iter < 100; ++iter) {
            double ga = PULL * (a - 1.0), gb = PULL * b;
            // Starting the diagonal at the pull keeps the matrix invertible even with no samples,
            // or when all of a type's raw values are equal.
            double haa = PULL, hab = 0.0, hbb = PULL;
            for (const ConfidenceSample& s : samples) {
                if (s.type != t) continue;
                const double x = logit(s.raw);
                const double p = sigmoid(a * x + b);
                const double r = p - (s.right ? 1.0 : 0.0);
                const double w = p * (1.0 - p);
                ga += r * x;
                gb += r;
                haa += w * x * x;
                hab += w * x;
                hbb += w;
            }
            const double det = haa * hbb - hab * hab;
            if (!(det > 0)) break;
            // The 2 by 2 system solved directly: the inverse curvature matrix times the gradient.
            double da = (hbb * ga - hab * gb) / det;
            double db = (haa * gb - hab * ga) / det;
            // Halved until the loss falls: a full step from the identity overshoots when the raw
            // values crowd near 0 or 1, and Newton then runs off (slopes in the thousands).
            const double before = map_loss(samples, t, a, b);
            double step = 1.0;
            while (step > 1e-6 && map_loss(samples, t, a - step * da, b - step * db) > before) step /= 2;
            da *= step;
            db *= step;
            a -= da;
            b -= db;
            if (std::abs(da) < 1e-10 && std::abs(db) < 1e-10) break;
        }
        // Applied after the fit: where confidence and outcome run against each other, a fitted
        // slope of -0.2 is stored as 0.05.
        c.slope[static_cast<std::size_t>(t)] = std::max(a, MIN_SLOPE);
        c.offset[static_cast<std::size_t>(t)] = b;
    }
    fit_region_model(samples, c);
    return c;
}

// Clears the old model before the size test, so too few samples leave no stumps and region() falls
// back to the per-type maps. Samples of all types are pooled.
void fit_region_model(std::span<const ConfidenceSample> samples, ConfidenceCalibration& c) {
    c.bias = 0.0;
    c.stumps.clear();
    const std::size_t n = samples.size();
    if (n < MIN_REGION_MODEL_WINDOWS) return;
    // Each feature's candidate thresholds, and each sample's bin: the first threshold at or
    // above its value, so a split at threshold k sends bins 0 to k below.
    std::vector<std::vector<double>> cuts(REGION_FEATURES);
    // Bins are worked out once, as the features do not change between rounds; each round then only
    // adds up gradients per bin instead of sorting again.
    std::vector<std::vector<std::uint16_t>> bin(REGION_FEATURES, std::vector<std::uint16_t>(n));
    for (std::size_t j = 0; j < REGION_FEATURES; ++j) {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = samples[i].features[j];
        std::sort(v.begin(), v.end());
        // With 320 samples the cuts are the sorted values at places 10, 20, up to 310. Repeats are
        // then dropped, so a 0 or 1 feature keeps two cuts at most.
        for (std::size_t q = 1; q < MODEL_CUTS; ++q) cuts[j].push_back(v[q * n / MODEL_CUTS]);
        cuts[j].erase(std::unique(cuts[j].begin(), cuts[j].end()), cuts[j].end());
        for (std::size_t i = 0; i < n; ++i)
            bin[j][i] = static_cast<std::uint16_t>(
                std::lower_bound(cuts[j].begin(), cuts[j].end(), samples[i].features[j]) - cuts[j].begin());
    }
    double share = 0.0;
    for (const ConfidenceSample& s : samples) share += s.right ? 1.0 : 0.0;
    // Keeps the starting log odds finite when all samples are right or all wrong: a share of 1
    // becomes 0.999, a bias of about 6.9.
    share = std::clamp(share / static_cast<double>(n), 1e-3, 1.0 - 1e-3);
    c.bias = std::log(share / (1.0 - share));
    std::vector<double> z(n, c.bias), g(n), h(n);
    // Each round takes the loss's gradient and curvature at the current scores and adds the one
    // stump that lowers the loss most by that estimate.
    for (int round = 0; round < MODEL_ROUNDS; ++round) {
        double G = 0.0, H = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double p = sigmoid(z[i]);
            g[i] = p - (samples[i].right ? 1.0 : 0.0);
            h[i] = p * (1.0 - p);
            G += g[i];
            H += h[i];
        }
        double best_gain = -1.0;
        ConfidenceStump best;
        for (std::size_t j = 0; j < REGION_FEATURES; ++j) {
            // One bin more than cuts, for values above the last cut. That bin has no threshold of
            // its own, so the scan below stops before it.
            const std::size_t bins = cuts[j].size() + 1;
            std::vector<double> gs(bins), hs(bins), count(bins);
            for (std::size_t i = 0; i < n; ++i) {
                gs[bin[j][i]] += g[i];
                hs[bin[j][i]] += h[i];
                count[bin[j][i]] += 1.0;
            }
            double GL = 0.0, HL = 0.0, CL = 0.0;
            for (std::size_t k = 0; k + 1 < bins; ++k) {
                GL += gs[k];
                HL += hs[k];
                CL += count[k];
                if (CL < MODEL_MIN_LEAF || static_cast<double>(n) - CL < MODEL_MIN_LEAF) continue;
                const double GR = G - GL, HR = H - HL;
                // The unsplit term, the same for all splits of a round, is left out since it
                // cannot change which is best. A side with gradient sum -10 and curvature sum 4
                // adds 100 / 5 = 20 and gets the leaf value 0.1 * 10 / 5 = 0.2.
                const double gain = GL * GL / (HL + MODEL_L2) + GR * GR / (HR + MODEL_L2);
                if (gain > best_gain) {
                    best_gain = gain;
                    best = {static_cast<int>(j), cuts[j][k], -MODEL_RATE * GL / (HL + MODEL_L2),
                            -MODEL_RATE * GR / (HR + MODEL_L2)};
                }
            }
        }
        // Gains are never negative, so this means no split left enough samples on both sides. The
        // counts are the same in each round, so going on would find nothing either.
        if (best_gain < 0) break;
        c.stumps.push_back(best);
        for (std::size_t i = 0; i < n; ++i)
            z[i] += samples[i].features[static_cast<std::size_t>(best.feature)] <= best.threshold ? best.below : best.above;
    }
}

// The gap per bin, weighted by its count: with 10 bins, confidences 0.82 and 0.88 share bin 8, and
// if one is right the result is |1 - 1.7| / 2 = 0.35.
double expected_calibration_error(std::span<const double> confidence, const std::vector<bool>& right, int bins) {
    if (confidence.size() != right.size()) throw std::invalid_argument("confidences and outcomes differ in number");
    if (confidence.empty() || bins < 1) return 0.0;
    std::vector<double> conf_sum(static_cast<std::size_t>(bins)), right_sum(static_cast<std::size_t>(bins));
    std::vector<long long> count(static_cast<std::size_t>(bins));
    for (std::size_t i = 0; i < confidence.size(); ++i) {
        // A confidence of exactly 1 would land one past the end; the clamp puts it into the last
        // bin.
        const auto b = static_cast<std::size_t>(
            std::clamp(static_cast<int>(std::floor(confidence[i] * bins)), 0, bins - 1));
        conf_sum[b] += confidence[i];
        right_sum[b] += right[i] ? 1.0 : 0.0;
        ++count[b];
    }
    double ece = 0.0;
    for (std::size_t b = 0; b < count.size(); ++b)
        if (count[b]) ece += std::abs(right_sum[b] - conf_sum[b]);
    return ece / static_cast<double>(confidence.size());
}

// The share that is right among the most confident fraction `keep`. Halves round up, so 0.5 of 5
// entries keeps 3; ties stay in input order. Keeping nothing gives 0.
double kept_precision(std::span<const double> confidence, const std::vector<bool>& right, double keep) {
    if (confidence.size() != right.size()) throw std::invalid_argument("confidences and outcomes differ in number");
    std::vector<std::size_t> order(confidence.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return confidence[a] > confidence[b]; });
    const auto n = static_cast<std::size_t>(std::llround(std::clamp(keep, 0.0, 1.0) * static_cast<double>(order.size())));
    if (n == 0) return 0.0;
    std::size_t good = 0;
    for (std::size_t i = 0; i < n; ++i) good += right[order[i]] ? 1 : 0;
    return static_cast<double>(good) / static_cast<double>(n);
}

// Returns nothing when the file cannot be opened or lacks a line for any of the three types under
// this classifier and digest. A malformed line throws, even one that belongs to another classifier
// or table, because numbers are parsed before `ours` is consulted.
std::optional<ConfidenceCalibration> read_shipped_calibration(const std::string& path, const std::string& classifier,
                                                              const std::string& table_md5) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    ConfidenceCalibration c;
    std::array<bool, 3> found{};
    long long line_no = 0;
    for (std::string line; std::getline(in, line);) {
        ++line_no;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream s(line);
        for (std::string field; std::getline(s, field, '\t');) f.push_back(field);
        auto bad = [&] { throw std::runtime_error(path + ", line " + std::to_string(line_no) + ": not a calibration line"); };
        // from_chars, not stod: the application runs under the user's locale.
        auto number = [&](const std::string& text) {
            double v = 0;
            auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            // Requires the whole field to be consumed, and rejects the infinities and NaN that
            // from_chars accepts.
            if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || !std::isfinite(v)) bad();
            return v;
        };
        const bool ours = f.size() > 2 && f[0] == classifier && f[1] == table_md5;
        if (f.size() == 4 && f[2] == "bias") {
            const double bias = number(f[3]);
            // A model starts at its bias line: one appended again replaces it.
            if (ours) {
                c.bias = bias;
                c.stumps.clear();
            }
            continue;
        }
        if (f.size() == 7 && f[2] == "stump") {
            const auto name = std::find_if(std::begin(REGION_FEATURE_NAMES), std::end(REGION_FEATURE_NAMES),
                                           [&](const char* n) { return f[3] == n; });
            if (name == std::end(REGION_FEATURE_NAMES)) bad();
            const ConfidenceStump stump{static_cast<int>(name - std::begin(REGION_FEATURE_NAMES)), number(f[4]),
                                        number(f[5]), number(f[6])};
            // Stumps are appended in file order, so they have to follow their bias line, which
            // clears those gathered before it.
            if (ours) c.stumps.push_back(stump);
            continue;
        }
        if (f.size() != 5) bad();
        const int t = region_type_index(f[2]);
        if (t < 0) bad();
        const double slope = number(f[3]), offset = number(f[4]);
        if (!(slope > 0)) bad();
        if (!ours) continue;
        // A later line for the same type overwrites the earlier one, so appended fits win.
        c.slope[static_cast<std::size_t>(t)] = slope;
        c.offset[static_cast<std::size_t>(t)] = offset;
        found[static_cast<std::size_t>(t)] = true;
    }
    if (!(found[0] && found[1] && found[2])) return std::nullopt;
    return c;
}

std::string shipped_calibration_lines(const std::string& classifier, const std::string& table_md5,
                                      const ConfidenceCalibration& c) {
    std::string out;
    // Has to list the types in the order of region_type_index, which the reader uses to put each
    // slope and offset back into its slot.
    const char* types[] = {TYPE_FORE, TYPE_BACK, TYPE_BACKFORE};
    for (std::size_t t = 0; t < 3; ++t)
        out += classifier + "\t" + table_md5 + "\t" + types[t] + "\t" + format_real(c.slope[t]) + "\t" +
               format_real(c.offset[t]) + "\n";
    if (c.stumps.empty()) return out;
    // Written ahead of the stumps because the reader drops any stumps it has gathered when it
    // meets a bias line.
    out += classifier + "\t" + table_md5 + "\tbias\t" + format_real(c.bias) + "\n";
    for (const ConfidenceStump& s : c.stumps)
        out += classifier + "\t" + table_md5 + "\tstump\t" + REGION_FEATURE_NAMES[s.feature] + "\t" +
               format_real(s.threshold) + "\t" + format_real(s.below) + "\t" + format_real(s.above) + "\n";
    return out;
}

}  // namespace corvane
