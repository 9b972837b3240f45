// Abnormal ends of a CLI run: stop signals, a reader of standard output that goes away, a file
// size limit. Whatever happens, the files done are in manifest.csv, every excerpt on disk is
// listed there, and no temporary file is left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fixture::Pcm;

constexpr int LINE_WAIT_MS = 120000;
constexpr int EXIT_WAIT_MS = 300000;

// corvane-cli started as a shell starts a job: in a process group of its own, standard output on
// a pipe that the test reads line by line, standard error into a file.
class CliJob {
public:
    CliJob(const std::vector<std::string>& args, const std::string& cwd, long file_limit = 0)
        : err_path_(cwd + "/.stderr") {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> words = {CORVANE_CLI};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int null_in = ::open("/dev/null", O_RDONLY);
            ::dup2(null_in, 0);
            ::dup2(fds[1], 1);
            ::dup2(err, 2);
            ::close(fds[0]);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            if (file_limit > 0) {
                rlimit limit{static_cast<rlim_t>(file_limit), static_cast<rlim_t>(file_limit)};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);  // also from here, so that a signal to the group cannot come first
        ::close(fds[1]);
        out_fd_ = fds[0];
    }
    ~CliJob() {
        if (out_fd_ >= 0) ::close(out_fd_);
        if (!waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // The next line of standard output; nothing at its end or after the wait.
    std::optional<std::string> next_line() {
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                out_.push_back(line);
                return line;
            }
            pollfd p{out_fd_, POLLIN, 0};
            if (::poll(&p, 1, LINE_WAIT_MS) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads to the first line that starts with `prefix`.
    bool read_until(const std::string& prefix) {
        while (auto line = next_line())
            if (line->rfind(prefix, 0) == 0) return true;
        return false;
    }
    // The reader goes away, as `head` does once it has its lines.
    void close_output() {
        ::close(out_fd_);
        out_fd_ = -1;
    }

    // Reads what is left of standard output and waits for the end; the wait status.
    int finish() {
        if (out_fd_ >= 0)
            while (next_line()) {
            }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(EXIT_WAIT_MS);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        waited_ = true;
        std::ifstream in(err_path_);
        std::stringstream s;
        s << in.rdbuf();
        err_ = s.str();
        return status;
    }

    const std::vector<std::string>& out_lines() const { return out_; }
    std::string out_text() const {
        std::string text;
        for (const auto& l : out_) text += l + "\n";
        return text;
    }
    const std::string& err_text() const { return err_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string err_path_;
    std::string buffer_;
    std::vector<std::string> out_;
    std::string err_;
    bool waited_ = false;
};

struct ManifestRow {
    std::string source, status, output_path;
};

// Our fixture paths hold no comma or quote, so a plain split reads the manifest.
std::vector<ManifestRow> read_manifest(const fs::path& path) {
    std::vector<ManifestRow> rows;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> f;
        std::stringstream s(line);
        for (std::string field; std::getline(s, field, ',');) f.push_back(field);
        if (f.size() >= 8) rows.push_back({f[0], f[6], f[7]});
    }
    return rows;
}

std::vector<std::string> temp_files_under(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(".part-") != std::string::npos || name.find(".tmp-") != std::string::npos)
            found.push_back(e.path().string());
    }
    return found;
}

fs::path only_run_dir(const fs::path& out) {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(out)) dirs.push_back(e.path());
    return dirs.size() == 1 ? dirs[0] : fs::path();
}

// The file names whose line says they were done ("{file}: wrote ...").
std::set<std::string> files_done(const std::vector<std::string>& lines) {
    std::set<std::string> names;
    for (const auto& l : lines) {
        auto at = l.find(": wrote ");
        if (at != std::string::npos) names.insert(l.substr(0, at));
    }
    return names;
}

enum class Ending {
    group_signal,    // to the job's process group, as a terminal's Ctrl-C or hang-up
    process_signal,  // to the process alone, as kill(1)
    signal_twice,    // the same signal again while the run is stopping
    reader_gone,     // standard output's reader leaves after three lines (`| head -3`)
    file_limit,      // `ulimit -f`: the bigger files' excerpts cannot be written
};

struct EndCase {
    const char* name;
    Ending ending;
    int signo;
    std::vector<std::string> options;
};

