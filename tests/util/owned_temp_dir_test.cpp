/*
 * Checks temporary folders that carry their owner's pid in their name, and the sweep that clears
 * those whose owner is gone. The first test follows one folder from creation to removal. The
 * second sets up real leftovers by killing a child process, adds look-alikes that each miss one
 * condition for removal, and counts what the sweep takes. Everything happens inside a TempDir, so
 * the sweep never looks at the system's temporary folder itself.
 */
#include "util/owned_temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "support/temp_dir.h"

using namespace corvane;

namespace {

namespace fs = std::filesystem;

// A pid no process has now: a child that has been reaped.
pid_t gone_pid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    // Reaping matters: until it is waited for, an ended child still holds its pid and would look
    // alive.
    waitpid(child, &status, 0);
    return child;
}

// The folder a process killed mid-run leaves: made, filled, never removed.
std::string left_by_killed_process(const std::string& parent) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        // Left on the heap without a delete, so no destructor can remove the folder.
        auto* dir = new OwnedTempDir("corvane-signal", parent);  // never destroyed
        std::ofstream(dir->path() + "/signal.f32") << "data";
        // The name is sent only after the folder and its file exist, so the parent's read also
        // serves as the signal that the child is ready.
        const std::string name = fs::path(dir->path()).filename().string();
        (void)!write(pipe_fds[1], name.data(), name.size());
        close(pipe_fds[1]);
        // Keeps the child alive, with its folder in place, until the kill arrives.
        pause();
    }
    // With the parent's write end closed, the read ends instead of blocking forever if the child
    // dies before writing.
    close(pipe_fds[1]);
    // Zero-filled and read one byte short of its size, so the name is always terminated.
    char name[256] = {};
    (void)!read(pipe_fds[0], name, sizeof name - 1);
    close(pipe_fds[0]);
    // SIGKILL can't be caught, so no cleanup runs in the child.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return parent + "/" + name;
}

TEST(OwnedTempDir, NamedForItsOwnerAndRemovedWithItsContents) {
    TempDir parent;
    std::string path;
    {
        OwnedTempDir dir("corvane-analysis", parent.path());
        path = dir.path();
        // The six dots stand for the random characters at the end of the name.
        EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                     std::regex("corvane-analysis-" + std::to_string(getpid()) + "-......")));
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
        std::ofstream(path + "/stand-in.wav") << "x";
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_THROW(OwnedTempDir("corvane-analysis", parent.path() + "/missing"), std::system_error);
}

// Only what a gone process left is removed: never a live process's folder, one whose lock is held
// (its owner lives in another pid namespace), another program's names, or a plain file.
TEST(OwnedTempDir, AbandonedFoldersAreRemovedAndNothingElse) {
    TempDir parent;
    const std::string p = parent.path();
    const std::string killed = left_by_killed_process(p);
    ASSERT_TRUE(fs::exists(killed + "/signal.f32")) << killed;

    const std::string dead = std::to_string(gone_pid());
    // Shares its prefix with the killed child's folder, so only the state of its owner tells the
    // two apart.
    const OwnedTempDir live("corvane-signal", p);
    fs::create_directory(p + "/corvane-analysis-" + dead + "-abcdef");             // removed
    fs::create_directory(p + "/corvane-analysis-" + dead + "-locked");             // lock held
    fs::create_directory(p + "/corvane-analysis-" + std::to_string(getpid()) + "-unlock");  // pid alive
    fs::create_directory(p + "/corvane-other-" + dead + "-abcdef");                // not ours
    fs::create_directory(p + "/corvane-analysis-XXXXXX");                          // no pid
    // "toolong" has seven characters where the other endings have six.
    fs::create_directory(p + "/corvane-analysis-" + dead + "-toolong");            // not mkdtemp's
    std::ofstream(p + "/corvane-signal-" + dead + "-afile1") << "x";               // a file
    // The link has a fitting name and a dead pid but leads to the live folder, so the sweep must
    // judge the link itself, not its target.
    fs::create_directory_symlink(live.path(), p + "/corvane-signal-" + dead + "-link00");
    // A flock belongs to the open descriptor, so it blocks a second open of the folder even from
    // this same process, and it lasts until the close after the sweep.
    const int held = open((p + "/corvane-analysis-" + dead + "-locked").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    // The two are the killed child's folder and the one ending in "-abcdef" under the
    // corvane-analysis prefix.
    EXPECT_EQ(remove_abandoned_temp_dirs({"corvane-signal", "corvane-analysis"}, p), 2);
    close(held);

    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(p + "/corvane-analysis-" + dead + "-abcdef"));
    for (const std::string& kept :
         {"corvane-analysis-" + dead + "-locked", "corvane-analysis-" + std::to_string(getpid()) + "-unlock",
          "corvane-other-" + dead + "-abcdef", std::string("corvane-analysis-XXXXXX"),
          "corvane-analysis-" + dead + "-toolong", "corvane-signal-" + dead + "-afile1",
          "corvane-signal-" + dead + "-link00"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(p + "/" + kept))) << kept;
    EXPECT_TRUE(fs::is_directory(live.path()));
}

}  // namespace
