// corvane-cli and its analysis workers, as a user meets them: --features without a working
// Essentia fails the run with a count, and no worker outlives a run killed with SIGKILL.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "support/text_files.h"
#include "support/wav_fixture.h"

// Spawns the command-line program directly and judges it from outside, by its exit status, its
// standard output and the /proc entries of its children. Both tests build a tone file, start the
// program and reap it once through wait_status. Workers have to be looked up while their parent
// still runs, since an orphan gets a new parent and no longer matches; after that their recorded
// pids are polled.
extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fixture::read_text;

// Starts corvane-cli (no shell) with `extra_env` added, standard output into `out_path`.
pid_t start_cli(const std::vector<std::string>& args, const std::string& out_path,
                const std::vector<std::string>& extra_env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = CORVANE_CLI;
    // argv needs writable char pointers, so they point into this copy, which must stay unchanged
    // until the spawn.
    std::vector<std::string> copy = args;
    std::vector<char*> argv = {program.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = extra_env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    // The inherited variables come after the extra ones because getenv returns the first match, so
    // an extra value wins over an inherited one of the same name.
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the child ends and reaps it. A signal death is folded in as a shell does: SIGKILL
// (9) gives 137.
int wait_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The live (not zombie) children of `parent` that run the analysis worker.
std::vector<pid_t> workers_of(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between the directory listing and this read, so an unreadable entry is
        // skipped.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...
        const auto close = line.rfind(')');
        // The kernel keeps 15 bytes of a process name, hence the cut-off spelling. The last ')' is
        // used because a name may itself hold parentheses: "812 (corvane-analysi) S 800" leaves "S
        // 800", so state S and parent 800.
        if (close == std::string::npos || line.find("(corvane-analysi") == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // A parent of 0 matches workers of whatever parent.
        if (state != 'Z' && (parent == 0 || ppid == parent)) found.push_back(std::stoi(name));
    }
    return found;
}

// A zombie counts as ended, because an orphan may wait a while for its new parent to reap it.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

std::string excerpts_input(const TempDir& dir, int seconds) {
    fixture::Pcm pcm;
    // One second per tone, each at its own pitch: 300, 397, 494 Hz and so on. With --duration 1,
    // the seconds equal the excerpts expected.
    for (int s = 0; s < seconds; ++s) pcm.tone(1000, 300.0 + 97 * s);
    const std::string path = dir.path() + "/in.wav";
    fixture::write_wav(path, pcm);
    return path;
}

TEST(PoolCli, FeaturesWithoutEssentiaFailTheRunAndSayHowMany) {
    TempDir dir;
    const std::string input = excerpts_input(dir, 3);
    const std::string out = dir.path() + "/out.txt";
    const pid_t cli = start_cli({"fixed", "--duration", "1", "--features", "--output",
                                 dir.path() + "/runs", input},
                                out, {"CORVANE_VENV=" + dir.path() + "/no-venv"});
    ASSERT_GT(cli, 0);
    EXPECT_EQ(wait_status(cli), 1);
    const std::string log = read_text(out);
    EXPECT_NE(log.find("in.wav: wrote 3, "), std::string::npos) << log;
    const auto first = log.find("Feature extraction is unavailable: Essentia is not available");
    EXPECT_NE(first, std::string::npos) << log;
    // Searching on from just past the first hit shows that the message is logged once, not once
    // per excerpt. Had there been no hit, npos + 1 wraps to 0 and the whole log is searched.
    EXPECT_EQ(log.find("Feature extraction is unavailable", first + 1), std::string::npos) << log;
    EXPECT_NE(log.find("Feature extraction failed for 3 of 3 excerpt(s)."), std::string::npos) << log;
    EXPECT_NE(log.find("Wrote manifest: "), std::string::npos) << log;
}

TEST(PoolCli, NoWorkerOutlivesARunKilledWithSigkill) {
    TempDir dir;
    // Forty excerpts keep the run busy long enough for the 50 ms polling to catch a worker.
    const std::string input = excerpts_input(dir, 40);
    const pid_t cli = start_cli({"fixed", "--duration", "1", "--features", "--jobs", "2",
                                 "--output", dir.path() + "/runs", input},
                                dir.path() + "/out.txt");
    ASSERT_GT(cli, 0);
    std::vector<pid_t> workers;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (workers.empty() && std::chrono::steady_clock::now() < give_up) {
        workers = workers_of(cli);
        if (workers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(workers.empty()) << "no analysis worker started";
    ::kill(cli, SIGKILL);
    // 137 proves that the signal ended the run, not a normal finish before it.
    EXPECT_EQ(wait_status(cli), 128 + SIGKILL);
    // One deadline is shared by the workers together, not 10 seconds for each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (pid_t w : workers) {
        while (alive(w) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(alive(w)) << "worker " << w << " outlived its run";
    }
}

}  // namespace
}  // namespace corvane
