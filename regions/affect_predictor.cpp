/*
 * Trains two random forest regressors, one for arousal and one for valence, from two tables, and
 * answers predictions from them. Training picks the masked columns out of each full table, while
 * the predict methods expect a vector whose entries were already picked in mask order, so they can
 * check only its length. The training constructors all end in the one that takes two paths; the
 * remaining one adopts finished forests.
 */
#include "regions/affect_predictor.h"

#include <iostream>
#include <random>
#include <stdexcept>

#include "util/paths.h"
#include "util/text_format.h"
#include "regions/model_parts.h"
#include "models/table.h"

namespace corvane {

// Positions count from 0 over a table's feature columns. Keep them ascending: masked_columns takes
// the last entry as the largest. Their order is also the order of the forest's inputs, so a forest
// trained under another order would read the wrong entries.
const std::array<int, 85> AffectPredict::AROUSAL_MASK{
    11, 27, 29, 30, 33, 34, 48, 80, 89, 98, 110, 117, 118, 127, 128, 131, 133, 146, 166, 171,
    203, 204, 219, 221, 236, 239, 261, 262, 264, 266, 267, 268, 343, 346, 347, 348, 349, 354,
    355, 356, 364, 377, 379, 382, 383, 397, 437, 448, 450, 455, 463, 467, 468, 475, 478, 485,
    487, 488, 491, 494, 497, 498, 508, 512, 518, 527, 529, 530, 531, 537, 539, 541, 544, 550,
    557, 560, 573, 576, 580, 583, 584, 588, 596, 599, 602
};

// The two masks overlap but are not interchangeable: column 27 is entry 1 of the arousal vector
// and entry 2 of the valence vector.
const std::array<int, 183> AffectPredict::VALENCE_MASK{
    0, 12, 27, 29, 31, 32, 33, 35, 37, 39, 42, 45, 46, 48, 49, 53, 55, 75, 79, 86, 87, 89, 91,
    93, 95, 104, 106, 118, 127, 131, 133, 134, 135, 138, 140, 148, 152, 155, 156, 157, 158, 159,
    161, 166, 175, 180, 182, 183, 185, 186, 187, 188, 189, 195, 197, 200, 206, 207, 216, 218,
    221, 227, 231, 242, 245, 248, 249, 254, 255, 256, 257, 264, 269, 270, 334, 335, 337, 339,
    341, 353, 354, 357, 360, 364, 366, 367, 369, 370, 371, 373, 374, 376, 377, 378, 380, 381,
    382, 384, 388, 389, 391, 393, 395, 398, 411, 412, 415, 416, 417, 418, 419, 423, 424, 425,
    431, 432, 433, 435, 436, 437, 438, 443, 445, 449, 451, 458, 461, 462, 466, 468, 469, 470,
    471, 473, 474, 475, 481, 482, 483, 485, 488, 489, 496, 497, 498, 499, 501, 505, 517, 518,
    521, 523, 526, 528, 529, 530, 534, 535, 537, 539, 540, 542, 543, 544, 545, 549, 550, 553,
    554, 555, 560, 563, 568, 573, 575, 577, 580, 583, 584, 585, 586, 599, 602
};

namespace {

// Fields not set here, min_samples_leaf among them, keep the defaults of ForestSettings.
ml::ForestSettings arousal_settings() {
    ml::ForestSettings s;
    s.max_depth = 20;
    s.min_samples_split = 5;
    return s;
}

ml::ForestSettings valence_settings() {
    ml::ForestSettings s;
    s.max_depth = 30;
    s.min_samples_split = 5;
    s.min_samples_leaf = 2;
    return s;
}

template <size_t N>
Eigen::MatrixXd masked_columns(const ml::Table& table, const std::array<int, N>& mask,
                               const std::string& path, const char* model) {
    // The last position is the highest, so this one comparison covers every column read below.
    // Both masks end at 602, so a table needs at least 603 feature columns.
    const Eigen::Index need = mask.back() + 1;
    if (table.X.cols() < need)
        throw std::runtime_error(path + ": the table has " + std::to_string(table.X.cols()) +
                                 " feature columns, the " + model + " model reads column " +
                                 std::to_string(mask.back()) + " and needs at least " +
                                 std::to_string(need));
    Eigen::MatrixXd out(table.X.rows(), static_cast<Eigen::Index>(N));
    // Column j of the result is table column mask[j]; for arousal, column 0 comes from 11 and
    // column 1 from 27.
    for (size_t j = 0; j < N; ++j) out.col(static_cast<Eigen::Index>(j)) = table.X.col(mask[j]);
    return out;
}

double predict_checked(const ml::RandomForestRegressor& model, const std::vector<double>& Z) {
    // The length has to be checked first, because the map below reads n_features doubles straight
    // from Z's buffer with no bounds check of its own.
    if (static_cast<Eigen::Index>(Z.size()) != model.n_features)
        throw std::invalid_argument("feature vector has " + std::to_string(Z.size()) +
                                    " entries, the model was trained on " +
                                    std::to_string(model.n_features));
    return model.predict(Eigen::Map<const Eigen::VectorXd>(Z.data(), model.n_features));
}

}  // namespace

AffectPredict::AffectPredict() : AffectPredict(std::random_device{}()) {}

AffectPredict::AffectPredict(std::uint64_t seed)
    : AffectPredict(data_path("datasets", "arousal_data.csv"), data_path("datasets", "valence_data.csv"), seed) {}

AffectPredict::AffectPredict(const std::string& arousal_path, const std::string& valence_path,
                             std::uint64_t seed) {
    // Both files are opened before either is parsed or trained on.
    ml::TableFile arousal_file = ml::open_table(arousal_path);
    ml::TableFile valence_file = ml::open_table(valence_path);
    ml::Table arousal = ml::parse_table(arousal_file);
    ml::Table valence = ml::parse_table(valence_file);

    auto models = std::make_unique<Models>();
    models->arousal_X = masked_columns(arousal, AROUSAL_MASK, arousal_path, "arousal");
    models->valence_X = masked_columns(valence, VALENCE_MASK, valence_path, "valence");
    models->arousal_y = std::move(arousal.y);
    models->valence_y = std::move(valence.y);

    // Both forest seeds come from this one generator, arousal first. Swapping the two fits, or
    // drawing another number between them, would change the forests that a given seed produces.
    std::mt19937_64 seeds(seed);
    models->arousal_model.settings = arousal_settings();
    models->arousal_model.fit(models->arousal_X, models->arousal_y, seeds());
    models->valence_model.settings = valence_settings();
    models->valence_model.fit(models->valence_X, models->valence_y, seeds());

    arousal_header = std::move(arousal.header);
    valence_header = std::move(valence.header);
    models_ = std::move(models);
}

AffectPredict::AffectPredict(std::vector<std::string> arousal_header_,
                             std::vector<std::string> valence_header_, std::unique_ptr<Models> models)
    : arousal_header(std::move(arousal_header_)),
      valence_header(std::move(valence_header_)),
      models_(std::move(models)) {}

// Defined here, where regions/model_parts.h is included, because unique_ptr needs the complete
// Models type to delete it and the header only declares that type.
AffectPredict::~AffectPredict() = default;

double AffectPredict::predict_arousal(const std::vector<double>& Z) const {
    return predict_checked(models_->arousal_model, Z);
}

double AffectPredict::predict_valence(const std::vector<double>& Z) const {
    return predict_checked(models_->valence_model, Z);
}

void AffectPredict::model_stats() const {
    // These are the out-of-bag scores kept with the forests, so nothing is computed again here.
    std::cout << "arousal r-squared score: " << format_fixed(models_->arousal_model.oob_score, 2) << "\n"
              << "valence r-squared score: " << format_fixed(models_->valence_model.oob_score, 2)
              << std::endl;
}

}  // namespace corvane
