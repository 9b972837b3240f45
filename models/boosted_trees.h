#pragma once
// Gradient-boosted trees for classification, trained and run by XGBoost (its C API; this header
// does not include it). A multi-class softprob objective, a fixed seed and a fixed thread count:
// the same table gives the same model bytes on every machine. The model is kept and restored in
// XGBoost's own serialized form (Universal Binary JSON).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

namespace corvane::ml {

struct BoostedTreesSettings {
    int max_depth = 6;
    double learning_rate = 0.1;
    int rounds = 200;
    double colsample_bytree = 0.3;  // share of the columns each tree may use
    // Training only. One thread: the trees come out the same for any count, and OpenMP threads that
    // wait for a busy core cost more than they save (two took 3x the CPU time on a loaded machine).
    int threads = 1;
    int seed = 0;
};

class BoostedTreesClassifier {
public:
    BoostedTreesSettings settings;
    std::vector<double> classes;  // distinct targets, ascending; class i is XGBoost's label i

    BoostedTreesClassifier();
    ~BoostedTreesClassifier();
    BoostedTreesClassifier(BoostedTreesClassifier&&) noexcept;
    BoostedTreesClassifier& operator=(BoostedTreesClassifier&&) noexcept;

    // Needs at least two distinct targets. Throws std::runtime_error with XGBoost's message.
    void fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y);

    // XGBoost's model bytes, and a model restored from them (its classes given beside them).
    // Restoring throws std::runtime_error when XGBoost refuses the bytes or they disagree with
    // the classes.
    std::string model_bytes() const;
    void load_model_bytes(std::string_view bytes, std::vector<double> classes);

    bool fitted() const;
    Eigen::Index n_features() const;
    int boosted_rounds() const;

    // One probability per class, in class order. `rounds` > 0 uses only the first that many
    // rounds (to score fewer rounds without training again).
    Eigen::VectorXd predict_proba(const Eigen::VectorXd& x) const;
    Eigen::MatrixXd predict_proba(const Eigen::MatrixXd& X, int rounds = 0) const;
    // The most probable class; the first in class order when probabilities are equal.
    double predict(const Eigen::VectorXd& x) const;

private:
    struct Booster;
    std::unique_ptr<Booster> booster_;
};

// The XGBoost release the program runs with ("2.0.3"), as the library says.
std::string xgboost_release();

}  // namespace corvane::ml
