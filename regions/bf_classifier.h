#pragma once
// The window classifier: labels one analysis window 1 ("fore"), 2 ("back") or 3 ("backfore").
// Trained on construction from datasets/features_BF90.csv: a standardiser and a ridge classifier
// (the default), or gradient-boosted trees (a run's choice). Both give the passes three class
// probabilities.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "regions/confidence.h"

namespace corvane {

// Beside the classifier table: fitted calibrations by classifier and table digest.
inline constexpr const char* CALIBRATION_FILE = "calibration.tsv";

enum class ClassifierKind { ridge, boosted };

// "ridge", "boosted": the words of --classifier and of the models file's description.
std::string_view classifier_word(ClassifierKind kind);
// Throws std::invalid_argument for another word.
ClassifierKind classifier_kind(std::string_view word);

class BFClassifier {
public:
    // Reads and trains; prints "classifier initialized".
    explicit BFClassifier(ClassifierKind kind = ClassifierKind::ridge);
    // The same from another table of the same form (a user's own, from build-tables). Either
    // takes the calibration that CALIBRATION_FILE beside the table holds for this kind of
    // classifier and these very table bytes, if any.
    explicit BFClassifier(const std::string& table_path, ClassifierKind kind = ClassifierKind::ridge);
    struct Pipeline;
    // Already trained parts (a saved models file); prints nothing.
    BFClassifier(std::vector<std::string> header, std::unique_ptr<Pipeline> pipe);
    ~BFClassifier();
    BFClassifier(const BFClassifier&) = delete;
    BFClassifier& operator=(const BFClassifier&) = delete;

    int predict(const std::vector<double>& features) const;
    std::array<double, 3> predict_prob(const std::vector<double>& features) const;

    std::vector<std::string> header;
    // Maps region confidences to probabilities of being right; absent: raw confidences.
    std::optional<ConfidenceCalibration> calibration;
    // The calibration came from the file beside the tables, so a models file need not keep it:
    // loading finds it there again by the table's digest.
    bool calibration_shipped = false;

    ClassifierKind kind() const;
    // Standardiser and ridge classifier, or boosted trees: see regions/model_parts.h.
    const Pipeline& pipe() const { return *pipe_; }

private:
    std::unique_ptr<Pipeline> pipe_;
};

}  // namespace corvane
