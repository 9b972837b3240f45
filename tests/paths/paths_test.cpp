/*
 * Checks that base_dir() stays the same when the working directory changes, and that two
 * environment variables redirect it only together. The tests alter process-wide state and put it
 * back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "gui/paths.h"

namespace corvane {
namespace {

TEST(Paths, DataPathJoinsComponentsUnderTheBaseDirectory) {
    EXPECT_EQ(data_path("datasets", "valence_data.csv"), base_dir() + "/datasets/valence_data.csv");
    EXPECT_TRUE(std::filesystem::path(base_dir()).is_absolute());
}

TEST(Paths, BaseDirIsTheProgramFolderWhateverTheWorkingDirectory) {
    auto before = base_dir();
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path("/");
    EXPECT_EQ(base_dir(), before);
    // The working directory belongs to the whole process, so later tests need it back.
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::exists(before + "/datasets"));
}

TEST(Paths, PackagedBuildUsesItsResourceDirectoryOnlyWhenBothAreGiven) {
    auto plain = base_dir();
    auto tmp = std::filesystem::temp_directory_path();
    setenv("CORVANE_RESOURCE_DIR", tmp.c_str(), 1);
    EXPECT_EQ(base_dir(), plain);  // not marked as packaged
    setenv("CORVANE_PACKAGED", "1", 1);
    EXPECT_EQ(base_dir(), tmp.string());
    setenv("CORVANE_RESOURCE_DIR", "/nonexistent-corvane-dir", 1);
    EXPECT_EQ(base_dir(), plain);  // packaged without its directory falls through
    // Variables left set would move base_dir() for every later test in this process.
    unsetenv("CORVANE_PACKAGED");
    unsetenv("CORVANE_RESOURCE_DIR");
}

}  // namespace
}  // namespace corvane
