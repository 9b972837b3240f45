// The Segmenter with trained models: small training tables made from real window vectors of
// generated audio, in a resource folder that data_path points at.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/label_track.h"
#include "models/table.h"
#include "regions/affect_predictor.h"
#include "regions/confidence.h"
#include "regions/table_builder.h"
#include "util/text_format.h"
#include "regions/bf_classifier.h"
#include "regions/segmenter.h"
#include "worker/essentia_engine.h"
#include "regions/wav_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Sections of three kinds, one window each: tone, noise, tone under noise.
std::vector<float> three_kinds(int windows, unsigned seed) {
    // A fixed seed gives the same noise on each run, and the tests use different seeds so that the
    // training, probe and corpus audio are not copies of one another.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.15);
    std::vector<float> x(static_cast<std::size_t>(windows) * ANALYSIS_WINDOW);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / ANALYSIS_SAMPLE_RATE;
        // Windows 0, 3, 6 are a 300 Hz tone and windows 1, 4, 7 are noise. Windows 2, 5, 8 are a
        // 380 Hz tone at half strength with noise added.
        const int kind = static_cast<int>(i / ANALYSIS_WINDOW) % 3;
        const double tone = 0.4 * std::sin(2 * M_PI * (300.0 + 40 * kind) * t);
        x[i] = static_cast<float>(kind == 0 ? tone : kind == 1 ? noise(rng) : 0.5 * tone + noise(rng));
    }
    return x;
}

// Takes the header from the first row, so there must be at least one row, the rows must share one
// order of names, and there must be a target for each.
void write_table(const fs::path& path, const std::vector<WindowVector>& rows,
                 const std::vector<double>& targets) {
    std::ofstream f(path, std::ios::binary);
    for (std::size_t i = 0; i < rows[0].names.size(); ++i) f << rows[0].names[i] << ",";
    f << "target\n";
    char buf[32];
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (double v : rows[r].vector) {
            // Seventeen significant digits bring a double back exactly. The longest such text,
            // with sign, exponent and comma, takes 25 characters and fits the buffer.
            std::snprintf(buf, sizeof buf, "%.17g,", v);
            f << buf;
        }
        std::snprintf(buf, sizeof buf, "%.17g\n", targets[r]);
        f << buf;
    }
}

// Analyses the training audio once for the suite and keeps the vectors for the tests to share. A
// test that needs tables writes them from these rows, and they are removed again after it.
class TrainedSegmenter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process number keeps test runs that happen at the same time out of each other's
        // folder.
        dir_ = fs::temp_directory_path() / ("corvane_trained_" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "datasets");
        testing::write_wav(dir_ / "train.wav", three_kinds(12, 1), ANALYSIS_SAMPLE_RATE, 1);
        testing::write_wav(dir_ / "probe.wav", three_kinds(7, 2), ANALYSIS_SAMPLE_RATE, 1);
        ::testing::internal::CaptureStdout();
        {
            // The inner block destroys the engine while stdout is still captured, so what it
            // prints from start to end stays out of the test output.
            EssentiaEngine engine(22050, 2048, 1024);
            rows_ = new std::vector<WindowVector>(file_window_vectors(engine, (dir_ / "train.wav").string()));
        }
        ::testing::internal::GetCapturedStdout();
    }
    static void TearDownTestSuite() {
        delete rows_;
        fs::remove_all(dir_);
    }
    void SetUp() override {
        // Has to be in place before a Segmenter is constructed, since construction reads the
        // training tables.
        setenv("CORVANE_PACKAGED", "1", 1);
        setenv("CORVANE_RESOURCE_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("CORVANE_PACKAGED");
        unsetenv("CORVANE_RESOURCE_DIR");
        // Removing the tables lets the test for a missing table find none, in whatever order the
        // tests run.
        for (const char* name : {"features_BF90.csv", "arousal_data.csv", "valence_data.csv"})
            fs::remove(dir_ / "datasets" / name);
    }
    void write_all_tables() const {
        std::vector<double> labels, arousal, valence;
        for (std::size_t r = 0; r < rows_->size(); ++r) {
            // Row r is window r of the training audio, so r % 3 is its kind: tone gets label 1,
            // noise 2 and the mix 3. Arousal runs -0.05, 0.05, 0.15 and valence 0.3, 0.1, -0.1
            // over the same kinds.
            labels.push_back(static_cast<double>(1 + r % 3));
            arousal.push_back(0.1 * static_cast<double>(r % 3) - 0.05);
            valence.push_back(0.3 - 0.2 * static_cast<double>(r % 3));
        }
        write_table(dir_ / "datasets" / "features_BF90.csv", *rows_, labels);
        write_table(dir_ / "datasets" / "arousal_data.csv", *rows_, arousal);
        write_table(dir_ / "datasets" / "valence_data.csv", *rows_, valence);
    }

    static fs::path dir_;
    static std::vector<WindowVector>* rows_;
};

