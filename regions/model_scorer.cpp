// The trained models behind the Segmenter. Kept apart from the passes so that code driving the
// passes with another scorer does not pull in the models.
#include <iostream>

#include "regions/affect_predictor.h"
#include "regions/bf_classifier.h"
#include "regions/segmenter.h"

namespace corvane {

ModelScorer::ModelScorer(ClassifierKind kind)
    : clf(std::make_unique<BFClassifier>(kind)), afp(std::make_unique<AffectPredict>()) {}

ModelScorer::ModelScorer(std::unique_ptr<BFClassifier> clf_, std::unique_ptr<AffectPredict> afp_)
    : clf(std::move(clf_)), afp(std::move(afp_)) {}

ModelScorer::~ModelScorer() = default;

int ModelScorer::predict(const std::vector<double>& features) const { return clf->predict(features); }

std::array<double, 3> ModelScorer::predict_prob(const std::vector<double>& features) const {
    return clf->predict_prob(features);
}

double ModelScorer::predict_arousal(const std::vector<double>& Z) const {
    return afp->predict_arousal(Z);
}

double ModelScorer::predict_valence(const std::vector<double>& Z) const {
    return afp->predict_valence(Z);
}

double ModelScorer::calibrated_confidence(const RegionWindows& region, const std::string& type) const {
    return clf->calibration ? clf->calibration->region(region, type) : WindowScorer::calibrated_confidence(region, type);
}

Segmenter::Segmenter() : Segmenter(std::make_unique<ModelScorer>()) {}

}  // namespace corvane
