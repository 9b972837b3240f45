#include "regions/confidence.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "regions/segmenter.h"
#include "util/text_format.h"

namespace corvane {

namespace {

constexpr double RAW_FLOOR = 1e-6;
// Pull of the fit towards slope 1 and offset 0, against a loss summed over windows: enough to
// keep a type with only right windows from running off, too little to matter with hundreds.
constexpr double PULL = 1.0;
constexpr double MIN_SLOPE = 0.05;

double logit(double p) {
    p = std::clamp(p, RAW_FLOOR, 1.0 - RAW_FLOOR);
    return std::log(p / (1.0 - p));
}

double sigmoid(double z) { return z >= 0 ? 1.0 / (1.0 + std::exp(-z)) : std::exp(z) / (1.0 + std::exp(z)); }

}  // namespace

int region_type_index(const std::string& type) {
    if (type == TYPE_FORE) return 0;
    if (type == TYPE_BACK) return 1;
    if (type == TYPE_BACKFORE) return 2;
    return -1;
}

double region_confidence(std::span<const std::array<double, 3>> window_probabilities, const std::string& type) {
    const int t = region_type_index(type);
    if (t < 0 || window_probabilities.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& p : window_probabilities) sum += p[static_cast<std::size_t>(t)];
    return std::clamp(sum / static_cast<double>(window_probabilities.size()), 0.0, 1.0);
}

double ConfidenceCalibration::apply(const std::string& type, double raw) const {
    const int t = region_type_index(type);
    if (t < 0) return raw;
    return sigmoid(slope[static_cast<std::size_t>(t)] * logit(raw) + offset[static_cast<std::size_t>(t)]);
}

ConfidenceCalibration fit_calibration(std::span<const ConfidenceSample> samples) {
    ConfidenceCalibration c;
    for (int t = 0; t < 3; ++t) {
        // Newton's method on the penalised logistic loss in (slope, offset).
        double a = 1.0, b = 0.0;
        for (int iter = 0; iter < 100; ++iter) {
            double ga = PULL * (a - 1.0), gb = PULL * b;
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
            const double da = (hbb * ga - hab * gb) / det;
            const double db = (haa * gb - hab * ga) / det;
            a -= da;
            b -= db;
            if (std::abs(da) < 1e-10 && std::abs(db) < 1e-10) break;
        }
        c.slope[static_cast<std::size_t>(t)] = std::max(a, MIN_SLOPE);
        c.offset[static_cast<std::size_t>(t)] = b;
    }
    return c;
}

double expected_calibration_error(std::span<const double> confidence, const std::vector<bool>& right, int bins) {
    if (confidence.size() != right.size()) throw std::invalid_argument("confidences and outcomes differ in number");
    if (confidence.empty() || bins < 1) return 0.0;
    std::vector<double> conf_sum(static_cast<std::size_t>(bins)), right_sum(static_cast<std::size_t>(bins));
    std::vector<long long> count(static_cast<std::size_t>(bins));
    for (std::size_t i = 0; i < confidence.size(); ++i) {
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
        if (f.size() != 5) bad();
        const int t = region_type_index(f[2]);
        if (t < 0) bad();
        // from_chars, not stod: the application runs under the user's locale.
        auto number = [&](const std::string& text) {
            double v = 0;
            auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) bad();
            return v;
        };
        const double slope = number(f[3]), offset = number(f[4]);
        if (!(slope > 0) || !std::isfinite(slope) || !std::isfinite(offset)) bad();
        if (f[0] != classifier || f[1] != table_md5) continue;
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
    const char* types[] = {TYPE_FORE, TYPE_BACK, TYPE_BACKFORE};
    for (std::size_t t = 0; t < 3; ++t)
        out += classifier + "\t" + table_md5 + "\t" + types[t] + "\t" + format_real(c.slope[t]) + "\t" +
               format_real(c.offset[t]) + "\n";
    return out;
}

}  // namespace corvane