fs::path TrainedSegmenter::dir_;
std::vector<WindowVector>* TrainedSegmenter::rows_ = nullptr;

TEST_F(TrainedSegmenter, TrainsBeforeTheEngineAndScoresWindowsAndRegionsWithTheModels) {
    write_all_tables();
    ::testing::internal::CaptureStdout();
    Segmenter segmenter;
    const std::string construction = ::testing::internal::GetCapturedStdout();
    const auto classifier_line = construction.find("classifier initialized\n");
    const auto engine_line = construction.find("engine start\n");
    ASSERT_NE(classifier_line, std::string::npos) << construction;
    ASSERT_NE(engine_line, std::string::npos) << construction;
    // The order of the two printed lines shows that training was finished before the engine
    // started.
    EXPECT_LT(classifier_line, engine_line);

    // The cast gives null if the segmenter uses another kind of scorer, and the models are needed
    // below to work out the expected values.
    const auto* models = dynamic_cast<const ModelScorer*>(&segmenter.scorer());
    ASSERT_NE(models, nullptr);

    std::ostringstream out;
    segmenter.set_diagnostics(out);
    const std::string probe = (dir_ / "probe.wav").string();
    auto windows = segmenter.extract_regions(probe);
    ASSERT_EQ(windows.size(), 7u);
    for (const auto& w : windows) {
        EXPECT_EQ(w.type, region_type_name(models->clf->predict(w.vector)));
        EXPECT_EQ(w.probabilities, models->clf->predict_prob(w.vector));
    }

    auto result = segmenter.segment(probe);
    ASSERT_FALSE(result.regions.empty());
    EXPECT_EQ(result.regions.back().end, window_time(7));
    // Each region is scored on the vector of its last window; ends are window boundaries.
    for (const auto& region : result.regions) {
        // The end divided by the window length is the number of windows up to it, and rounding
        // absorbs floating-point error. A region that ends at window_time(7) gives 7 - 1 = 6, the
        // last of the seven windows. The next line checks that the end lies exactly on a boundary.
        long long last = std::llround(region.end * ANALYSIS_SAMPLE_RATE / ANALYSIS_WINDOW) - 1;
        ASSERT_EQ(window_time(last + 1), region.end);
        const auto& v = windows[static_cast<std::size_t>(last)].vector;
        EXPECT_EQ(region.arousal,
                  models->afp->predict_arousal(masked_entries(v, AffectPredict::AROUSAL_MASK)));
        EXPECT_EQ(region.valence,
                  models->afp->predict_valence(masked_entries(v, AffectPredict::VALENCE_MASK)));
        EXPECT_EQ(region.probabilities, windows[static_cast<std::size_t>(last)].probabilities);
    }
}

TEST_F(TrainedSegmenter, AMissingClassifierTableEndsConstructionBeforeTheEngine) {
    ::testing::internal::CaptureStdout();
    // Each path ends the capture before it reports, because a capture left open would swallow
    // later output and block the next one.
    try {
        Segmenter segmenter;
        ::testing::internal::GetCapturedStdout();
        FAIL() << "built a Segmenter without training tables";
    } catch (const std::exception& e) {
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string(e.what()).find("features_BF90.csv"), std::string::npos) << e.what();
        EXPECT_EQ(printed.find("engine start"), std::string::npos) << printed;
    }
}


