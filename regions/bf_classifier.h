#pragma once
// The window classifier: labels one analysis window 1 ("fore"), 2 ("back") or 3 ("backfore").
// Trained on construction from datasets/features_BF90.csv.

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace corvane {

class BFClassifier {
public:
    BFClassifier();  // reads and trains; prints "classifier initialized"
    // The same from another table of the same form (a user's own, from build-tables).
    explicit BFClassifier(const std::string& table_path);
    struct Pipeline;
    // Already trained parts (a saved models file); prints nothing.
    BFClassifier(std::vector<std::string> header, std::unique_ptr<Pipeline> pipe);
    ~BFClassifier();
    BFClassifier(const BFClassifier&) = delete;
    BFClassifier& operator=(const BFClassifier&) = delete;

    int predict(const std::vector<double>& features) const;
    std::array<double, 3> predict_prob(const std::vector<double>& features) const;

    std::vector<std::string> header;

    // Standardiser and ridge classifier: see regions/model_parts.h.
    const Pipeline& pipe() const { return *pipe_; }

private:
    std::unique_ptr<Pipeline> pipe_;
};

}  // namespace corvane
