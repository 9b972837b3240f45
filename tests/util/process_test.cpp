#include "util/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "util/stop_signals.h"

using namespace corvane;

namespace {

std::string text(const ByteBuffer& bytes) { return {bytes.begin(), bytes.end()}; }

// The line of /proc/PID/status that opens with `key` (for example "SigBlk:"), as a signal set.
sigset_t status_signals(const std::string& status, const std::string& key) {
    sigset_t set;
    sigemptyset(&set);
    const auto at = status.find("\n" + key);
    if (at == std::string::npos) return set;
    const unsigned long long bits = std::stoull(status.substr(at + 1 + key.size()), nullptr, 16);
    for (int signo = 1; signo <= 64; ++signo)
        if (bits >> (signo - 1) & 1) sigaddset(&set, signo);
    return set;
}

}  // namespace

// More data than any pipe holds goes in while as much comes back: with blocking writes and reads
// done one after the other this would hang.
TEST(RunProcess, FeedsAndCollectsMegabytesWithoutDeadlock) {
    std::vector<std::uint8_t> input(8 << 20);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    ProcessResult r = run_process({"/bin/cat"}, input);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(std::vector<std::uint8_t>(r.out.begin(), r.out.end()) == input);
    EXPECT_EQ(r.err, "");
}

TEST(RunProcess, ReportsExitStatusStderrAndSignals) {
    struct Case {
        std::string script;
        int status;
        std::string out, err;
    } cases[] = {
        {"exit 0", 0, "", ""},
        {"echo out; echo 'it went wrong' >&2; exit 3", 3, "out\n", "it went wrong\n"},
        {"kill -9 $$", 128 + 9, "", ""},
        // Lots of stderr while stdout is quiet must not block either side.
        {"i=0; while [ $i -lt 20000 ]; do echo 0123456789012345678901234567890123456789 >&2; i=$((i+1)); done; echo done",
         0, "done\n", ""},
    };
    for (const auto& c : cases) {
        ProcessResult r = run_process({"/bin/sh", "-c", c.script});
        EXPECT_EQ(r.exit_status, c.status) << c.script;
        EXPECT_EQ(text(r.out), c.out) << c.script;
        if (c.err.empty() && c.status == 0 && c.out == "done\n")
            EXPECT_EQ(r.err.size(), 20000u * 41) << c.script;
        else
            EXPECT_EQ(r.err, c.err) << c.script;
    }
}

// Arguments reach the program exactly as given: no shell splits, expands or interprets them.
TEST(RunProcess, PassesArgumentsVerbatim) {
    std::vector<std::string> args = {"-x.wav", "concat:a|b.wav", "with space", "quote'\"s", "$(echo no)", "*",
                                     "ünïcødé ☂", ""};
    std::vector<std::string> argv = {"/bin/sh", "-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_process(argv);
    std::string expected;
    for (const auto& a : args) expected += "[" + a + "]";
    EXPECT_EQ(text(r.out), expected);
}

// A child that exits without reading its input must not take us down with SIGPIPE.
TEST(RunProcess, ChildIgnoringItsInputIsNoFailure) {
    std::vector<std::uint8_t> input(4 << 20, 'x');
    ProcessResult r = run_process({"/bin/true"}, input);
    EXPECT_EQ(r.exit_status, 0);
    r = run_process({"/bin/sh", "-c", "head -c 10; exit 4"}, input);
    EXPECT_EQ(r.exit_status, 4);
    EXPECT_EQ(text(r.out), "xxxxxxxxxx");
}

TEST(RunProcess, MissingProgramIsAnError) {
    try {
        run_process({"/nonexistent/ffmpeg", "-version"});
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("could not run /nonexistent/ffmpeg: ", 0), 0u) << e.what();
    }
}

// A terminal's Ctrl-C (or hang-up, Ctrl-Z, a kill of the group) reaches every process of the
// group, also a child that is being started and has not yet left it. The child must not die of
// it (or stop): the run decides what a stop signal means. Signals flood a group of our own
// (a forked copy of this test) while it starts children one after another.
TEST(RunProcess, GroupSignalsDuringStartsLeaveChildrenAlone) {
    constexpr int CHILDREN = 300;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setpgid(0, 0);
        const int signals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGTSTP};
        struct sigaction handled {};
        handled.sa_handler = [](int) {};
        handled.sa_flags = SA_RESTART;
        for (int s : signals) ::sigaction(s, &handled, nullptr);
        std::atomic<bool> done{false};
        std::thread sender([&] {
            for (unsigned i = 0; !done.load(); ++i) ::kill(0, signals[i % 5]);
        });
        // A child stopped by Ctrl-Z would never go on: the time limit ends it.
        int hit = 0;
        for (int i = 0; i < CHILDREN && hit < 3; ++i) {
            try {
                if (run_process({"/bin/true"}, {}, 0, 5.0).exit_status != 0) ++hit;
            } catch (...) {
                ++hit;
            }
        }
        done.store(true);
        sender.join();
        ::_exit(hit);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "children ended or stopped by a signal to our group";
}

