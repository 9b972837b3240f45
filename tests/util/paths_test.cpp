/*
 * Checks where base_dir and data_path look for data: under the program's folder by default, under
 * CORVANE_RESOURCE_DIR when CORVANE_PACKAGED is set as well. A change of either variable counts
 * from the next call, so a test can switch them midway. Environment and working directory belong
 * to the whole process, so a test that changes them clears or restores them at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "util/paths.h"

namespace corvane {
namespace {

TEST(Paths, DataPathJoinsComponentsUnderTheBaseDirectory) {
    EXPECT_EQ(data_path("datasets", "valence_data.csv"), base_dir() + "/datasets/valence_data.csv");
    EXPECT_TRUE(std::filesystem::path(base_dir()).is_absolute());
}

TEST(Paths, BaseDirIsTheProgramFolderWhateverTheWorkingDirectory) {
    auto before = base_dir();
    auto cwd = std::filesystem::current_path();
    // A base directory derived from the working directory would change here.
    std::filesystem::current_path("/");
    EXPECT_EQ(base_dir(), before);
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
    setenv("CORVANE_RESOURCE_DIR", "", 1);
    EXPECT_EQ(base_dir(), plain);  // packaged without its directory falls through
    unsetenv("CORVANE_PACKAGED");
    unsetenv("CORVANE_RESOURCE_DIR");
}

TEST(Paths, AResourceDirectoryThatIsNotThereIsAnError) {
    const std::string file = (std::filesystem::temp_directory_path() / "corvane-paths-file").string();
    { std::ofstream(file) << "x"; }
    for (const char* packaged : {"1", ""}) {
        // One path is missing, the other is a regular file: existing is not enough, it must be a
        // directory.
        for (const std::string& dir : {std::string("/nonexistent-corvane-dir"), file}) {
            setenv("CORVANE_PACKAGED", packaged, 1);
            setenv("CORVANE_RESOURCE_DIR", dir.c_str(), 1);
            try {
                data_path("datasets", "features_BF90.csv");
                // ADD_FAILURE records the miss and goes on; FAIL would return and leave both
                // variables set for later tests.
                ADD_FAILURE() << "no error for " << dir;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "CORVANE_RESOURCE_DIR names no folder: " + dir);
            }
        }
    }
    unsetenv("CORVANE_PACKAGED");
    unsetenv("CORVANE_RESOURCE_DIR");
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace corvane
