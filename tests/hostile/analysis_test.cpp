// Inputs the Essentia analysis once choked on, driven through corvane-cli as a user would: codecs
// its loader refuses, NaN and infinite float samples, file names that are not valid UTF-8.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_clip.h"
#include "util/path_text.h"
#include "support/analysis_fixtures.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fixture::read_text;

struct Outcome {
    int status = -1;  // -1: killed or never started
    bool timed_out = false;
    std::string out;
};

// corvane-cli with an argument vector, in `cwd`; killed after `limit`, since the faults these
// tests guard against include an analysis that never returns.
Outcome run_cli(const std::vector<std::string>& args, const std::string& cwd,
                std::chrono::seconds limit = std::chrono::seconds(600)) {
    const std::string out_path = cwd + "/.stdout";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::string program = CORVANE_CLI;
    std::vector<std::string> copy = args;
    std::vector<char*> argv = {program.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    Outcome o;
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return o;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            o.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!o.timed_out && WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
    o.out = read_text(out_path);
    fs::remove(out_path);
    return o;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

// Plain comma split: no field of these runs is quoted.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream s(line);
    for (std::string f; std::getline(s, f, ',');) fields.push_back(f);
    if (!line.empty() && line.back() == ',') fields.push_back("");
    return fields;
}

// The one run folder made under `out`.
std::string run_folder(const std::string& out) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(out)) found.push_back(e.path().string());
    return found.size() == 1 ? found[0] : "";
}

// The run's log line for one input file ("{name}: ..."), or empty text.
std::string line_for(const Outcome& o, const std::string& name) {
    for (const auto& l : lines_of(o.out))
        if (l.rfind(name + ": ", 0) == 0) return l;
    return "";
}

class HostileAnalysis : public ::testing::Test {
protected:
    void SetUp() override { configure_ffmpeg(); }

    // A 3-second float tone at 22050 Hz with `value` at 1 s.
    std::string float_wav_with(const std::string& path, float value) {
        auto samples = fixture::float_tone(3.0);
        samples[22050] = value;
        fixture::write_float_wav(path, samples);
        return path;
    }

    TempDir dir;
};

const std::string BAD_NAME = "tone\xff\xfe.wav";  // not valid UTF-8

// One region run with --features over every hostile kind at once (the classifier's training
// makes region runs slow): the loader-refused codecs and the odd name are analysed, each bad
// float file fails alone naming its cause, nothing hangs, and both CSV files stay UTF-8.
TEST_F(HostileAnalysis, RegionRunAnalysesEveryReadableFileAndFailsBadSamplesAlone) {
    const std::string in = dir.path() + "/in";
    fs::create_directories(in);
    fixture::ffmpeg_tone(in + "/opus.ogg", {"-c:a", "libopus"});
    fixture::ffmpeg_tone(in + "/adpcm.wav", {"-ac", "2", "-c:a", "adpcm_ms"});
    fixture::write_float_wav(in + "/" + BAD_NAME, fixture::float_tone(3.0));
    float_wav_with(in + "/nan.wav", std::numeric_limits<float>::quiet_NaN());
    float_wav_with(in + "/inf.wav", std::numeric_limits<float>::infinity());
    float_wav_with(in + "/huge.wav", 3e30f);

    Outcome o = run_cli({"regions", "--duration", "0.5", "--features", "--output", "out", "in"},
                        dir.path());
    ASSERT_FALSE(o.timed_out) << o.out;
    EXPECT_EQ(o.status, 1) << o.out;  // the three bad float files failed
    for (const char* name : {"opus.ogg", "adpcm.wav", BAD_NAME.c_str()}) {
        const std::string line = line_for(o, escape_path_text(name));  // the log stays UTF-8
        EXPECT_NE(line.find(": wrote "), std::string::npos) << name << "\n" << o.out;
    }
    const struct {
        const char* name;
        const char* cause;
    } failures[] = {
        {"nan.wav", "holds a NaN sample"},
        {"inf.wav", "holds an infinite sample"},
        {"huge.wav", "holds a sample beyond 2^24 (16777216) in magnitude"},
    };
    for (const auto& f : failures) {
        const std::string line = line_for(o, f.name);
        EXPECT_NE(line.find(": FAILED - "), std::string::npos) << f.name << "\n" << o.out;
        EXPECT_NE(line.find(f.cause), std::string::npos) << line;
    }
    EXPECT_EQ(o.out.find("feature extraction failed"), std::string::npos) << o.out;

    const std::string run = run_folder(dir.path() + "/out");
    ASSERT_FALSE(run.empty());
    const std::string manifest = read_text(run + "/manifest.csv");
    EXPECT_TRUE(valid_utf8(manifest));
    const std::string bad_source = "in/" + BAD_NAME;
    std::set<std::string> sources;
    std::string bad_excerpt;
    for (const auto& line : lines_of(manifest)) {
        auto f = fields_of(line);
        ASSERT_EQ(f.size(), 12u) << line;
        sources.insert(unescape_path_text(f[0]));
        if (unescape_path_text(f[0]) == bad_source && f[6] == "written") {
            EXPECT_EQ(f[0], "in/tone%FF%FE.wav");
            bad_excerpt = unescape_path_text(f[7]);
        }
    }
    EXPECT_TRUE(sources.count("in/opus.ogg") && sources.count("in/adpcm.wav")) << manifest;
    ASSERT_FALSE(bad_excerpt.empty()) << manifest;
    EXPECT_TRUE(fs::is_regular_file(dir.path() + "/" + bad_excerpt)) << bad_excerpt;

    const std::string features = read_text(run + "/features.csv");
    EXPECT_TRUE(valid_utf8(features));
    EXPECT_NE(features.find("\r\n" + escape_path_text(fs::path(bad_excerpt).filename().string()) + ","),
              std::string::npos)
        << features.substr(0, 200);
}