// What a child begins with: the group's signals blocked besides those asked for, the signals
// asked for back at their default action (ours are ignored), a group of its own when asked, and
// the environment entries asked for first, in place of ours. Its own /proc files tell.
TEST(SpawnChild, ChildStartsWithTheSetupAskedFor) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    struct Case {
        const char* what;
        const sigset_t* also_blocked;
        std::vector<int> default_signals;
        bool own_group;
        std::vector<std::string> environment;
    } cases[] = {
        {"nothing asked", nullptr, {}, false, {}},
        {"as a decoder", &usr1, {SIGPIPE, SIGXFSZ}, true, {}},
        {"as an analysis worker", nullptr, {SIGPIPE}, false, {"CORVANE_SPAWN_TEST=new", "CORVANE_SPAWN_ONLY=1"}},
    };
    ASSERT_EQ(::setenv("CORVANE_SPAWN_TEST", "ours", 1), 0);
    struct sigaction ignore {}, old_pipe {}, old_xfsz {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    ::sigaction(SIGXFSZ, &ignore, &old_xfsz);
    for (const Case& c : cases) {
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ChildSetup setup;
        setup.stdout_fd = out[1];
        setup.also_blocked = c.also_blocked;
        setup.default_signals = c.default_signals;
        setup.own_group = c.own_group;
        setup.environment = c.environment;
        const pid_t pid = spawn_child({"/bin/cat", "/proc/self/status", "/proc/self/stat", "/proc/self/environ"}, setup);
        ::close(out[1]);
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid) << c.what;
        ASSERT_EQ(status, 0) << c.what;

        sigset_t blocked = group_signals();
        if (c.also_blocked) sigorset(&blocked, &blocked, c.also_blocked);
        const sigset_t child_blocked = status_signals(got, "SigBlk:");
        const sigset_t child_ignored = status_signals(got, "SigIgn:");
        for (int signo = 1; signo < 32; ++signo) {
            EXPECT_EQ(sigismember(&child_blocked, signo), sigismember(&blocked, signo)) << c.what << ": " << signo;
            const bool reset = std::count(c.default_signals.begin(), c.default_signals.end(), signo) > 0;
            if (signo == SIGPIPE || signo == SIGXFSZ) {
                EXPECT_EQ(sigismember(&child_ignored, signo) == 1, !reset) << c.what << ": " << signo;
            }
        }

        // /proc/self/stat: "pid (comm) state ppid pgrp ...", then the environment.
        const std::string stat_opens = "\n" + std::to_string(pid) + " (cat) ";
        const std::size_t stat_at = got.find(stat_opens);
        ASSERT_NE(stat_at, std::string::npos) << c.what;
        const std::size_t env_at = got.find('\n', stat_at + 1) + 1;
        std::istringstream stat(got.substr(stat_at + stat_opens.size(), env_at - stat_at - stat_opens.size()));
        std::string state;
        pid_t ppid = 0, pgrp = 0;
        stat >> state >> ppid >> pgrp;
        EXPECT_EQ(pgrp, c.own_group ? pid : ::getpgrp()) << c.what;

        std::vector<std::string> env;
        std::istringstream env_text(got.substr(env_at));
        for (std::string entry; std::getline(env_text, entry, '\0');) env.push_back(entry);
        ASSERT_GE(env.size(), c.environment.size()) << c.what;
        EXPECT_TRUE(std::equal(c.environment.begin(), c.environment.end(), env.begin())) << c.what;
        const auto ours = std::count_if(env.begin(), env.end(), [](const std::string& e) {
            return e.rfind("CORVANE_SPAWN_TEST=", 0) == 0;
        });
        EXPECT_EQ(ours, 1) << c.what;
        const bool replaced = !c.environment.empty();
        EXPECT_EQ(std::count(env.begin(), env.end(), replaced ? "CORVANE_SPAWN_TEST=new" : "CORVANE_SPAWN_TEST=ours"), 1)
            << c.what;
    }
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGXFSZ, &old_xfsz, nullptr);
    ::unsetenv("CORVANE_SPAWN_TEST");

    try {
        spawn_child({"/nonexistent/worker"}, {});
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "could not run /nonexistent/worker: No such file or directory");
    }
}
