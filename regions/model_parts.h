#pragma once
// What the trained model holders keep: included by their sources, tests and benchmarks only,
// so that users of the holders do not compile Eigen.

#include <Eigen/Core>

#include "regions/affect_predictor.h"
#include "regions/bf_classifier.h"
#include "models/boosted_trees.h"
#include "models/random_forest.h"
#include "models/ridge_classifier.h"
#include "models/standard_scaler.h"

namespace corvane {

struct BFClassifier::Pipeline {
    ClassifierKind kind = ClassifierKind::ridge;
    ml::StandardScaler scaler;    // ridge only: trees need no scaling
    ml::RidgeClassifierCV ridge;  // classes 1, 2, 3
    ml::BoostedTreesClassifier boosted;  // classes 1, 2, 3
};

struct AffectPredict::Models {
    Eigen::VectorXd arousal_y;
    Eigen::MatrixXd arousal_X;  // the table's columns at AROUSAL_MASK, in mask order
    Eigen::VectorXd valence_y;
    Eigen::MatrixXd valence_X;  // the table's columns at VALENCE_MASK, in mask order
    ml::RandomForestRegressor arousal_model;
    ml::RandomForestRegressor valence_model;
};

}  // namespace corvane
