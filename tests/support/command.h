#pragma once
// Runs a program from an argument vector (no shell), optionally in another folder, with both
// streams captured through files in `scratch`; and a folder tree read whole, for comparing the
// output of two runs byte for byte.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::testing {

struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts `argv` (looked up on PATH unless it holds a '/') with its streams in the given files.
inline pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& out_path,
                          const std::string& err_path, const std::string& cwd = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Runs `argv` to its end.
inline CommandResult run_command(const std::vector<std::string>& argv, const std::string& scratch,
                                 const std::string& cwd = "") {
    static int serial = 0;
    const std::string stem = scratch + "/.cmd" + std::to_string(++serial);
    const pid_t pid = spawn_logged(argv, stem + ".out", stem + ".err", cwd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    CommandResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_whole(stem + ".out");
    r.err = read_whole(stem + ".err");
    std::filesystem::remove(stem + ".out");
    std::filesystem::remove(stem + ".err");
    return r;
}

// Every file under `dir` (relative path -> bytes); folders as "path/" -> "".
inline std::map<std::string, std::string> read_tree(const std::string& dir) {
    std::map<std::string, std::string> tree;
    if (!std::filesystem::exists(dir)) return tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string rel = std::filesystem::relative(e.path(), dir).string();
        if (e.is_directory())
            tree[rel + "/"] = "";
        else
            tree[rel] = read_whole(e.path().string());
    }
    return tree;
}

// The names of the differing entries, for a failure message.
inline std::string tree_difference(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
    std::string out;
    for (const auto& [k, v] : a) {
        auto f = b.find(k);
        if (f == b.end()) out += "  only in first: " + k + "\n";
        else if (f->second != v) out += "  differs: " + k + "\n";
    }
    for (const auto& [k, v] : b)
        if (!a.count(k)) out += "  only in second: " + k + "\n";
    return out;
}

}  // namespace corvane::testing