// The round trip of a reviewer's correction: a long recording whose content changes, its regions
// exported as a label track, one span relabelled, the tables built from the corrected track, and
// the classifier trained again labels the corrected windows as corrected.
TEST_F(TrainedSegmenter, ACorrectedLabelTrackTeachesTheCorrection) {
    // The first Segmenter below trains on these tables, and its regions are what gets corrected.
    write_all_tables();
    const fs::path rec = dir_ / "rec", corpus = dir_ / "corpus";
    fs::create_directories(rec);
    // Three windows of each kind, then three of a tone that no other window holds (the windows
    // the reviewer corrects: the same sound under two labels could not be learnt).
    std::vector<float> audio;
    for (int kind : {0, 1, 2}) {
        const auto part = three_kinds(3 * 3, 10 + kind);
        for (int w = 0; w < 3; ++w) {
            // Picks the windows of one kind out of the repeating pattern: for kind 1 these are
            // windows 1, 4 and 7. The recording then holds three windows each of tone, noise and
            // mix.
            const auto from = part.begin() + (3 * w + kind) * ANALYSIS_WINDOW;
            audio.insert(audio.end(), from, from + ANALYSIS_WINDOW);
        }
    }
    for (int i = 0; i < 3 * ANALYSIS_WINDOW; ++i)
        audio.push_back(static_cast<float>(0.3 * std::sin(2 * M_PI * 1700.0 * i / ANALYSIS_SAMPLE_RATE)));
    testing::write_wav(rec / "long.wav", audio, ANALYSIS_SAMPLE_RATE, 1);
    // One window per label folder, so each label still has rows if the corrected track leaves one
    // of them out.
    for (int l = 0; l < 3; ++l) {
        fs::create_directories(corpus / LABEL_FOLDERS[l]);
        const auto part = three_kinds(3, 20 + l);
        testing::write_wav(corpus / LABEL_FOLDERS[l] / "a.wav",
                           std::vector<float>(part.begin() + l * ANALYSIS_WINDOW, part.begin() + (l + 1) * ANALYSIS_WINDOW),
                           ANALYSIS_SAMPLE_RATE, 1);
    }

    ::testing::internal::CaptureStdout();
    // The lambda returns the regions and destroys the Segmenter, so its engine is gone before the
    // next one is created.
    auto found = [&] {
        Segmenter segmenter;
        std::ostringstream out;
        segmenter.set_diagnostics(out);
        return segmenter.segment((rec / "long.wav").string()).regions;
    }();
    ::testing::internal::GetCapturedStdout();
    // With a single region the correction would relabel the whole recording and leave nothing that
    // keeps its label.
    ASSERT_GE(found.size(), 2u);
    // Exported as the run's label files write them, then the last region relabelled.
    std::vector<LabelSpan> spans;
    for (const auto& r : found) spans.push_back({r.start, r.end, r.type + " " + format_fixed(r.confidence, 2) + " written"});
    const std::string was = found.back().type;
    // Picks a label that differs from the old one: back becomes backfore, and anything else
    // becomes back.
    const std::string now = was == TYPE_BACK ? TYPE_BACKFORE : TYPE_BACK;
    spans.back().label = now;
    std::ofstream(rec / "long.txt") << write_audacity_labels(spans);

    TableBuildSettings s;
    s.corpus_dir = corpus.string();
    s.labels_dir = rec.string();
    s.output_dir = (dir_ / "mine").string();
    s.row_sources = (dir_ / "rows.tsv").string();
    ::testing::internal::CaptureStdout();
    EssentiaEngine engine(22050, 2048, 1024);
    const auto built = build_tables(
        s, [&](const std::string& path) { return file_window_vectors(engine, path); }, [](const std::string&) {});
    ::testing::internal::GetCapturedStdout();
    // Regions start and end on window boundaries and none is labelled none, so no window may be
    // dropped.
    EXPECT_EQ(built.straddling + built.outside + built.labelled_none, 0u);

    ::testing::internal::CaptureStdout();
    BFClassifier retrained(s.output_dir + "/features_BF90.csv");
    ::testing::internal::GetCapturedStdout();
    const ml::Table table = ml::read_table(s.output_dir + "/features_BF90.csv");
    std::ifstream rows(*s.row_sources);
    int corrected = 0;
    std::string line;
    // Line i of the row sources describes row i of the table. The index therefore has to advance
    // for skipped lines too, which it does, because continue still runs the increment.
    for (Eigen::Index i = 0; std::getline(rows, line); ++i) {
        const auto tab = line.find('\t');
        const long long w = std::stoll(line.substr(tab + 1));
        // Skips the corpus files and the windows before the corrected region. The small margin
        // keeps the region's first window if its time differs by rounding.
        if (line.substr(0, tab) != "long.wav" || window_time(w) < found.back().start - 1e-9) continue;
        ++corrected;
        EXPECT_EQ(table.y[i], region_type_index(now) + 1) << line;
        std::vector<double> v(static_cast<std::size_t>(table.X.cols()));
        for (Eigen::Index c = 0; c < table.X.cols(); ++c) v[static_cast<std::size_t>(c)] = table.X(i, c);
        EXPECT_EQ(region_type_name(retrained.predict(v)), now) << line << " (was " << was << ")";
    }
    // Without this count the loop could match no row and the test would still pass. The region's
    // length divided by one window's length is the number of windows expected.
    EXPECT_EQ(corrected, static_cast<int>(std::llround((found.back().end - found.back().start) / window_time(1))));
}

}  // namespace
}  // namespace corvane
