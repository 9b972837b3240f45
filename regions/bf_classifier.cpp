#include "regions/bf_classifier.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "util/paths.h"
#include "util/text_format.h"
#include "regions/model_parts.h"
#include "models/table.h"

namespace corvane {
namespace {

const std::vector<double> CLASS_LABELS{1.0, 2.0, 3.0};

std::string label_text(double v) {
    if (v == static_cast<double>(static_cast<long long>(v))) return std::to_string(static_cast<long long>(v));
    return format_real(v);
}

}  // namespace

BFClassifier::BFClassifier() : BFClassifier(data_path("datasets", "features_BF90.csv")) {}

BFClassifier::BFClassifier(const std::string& path) {
    ml::Table table = ml::read_table(path);
    auto pipe = std::make_unique<Pipeline>();
    pipe->scaler.fit(table.X);
    const Eigen::MatrixXd Xs = pipe->scaler.transform(table.X);
    // The window labels are fixed; any other set of targets would give misnamed probabilities.
    std::vector<double> found(table.y.data(), table.y.data() + table.y.size());
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found != CLASS_LABELS) {
        std::string list;
        for (double v : found) list += (list.empty() ? "" : ", ") + label_text(v);
        throw std::runtime_error(path + ": the class labels must be 1, 2 and 3, found " + list);
    }
    pipe->ridge.fit(Xs, table.y);
    header = std::move(table.header);
    pipe_ = std::move(pipe);
    std::cout << "classifier initialized" << std::endl;
}

BFClassifier::BFClassifier(std::vector<std::string> header_, std::unique_ptr<Pipeline> pipe)
    : header(std::move(header_)), pipe_(std::move(pipe)) {}

BFClassifier::~BFClassifier() = default;

namespace {

Eigen::VectorXd scaled_input(const BFClassifier::Pipeline& pipe, const std::vector<double>& features) {
    const auto expected = pipe.scaler.mean.size();
    if (static_cast<Eigen::Index>(features.size()) != expected)
        throw std::invalid_argument("feature vector has " + std::to_string(features.size()) +
                                    " entries, the model was trained on " + std::to_string(expected));
    return pipe.scaler.transform(Eigen::Map<const Eigen::VectorXd>(features.data(), expected).eval());
}

}  // namespace

int BFClassifier::predict(const std::vector<double>& features) const {
    return static_cast<int>(pipe_->ridge.predict(scaled_input(*pipe_, features)));
}

std::array<double, 3> BFClassifier::predict_prob(const std::vector<double>& features) const {
    const Eigen::VectorXd p = ml::softmax(pipe_->ridge.decision_function(scaled_input(*pipe_, features)));
    return {p[0], p[1], p[2]};
}

}  // namespace corvane
