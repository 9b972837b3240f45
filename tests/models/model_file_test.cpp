/*
 * Checks that trained models survive a trip through a models file and that bad files are refused.
 * The fixture writes small generated tables into a resource folder, trains a classifier and the
 * affect forests from them, and saves both to models.bin; each test then loads, alters or rewrites
 * that file. Predictions are compared by bit pattern, and saving loaded models again must give the
 * same bytes. Later tests patch single fields at offsets counted from the end of the file and
 * renew its closing MD5, so that the loader's structural checks are reached.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>

#include "models/table_fixture.h"
#include "regions/affect_predictor.h"
#include "regions/bf_classifier.h"
#include "regions/model_parts.h"
#include "regions/model_file.h"
#include "util/md5.h"

namespace corvane {
namespace {

using ModelFile = testing::ResourceDir;

// Affect tables whose target follows two columns that both masks read.
std::vector<std::vector<double>> affect_table(int rows, unsigned seed) {
    // A fixed seed gives the same table on each run. The arousal and valence tables use different
    // seeds and row counts, so their contents and digests differ.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<std::vector<double>> out;
    for (int r = 0; r < rows; ++r) {
        std::vector<double> row;
        for (int c = 0; c < 603; ++c) row.push_back(noise(rng));
        // The target goes last, as column 603 after inputs 0 to 602. The small noise term keeps it
        // from being an exact function of the two inputs.
        row.push_back(row[27] - row[602] + 0.1 * noise(rng));
        out.push_back(row);
    }
    return out;
}

std::string read_bytes(const std::string& path) {
    // Binary mode keeps line-end translation from changing the bytes. A file that cannot be opened
    // reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& bytes) {
    // The temporary stream replaces any earlier contents and is closed at the end of this
    // statement, so a load on the next line sees all the bytes.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ, while a NaN
// equals an identical NaN. Any rounding on the way through the file shows up.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Overwrites sizeof(T) bytes in place, in the machine's byte order. The type of v therefore
// decides how much is changed, and at + sizeof(T) must not pass the end of the string.
template <typename T>
void poke(std::string& bytes, std::size_t at, T v) {
    std::memcpy(bytes.data() + at, &v, sizeof v);
}

// A damaged file that still passes its check, as a reader of ours must expect of any writer.
void sign(std::string& bytes) {
    // The last 16 bytes of a models file are the MD5 of everything before them. The string must
    // hold at least 16 bytes, or the subtraction wraps around.
    const auto check = md5_digest(bytes.data(), bytes.size() - 16);
    std::memcpy(bytes.data() + bytes.size() - 16, check.data(), check.size());
}

// Picks the columns a forest was trained on, in the order of its mask. The forests take this
// shortened vector, not the full row, and x must be long enough for the largest index in the mask.
template <std::size_t N>
std::vector<double> masked(const std::vector<double>& x, const std::array<int, N>& mask) {
    std::vector<double> z;
    for (int c : mask) z.push_back(x[static_cast<size_t>(c)]);
    return z;
}

// GoogleTest builds a new fixture for each test, so each one trains its own models and may
// overwrite the file or change the classifier without affecting the others.
class SavedModels : public ModelFile {
protected:
    // The kind has to be fixed at construction because SetUp already uses it, both for the width
    // of the table and for the classifier it trains.
    explicit SavedModels(ClassifierKind kind = ClassifierKind::ridge) : kind_(kind) {}
    void SetUp() override {
        // The base set-up comes first, then the tables, then the models: the model constructors
        // are handed no data and learn from the tables written here.
        ModelFile::SetUp();
        // The trees train on fewer columns: as many as the ridge's would only cost time here.
        write_rows("features_BF90.csv", "a,b,c", testing::three_classes(60, inputs()));
        write_rows("arousal_data.csv", "x", affect_table(80, 1));
        write_rows("valence_data.csv", "y", affect_table(70, 2));
        ::testing::internal::CaptureStdout();
        // Standard output is captured around the training and dropped, which keeps it out of the
        // test log.
        clf = std::make_unique<BFClassifier>(kind_);
        ::testing::internal::GetCapturedStdout();
        afp = std::make_unique<AffectPredict>();
        // Taken once the tables are in place, since it carries their MD5 digests. The same info is
        // passed to each save, so files can be compared byte for byte.
        info = shipped_tables_info();
        file = (dir_ / "models.bin").string();
        save_models(file, *clf, *afp, info);
    }
    // The column count of the classifier table, and so the length of the vector the classifier
    // accepts. The affect tables keep 603 columns for either kind.
    int inputs() const { return kind_ == ClassifierKind::boosted ? 20 : 603; }
    ClassifierKind kind_;
    std::unique_ptr<BFClassifier> clf;
    std::unique_ptr<AffectPredict> afp;
    ModelsInfo info;
    std::string file;
};

class SavedBoostedModels : public SavedModels {
protected:
    SavedBoostedModels() : SavedModels(ClassifierKind::boosted) {}
};

// Covers the classifier's label and probabilities and both forests, then the headers and the
// out-of-bag score, which predictions alone would not show to be lost.
TEST_F(SavedModels, LoadedModelsPredictBitForBitAsTheSavedOnes) {
    LoadedModels loaded = load_models(file);
    // Rows the models never saw, and far outside the training range.
    std::mt19937 rng(7);
    // A spread of 5 against the training noise's 1 sends rows down branches that typical training
    // values would seldom reach.
    std::normal_distribution<double> wide(0.0, 5.0);
    for (int k = 0; k < 200; ++k) {
        std::vector<double> x(603);
        for (auto& v : x) v = wide(rng);
        ASSERT_EQ(loaded.classifier->predict(x), clf->predict(x));
        const auto p = clf->predict_prob(x), q = loaded.classifier->predict_prob(x);
        for (int c = 0; c < 3; ++c) ASSERT_EQ(bits(q[c]), bits(p[c])) << k;
        // The classifier reads the full row of 603 values, while each forest gets only the columns
        // of its own mask.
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

// Each part is searched for anywhere in the text, so this pins the wording and the numbers but not
// the order of the lines.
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
    // Changes a single bit in the middle of the file, far from the magic at the front and the
    // digest at the end, so only the check can notice it.
    flipped[good.size() / 2] ^= 0x10;
    std::string other_version = good;
    // Byte 8 is the lowest byte of the 32-bit format number that follows the 8-byte magic, so the
    // format becomes 6. The digest is left stale on purpose: the expected message shows that the
    // format is judged before the check.
    other_version[8] = 6;
    struct Case { const char* name; std::string bytes; std::string message; };
    // The cases follow the order of the loader's tests: magic, format, length, then digest. Twelve
    // bytes hold just the magic and the format number, so no digest can follow and the file is cut
    // short. Dropping 100 bytes leaves a file long enough to have a last 16 bytes, but they are
    // not the digest of the rest.
    const Case cases[] = {
        {"empty", "", file + ": not a Corvane models file"},
        {"foreign", "a,b,c\n1,2,3\n", file + ": not a Corvane models file"},
        {"cut short", good.substr(0, good.size() - 100), file + ": damaged models file (its check does not match its contents)"},
        {"only the magic", good.substr(0, 12), file + ": damaged models file (cut short)"},
        {"one bit changed", flipped, file + ": damaged models file (its check does not match its contents)"},
        {"other version", other_version, file + ": models file format 6 is not supported (this program reads formats 1 to 5)"},
    };
    for (const auto& c : cases) {
        write_bytes(file, c.bytes);
        try {
            load_models(file);
            // Reached only when the load did not throw; without it a damaged file that loads would
            // pass unnoticed.
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
    }
    // A file that cannot be opened is reported as a system error, apart from the messages about
    // contents.
    EXPECT_THROW(load_models(file + ".missing"), std::system_error);
}

TEST_F(SavedModels, ARidgeFileKeepsFormatOne) {
    // Written as before the boosted trees existed, so files of default runs keep their bytes
    // and older programs still read them.
    const std::string bytes = read_bytes(file);
    std::uint32_t version = 0;
    // Copied out with memcpy because a position inside a string need not be aligned for a 32-bit
    // read.
    std::memcpy(&version, bytes.data() + 8, sizeof version);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(load_models(file).classifier->kind(), ClassifierKind::ridge);
}

// The format follows from what the classifier carries: none of its own gives format 1, slopes and
// offsets give 4, and added stumps give 5. A calibration found beside the tables is marked as
// shipped and does not count as its own.
TEST_F(SavedModels, AnOwnCalibrationIsKeptInFormatFourAndAShippedOneFoundByTheTable) {
    ConfidenceCalibration own;
    own.slope = {1.5, 0.7, 2.0};
    own.offset = {-0.25, 0.5, 0.125};
    // Format 4 only for a calibration of its own; the file holds it bit for bit.
    clf->calibration = own;
    // Overwrites the fixture's file, so the comparison with read_bytes below is against this save
    // and not the one from SetUp.
    save_models(file, *clf, *afp, info);
    LoadedModels loaded = load_models(file);
    EXPECT_EQ(loaded.format, MODELS_FORMAT_CALIBRATED);
    ASSERT_TRUE(loaded.classifier->calibration);
    EXPECT_EQ(*loaded.classifier->calibration, own);
    EXPECT_FALSE(loaded.classifier->calibration_shipped);
    EXPECT_NE(describe_models(loaded).find("calibration: its own\n"), std::string::npos);
    EXPECT_EQ(models_bytes(*loaded.classifier, *loaded.affect, loaded.info), read_bytes(file));

    // With a region model, format 5, also bit for bit.
    ConfidenceCalibration modelled = own;
    modelled.bias = 1.0 / 3;
    // Thirds and long decimals have no short exact form, so a value stored with too few digits
    // would fail the equality below.
    modelled.stumps = {{2, 0.9123456789, -0.1 / 3, 1e-7}, {10, 0.5, 0.25, -2.5}};
    clf->calibration = modelled;
    save_models(file, *clf, *afp, info);
    loaded = load_models(file);
    EXPECT_EQ(loaded.format, MODELS_FORMAT_REGION_MODEL);
    ASSERT_TRUE(loaded.classifier->calibration);
    EXPECT_EQ(*loaded.classifier->calibration, modelled);
    EXPECT_EQ(models_bytes(*loaded.classifier, *loaded.affect, loaded.info), read_bytes(file));

    // Beside the shipped tables: a file without a calibration takes the one fitted for its table,
    // and only for its classifier and table digest.
    ConfidenceCalibration shipped;
    shipped.slope = {3.0, 3.0, 3.0};
    // Only the last entry matches both keys. The first has the right digest but the wrong
    // classifier, the second the right classifier but a wrong digest, and both carry another
    // calibration, so matching on one key alone would give the wrong values.
    write(CALIBRATION_FILE, shipped_calibration_lines("boosted", info.classifier_table_md5, own) +
                                shipped_calibration_lines("ridge", "0123", own) +
                                shipped_calibration_lines("ridge", info.classifier_table_md5, shipped));
    // Cleared so that the file holds no calibration; otherwise the classifier's own would be
    // stored and the shipped one not looked for.
    clf->calibration.reset();
    save_models(file, *clf, *afp, info);
    loaded = load_models(file);
    EXPECT_EQ(loaded.format, MODELS_FORMAT_RIDGE);
    ASSERT_TRUE(loaded.classifier->calibration);
    EXPECT_EQ(*loaded.classifier->calibration, shipped);
    EXPECT_TRUE(loaded.classifier->calibration_shipped);
    EXPECT_NE(describe_models(loaded).find("calibration: the shipped tables' calibration\n"), std::string::npos);
    // Saved again it stays format 1: the calibration is found again, not copied.
    EXPECT_EQ(models_bytes(*loaded.classifier, *loaded.affect, loaded.info), read_bytes(file));
    // A classifier trained from those tables finds it too.
    ::testing::internal::CaptureStdout();
    BFClassifier again;
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again.calibration);
    EXPECT_EQ(*again.calibration, shipped);
}

TEST_F(SavedBoostedModels, LoadedTreesPredictBitForBitAsTheSavedOnes) {
    LoadedModels loaded = load_models(file);
    ASSERT_EQ(loaded.classifier->kind(), ClassifierKind::boosted);
    std::mt19937 rng(9);
    std::normal_distribution<double> wide(0.0, 5.0);
    for (int k = 0; k < 100; ++k) {
        // The boosted classifier is trained on 20 columns and refuses other lengths, so rows here
        // follow inputs() instead of the 603 used for the ridge.
        std::vector<double> x(inputs());
        for (auto& v : x) v = wide(rng);
        ASSERT_EQ(loaded.classifier->predict(x), clf->predict(x));
        const auto p = clf->predict_prob(x), q = loaded.classifier->predict_prob(x);
        for (int c = 0; c < 3; ++c) ASSERT_EQ(bits(q[c]), bits(p[c])) << k;
        EXPECT_NEAR(p[0] + p[1] + p[2], 1.0, 1e-6);
    }
    // The predicted label is the most probable class.
    const auto x = testing::three_classes(3, inputs(), 5);
    for (const auto& row : x) {
        // The last value of a generated row is its class label, which is split off before
        // predicting and compared below.
        const std::vector<double> v(row.begin(), row.end() - 1);
        const auto p = clf->predict_prob(v);
        // Labels run from 1 to 3 while probabilities are indexed from 0, hence the added 1: a
        // largest value at index 2 means label 3.
        EXPECT_EQ(clf->predict(v), 1 + (std::max_element(p.begin(), p.end()) - p.begin()));
        EXPECT_EQ(clf->predict(v), row.back());
    }
    EXPECT_EQ(models_bytes(*loaded.classifier, *loaded.affect, loaded.info), read_bytes(file));
    // One column short of the 20 trained on: the length is checked instead of reading past the
    // end.
    EXPECT_THROW(clf->predict(std::vector<double>(19, 0.0)), std::invalid_argument);
}

// Compares the serialised trees and not just predictions, so any randomness or dependence on
// thread order in training would show.
TEST_F(SavedBoostedModels, SameTablesGiveTheSameTrees) {
    ::testing::internal::CaptureStdout();
    BFClassifier again(ClassifierKind::boosted);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.pipe().boosted.model_bytes(), clf->pipe().boosted.model_bytes());
}

TEST_F(SavedBoostedModels, InfoNamesTheBoostedTrees) {
    const std::string text = describe_models(load_models(file));
    // Rounds and depth are read from the trained model, so a change of the default settings does
    // not break this test.
    const auto& s = clf->pipe().boosted.settings;
    for (const std::string& part :
         {std::string("format: 3\n"),
          "classifier: boosted trees (XGBoost), 3 classes, 20 inputs, " + std::to_string(s.rounds) +
              " rounds, depth " + std::to_string(s.max_depth),
          std::string("arousal: random forest, 100 trees")})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

TEST_F(SavedBoostedModels, EveryFormatLoadsAndPredictsBitForBit) {
    // Format 2, as the boosted trees were first written, and format 3 with compact forests.
    const std::string compact = models_bytes(*clf, *afp, info, 3);
    EXPECT_EQ(compact, read_bytes(file));
    const std::string full = models_bytes(*clf, *afp, info, 2);
    // A node of these forests (at most 255 inputs) takes 9 bytes instead of 32; each forest
    // adds the byte of its code width.
    std::size_t nodes = 0;
    for (const auto* f : {&afp->models().arousal_model, &afp->models().valence_model})
        for (const auto& t : f->trees) nodes += t.nodes.size();
    // Each node saves 32 - 9 = 23 bytes, and the two forests give back one byte each for their
    // code width. With 10 nodes in all, that would be 230 - 2 = 228 bytes.
    EXPECT_EQ(full.size() - compact.size(), 23 * nodes - 2);
    EXPECT_THROW(models_bytes(*clf, *afp, info, 1), std::invalid_argument);  // format 1 holds no trees
    std::string described;
    for (const std::uint32_t format : {2u, 3u}) {
        SCOPED_TRACE(format);
        const std::string& bytes = format == 2 ? full : compact;
        write_bytes(file, bytes);
        const LoadedModels loaded = load_models(file);
        EXPECT_EQ(loaded.format, format);
        std::mt19937 rng(11);
        std::normal_distribution<double> wide(0.0, 5.0);
        for (int k = 0; k < 200; ++k) {
            std::vector<double> x(603);
            for (auto& v : x) v = wide(rng);
            const auto za = masked(x, AffectPredict::AROUSAL_MASK), zv = masked(x, AffectPredict::VALENCE_MASK);
            ASSERT_EQ(bits(loaded.affect->predict_arousal(za)), bits(afp->predict_arousal(za))) << k;
            ASSERT_EQ(bits(loaded.affect->predict_valence(zv)), bits(afp->predict_valence(zv))) << k;
            // Shortened only after both masks have read the full row: the boosted classifier takes
            // the first 20 columns, while the masks reach up to column 602.
            x.resize(static_cast<std::size_t>(inputs()));
            const auto p = clf->predict_prob(x), q = loaded.classifier->predict_prob(x);
            for (int c = 0; c < 3; ++c) ASSERT_EQ(bits(q[c]), bits(p[c])) << k;
        }
        const auto& m = loaded.affect->models();
        for (const auto& [a, saved] : {std::pair{&m.arousal_model, &afp->models().arousal_model},
                                       std::pair{&m.valence_model, &afp->models().valence_model}}) {
            ASSERT_EQ(a->trees.size(), saved->trees.size());
            // Trees are compared by node count and depth, not node by node, because format 3
            // stores nodes in preorder and not by the index they were grown with. The predictions
            // above cover their values.
            for (std::size_t t = 0; t < a->trees.size(); ++t) {
                ASSERT_EQ(a->trees[t].nodes.size(), saved->trees[t].nodes.size()) << t;
                EXPECT_EQ(a->trees[t].depth(), saved->trees[t].depth()) << t;
            }
            EXPECT_EQ(bits(a->oob_score), bits(saved->oob_score));
            EXPECT_EQ(a->n_features, saved->n_features);
            EXPECT_EQ(a->settings.max_depth, saved->settings.max_depth);
            EXPECT_EQ(a->settings.min_samples_leaf, saved->settings.min_samples_leaf);
        }
        // `models info` says the same of both but their format and size.
        const std::string text = describe_models(loaded);
        // Searching backwards from position 0 can match only at the start, so this says that the
        // text begins with the format line.
        EXPECT_EQ(text.rfind("format: " + std::to_string(format) + "\n", 0), 0u) << text;
        // Cuts off the format and size lines, which differ between the layouts. The first pass
        // stores the rest and the second compares with it.
        const std::string rest = text.substr(text.find("created: "));
        if (described.empty()) described = rest;
        EXPECT_EQ(rest, described);
        // Written again in its own format it keeps its bytes; in the newest, the forests come out
        // the same whichever layout they were read from.
        EXPECT_EQ(models_bytes(*loaded.classifier, *loaded.affect, loaded.info, format), bytes);
        EXPECT_EQ(models_bytes(*loaded.classifier, *loaded.affect, loaded.info), compact);
    }
}

// A forest of one tree on `inputs` inputs, its nodes in the order trees are grown: a split on
// input 1 whose left child splits on input `last`. In preorder: 0, 1, 3, 4, 2.
ml::RandomForestRegressor hand_forest(std::int32_t inputs = 3, std::int32_t last = 0) {
    ml::RandomForestRegressor f;
    f.n_features = inputs;
    f.oob_score = 0.5;
    auto& nodes = f.trees.emplace_back().nodes;
    nodes.resize(5);
    nodes[0] = {1, 1, 2, 10, 0.5, 0.25};
    nodes[1] = {last, 3, 4, 6, -1.0, 0.75};
    nodes[2] = {-1, 0, 0, 4, 0, 3.0};
    nodes[3] = {-1, 0, 0, 3, 0, 1.0};
    nodes[4] = {-1, 0, 0, 3, 0, 2.0};
    return f;
}

TEST_F(SavedBoostedModels, ForestsThatWouldMisleadPredictionAreRefused) {
    auto models = std::make_unique<AffectPredict::Models>();
    models->arousal_model = hand_forest();
    models->valence_model = hand_forest();
    const AffectPredict hand({"a"}, {"v"}, std::move(models));
    // The valence tree is the last thing before the check: format 2 keeps its five nodes of 32
    // bytes (feature, left, right, size, threshold, value), format 3 its nodes in preorder, a
    // byte's code and a double each, after the code width and the tree's node count.
    const std::size_t full_nodes = 16 + 5 * 32, compact_nodes = 16 + 5 * 9;
    struct Case {
        const char* name;
        std::uint32_t format;
        std::size_t at_from_end;  // the byte changed, counted back from the end
        std::uint64_t value;
        int width;
        std::string reason;  // empty: loads
    };
    // In format 2, node 1 starts 32 bytes after the root, its left child 4 bytes further on and
    // its right child 8; left = 1 makes the node its own child, and right = 5 is past the last
    // index, 4. In format 3, code 0 is a leaf and code n a split on input n - 1, so 4 means input
    // 3 where only 0 to 2 exist. The last node in preorder lies 4 * 9 bytes after the root; as a
    // split it would need children that do not follow.
    const Case cases[] = {
        {"format 2 as written", 2, 0, 0, 0, ""},
        {"format 2: a child before its parent (a loop)", 2, full_nodes - 32 - 4, 1, 4, "a tree node out of range"},
        {"format 2: a child beyond the tree", 2, full_nodes - 32 - 8, 5, 4, "a tree node out of range"},
        {"format 2: an input beyond the forest's", 2, full_nodes, 3, 4, "a tree node out of range"},
        {"format 2: a count far beyond the file", 2, full_nodes + 8, 1ull << 30, 8, "cut short"},
        {"format 3 as written", 3, 0, 0, 0, ""},
        {"format 3: an input beyond the forest's", 3, compact_nodes, 4, 1, "a tree node out of range"},
        {"format 3: a leaf where the tree goes on", 3, compact_nodes, 0, 1, "a tree node out of range"},
        {"format 3: a split where the tree ends", 3, compact_nodes - 4 * 9, 1, 1, "a tree cut short"},
        {"format 3: fewer nodes than the tree holds", 3, compact_nodes + 8, 4, 8, "a tree cut short"},
        {"format 3: more nodes than the tree holds", 3, compact_nodes + 8, 6, 8, "a tree node out of range"},
        {"format 3: a count far beyond the file", 3, compact_nodes + 8, 1ull << 30, 8, "a tree node out of range"},
        {"format 3: a tree without nodes", 3, compact_nodes + 8, 0, 8, "a tree without nodes"},
        {"format 3: codes wider than needed", 3, compact_nodes + 8 + 8 + 1, 2, 1,
         "a forest's node codes of the wrong width"},
    };
    for (const auto& c : cases) {
        std::string bytes = models_bytes(*clf, hand, info, c.format);
        // A width of 0 marks the untouched files, which must load; they show that the hand-made
        // forest itself is valid.
        if (c.width) {
            const std::size_t at = bytes.size() - c.at_from_end;
            if (c.width == 1) poke(bytes, at, static_cast<std::uint8_t>(c.value));
            if (c.width == 4) poke(bytes, at, static_cast<std::int32_t>(c.value));
            if (c.width == 8) poke(bytes, at, c.value);
            // Without a new digest each patched file would be refused for its check, and the
            // reason under test would not be reached.
            sign(bytes);
        }
        write_bytes(file, bytes);
        // Stays empty when the load throws, which ends the case at the test below. An untouched
        // file that throws still fails, because its empty reason does not match the message.
        std::optional<LoadedModels> loaded;
        try {
            loaded = load_models(file);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), file + ": damaged models file (" + c.reason + ")") << c.name;
        }
        if (!loaded) continue;
        // Not predicted with when damaged: a loop would never end.
        ASSERT_EQ(c.reason, "") << c.name << ": loaded";
        // Each leaf is reached by its own path.
        for (const auto& [x, value] : {std::pair{std::vector<double>{-2, 0, 0}, 1.0},
                                       {std::vector<double>{0, 0, 0}, 2.0}, {std::vector<double>{0, 1, 0}, 3.0}})
            EXPECT_EQ(loaded->affect->predict_valence(x), value) << c.name;
    }
}

TEST_F(SavedBoostedModels, CompactForestsOfManyInputsKeepTheirCodes) {
    // Codes of one, two and four bytes, each with its largest input.
    for (const auto& [inputs, bytes_per_node] : {std::pair{255, 9}, {256, 10}, {65535, 10}, {65536, 12}}) {
        auto models = std::make_unique<AffectPredict::Models>();
        // The second split uses the largest input, whose code equals the number of inputs. Code
        // 255 still fits one byte, 256 needs two, and 65536 needs four.
        models->arousal_model = hand_forest(inputs, inputs - 1);
        models->valence_model = hand_forest(inputs, inputs - 1);
        const AffectPredict hand({"a"}, {"v"}, std::move(models));
        const std::string full = models_bytes(*clf, hand, info, 2), compact = models_bytes(*clf, hand, info, 3);
        // Two forests of five nodes each. At 255 inputs that is 2 * (5 * 23 - 1) = 228 bytes
        // saved, at 256 it is 2 * (5 * 22 - 1) = 218, and at 65536 it is 2 * (5 * 20 - 1) = 198.
        EXPECT_EQ(full.size() - compact.size(), 2 * (5 * (32 - bytes_per_node) - 1)) << inputs;
        write_bytes(file, compact);
        const LoadedModels loaded = load_models(file);
        std::vector<double> x(static_cast<std::size_t>(inputs), 0.0);
        // Only the last input tells the two left leaves apart: -2 leads to value 1, and 0 to value
        // 2. A code that lost its upper bytes would no longer name this input.
        x.back() = -2;
        EXPECT_EQ(loaded.affect->predict_valence(x), 1.0) << inputs;
        x.back() = 0;
        EXPECT_EQ(loaded.affect->predict_arousal(x), 2.0) << inputs;
    }
}

TEST_F(SavedBoostedModels, ARunFolderKeepsTheChosenKindAndRefusesAnother) {
    const std::string ridge_file = (dir_ / "ridge.bin").string();
    ::testing::internal::CaptureStdout();
    // The ridge classifier is trained from the same tables as the fixture's boosted one, so the
    // two files differ in kind and not in their data.
    save_models(ridge_file, BFClassifier(ClassifierKind::ridge), *afp, info);
    ::testing::internal::GetCapturedStdout();

    const std::string run = (dir_ / "run").string();
    std::filesystem::create_directories(run);
    // Trained for the run when no file is given.
    ::testing::internal::CaptureStdout();
    const std::string kept = keep_run_models(run, std::nullopt, ClassifierKind::boosted);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(load_models(kept).classifier->kind(), ClassifierKind::boosted);

    // Each case asks for the kind that its file does not hold. The message has to name both kinds
    // and the option that would accept the file.
    struct Case { std::string given; ClassifierKind kind; std::string message; };
    const Case cases[] = {
        {ridge_file, ClassifierKind::boosted,
         ridge_file + " holds a ridge classifier, not the boosted one this run asks for (--classifier ridge uses it)."},
        {file, ClassifierKind::ridge,
         file + " holds a boosted classifier, not the ridge one this run asks for (--classifier boosted uses it)."},
    };
    for (const auto& c : cases) {
        const std::string other = (dir_ / "other").string();
        // Both cases share this folder, and creating it a second time is not an error.
        std::filesystem::create_directories(other);
        try {
            keep_run_models(other, c.given, c.kind);
            ADD_FAILURE() << c.given << ": taken";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // The refusal must come before anything is kept; a models.bin left here would put the
        // wrong kind of classifier in the run folder.
        EXPECT_FALSE(std::filesystem::exists(other + "/models.bin")) << c.given;
    }
}

}  // namespace
}  // namespace corvane
