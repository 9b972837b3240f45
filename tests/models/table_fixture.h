/*
 * Gives a test an empty directory tree of its own, named by two environment variables, and clears
 * both away afterwards. GoogleTest calls SetUp before the test body, so paths and writes are valid
 * only from then until TearDown. write_rows formats its numbers and passes the text to write, and
 * three_classes returns rows in the shape write_rows takes. The environment belongs to the whole
 * process, so tests using the fixture cannot overlap on threads.
 */
#pragma once
// A resource folder in the temporary directory that data_path points at while a test runs.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace corvane::testing {

class ResourceDir : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite, test name and process id keep test processes running side by side out of each
        // other's folders.
        dir_ = std::filesystem::temp_directory_path() /
               ("corvane-models-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
                std::to_string(::getpid()));
        // A run that was killed may have left a folder under the same name once process ids
        // repeat.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "datasets");
        setenv("CORVANE_PACKAGED", "1", 1);
        setenv("CORVANE_RESOURCE_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("CORVANE_PACKAGED");
        unsetenv("CORVANE_RESOURCE_DIR");
        std::filesystem::remove_all(dir_);
    }

    std::string table_path(const std::string& name) const { return (dir_ / "datasets" / name).string(); }

    void write(const std::string& name, const std::string& text) const {
        // Binary mode keeps line ends as given. The temporary stream closes at the end of the
        // statement, so the file is complete on return; an existing file is replaced.
        std::ofstream(table_path(name), std::ios::binary) << text;
    }

    // A header line then one line per row, numbers written with full precision.
    void write_rows(const std::string& name, const std::string& header,
                    const std::vector<std::vector<double>>& rows) const {
        std::string text = header + "\n";
        char buf[32];
        for (const auto& row : rows) {
            for (size_t i = 0; i < row.size(); ++i) {
                // 17 significant digits bring a double back exactly; the longest result has 24
                // characters, so 32 bytes suffice.
                std::snprintf(buf, sizeof buf, "%.17g", row[i]);
                text += (i ? "," : "") + std::string(buf);
            }
            text += "\n";
        }
        write(name, text);
    }

    std::filesystem::path dir_;
};

// Three well separated Gaussian classes (labels 1, 2, 3 in turn), `features` columns.
inline std::vector<std::vector<double>> three_classes(int rows, int features, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<std::vector<double>> out;
    for (int r = 0; r < rows; ++r) {
        const int label = 1 + r % 3;
        std::vector<double> row;
        // Label 2 adds 4 to columns 1, 4, 7 and so on, four standard deviations of the noise.
        for (int f = 0; f < features; ++f) row.push_back(noise(rng) + (f % 3 == label - 1 ? 4.0 : 0.0));
        // The label goes last, so a row holds features + 1 values.
        row.push_back(label);
        out.push_back(row);
    }
    return out;
}

}  // namespace corvane::testing
