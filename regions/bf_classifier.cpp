/*
 * Trains a three-class classifier from a table, or takes over a pipeline built elsewhere, and
 * answers label and probability queries. The table path reads the file, checks its labels, fits
 * either the boosted model on raw inputs or a scaler followed by ridge, and then looks up a
 * calibration by the table's digest. Queries branch on the kind stored in the pipeline, so inputs
 * get the same treatment as in training. The calibration is only stored here; predictions do not
 * apply it.
 */
#include "regions/bf_classifier.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <stdexcept>

#include "util/md5.h"
#include "util/paths.h"
#include "util/text_format.h"
#include "regions/model_parts.h"
#include "models/table.h"
#include "runs/run_options.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Ascending, because the constructor compares it with the sorted distinct targets; predict_prob's
// order rests on it too.
const std::vector<double> CLASS_LABELS{1.0, 2.0, 3.0};

// Whole values print without decimals: 2.0 gives "2", while 2.5 goes to format_real.
std::string label_text(double v) {
    if (v == static_cast<double>(static_cast<long long>(v))) return std::to_string(static_cast<long long>(v));
    return format_real(v);
}

// --classifier offers exactly these kinds, in this order.
static_assert(CLASSIFIER_WORDS.size() == 2 && CLASSIFIER_WORDS[0] == "ridge" && CLASSIFIER_WORDS[1] == "boosted");

}  // namespace

std::string_view classifier_word(ClassifierKind kind) {
    return kind == ClassifierKind::boosted ? "boosted" : "ridge";
}

ClassifierKind classifier_kind(std::string_view word) {
    if (word == "ridge") return ClassifierKind::ridge;
    if (word == "boosted") return ClassifierKind::boosted;
    throw std::invalid_argument("unknown classifier '" + std::string(word) + "' (ridge or boosted)");
}

BFClassifier::BFClassifier(ClassifierKind kind) : BFClassifier(data_path("datasets", "features_BF90.csv"), kind) {}

BFClassifier::BFClassifier(const std::string& path, ClassifierKind kind) {
    const ml::TableFile file = ml::open_table(path);
    const fs::path beside = fs::path(path).parent_path() / CALIBRATION_FILE;
    // The table's digest finds its calibration; taken beside the parsing and training, so that a
    // run starts no later for it, and only when there is a file to look it up in.
    std::future<std::string> digest;
    // The task borrows file, which is declared before digest: if parsing or fitting throws, the
    // future's destructor waits for the task before file is destroyed.
    if (fs::exists(beside)) digest = std::async(std::launch::async, [&file] { return md5_hex(file.text); });
    ml::Table table = ml::parse_table(file);
    auto pipe = std::make_unique<Pipeline>();
    pipe->kind = kind;
    // The window labels are fixed; any other set of targets would give misnamed probabilities.
    std::vector<double> found(table.y.data(), table.y.data() + table.y.size());
    // std::unique drops only adjacent duplicates, hence the sort: 3, 1, 1, 2 becomes 1, 2, 3. A
    // table lacking a class fails as well.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found != CLASS_LABELS) {
        std::string list;
        for (double v : found) list += (list.empty() ? "" : ", ") + label_text(v);
        throw std::runtime_error(path + ": the class labels must be 1, 2 and 3, found " + list);
    }
    if (kind == ClassifierKind::boosted) {
        pipe->boosted.fit(table.X, table.y);
    } else {
        pipe->scaler.fit(table.X);
        pipe->ridge.fit(pipe->scaler.transform(table.X), table.y);
    }
    // Without a calibration file the future is invalid and the lookup is skipped; otherwise get()
    // waits for the digest and rethrows its error.
    if (digest.valid())
        calibration = read_shipped_calibration(beside.string(), std::string(classifier_word(kind)), digest.get());
    calibration_shipped = calibration.has_value();
    header = std::move(table.header);
    pipe_ = std::move(pipe);
    std::cout << "classifier initialized" << std::endl;
}

BFClassifier::BFClassifier(std::vector<std::string> header_, std::unique_ptr<Pipeline> pipe)
    : header(std::move(header_)), pipe_(std::move(pipe)) {}

// Defined where Pipeline is complete, which unique_ptr needs to delete it.
BFClassifier::~BFClassifier() = default;

ClassifierKind BFClassifier::kind() const { return pipe_->kind; }

namespace {

// Returns a view into the caller's vector, which must outlive it.
Eigen::Map<const Eigen::VectorXd> checked_input(Eigen::Index expected, const std::vector<double>& features) {
    if (static_cast<Eigen::Index>(features.size()) != expected)
        throw std::invalid_argument("feature vector has " + std::to_string(features.size()) +
                                    " entries, the model was trained on " + std::to_string(expected));
    return Eigen::Map<const Eigen::VectorXd>(features.data(), expected);
}

// eval() turns the view into a VectorXd, selecting transform's one-row overload.
Eigen::VectorXd scaled_input(const BFClassifier::Pipeline& pipe, const std::vector<double>& features) {
    return pipe.scaler.transform(checked_input(pipe.scaler.mean.size(), features).eval());
}

Eigen::VectorXd boosted_input(const BFClassifier::Pipeline& pipe, const std::vector<double>& features) {
    return checked_input(pipe.boosted.n_features(), features);
}

}  // namespace

int BFClassifier::predict(const std::vector<double>& features) const {
    if (pipe_->kind == ClassifierKind::boosted)
        return static_cast<int>(pipe_->boosted.predict(boosted_input(*pipe_, features)));
    return static_cast<int>(pipe_->ridge.predict(scaled_input(*pipe_, features)));
}

// Entries follow ascending labels, so p[0] belongs to class 1. Ridge scores 1, 0, -1 give about
// 0.67, 0.24, 0.09.
std::array<double, 3> BFClassifier::predict_prob(const std::vector<double>& features) const {
    const Eigen::VectorXd p = pipe_->kind == ClassifierKind::boosted
                                  ? pipe_->boosted.predict_proba(boosted_input(*pipe_, features))
                                  : ml::softmax(pipe_->ridge.decision_function(scaled_input(*pipe_, features)));
    return {p[0], p[1], p[2]};
}

}  // namespace corvane
