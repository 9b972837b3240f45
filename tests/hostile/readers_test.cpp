// Hostile inputs for the readers, the run folder and the input walk, driven through corvane-cli
// as a user would (fixtures made here: ffmpeg's lavfi sources, mkfifo, hand-made headers).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "audio/audio_clip.h"
#include "core/segment_extractor.h"
#include "util/md5.h"
#include "util/process.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "support/wav_fixture.h"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fixture::read_text;
using fixture::write_random_table;
using fixture::Pcm;

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct Outcome {
    int status = -1;
    bool hung = false;  // still running at the time limit, then killed
    std::string out, err;
    std::vector<std::string> lines() const {
        std::vector<std::string> lines;
        std::stringstream s(out);
        for (std::string l; std::getline(s, l);) lines.push_back(l);
        return lines;
    }
    bool says(const std::string& text) const { return out.find(text) != std::string::npos; }
};

// Runs corvane-cli in `cwd` (argument vector, no shell) with `env` changed (an absent value
// removes the variable). A run still going after `limit` seconds is killed and marked hung, so
// a hang fails the test instead of blocking it.
Outcome run_cli(const std::vector<std::string>& args, const std::string& cwd,
                const std::map<std::string, std::optional<std::string>>& env = {}, int limit = 120) {
    static std::atomic<int> calls{0};
    const std::string n = std::to_string(calls++);
    const std::string out_path = cwd + "/.stdout" + n, err_path = cwd + "/.stderr" + n;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [key, value] : env)
        if (value) env_text.push_back(key + "=" + *value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // CORVANE_CLI in the environment runs these cases against another build.
    const char* other = std::getenv("CORVANE_CLI");
    std::string program = other && *other ? other : CORVANE_CLI;
    std::vector<std::string> copy = args;
    std::vector<char*> argv{program.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    Outcome o;
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return o;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            o.hung = true;
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!o.hung) o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    o.out = read_text(out_path);
    o.err = read_text(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return o;
}

// The run folder that the start line announces.
std::string announced_run_dir(const Outcome& o) {
    const std::string head = "Created output folder: ";
    for (const auto& line : o.lines())
        if (line.rfind(head, 0) == 0) return line.substr(head.size());
    return "";
}

// The written excerpts' paths in a manifest (its eighth column; our fixtures' paths hold no
// comma or quote, so a plain split does).
std::vector<std::string> written_paths(const std::string& manifest) {
    std::vector<std::string> paths;
    std::stringstream text(read_text(manifest));
    std::string line;
    std::getline(text, line);  // the header
    while (std::getline(text, line)) {
        std::vector<std::string> fields;
        std::stringstream row(line);
        for (std::string f; std::getline(row, f, ',');) fields.push_back(f);
        if (fields.size() > 7 && fields[6] == "written") paths.push_back(fields[7]);
    }
    return paths;
}

// Runs the real ffmpeg with an argument vector; the test fails when it does.
void ffmpeg(std::vector<std::string> args) {
    static const std::string program = _locate_ffmpeg().value_or("/usr/bin/ffmpeg");
    args.insert(args.begin(), {program, "-nostdin", "-v", "error", "-y"});
    ProcessResult r = run_process(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
}

class Readers : public ::testing::Test {
protected:
    void SetUp() override { configure_ffmpeg(); }  // the tests decode outputs themselves
    std::string path(const std::string& rel) const { return dir.path() + "/" + rel; }
    std::string tone(const std::string& rel, long long ms = 3000) {
        Pcm pcm;
        pcm.tone(ms, 440);
        fs::create_directories(fs::path(path(rel)).parent_path());
        fixture::write_wav(path(rel), pcm);
        return path(rel);
    }
    Outcome cli(const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env = {}, int limit = 120) {
        return run_cli(args, dir.path(), env, limit);
    }
    TempDir dir;
};

std::string local_stamp(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return stamp;
}

// Two runs in the same second on one output folder: the later one takes a folder of its own and
// says which. Every name the run could take from its clock is held by an earlier run here.
TEST_F(Readers, ARunNeverTakesAnotherRunsFolder) {
    tone("in/a.wav");
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> earlier;
    for (std::time_t t = now - 2; t <= now + 120; ++t) {
        const std::string run = path("out/fixed_length_extraction_" + local_stamp(t));
        fs::create_directories(run + "/corpus");
        write_text(run + "/manifest.csv", "earlier run\r\n");
        earlier.push_back(run);
    }
    Outcome o = cli({"fixed", "--duration", "1", "--output", "out", "in"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    const std::string run = announced_run_dir(o);
    ASSERT_EQ(run.size(), std::string("out/fixed_length_extraction_20250101_000000_2").size()) << run;
    EXPECT_EQ(run.substr(run.size() - 2), "_2");
    EXPECT_EQ(written_paths(path(run + "/manifest.csv")).size(), 3u);
    EXPECT_TRUE(o.says("Wrote manifest: " + run + "/manifest.csv")) << o.out;
    for (const auto& e : earlier) EXPECT_EQ(read_text(e + "/manifest.csv"), "earlier run\r\n") << e;

    // Two runs at once: two folders, two manifests.
    std::vector<Outcome> both(2);
    std::thread other([&] { both[1] = cli({"fixed", "--duration", "1", "--output", "out2", "in"}); });
    both[0] = cli({"fixed", "--duration", "1", "--output", "out2", "in"});
    other.join();
    ASSERT_EQ(both[0].status, 0);
    ASSERT_EQ(both[1].status, 0);
    EXPECT_NE(announced_run_dir(both[0]), announced_run_dir(both[1]));
    for (const auto& b : both) EXPECT_EQ(written_paths(path(announced_run_dir(b) + "/manifest.csv")).size(), 3u);
}

// A named pipe or a device among the inputs fails alone, at once, instead of blocking the run.
TEST_F(Readers, OnlyRegularFilesAreRead) {
    tone("in/a.wav");
    ASSERT_EQ(mkfifo(path("in/f.wav").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", path("in/z.flac"));
    Outcome o = cli({"fixed", "--duration", "1", "--output", "out", "in"}, {}, 60);
    ASSERT_FALSE(o.hung) << o.out;
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.says("f.wav: FAILED - in/f.wav: not a regular file (a named pipe)")) << o.out;
    EXPECT_TRUE(o.says("z.flac: FAILED - in/z.flac: not a regular file (a device)")) << o.out;
    EXPECT_TRUE(o.says("a.wav: wrote 3,")) << o.out;
    EXPECT_EQ(written_paths(path(announced_run_dir(o) + "/manifest.csv")).size(), 3u);
}

// The region analysis opens files itself: a named pipe fails there too instead of blocking.
TEST_F(Readers, RegionModeReadsOnlyRegularFiles) {
    tone("in/a.wav");
    ASSERT_EQ(mkfifo(path("in/f.wav").c_str(), 0644), 0);
    fs::create_directories(path("res/datasets"));
    write_random_table(path("res/datasets/features_BF90.csv"), 1, true);
    write_random_table(path("res/datasets/arousal_data.csv"), 2, false);
    write_random_table(path("res/datasets/valence_data.csv"), 3, false);
    Outcome o = cli({"regions", "--duration", "0.5", "--output", "out", "in"},
                    {{"CORVANE_PACKAGED", "1"}, {"CORVANE_RESOURCE_DIR", path("res")}}, 300);
    ASSERT_FALSE(o.hung) << o.out;
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_TRUE(o.says("f.wav: FAILED - in/f.wav: not a regular file (a named pipe)")) << o.out;
    EXPECT_TRUE(o.says("Done. 1 file(s) processed, 1 failed")) << o.out;
}

// A FLAC stream's header that claims a length its file cannot hold: decoded all the same, with no
// decoder or descriptor left behind however many such files come.
TEST_F(Readers, FlacHeaderClaimingAHugeLength) {
    ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=3", "-ac", "2", "-c:a", "flac", path("ok.flac")});
    std::string bytes = read_text(path("ok.flac"));
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    ASSERT_EQ(bytes[4] & 0x7F, 0);  // STREAMINFO first
    // The last 36 bits of STREAMINFO's fourth to eleventh bytes are the total sample count.
    bytes[18 + 3] = static_cast<char>(bytes[18 + 3] | 0x0F);
    for (int i = 4; i < 8; ++i) bytes[18 + i] = static_cast<char>(0xFF);
    fs::create_directories(path("in"));
    write_text(path("in/huge.flac"), bytes);

    Outcome o = cli({"fixed", "--duration", "1", "--output", "out", "in"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(o.says("huge.flac: wrote 3,")) << o.out;
    EXPECT_EQ(decode_audio_file(path("in/huge.flac")).length_ms(), decode_audio_file(path("ok.flac")).length_ms());

    auto open_descriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = open_descriptors();
    for (int i = 0; i < 40; ++i) {
        try {
            decode_audio_file(path("in/huge.flac"));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            break;
        }
    }
    EXPECT_EQ(open_descriptors(), before);
}

// Stems of 232 to 251 bytes (with ".wav", names up to 255): every excerpt is written, under a
// name of at most 255 bytes, shortened by the documented rule only where it would not fit.
TEST_F(Readers, LongStemsAreShortenedByTheirRule) {
    const std::string fits(232, 'x');              // "_seg0000.wav" still fits: kept
    const std::string full(251, 'y');              // cut
    const std::string twin = std::string(240, 'y') + std::string(11, '1');  // same cut, other stem
    std::string wide = "a";                        // a cut that would split a 2-byte character
    while (wide.size() < 251) wide += "\xc3\xa9";
    for (const auto& stem : {fits, full, twin, wide}) tone("in/" + stem + ".wav");

    Outcome o = cli({"fixed", "--duration", "1", "--output", "out", "in"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    std::set<std::string> names;
    for (const auto& p : written_paths(path(announced_run_dir(o) + "/manifest.csv"))) {
        const std::string name = fs::path(p).filename().string();
        EXPECT_LE(name.size(), 255u) << name;
        EXPECT_TRUE(fs::is_regular_file(path(p))) << p;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 12u);
    auto cut = [](const std::string& stem, std::size_t keep) {
        return stem.substr(0, keep) + "~" + md5_hex(stem).substr(0, 8);
    };
    // 255 - "_seg0000.wav" (12) - "~" and 8 digits (9) = 234 bytes kept, 233 in `wide`.
    for (const auto& want : {fits, cut(full, 234), cut(twin, 234), cut(wide, 233)})
        EXPECT_TRUE(names.contains(want + "_seg0002.wav")) << want;
    for (const auto& name : names) EXPECT_EQ(fs::path(name).extension(), ".wav");
}

// A stand-in for ffmpeg and ffprobe that never ends: each use fails, at the time limit, with a
// message that says what was stopped.
TEST_F(Readers, HangingConverterOrProbeIsStopped) {
    const std::string hang = path("hang");
    write_text(hang, "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(hang, fs::perms::owner_all);
    fs::create_directories(path("in"));
    const std::string m4a = path("in/a.m4a");
    write_text(m4a, "any bytes: only the stand-ins see them");
    const std::string ffmpeg_was = converter_program(), ffprobe_was = probe_program();
    Pcm pcm;
    pcm.tone(500);
    fixture::write_wav(path("in/b.wav"), pcm);
    const AudioClip clip = decode_audio_file(path("in/b.wav"));

    set_program_time_limit(0.5, 0.0);
    struct Case {
        std::string probe;
        std::function<void()> work;
        std::string says;
    };
    const std::vector<Case> cases = {
        {hang, [&] { decode_audio_file(m4a); }, "hang took longer than 0.5 s to read " + m4a},
        {"", [&] { decode_audio_file(m4a); }, "hang took longer than 0.5 s to decode " + m4a},
        {"", [&] { clip.with_sample_rate(16000); }, "hang took longer than 0.5 s to resample to 16000 Hz"},
        // Read in pieces, the same limits hold.
        {"", [&] { load_processed_audio(m4a, std::nullopt, false); }, "hang took longer than 0.5 s to decode " + m4a},
        {"", [&] { load_processed_audio(path("in/b.wav"), 16000, false); },
         "hang took longer than 0.5 s to resample to 16000 Hz"},
        {"", [&] { clip.encode_to_file(path("x.mp3"), "mp3"); },
         "hang took longer than 0.5 s to encode " + path("x.mp3") + " as mp3"},
    };
    set_converter_program(hang);
    for (const auto& c : cases) {
        set_probe_program(c.probe);
        const auto start = std::chrono::steady_clock::now();
        try {
            c.work();
            ADD_FAILURE() << "no error: " << c.says;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.says;
    }
    EXPECT_FALSE(fs::exists(path("x.mp3")));
    set_program_time_limit(30.0, 2.0);
    set_converter_program(ffmpeg_was);
    set_probe_program(ffprobe_was);
}

// A resource folder that is not there is an error before anything is created, never a quiet
// fall-back to the built-in tables.
TEST_F(Readers, MissingResourceFolderIsAnError) {
    tone("in/a.wav");
    const std::string missing = path("no-such-folder");
    for (const char* command : {"regions", "fixed"}) {
        Outcome o = cli({command, "--duration", "1", "--output", "out", "in"},
                        {{"CORVANE_PACKAGED", "1"}, {"CORVANE_RESOURCE_DIR", missing}});
        EXPECT_EQ(o.status, 2) << command << o.out;
        EXPECT_NE(o.err.find("CORVANE_RESOURCE_DIR names no folder: " + missing), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(path("out"))) << command;
    }
}

// A file that decodes to nothing (an M4A cut off after its header, an empty WAV) is reported as
// holding no audio, and the run says it failed.
TEST_F(Readers, FileThatHoldsNoAudio) {
    ffmpeg({"-f", "lavfi", "-i", "sine=d=3", "-c:a", "aac", "-movflags", "+faststart", path("ok.m4a")});
    const std::string m4a = read_text(path("ok.m4a"));
    const auto mdat = m4a.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    fs::create_directories(path("in"));
    write_text(path("in/cut.m4a"), m4a.substr(0, mdat + 4));
    fixture::write_wav(path("in/empty.wav"), Pcm{});
    tone("in/good.wav");

    Outcome o = cli({"fixed", "--duration", "1", "--output", "out", "in"});
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_TRUE(o.says("cut.m4a: FAILED - in/cut.m4a: the file holds no audio")) << o.out;
    EXPECT_TRUE(o.says("empty.wav: FAILED - in/empty.wav: the file holds no audio")) << o.out;
    EXPECT_TRUE(o.says("good.wav: wrote 3,")) << o.out;
}

// An output folder inside the input folder: earlier runs' folders are left out of the search and
// the log says so; a folder that only looks like one is searched, as is a run folder given itself.
TEST_F(Readers, EarlierRunFoldersAreNotReadAgain) {
    tone("in/a.wav");
    Outcome first = cli({"fixed", "--duration", "1", "--output", "in/out", "in"});
    ASSERT_EQ(first.status, 0) << first.out;
    const std::string run = announced_run_dir(first);
    tone("in/fixed_length_extraction_20200101_000000/b.wav");  // no manifest: not a run folder

    Outcome second = cli({"fixed", "--duration", "1", "--output", "in/out", "in"});
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_TRUE(second.says("from 2 file(s)")) << second.out;
    EXPECT_TRUE(second.says("Skipped earlier run folder: " + run + "\n")) << second.out;
    EXPECT_EQ(written_paths(path(announced_run_dir(second) + "/manifest.csv")).size(), 6u);

    Outcome given = cli({"fixed", "--duration", "1", "--output", "elsewhere", run});
    ASSERT_EQ(given.status, 0) << given.out;
    EXPECT_TRUE(given.says("from 3 file(s)")) << given.out;
}

// mp3 holds 2 channels and rates up to 48 kHz: what it changes is logged per file.
TEST_F(Readers, Mp3OutputSaysWhatItChanged) {
    fs::create_directories(path("in"));
    ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=192000:d=2", "-ac", "8", "-c:a", "pcm_s16le", path("in/wide.wav")});
    ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=44100:d=2", "-ac", "2", "-c:a", "pcm_s16le", path("in/plain.wav")});
    Outcome o = cli({"fixed", "--duration", "1", "--format", "mp3", "--output", "out", "in"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(o.says("wide.wav: mp3 cannot hold 8 channel(s) at 192000 Hz: excerpts written with 2 "
                       "channel(s) at 48000 Hz\n")) << o.out;
    EXPECT_FALSE(o.says("plain.wav: mp3")) << o.out;
    const auto written = written_paths(path(announced_run_dir(o) + "/manifest.csv"));
    ASSERT_EQ(written.size(), 4u);
    for (const auto& p : written) {
        const AudioClip clip = decode_audio_file(path(p));
        EXPECT_EQ(clip.channels(), 2) << p;
        EXPECT_EQ(clip.sample_rate(), p.find("wide") != std::string::npos ? 48000 : 44100) << p;
    }
}

// Faults a survey of hostile cases found, each run as a user would and checked for what a user
// relies on. Region runs train on small random tables, which is enough to find regions.
TEST_F(Readers, SurveyCases) {
    fs::create_directories(path("res/datasets"));
    write_random_table(path("res/datasets/features_BF90.csv"), 1, true);
    write_random_table(path("res/datasets/arousal_data.csv"), 2, false);
    write_random_table(path("res/datasets/valence_data.csv"), 3, false);
    const std::map<std::string, std::optional<std::string>> tables = {{"CORVANE_PACKAGED", "1"},
                                                                       {"CORVANE_RESOURCE_DIR", path("res")}};
    // A mono 16-bit WAV of `n` samples at 44100 Hz.
    auto samples = [&](const std::string& file, std::size_t n) {
        Pcm pcm;
        pcm.rate = 44100;
        pcm.samples.assign(n, 1000);
        fs::create_directories(fs::path(file).parent_path());
        fixture::write_wav(file, pcm);
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& at)> run;  // `at`: a folder of the case's own
    };
    const std::vector<Case> cases = {
        {"containers the analysis loader refuses take the ffmpeg route in region mode",
         [&](const std::string& at) {
             fs::create_directories(at);
             ffmpeg({"-f", "lavfi", "-i", "sine=d=3", "-c:a", "pcm_s16be", at + "/a.caf"});
             ffmpeg({"-f", "lavfi", "-i", "sine=d=3", "-c:a", "pcm_s16le", at + "/b.w64"});
             for (const char* mode : {"fixed", "regions"}) {
                 Outcome o = cli({mode, "--duration", "1", "--any-extension", "--output", at + "/out-" + mode,
                                  at + "/a.caf", at + "/b.w64"}, tables, 300);
                 EXPECT_EQ(o.status, 0) << mode << o.out << o.err;
                 EXPECT_FALSE(o.says("FAILED")) << mode << o.out;
             }
         }},
        {"a file of a few samples holds audio in both modes", [&](const std::string& at) {
             samples(at + "/in/one.wav", 1);
             samples(at + "/in/ten.wav", 10);
             samples(at + "/in/hundred.wav", 100);
             Outcome o = cli({"fixed", "--duration", "1", "--output", at + "/out", at + "/in"});
             EXPECT_EQ(o.status, 0) << o.out << o.err;
             for (const char* name : {"one.wav", "ten.wav", "hundred.wav"})
                 EXPECT_TRUE(o.says(std::string(name) + ": wrote 0, skipped 0 silent, 0 duplicate, 0 not selected "
                                                        "(dropped short trailing remainder)")) << o.out;
             o = cli({"regions", "--duration", "1", "--output", at + "/regions", at + "/in"}, tables, 300);
             EXPECT_EQ(o.status, 0) << o.out << o.err;
             EXPECT_FALSE(o.says("holds no audio")) << o.out;
             // Less than a whole millisecond gives no excerpt.
             EXPECT_TRUE(o.says("one.wav: wrote 0 region(s)")) << o.out;
             EXPECT_TRUE(o.says("ten.wav: wrote 0 region(s)")) << o.out;
         }},
        {"a models file of another classifier is refused before anything is made", [&](const std::string& at) {
             fs::create_directories(at);
             tone("in/a.wav");
             ASSERT_EQ(cli({"models", "save", at + "/ridge.bin"}, tables, 300).status, 0);
             for (const std::string& where : {std::string("--run-dir"), std::string("--output")}) {
                 Outcome o = cli({"regions", "--classifier", "boosted", "--models", at + "/ridge.bin", where,
                                  at + "/run", path("in")}, tables);
                 EXPECT_EQ(o.status, 2) << where << o.out << o.err;
                 EXPECT_NE(o.err.find("holds a ridge classifier, not the boosted one"), std::string::npos) << o.err;
                 EXPECT_FALSE(fs::exists(at + "/run")) << where;
             }
         }},
        {"a damaged journal entry runs again, also in a merged run", [&](const std::string& at) {
             for (int k = 0; k < 4; ++k) tone("in4/t" + std::to_string(k) + ".wav", 2000 + 500 * k);
             const std::string run = at + "/run";
             for (const char* shard : {"0/2", "1/2"})
                 ASSERT_EQ(cli({"fixed", "--duration", "1", "--run-dir", run, "--shard", shard, path("in4")}).status, 0);
             ASSERT_EQ(cli({"merge", run}).status, 0);
             const std::string manifest = read_text(run + "/manifest.csv");
             write_text(run + "/journal/00000001", "damaged");
             Outcome o = cli({"status", run});
             EXPECT_EQ(o.status, 3) << o.out;
             EXPECT_TRUE(o.says("  shard 1: incomplete, 1 of 2 file(s) done (not running); audio ")) << o.out;
             EXPECT_TRUE(o.says("t1.wav: its journal entry cannot be read (")) << o.out;
             EXPECT_FALSE(o.says("FAILED")) << o.out;
             o = cli({"merge", run});
             EXPECT_NE(o.status, 0);
             EXPECT_NE(o.err.find("shard 1: incomplete (the journal entry of " + path("in4/t1.wav")), std::string::npos)
                 << o.err;
             o = cli({"fixed", "--duration", "1", "--run-dir", run, "--shard", "1/2", path("in4")});
             EXPECT_EQ(o.status, 0) << o.out << o.err;
             EXPECT_TRUE(o.says("t1.wav: its journal entry cannot be read (")) << o.out;
             EXPECT_TRUE(o.says("); running the file again.\n")) << o.out;
             ASSERT_EQ(cli({"merge", run}).status, 0);
             EXPECT_EQ(read_text(run + "/manifest.csv"), manifest);
             EXPECT_EQ(cli({"status", run}).status, 0);
         }},
        {"control characters in a name are escaped in its log line", [&](const std::string& at) {
             tone("nl/two\nlines.wav");
             tone("nl/esc\x1b[2J.wav");
             Outcome o = cli({"fixed", "--duration", "1", "--output", at + "/out", path("nl")});
             EXPECT_EQ(o.status, 0) << o.out;
             EXPECT_TRUE(o.says("\ntwo%0Alines.wav: wrote 3,")) << o.out;
             EXPECT_TRUE(o.says("\nesc%1B[2J.wav: wrote 3,")) << o.out;
             EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
         }},
        {"run.files follows an input that changed and ran again", [&](const std::string& at) {
             tone("ch/a.wav");
             tone("ch/b.wav");
             const std::string run = at + "/run";
             ASSERT_EQ(cli({"fixed", "--duration", "1", "--run-dir", run, path("ch")}).status, 0);
             const std::string before = read_text(run + "/run.files");
             tone("ch/b.wav", 4000);
             Outcome o = cli({"fixed", "--duration", "1", "--run-dir", run, path("ch")});
             EXPECT_TRUE(o.says("b.wav: the input changed since its excerpts were made")) << o.out;
             const std::string after = read_text(run + "/run.files");
             EXPECT_NE(after, before);
             EXPECT_NE(after.find(std::to_string(fs::file_size(path("ch/b.wav")))), std::string::npos);
             // A third run finds nothing changed.
             o = cli({"fixed", "--duration", "1", "--run-dir", run, path("ch")});
             EXPECT_FALSE(o.says("changed")) << o.out;
             EXPECT_EQ(read_text(run + "/run.files"), after);
         }},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        cases[k].run(path("case" + std::to_string(k)));
    }
}

}  // namespace
}  // namespace corvane
