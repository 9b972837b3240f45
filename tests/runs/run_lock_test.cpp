// One process per run folder: a second holder is refused at once, naming the first, and the lock
// goes with its holder however that ends (SIGKILL included).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "runs/run_lock.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

// A child process that takes the lock of `folder`, says so through a pipe and waits to be killed.
pid_t hold_in_child(const std::string& folder) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        try {
            RunLock lock = take_run_lock(folder);
            const char ok = 'y';
            if (::write(fds[1], &ok, 1) != 1) ::_exit(1);
            for (;;) ::pause();
        } catch (...) {
            ::_exit(1);
        }
    }
    ::close(fds[1]);
    char got = 0;
    const bool held = ::read(fds[0], &got, 1) == 1 && got == 'y';
    ::close(fds[0]);
    return held ? pid : -1;
}

TEST(RunLock, ASecondHolderIsRefusedNamingTheFirst) {
    TempDir dir;
    EXPECT_FALSE(run_lock_holder(dir.path()));  // no lock file yet
    {
        RunLock lock = take_run_lock(dir.path());
        EXPECT_EQ(run_lock_holder(dir.path()), static_cast<long>(::getpid()));
        try {
            take_run_lock(dir.path());
            ADD_FAILURE() << "taken twice";
        } catch (const RunFolderBusy& e) {
            EXPECT_EQ(e.pid, static_cast<long>(::getpid()));
            EXPECT_NE(std::string(e.what()).find("in use by process " + std::to_string(::getpid())),
                      std::string::npos)
                << e.what();
        }
        RunLock moved = std::move(lock);  // still held by the moved-to object
        EXPECT_TRUE(run_lock_holder(dir.path()));
    }
    EXPECT_FALSE(run_lock_holder(dir.path()));
    EXPECT_NO_THROW(take_run_lock(dir.path()));
}

TEST(RunLock, AKilledHolderLeavesTheFolderFree) {
    TempDir dir;
    const pid_t child = hold_in_child(dir.path());
    ASSERT_GT(child, 0);
    EXPECT_EQ(run_lock_holder(dir.path()), static_cast<long>(child));
    EXPECT_THROW(take_run_lock(dir.path()), RunFolderBusy);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(run_lock_holder(dir.path()));
    RunLock lock = take_run_lock(dir.path());
    EXPECT_TRUE(lock.held());
}

}  // namespace
}  // namespace corvane
