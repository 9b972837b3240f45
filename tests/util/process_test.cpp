#include "util/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace corvane;

namespace {

std::string text(const ByteBuffer& bytes) { return {bytes.begin(), bytes.end()}; }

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
