#pragma once
// Arousal and valence regressors (random forests) over fixed selections of a window vector.
// Trained on construction from datasets/arousal_data.csv and datasets/valence_data.csv.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane {

class AffectPredict {
public:
    static const std::array<int, 85> AROUSAL_MASK;
    static const std::array<int, 183> VALENCE_MASK;

    AffectPredict();  // forests seeded from std::random_device
    explicit AffectPredict(std::uint64_t seed);  // reproducible forests, for tests and benchmarks
    // From other tables of the same form (a user's own, from build-tables).
    AffectPredict(const std::string& arousal_path, const std::string& valence_path, std::uint64_t seed);
    struct Models;
    // Already trained forests (a saved models file, without the training rows).
    AffectPredict(std::vector<std::string> arousal_header, std::vector<std::string> valence_header,
                  std::unique_ptr<Models> models);
    ~AffectPredict();
    AffectPredict(const AffectPredict&) = delete;
    AffectPredict& operator=(const AffectPredict&) = delete;

    // Z holds the vector's entries at the mask's positions, in mask order.
    double predict_arousal(const std::vector<double>& Z) const;
    double predict_valence(const std::vector<double>& Z) const;
    // Prints "arousal r-squared score: {score}" and "valence r-squared score: {score}".
    void model_stats() const;

    std::vector<std::string> arousal_header;
    std::vector<std::string> valence_header;

    // Training targets and masked inputs, and the two forests with their out-of-bag scores
    // (arousal_y, arousal_X, valence_y, valence_X, arousal_model, valence_model):
    // see regions/model_parts.h.
    const Models& models() const { return *models_; }

private:
    std::unique_ptr<Models> models_;
};

}  // namespace corvane