// build-tables reads its corpus through the same loader.
TEST_F(HostileAnalysis, BuildTablesReadsLoaderRefusedCodecsAndOddNames) {
    const std::string corpus = dir.path() + "/corpus";
    for (const char* label : {"fore", "back", "backfore"}) fs::create_directories(corpus + "/" + label);
    fixture::ffmpeg_tone(corpus + "/fore/opus.ogg", {"-c:a", "libopus"});
    fixture::ffmpeg_tone(corpus + "/back/adpcm.wav", {"-ac", "2", "-c:a", "adpcm_ms"});
    fixture::write_float_wav(corpus + "/backfore/" + BAD_NAME, fixture::float_tone(3.0));

    Outcome o = run_cli({"build-tables", "--corpus", "corpus", "--output", "tables"}, dir.path());
    ASSERT_FALSE(o.timed_out) << o.out;
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out.find("FAILED"), std::string::npos) << o.out;
    // 6 s at 22050 Hz is 5 windows (the last one padded), 3 s is 3: 13 rows and the header.
    EXPECT_EQ(lines_of(read_text(dir.path() + "/tables/features_BF90.csv")).size(), 14u) << o.out;
}

// Fixed mode keeps the same rule for sample values: a float file holding NaN or infinity fails
// as a whole, instead of a NaN window passing for silence or --normalize writing NaN; a clean
// float file and an odd name go through, with the manifest and the log in UTF-8.
TEST_F(HostileAnalysis, FixedRunFailsBadSamplesAndKeepsManifestUtf8) {
    const std::string in = dir.path() + "/in";
    fs::create_directories(in);
    float_wav_with(in + "/nan.wav", std::numeric_limits<float>::quiet_NaN());
    float_wav_with(in + "/inf.wav", -std::numeric_limits<float>::infinity());
    fixture::write_float_wav(in + "/clean.wav", fixture::float_tone(3.0));
    fixture::write_float_wav(in + "/" + BAD_NAME, fixture::float_tone(3.0));

    Outcome o = run_cli({"fixed", "--duration", "1", "--silence-thresh", "-60", "--normalize",
                         "0.1", "--output", "out", "in"},
                        dir.path());
    ASSERT_FALSE(o.timed_out) << o.out;
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(line_for(o, "nan.wav").find("holds a NaN sample"), std::string::npos) << o.out;
    EXPECT_NE(line_for(o, "inf.wav").find("holds an infinite sample"), std::string::npos) << o.out;
    EXPECT_NE(line_for(o, "clean.wav").find(": wrote 3"), std::string::npos) << o.out;
    EXPECT_NE(line_for(o, "tone%FF%FE.wav").find(": wrote 3"), std::string::npos) << o.out;
    EXPECT_TRUE(valid_utf8(o.out)) << o.out;

    const std::string manifest = read_text(run_folder(dir.path() + "/out") + "/manifest.csv");
    EXPECT_TRUE(valid_utf8(manifest));
    EXPECT_NE(manifest.find("\r\nin/tone%FF%FE.wav,,0,"), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("nan.wav"), std::string::npos) << manifest;
}

}  // namespace
}  // namespace corvane
