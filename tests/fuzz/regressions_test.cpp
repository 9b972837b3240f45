// Every input that once made a fuzz target fail, run through that target again: a crash, or a
// sanitizer's report in the sanitizer build, fails this test.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/targets.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct Target {
    const char* folder;
    int (*run)(const std::uint8_t*, std::size_t);
};

TEST(FuzzRegressions, EveryKeptInputGoesThroughItsTarget) {
    const Target targets[] = {{"audio", fuzz::audio_file}, {"table", fuzz::table_csv},
                              {"manifest", fuzz::manifest_csv}};
    for (const auto& t : targets) {
        const fs::path dir = fs::path(CORVANE_FUZZ_REGRESSIONS) / t.folder;
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(t.run(bytes.data(), bytes.size()), 0);
        }
    }
}

}  // namespace
}  // namespace corvane
