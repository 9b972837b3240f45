// Who holds a run folder: a lock of this process (through another descriptor) or of a child is
// seen, with the holder's pid; a lock file that nobody holds, or none at all, is no holder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "runs/run_lock.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

// Takes a write lock on `path`; `ofd`: an open-file-description lock, else a classic one.
int lock(const std::string& path, bool ofd) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &l), 0);
    return fd;
}

TEST(RunLock, HolderOfTheFolder) {
    TempDir dir;
    const std::string folder = dir.path(), file = folder + "/.lock";
    EXPECT_FALSE(run_lock_holder(folder));  // no lock file
    std::ofstream(file) << "4242\n";
    EXPECT_FALSE(run_lock_holder(folder));  // a stale file

    const int fd = lock(file, true);
    EXPECT_EQ(run_lock_holder(folder), 4242L);  // the pid written inside
    ::close(fd);
    EXPECT_FALSE(run_lock_holder(folder));

    // A classic lock of another process: its own pid.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        lock(file, false);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(run_lock_holder(folder), static_cast<long>(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(run_lock_holder(folder));
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace corvane
