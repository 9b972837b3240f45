// The shipped training tables against the window vector that this build's Essentia produces:
// an Essentia release that adds, drops or reorders descriptors fails here, not in a user's run.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/paths.h"
#include "worker/essentia_engine.h"

namespace corvane {
namespace {

// Cuts at every comma and knows no quoting. An empty field after a last comma is dropped, so
// "1,2," gives two fields, and a carriage return would stay attached to the last one.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ',')) out.push_back(field);
    return out;
}

// Runs the engine once and keeps the result for later calls. The test below uses only the names,
// so the signal, a tone with a weaker sweep on top, just has to be something the extractor can
// analyse.
const WindowVector& engine_window() {
    static const WindowVector v = [] {
        EssentiaEngine engine(ANALYSIS_SAMPLE_RATE, 2048, 1024);
        ess::PoolAggregator aggregator(WINDOW_STATS);
        std::vector<float> signal(ANALYSIS_WINDOW);
        for (size_t i = 0; i < signal.size(); ++i)
            signal[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 330.0 * i / ANALYSIS_SAMPLE_RATE) +
                                           0.05 * std::sin(0.37 * i * i / 1e4));
        return window_feature_vector(engine.extractor, aggregator, signal.data(), signal.size());
    }();
    return v;
}

TEST(ShippedTables, ColumnsAreTheWindowVectorOfThisEssentia) {
    const auto& names = engine_window().names;
    ASSERT_GE(names.size(), 603u);  // the affect masks reach column 602
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"features_BF90.csv", "label"}, {"arousal_data.csv", "arousal"}, {"valence_data.csv", "valence"}};
    for (const auto& [name, target] : tables) {
        const std::string path = data_path("datasets", name);
        std::ifstream in(path);
        ASSERT_TRUE(in) << path;
        std::string header, first;
        std::getline(in, header);
        std::getline(in, first);
        auto columns = split(header);
        // Must stop the test on a mismatch, because the next lines take the last column off and
        // need at least one to be there.
        ASSERT_EQ(columns.size(), names.size() + 1) << name;
        // Compares order as well as content, since the values in a row are matched to descriptors
        // by position alone.
        EXPECT_EQ(std::vector<std::string>(columns.begin(), columns.end() - 1), names) << name;
        EXPECT_EQ(columns.back(), target) << name;
        EXPECT_EQ(split(first).size(), names.size() + 1) << name << ": first data row";
        EXPECT_LE(std::filesystem::file_size(path), 60u * 1024 * 1024) << name;
    }
}

TEST(ShippedTables, ClassifierTableIsBalancedAcrossTheThreeLabels) {
    std::ifstream in(data_path("datasets", "features_BF90.csv"));
    ASSERT_TRUE(in);
    std::string line;
    // Takes the header off first; its last field is no label and would fail the check in the loop.
    std::getline(in, line);
    std::array<long, 3> count{};
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const std::string label = line.substr(line.rfind(',') + 1);
        ASSERT_TRUE(label == "1" || label == "2" || label == "3") << label;
        // Label "1" goes to index 0 and "3" to index 2. The check above keeps the index within the
        // array.
        ++count[label[0] - '1'];
    }
    const double mean = (count[0] + count[1] + count[2]) / 3.0;
    // Each label may differ from the mean by a tenth of it: with a mean of 1000 rows, 900 to 1100
    // pass.
    for (int l = 0; l < 3; ++l) EXPECT_NEAR(count[l], mean, 0.1 * mean) << "label " << l + 1;
}

}  // namespace
}  // namespace corvane
