#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "models/table_fixture.h"
#include "regions/affect_predictor.h"
#include "regions/bf_classifier.h"
#include "regions/model_parts.h"
#include "regions/model_file.h"

namespace corvane {
namespace {

using ModelFile = testing::ResourceDir;

// Affect tables whose target follows two columns that both masks read.
std::vector<std::vector<double>> affect_table(int rows, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<std::vector<double>> out;
    for (int r = 0; r < rows; ++r) {
        std::vector<double> row;
        for (int c = 0; c < 603; ++c) row.push_back(noise(rng));
        row.push_back(row[27] - row[602] + 0.1 * noise(rng));
        out.push_back(row);
    }
    return out;
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

template <std::size_t N>
std::vector<double> masked(const std::vector<double>& x, const std::array<int, N>& mask) {
    std::vector<double> z;
    for (int c : mask) z.push_back(x[static_cast<size_t>(c)]);
    return z;
}

class SavedModels : public ModelFile {
protected:
    void SetUp() override {
        ModelFile::SetUp();
        write_rows("features_BF90.csv", "a,b,c", testing::three_classes(60, 603));
        write_rows("arousal_data.csv", "x", affect_table(80, 1));
        write_rows("valence_data.csv", "y", affect_table(70, 2));
        ::testing::internal::CaptureStdout();
        clf = std::make_unique<BFClassifier>();
        ::testing::internal::GetCapturedStdout();
        afp = std::make_unique<AffectPredict>();
        info = shipped_tables_info();
        file = (dir_ / "models.bin").string();
        save_models(file, *clf, *afp, info);
    }
    std::unique_ptr<BFClassifier> clf;
    std::unique_ptr<AffectPredict> afp;
    ModelsInfo info;
    std::string file;
};

TEST_F(SavedModels, LoadedModelsPredictBitForBitAsTheSavedOnes) {
    LoadedModels loaded = load_models(file);
    // Rows the models never saw, and far outside the training range.
    std::mt19937 rng(7);
    std::normal_distribution<double> wide(0.0, 5.0);
    for (int k = 0; k < 200; ++k) {
        std::vector<double> x(603);
        for (auto& v : x) v = wide(rng);
        ASSERT_EQ(loaded.classifier->predict(x), clf->predict(x));
        const auto p = clf->predict_prob(x), q = loaded.classifier->predict_prob(x);
        for (int c = 0; c < 3; ++c) ASSERT_EQ(bits(q[c]), bits(p[c])) << k;
        const auto za = masked(x, AffectPredict::AROUSAL_MASK), zv = masked(x, AffectPredict::VALENCE_MASK);
        ASSERT_EQ(bits(loaded.affect->predict_arousal(za)), bits(afp->predict_arousal(za))) << k;
        ASSERT_EQ(bits(loaded.affect->predict_valence(zv)), bits(afp->predict_valence(zv))) << k;
    }
    EXPECT_EQ(loaded.classifier->header, clf->header);
    EXPECT_EQ(loaded.affect->valence_header, afp->valence_header);
    EXPECT_EQ(loaded.affect->models().arousal_model.oob_score, afp->models().arousal_model.oob_score);
    // Saving what was loaded gives the same bytes.
    EXPECT_EQ(models_bytes(*loaded.classifier, *loaded.affect, loaded.info), read_bytes(file));
}

TEST_F(SavedModels, InfoNamesTheModelsTheirSizesAndTheTables) {
    const std::string text = describe_models(load_models(file));
    for (const std::string& part :
         {std::string("format: 1\n"), "size: " + std::to_string(read_bytes(file).size()) + " bytes\n",
          std::string("classifier: standardiser and ridge, 3 classes, 603 inputs"),
          std::string("arousal: random forest, 100 trees"), std::string("85 inputs"),
          std::string("183 inputs"), "table features_BF90.csv: md5 " + info.classifier_table_md5,
          "table valence_data.csv: md5 " + info.valence_table_md5})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_EQ(info.arousal_table_md5.size(), 32u);
    EXPECT_NE(info.arousal_table_md5, info.valence_table_md5);
}

TEST_F(SavedModels, DamagedOrForeignFilesAreRefusedWithTheirReason) {
    const std::string good = read_bytes(file);
    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x10;
    std::string other_version = good;
    other_version[8] = 2;
    struct Case { const char* name; std::string bytes; std::string message; };
    const Case cases[] = {
        {"empty", "", file + ": not a Corvane models file"},
        {"foreign", "a,b,c\n1,2,3\n", file + ": not a Corvane models file"},
        {"cut short", good.substr(0, good.size() - 100), file + ": damaged models file (its check does not match its contents)"},
        {"only the magic", good.substr(0, 12), file + ": damaged models file (cut short)"},
        {"one bit changed", flipped, file + ": damaged models file (its check does not match its contents)"},
        {"other version", other_version, file + ": models file format 2 is not supported (this program reads format 1)"},
    };
    for (const auto& c : cases) {
        write_bytes(file, c.bytes);
        try {
            load_models(file);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
    }
    EXPECT_THROW(load_models(file + ".missing"), std::system_error);
}

}  // namespace
}  // namespace corvane