TEST(AbnormalEnds, RunStopsCleanlyAndListsWhatItDid) {
    // Resampling runs an ffmpeg child per file, so a signal to the group reaches a run with a
    // child under way; mp3 keeps a temporary file open for most of a run's time.
    const std::vector<EndCase> cases = {
        {"Ctrl-C to the job", Ending::group_signal, SIGINT, {"--resample", "22050"}},
        {"hang-up of the terminal", Ending::group_signal, SIGHUP, {"--resample", "22050"}},
        {"SIGTERM to the process", Ending::process_signal, SIGTERM, {"--resample", "22050"}},
        {"SIGHUP to the process", Ending::process_signal, SIGHUP, {}},
        // What a batch system sends ahead of a time limit (sbatch --signal=B:USR1@120).
        {"SIGUSR1 to the process", Ending::process_signal, SIGUSR1, {"--resample", "22050"}},
        {"SIGUSR1 to the job", Ending::group_signal, SIGUSR1, {"--resample", "22050"}},
        {"SIGUSR2 to the process", Ending::process_signal, SIGUSR2, {}},
        {"second Ctrl-C", Ending::signal_twice, SIGINT, {"--format", "mp3"}},
        {"output piped into head -3", Ending::reader_gone, 0, {}},
        {"ulimit -f", Ending::file_limit, 0, {}},
    };
    constexpr int FILES = 12;
    constexpr long FILE_LIMIT = 64 * 1024;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path in = fs::path(dir.path()) / "in";
        fs::create_directories(in);
        std::set<std::string> big_files;
        for (int i = 0; i < FILES; ++i) {
            Pcm pcm;
            // Under the file limit, every other file is 48 kHz stereo: its 0.5 s excerpts (96 KB)
            // are over the limit, those of the 8 kHz mono files (8 KB) are not.
            if (c.ending == Ending::file_limit && i % 2 == 1) {
                pcm.rate = 48000;
                pcm.channels = 2;
            }
            pcm.noise(8000, static_cast<std::uint32_t>(i + 1));
            const std::string name = "f" + std::to_string(10 + i) + ".wav";
            fixture::write_wav((in / name).string(), pcm);
            if (pcm.rate == 48000) big_files.insert(name);
        }
        std::vector<std::string> args = {"fixed", "--duration", "0.5", "--output", "out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("in");

        CliJob job(args, dir.path(), c.ending == Ending::file_limit ? FILE_LIMIT : 0);
        switch (c.ending) {
            case Ending::group_signal:
            case Ending::process_signal:
                ASSERT_TRUE(job.read_until("f10.wav: wrote")) << job.out_text();
                ::kill(c.ending == Ending::group_signal ? -job.pid() : job.pid(), c.signo);
                break;
            case Ending::signal_twice:
                ASSERT_TRUE(job.read_until("f10.wav: wrote")) << job.out_text();
                ::kill(-job.pid(), c.signo);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                ::kill(-job.pid(), c.signo);
                break;
            case Ending::reader_gone:
                for (int i = 0; i < 3; ++i) ASSERT_TRUE(job.next_line());
                job.close_output();
                break;
            case Ending::file_limit:
                break;
        }
        const int status = job.finish();
        const std::string out = job.out_text(), err = job.err_text();
        SCOPED_TRACE("stdout:\n" + out + "stderr:\n" + err);

        const fs::path run_dir = only_run_dir(fs::path(dir.path()) / "out");
        ASSERT_FALSE(run_dir.empty());
        EXPECT_EQ(temp_files_under(dir.path()), std::vector<std::string>{});

        const std::string stopped = std::string("corvane-cli: run stopped by SIG") + (c.signo ? ::sigabbrev_np(c.signo) : "");
        if (c.ending == Ending::signal_twice) {
            // Ended at once: nothing more is promised than the signal and a clean folder.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << status;
            continue;
        }

        // The manifest lists every file done and nothing else, and every excerpt on disk.
        const auto rows = read_manifest(run_dir / "manifest.csv");
        std::set<std::string> sources, written;
        for (const auto& r : rows) {
            sources.insert(fs::path(r.source).filename().string());
            if (r.status == "written") written.insert((fs::path(dir.path()) / r.output_path).string());
        }
        std::set<std::string> on_disk;
        for (const auto& e : fs::recursive_directory_iterator(run_dir / "corpus"))
            if (e.is_regular_file()) on_disk.insert(e.path().string());
        EXPECT_EQ(on_disk, written);

        if (c.ending == Ending::group_signal || c.ending == Ending::process_signal) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << status;
            EXPECT_NE(err.find(stopped), std::string::npos);
            EXPECT_NE(out.find("Stopped: "), std::string::npos);
            EXPECT_EQ(out.find("FAILED"), std::string::npos);  // the children were left alone
            EXPECT_EQ(sources, files_done(job.out_lines()));
            EXPECT_FALSE(sources.empty());
            EXPECT_LT(sources.size(), static_cast<std::size_t>(FILES));
        } else if (c.ending == Ending::reader_gone) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(sources.size(), static_cast<std::size_t>(FILES));
            EXPECT_EQ(err.find("stopped"), std::string::npos);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            std::set<std::string> small_files;
            for (int i = 0; i < FILES; ++i) {
                const std::string name = "f" + std::to_string(10 + i) + ".wav";
                if (big_files.contains(name)) {
                    EXPECT_NE(out.find(name + ": FAILED - "), std::string::npos) << name;
                } else {
                    small_files.insert(name);
                }
            }
            EXPECT_EQ(sources, small_files);
            EXPECT_NE(out.find("File too large"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace corvane
