/*
 * Compares, byte for byte, the CSV table that write_features_csv saves with the text expected for
 * a given list of rows. The fixture gives each test its own temporary folder, and written() saves
 * the rows there and reads the file back as one string. Most tests are a single comparison on that
 * string, while the test of a failing write calls the writer directly and inspects the exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "features/features_csv.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class FeaturesCsv : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep apart the folders of tests that run at
        // the same time.
        dir_ = fs::temp_directory_path() /
               ("corvane_features_csv_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so anything left by a run that ended before TearDown is
        // cleared first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string written(const std::vector<FeatureRow>& rows) {
        const auto path = (dir_ / "features.csv").string();
        write_features_csv(rows, path);
        // Binary mode rules out any translation of line ends, so the expected texts can spell out
        // CR LF.
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
};

TEST_F(FeaturesCsv, HeaderIsTheUnionOfKeysInFirstSeenOrderWithEmptyCellsForMissingKeys) {
    // The first row brings x and y, the second adds z, so its own order y, z, x does not matter.
    // The third row has only z and leaves two empty cells before 6.0.
    const std::vector<FeatureRow> rows = {
        {"a_seg0000.wav", {{"x", 1.0}, {"y", 2.0}}},
        {"a_seg0001.wav", {{"y", 3.0}, {"z", 4.0}, {"x", 5.0}}},
        {"b_seg0000.wav", {{"z", 6.0}}},
    };
    EXPECT_EQ(written(rows),
              "file_name,x,y,z\r\n"
              "a_seg0000.wav,1.0,2.0,\r\n"
              "a_seg0001.wav,5.0,3.0,4.0\r\n"
              "b_seg0000.wav,,,6.0\r\n");
}

TEST_F(FeaturesCsv, CellsUseTheShortestRoundTripTextOfTheWidenedValue) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { double value; const char* cell; };
    // Exponent form begins below 0.0001 and at 1e16, so both sides of each limit are listed.
    // Widening 0.1f to double exposes its rounding error, hence the long digits.
    const Case cases[] = {
        {3.0, "3.0"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"}, {-0.0, "-0.0"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {std::nan(""), "nan"}, {inf, "inf"}, {-inf, "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written({{"e.wav", {{"v", c.value}}}}),
                  std::string("file_name,v\r\ne.wav,") + c.cell + "\r\n")
            << c.cell;
    }
}

TEST_F(FeaturesCsv, FileNamesAreQuotedOnlyWhenTheyNeedIt) {
    struct Case { const char* name; const char* cell; };
    // A comma or a quote puts the name in quotes, with inner quotes doubled; spaces and UTF-8
    // bytes alone do not.
    const Case cases[] = {
        {"plain_seg0000.wav", "plain_seg0000.wav"},
        {"a,b_seg0000.wav", "\"a,b_seg0000.wav\""},
        {"say \"hi\"_seg0000.wav", "\"say \"\"hi\"\"_seg0000.wav\""},
        {"caf\xc3\xa9 \xe6\x97\xa5_seg0000.wav", "caf\xc3\xa9 \xe6\x97\xa5_seg0000.wav"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written({{c.name, {{"v", 1.0}}}}),
                  std::string("file_name,v\r\n") + c.cell + ",1.0\r\n")
            << c.name;
    }
}

TEST_F(FeaturesCsv, RowsWithTheSameFileNameAreKeptApart) {
    EXPECT_EQ(written({{"x.wav", {{"v", 1.0}}}, {"x.wav", {{"v", 2.0}}}}),
              "file_name,v\r\nx.wav,1.0\r\nx.wav,2.0\r\n");
}

TEST_F(FeaturesCsv, ReplacesAnExistingTable) {
    // The old text has 32 bytes and the new table 24, so writing over it without truncating would
    // leave a tail.
    std::ofstream(dir_ / "features.csv") << "old,longer,content\nthat must go\n";
    EXPECT_EQ(written({{"x.wav", {{"v", 1.0}}}}), "file_name,v\r\nx.wav,1.0\r\n");
}

TEST_F(FeaturesCsv, AnUnwritablePathThrowsWithThePath) {
    // Nothing creates the folder "missing", so the file cannot be opened there.
    const auto path = (dir_ / "missing" / "features.csv").string();
    try {
        write_features_csv({{"x.wav", {{"v", 1.0}}}}, path);
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace corvane
