#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "util/md5.h"
#include "core/segment_extractor.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Pinned so that a change of the generator, the seed or the draw shows: the pick must stay the
// same on every machine and in every release, or re-running a job changes the dataset.
TEST(PickOneIndex, PinnedPicks) {
    struct Case { const char* path; std::size_t count; std::size_t index; };
    const Case cases[] = {
        {"/data/a.wav", 1, 0},
        {"/data/a.wav", 2, 1},
        {"/data/a.wav", 7, 6},
        {"/data/a.wav", 720, 85},
        {"/data/d.wav", 7, 3},
        {"/data/e.wav", 7, 5},
        {"/data//x/../a.wav", 7, 6},  // same absolute path text
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick_one_index(c.path, c.count), c.index) << c.path << " of " << c.count;
}

TEST(PickOneIndex, RelativePathIsSeededFromItsAbsoluteText) {
    ASSERT_EQ(chdir("/tmp"), 0);
    EXPECT_EQ(pick_one_index("a.wav", 1000), pick_one_index("/tmp/a.wav", 1000));
    EXPECT_EQ(pick_one_index("./x/../a.wav", 1000), pick_one_index("/tmp/a.wav", 1000));
}

TEST(PickOneIndex, EveryIndexIsReachedEvenly) {
    const std::size_t count = 6;
    std::vector<int> hits(count);
    const int paths = 6000;
    for (int i = 0; i < paths; ++i) ++hits[pick_one_index("/p/" + std::to_string(i) + ".wav", count)];
    for (std::size_t k = 0; k < count; ++k) {
        EXPECT_GT(hits[k], 850) << "index " << k;  // expected 1000 each
        EXPECT_LT(hits[k], 1150) << "index " << k;
    }
}

TEST(ExcerptNames, TailAndDestination) {
    EXPECT_EQ(fixed_excerpt_tail(7, "wav"), "_seg0007.wav");
    EXPECT_EQ(fixed_excerpt_tail(0, "flac"), "_seg0000.flac");
    EXPECT_EQ(fixed_excerpt_tail(12345, "mp3"), "_seg12345.mp3");
    EXPECT_EQ(excerpt_dest_dir("/out/corpus", std::nullopt), "/out/corpus");
    EXPECT_EQ(excerpt_dest_dir("/out/corpus", std::string()), "/out/corpus");
    EXPECT_EQ(excerpt_dest_dir("/out/corpus", std::string("val")), "/out/corpus/val");
    EXPECT_EQ(excerpt_dest_dir("/out/corpus/", std::string("val")), "/out/corpus/val");
}

TEST(UnclaimedStem, TakesTheFirstVariantWithNoExistingName) {
    TempDir dir;
    auto touch = [&](const std::string& name) { std::ofstream(dir.path() + "/" + name) << "x"; };
    touch("x_seg0000.wav");
    touch("x_2_seg0001.wav");
    touch("y_seg0005.flac");
    fs::create_symlink(dir.path() + "/nowhere", dir.path() + "/z_seg0000.wav");
    struct Case { const char* stem; std::vector<std::string> tails; const char* want; };
    const Case cases[] = {
        {"x", {"_seg0000.wav"}, "x_2"},
        {"x", {"_seg0000.wav", "_seg0001.wav"}, "x_3"},
        {"x", {"_seg0001.wav"}, "x"},
        {"x", {"_seg0000.flac"}, "x"},
        {"y", {"_seg0005.flac"}, "y_2"},
        {"z", {"_seg0000.wav"}, "z_2"},  // a dangling link holds its name too
        {"w", {}, "w"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unclaimed_stem(dir.path(), c.stem, c.tails), c.want) << c.stem;
}

TEST(UnclaimedStem, LongStemsAreFittedToTheLongestTail) {
    TempDir dir;
    const std::string stem(240, 's');
    const std::string region_tail = "_backfore_seg0000.wav";  // 21 bytes
    auto mark = [](const std::string& text) { return "~" + md5_hex(text).substr(0, 8); };
    // 255 - 21 - 9 = 225 bytes kept; the shortest tail alone would have left the stem whole.
    const std::string fitted = stem.substr(0, 225) + mark(stem);
    EXPECT_EQ(unclaimed_stem(dir.path(), stem, {"_fore_seg0001.wav", region_tail}), fitted);
    EXPECT_EQ(unclaimed_stem(dir.path(), stem, {"_seg0001.wav"}), stem);
    EXPECT_EQ(fitted_stem(stem, 15), stem);  // exactly 255 bytes
    EXPECT_EQ(fitted_stem(stem, 16), stem.substr(0, 230) + mark(stem));
    // A taken name moves on to "_2", which is fitted in its turn.
    std::ofstream(dir.path() + "/" + fitted + region_tail) << "x";
    EXPECT_EQ(unclaimed_stem(dir.path(), stem, {region_tail}), stem.substr(0, 225) + mark(stem + "_2"));
}

}  // namespace
}  // namespace corvane
