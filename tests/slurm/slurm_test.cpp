// Sharded runs as Slurm job arrays, on a single-node Slurm of the test's own: the merged run
// folder must hold the bytes of one run of the same settings on one machine, also after a shard
// was killed midway and resubmitted.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <filesystem>
#include <regex>
#include <thread>

#include "slurm/local_slurm.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fixture::Pcm;
using testing::LocalSlurm;
using testing::read_tree;
using testing::read_whole;
using testing::run_command;
using testing::tree_difference;

// One Slurm for every test of the program: starting it costs seconds. A Slurm that does not come
// up fails every test.
class SlurmEnv : public ::testing::Environment {
public:
    void SetUp() override {
        slurm_ = std::make_unique<LocalSlurm>(dir_.path() + "/slurm");
        try {
            slurm_->start();
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
    }
    void TearDown() override { slurm_.reset(); }
    static LocalSlurm& slurm() { return *slurm_; }
    static const std::string& start_error() { return start_error_; }

private:
    static inline TempDir dir_;
    static inline std::unique_ptr<LocalSlurm> slurm_;
    static inline std::string start_error_;
};

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new SlurmEnv);

class Slurm : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SlurmEnv::start_error().empty()) << SlurmEnv::start_error();
        in = dir.path() + "/in";
        fs::create_directories(in);
    }
    // Before `dir` goes: no job of this test outlives it.
    void TearDown() override {
        if (SlurmEnv::start_error().empty()) SlurmEnv::slurm().cancel_all();
    }
    testing::CommandResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), CORVANE_CLI);
        return run_command(args, dir.path(), dir.path());
    }
    testing::CommandResult command(const std::vector<std::string>& args) {
        return run_command(args, dir.path(), dir.path());
    }
    static std::string id_after(const std::string& out, const std::string& label) {
        std::smatch m;
        if (!std::regex_search(out, m, std::regex(label + ": job ([0-9]+)"))) return "";
        return m[1];
    }
    void expect_same(const std::string& run, const std::string& ref, bool features) {
        EXPECT_EQ(read_whole(run + "/manifest.csv"), read_whole(ref + "/manifest.csv"));
        EXPECT_FALSE(read_whole(ref + "/manifest.csv").empty());
        if (features) {
            EXPECT_EQ(read_whole(run + "/features.csv"), read_whole(ref + "/features.csv"));
            EXPECT_FALSE(read_whole(ref + "/features.csv").empty());
        }
        const auto got = read_tree(run + "/corpus"), want = read_tree(ref + "/corpus");
        EXPECT_TRUE(got == want) << tree_difference(got, want);
    }
    std::string logs(const std::string& run) {
        std::string out;
        for (const auto& [name, text] : read_tree(run + "/slurm"))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".out") out += "--- " + name + "\n" + text;
        return out + SlurmEnv::slurm().logs();
    }

    TempDir dir;
    std::string in;
};

TEST(LocalSlurm, RunsABatchJob) {
    ASSERT_TRUE(SlurmEnv::start_error().empty()) << SlurmEnv::start_error();
    TempDir dir;
    const std::string out = dir.path() + "/hostname.out";
    auto r = run_command({"sbatch", "--parsable", "--output=" + out, "--wrap", "hostname"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string id = r.out.substr(0, r.out.find_first_of(";\n"));
    SlurmEnv::slurm().wait_idle(std::chrono::seconds(60));
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(read_whole(out), std::string(host) + "\n") << SlurmEnv::slurm().logs();
    EXPECT_EQ(SlurmEnv::slurm().job_state(id), "COMPLETED");
}

// Fixed-length excerpts with duplicates across shards, the split, the feature table, the report
// and a file that fails. The scripts are written but not submitted: each task is submitted as a
// user would resubmit it, with a plain sbatch from another folder, and the run is given relatively.
TEST_F(Slurm, ShardedFixedRunEqualsOneRun) {
    fixture::write_wav(in + "/a.wav", Pcm().noise(3000, 1));
    fixture::write_wav(in + "/b.wav", Pcm().noise(1000, 1).tone(1000));
    fixture::write_wav(in + "/c.wav", Pcm().tone(2000));
    fixture::write_wav(in + "/d.wav", Pcm().noise(2000, 3));
    fixture::write_wav(in + "/e.wav", Pcm().tone(1000, 300.0).noise(1000, 3));
    std::ofstream(in + "/bad.wav") << "not audio";
    const std::vector<std::string> options = {"--duration", "1", "--dedup", "--split", "50,25,25", "--features",
                                              "--report"};
    const std::string run = dir.path() + "/run", ref = dir.path() + "/ref";

    // The one-machine run at the same path (the manifest and the page name it), then moved aside.
    std::vector<std::string> one = {"fixed", "--run-dir", run};
    one.insert(one.end(), options.begin(), options.end());
    one.push_back(in);
    auto r = cli(one);
    ASSERT_EQ(r.status, 1) << r.out << r.err;  // bad.wav
    fs::rename(run, ref);

    const std::string comment = "it's \"q\" #1 \\x";
    std::vector<std::string> sharded = {"slurm", "fixed", "--run-dir", "run", "--shards", "3", "--time", "10:00",
                                        "--sbatch-arg", "--comment=" + comment};
    sharded.insert(sharded.end(), options.begin(), options.end());
    sharded.push_back("in");
    r = cli(sharded);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string elsewhere = dir.path() + "/elsewhere";
    fs::create_directories(elsewhere);
    auto sbatch = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"sbatch", "--parsable"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto s = run_command(argv, dir.path(), elsewhere);
        EXPECT_EQ(s.status, 0) << s.err;
        return s.out.substr(0, s.out.find_first_of(";\n"));
    };
    const std::string first = sbatch({"--array=0,2", run + "/slurm/shards.sbatch"});
    const std::string second = sbatch({"--array=1", run + "/slurm/shards.sbatch"});
    const std::string merge_id =
        sbatch({"--dependency=afterok:" + first + ":" + second, run + "/slurm/merge.sbatch"});
    ASSERT_FALSE(merge_id.empty());
    SlurmEnv::slurm().wait_idle(std::chrono::seconds(300));

    // The merge job succeeds though an input failed: afterok chains go on.
    EXPECT_EQ(SlurmEnv::slurm().job_state(merge_id), "COMPLETED") << logs(run);
    const std::string job = command({"scontrol", "-o", "show", "job", second}).out;
    EXPECT_NE(job.find("JobName=run "), std::string::npos) << job;
    EXPECT_NE(job.find("Comment=" + comment), std::string::npos) << job;
    const std::string log = read_whole(run + "/slurm/logs/shards-" + second + "_1.out");
    EXPECT_NE(log.find("=== "), std::string::npos) << logs(run);
    EXPECT_NE(log.find("task 1 of job " + second + ", attempt 1, on "), std::string::npos) << log;
    const std::string merge_log = read_whole(run + "/slurm/logs/merge-" + merge_id + ".out");
    EXPECT_NE(merge_log.find("\nbad.wav: FAILED - "), std::string::npos) << merge_log;
    expect_same(run, ref, true);

    // The page of the whole run, as the one machine wrote it; `report` gives it again.
    EXPECT_EQ(read_whole(run + "/report_data/run.json"), read_whole(ref + "/report_data/run.json"));
    const auto got = read_tree(run + "/report_data/files"), want = read_tree(ref + "/report_data/files");
    EXPECT_TRUE(got == want) << tree_difference(got, want);
    EXPECT_EQ(want.size(), 5u);
    const std::string page = read_whole(ref + "/report.html");
    EXPECT_EQ(read_whole(run + "/report.html"), page);
    fs::remove(run + "/report.html");
    ASSERT_EQ(cli({"report", run}).status, 0);
    EXPECT_EQ(read_whole(run + "/report.html"), page);
    r = cli({"status", run});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("/bad.wav: FAILED - "), std::string::npos) << r.out;
}

// Regions found by the trained classifier, with the same saved models on both sides; one shard
// is killed midway, and --resubmit runs it again and replaces the merge that can no longer start.
// Each task asks for one CPU and runs one analysis worker.
TEST_F(Slurm, ShardedRegionRunEqualsOneRunAfterAKilledShard) {
    // Six files of varied audio, long enough that a shard is still busy when it is killed: forty
    // analysis windows, which take a worker a good part of a second; shard 1's second file, r4,
    // seven times as long (within one worker's budget of windows), so that its analysis is still
    // under way when the kill comes, however busy the machine.
    for (int k = 0; k < 6; ++k) {
        Pcm p;
        p.rate = 22050;
        const int scale = k == 4 ? 7 : 1;
        for (int part = 0; part < 4; ++part)
            (part + k) % 2 ? p.tone(15000 * scale, 200.0 + 100 * k + 50 * part, 0.3)
                           : p.noise(15000 * scale, 10 * k + part, 0.2);
        p.samples.resize(static_cast<std::size_t>(40 * scale) * 32768);
        fixture::write_wav(in + "/r" + std::to_string(k) + ".wav", p);
    }
    const std::string models = dir.path() + "/models.bin";
    auto r = cli({"models", "save", models});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> options = {"--duration", "1", "--dedup", "--models", models};
    const std::string run = dir.path() + "/run", ref = dir.path() + "/ref";

    std::vector<std::string> one = {"regions", "--run-dir", run, "--jobs", "1"};
    one.insert(one.end(), options.begin(), options.end());
    one.push_back(in);
    r = cli(one);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fs::rename(run, ref);

    // Every worker a task starts notes its job: the tasks inherit this environment from sbatch.
    const std::string workers = dir.path() + "/workers.txt", wrapper = dir.path() + "/worker.sh";
    const std::string real_worker = fs::path(CORVANE_CLI).parent_path().string() + "/corvane-analysis-worker";
    std::ofstream(wrapper) << "#!/bin/sh\necho \"$SLURM_JOB_ID\" >> '" << workers << "'\nexec '" << real_worker
                           << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);

    // One analysis at a time (one CPU), so that a shard's second file starts after its first is
    // committed.
    std::vector<std::string> sharded = {"/usr/bin/env", "CORVANE_ANALYSIS_WORKER=" + wrapper, CORVANE_CLI, "slurm",
                                        "regions", "--run-dir", run, "--shards", "3", "--cpus-per-task", "1",
                                        "--max-running", "3", "--submit"};
    sharded.insert(sharded.end(), options.begin(), options.end());
    sharded.push_back(in);
    r = command(sharded);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string array_id = id_after(r.out, "Submitted shards");
    const std::string merge_id = id_after(r.out, "Submitted merge");
    ASSERT_FALSE(merge_id.empty()) << r.out;
    EXPECT_NE(command({"scontrol", "-o", "show", "job", array_id}).out.find("ArrayTaskThrottle=3"),
              std::string::npos);

    // Shard 1 runs files 1 and 4: kill it once file 1 is journaled and before file 4 is.
    const std::string first = run + "/journal/00000001", second = run + "/journal/00000004";
    SlurmEnv::slurm().wait_for([&] { return fs::exists(first) || fs::exists(second); },
                               "shard 1 finished no file", std::chrono::seconds(300));
    ASSERT_FALSE(fs::exists(second)) << "shard 1 ran too fast to be killed midway";
    ASSERT_EQ(command({"scancel", "--signal=KILL", array_id + "_1"}).status, 0);
    SlurmEnv::slurm().wait_for([&] {
        const std::string s = SlurmEnv::slurm().job_state(array_id + "_1");
        return !s.empty() && s != "RUNNING" && s != "PENDING";
    }, "the killed shard did not end", std::chrono::seconds(60));
    SlurmEnv::slurm().wait_for([&] {
        return command({"squeue", "-h", "-j", array_id, "-o", "%i"}).out.empty();
    }, "the other shards did not end", std::chrono::seconds(300));
    EXPECT_FALSE(fs::exists(run + "/manifest.csv"));
    r = cli({"status", run});
    EXPECT_EQ(r.status, 3);
    // Killed: the scheduler's state says how. r1 was done (40 windows); r4, seven times its size,
    // is estimated by that.
    EXPECT_NE(r.out.find("  shard 1: incomplete, 1 of 2 file(s) done ("), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("  shard 1: [^\n]*; audio 1 min 0 s of about 7 min 5[0-9] s \\(estimated\\)")))
        << r.out;
    EXPECT_NE(r.out.find("; job " + array_id + "_1 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("corvane-cli slurm --resubmit '" + run + "'"), std::string::npos) << r.out;

    // The merge waits for a dependency that can no longer be met: --resubmit replaces it.
    r = command({"/usr/bin/env", "CORVANE_ANALYSIS_WORKER=" + wrapper, CORVANE_CLI, "slurm", "--resubmit", run});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string again = id_after(r.out, "Resubmitted shard\\(s\\) 1");
    EXPECT_FALSE(again.empty()) << r.out;
    EXPECT_NE(r.out.find("Cancelled merge: job " + merge_id + " "), std::string::npos) << r.out;
    const std::string merge_again = id_after(r.out, "Submitted merge");
    ASSERT_FALSE(merge_again.empty()) << r.out;
    SlurmEnv::slurm().wait_idle(std::chrono::seconds(300));
    EXPECT_EQ(SlurmEnv::slurm().job_state(merge_again), "COMPLETED") << logs(run);
    EXPECT_EQ(SlurmEnv::slurm().job_state(merge_id), "CANCELLED");
    const std::string log = read_whole(run + "/slurm/logs/shards-" + again + "_1.out");
    EXPECT_NE(log.find("Resuming: 1 of 2 file(s) already done."), std::string::npos) << log;
    expect_same(run, ref, false);

    // One worker per task attempt (the killed one, its resubmission and the other two).
    std::map<std::string, int> per_job;
    std::istringstream lines(read_whole(workers));
    for (std::string job; std::getline(lines, job);) ++per_job[job];
    EXPECT_EQ(per_job.size(), 4u) << read_whole(workers);
    for (const auto& [job, count] : per_job) EXPECT_EQ(count, 1) << "job " << job;
}

// Tasks that hold at a file until the test lets them go: an ffmpeg stand-in on PATH (the tasks
// inherit the submitting environment) waits while "{dir}/block-{input file name}" exists, then
// runs the real ffmpeg, which decodes every .ogg input.
class HeldSlurm : public Slurm {
protected:
    void SetUp() override {
        Slurm::SetUp();
        bin = dir.path() + "/bin";
        fs::create_directories(bin);
        const std::string real = "/usr/bin/ffmpeg";
        std::ofstream(bin + "/ffmpeg") << "#!/bin/sh\nf=\nfor a in \"$@\"; do case \"$a\" in */in/*) f=${a##*/};; esac; done\n"
                                       << "while [ -n \"$f\" ] && [ -e '" << dir.path() << "/block-'\"$f\" ]; do sleep 0.1; done\n"
                                       << "exec '" << real << "' \"$@\"\n";
        fs::permissions(bin + "/ffmpeg", fs::perms::owner_all);
        fs::create_symlink("/usr/bin/ffprobe", bin + "/ffprobe");
        // The analysis workers of task I wait while "{dir}/block-task-I" exists; the run gives a
        // worker that long to answer.
        const std::string worker = fs::path(CORVANE_CLI).parent_path().string() + "/corvane-analysis-worker";
        std::ofstream(bin + "/worker") << "#!/bin/sh\nwhile [ -e '" << dir.path()
                                       << "/block-task-'\"$SLURM_ARRAY_TASK_ID\" ]; do sleep 0.1; done\n"
                                       << "exec '" << worker << "' \"$@\"\n";
        fs::permissions(bin + "/worker", fs::perms::owner_all);
    }
    void ogg(const std::string& name, int seed) {
        const std::string wav = dir.path() + "/" + name + ".wav";
        fixture::write_wav(wav, Pcm().noise(1500, static_cast<std::uint32_t>(seed)).tone(1000, 200.0 + 50 * seed));
        auto r = command({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", wav, "-c:a", "libvorbis", in + "/" + name + ".ogg"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void block(const std::string& file) { std::ofstream(dir.path() + "/block-" + file) << ""; }
    void release(const std::string& file) { fs::remove(dir.path() + "/block-" + file); }
    testing::CommandResult held(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/env", "PATH=" + bin + ":" + std::getenv("PATH"),
                                   "CORVANE_ANALYSIS_WORKER=" + bin + "/worker", "CORVANE_WORKER_TIMEOUT=600",
                                   CORVANE_CLI});
        return command(args);
    }
    std::string status_json(const std::string& run) {
        auto r = held({"status", "--json", run});
        EXPECT_TRUE(r.status == 0 || r.status == 3) << r.out << r.err;
        return r.out;
    }
    // The shard's entry of `status --json`: its state and its job's id and state.
    static bool shard_is(const std::string& json, int index, const std::string& state, const std::string& job,
                         const std::string& job_state) {
        return json.find("{\"index\":" + std::to_string(index) + ",\"state\":\"" + state + "\"") != std::string::npos &&
               json.find("\"job\":{\"id\":\"" + job + "\",\"state\":\"" + job_state + "\"") != std::string::npos;
    }
    static bool active_state_of(const std::string& id) {
        const std::string s = SlurmEnv::slurm().job_state(id);
        return s.empty() || s == "PENDING" || s == "RUNNING" || s == "COMPLETING" || s == "CONFIGURING";
    }
    void wait_state(const std::string& id, const std::string& state) {
        SlurmEnv::slurm().wait_for([&] { return SlurmEnv::slurm().job_state(id) == state; },
                                   "job " + id + " not " + state, std::chrono::seconds(120));
    }
    // The one-machine run of the same settings at the same path, moved aside.
    void one_run(const std::string& run, const std::vector<std::string>& options, const std::string& ref) {
        std::vector<std::string> one = {"fixed", "--run-dir", run};
        one.insert(one.end(), options.begin(), options.end());
        one.push_back(in);
        auto r = cli(one);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        fs::rename(run, ref);
    }

    std::string bin;
};

// A second submission while the first one's jobs are queued is refused, naming them; a task
// cancelled while it runs is resubmitted while another original task still runs, and the new
// merge waits for that one too. status --json follows the tasks through PENDING, RUNNING,
// CANCELLED and COMPLETED.
TEST_F(HeldSlurm, OneSubmissionAtATimeAndAResubmitWhoseMergeWaits) {
    for (int k = 0; k < 3; ++k) ogg("f" + std::to_string(k), k + 1);
    const std::vector<std::string> options = {"--duration", "1"};
    const std::string run = dir.path() + "/run", ref = dir.path() + "/ref";
    one_run(run, options, ref);

    block("f0.ogg");
    block("f1.ogg");
    std::vector<std::string> submit = {"slurm", "fixed", "--run-dir", run, "--shards", "3", "--max-running", "1",
                                       "--submit"};
    submit.insert(submit.end(), options.begin(), options.end());
    submit.push_back(in);
    auto r = held(submit);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string array = id_after(r.out, "Submitted shards"), merge = id_after(r.out, "Submitted merge");
    ASSERT_FALSE(merge.empty()) << r.out;
    EXPECT_NE(read_whole(run + "/slurm/shards.sbatch").find("#SBATCH '--signal=B:USR1@300'\n"), std::string::npos);
    wait_state(array + "_0", "RUNNING");
    std::string json = status_json(run);
    EXPECT_TRUE(shard_is(json, 0, "running", array + "_0", "RUNNING")) << json;
    EXPECT_TRUE(shard_is(json, 1, "queued", array + "_1", "PENDING")) << json;
    EXPECT_NE(json.find("\"merge\":{\"state\":\"waiting\",\"job\":{\"id\":\"" + merge + "\",\"state\":\"PENDING\""),
              std::string::npos) << json;

    // The same submission again: refused, nothing submitted, the folder left as it was.
    const std::string scripts = read_whole(run + "/slurm/shards.sbatch");
    r = held(submit);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("has jobs still queued or running: " + array + "_0 (RUNNING), " + array + "_1 (PENDING)"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find(merge + " (merge, PENDING)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("corvane-cli slurm --resubmit '" + run + "'"), std::string::npos) << r.err;
    EXPECT_EQ(read_whole(run + "/slurm/shards.sbatch"), scripts);

    // Task 0 cancelled while it runs; task 1 then runs and holds.
    ASSERT_EQ(command({"scancel", array + "_0"}).status, 0);
    wait_state(array + "_0", "CANCELLED");
    wait_state(array + "_1", "RUNNING");
    json = status_json(run);
    EXPECT_TRUE(shard_is(json, 0, "incomplete", array + "_0", "CANCELLED")) << json;
    r = held({"status", run});
    EXPECT_NE(r.out.find("  shard 0: incomplete, 0 of 1 file(s) done (CANCELLED); job " + array + "_0 CANCELLED"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Summary: 0 of 3 file(s) done; 0 shard(s) complete, 1 running, 1 queued, 1 to run again"),
              std::string::npos) << r.out;

    release("f0.ogg");
    r = held({"slurm", "--resubmit", run});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string again = id_after(r.out, "Resubmitted shard\\(s\\) 0");
    const std::string merge_again = id_after(r.out, "Submitted merge");
    ASSERT_FALSE(merge_again.empty()) << r.out;
    EXPECT_NE(r.out.find("Cancelled merge: job " + merge + " "), std::string::npos) << r.out;
    // It waits for the new task and for both original ones still queued or running.
    const std::string shown = command({"scontrol", "-o", "show", "job", merge_again}).out;
    for (const std::string& id : {again, array + "_1", array + "_2"})
        EXPECT_NE(shown.find("afterok:" + id), std::string::npos) << id << "\n" << shown;
    wait_state(again + "_0", "COMPLETED");
    EXPECT_EQ(SlurmEnv::slurm().job_state(merge_again), "PENDING") << logs(run);

    release("f1.ogg");
    SlurmEnv::slurm().wait_idle(std::chrono::seconds(180));
    EXPECT_EQ(SlurmEnv::slurm().job_state(merge_again), "COMPLETED") << logs(run);
    json = status_json(run);
    EXPECT_TRUE(shard_is(json, 0, "complete", again + "_0", "COMPLETED")) << json;
    EXPECT_TRUE(shard_is(json, 2, "complete", array + "_2", "COMPLETED")) << json;
    EXPECT_NE(json.find("\"merged\":true"), std::string::npos) << json;
    expect_same(run, ref, false);
}

// A task stopped by SIGUSR1 (what the scripts ask Slurm to send before the limit) stops after
// its file under way; a task that meets its time limit (in its feature step) ends TIMEOUT.
// Resubmitted with --time-factor, both get a longer limit and finish, and the run is one
// machine's.
TEST_F(HeldSlurm, TasksOutOfTimeFinishWithALongerLimit) {
    for (int k = 0; k < 4; ++k) ogg("f" + std::to_string(k), k + 10);
    const std::vector<std::string> options = {"--duration", "1", "--dedup", "--features"};
    const std::string run = dir.path() + "/run", ref = dir.path() + "/ref";
    one_run(run, options, ref);

    // Shard 0 runs f0 and f2, shard 1 f1 and f3.
    block("task-1");
    block("f2.ogg");
    std::vector<std::string> submit = {"slurm", "fixed", "--run-dir", run, "--shards", "2", "--time", "1",
                                       "--signal-lead", "0", "--submit"};
    submit.insert(submit.end(), options.begin(), options.end());
    submit.push_back(in);
    auto r = held(submit);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string array = id_after(r.out, "Submitted shards");
    ASSERT_FALSE(array.empty()) << r.out;

    // f0 is journaled and f2 under way: SIGUSR1 to the task's shell, which execs the program.
    SlurmEnv::slurm().wait_for([&] { return fs::exists(run + "/journal/00000000"); }, "f0 not done",
                               std::chrono::seconds(120));
    ASSERT_EQ(command({"scancel", "--batch", "--signal=USR1", array + "_0"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    release("f2.ogg");
    SlurmEnv::slurm().wait_for([&] { return !active_state_of(array + "_0"); }, "shard 0 did not stop",
                               std::chrono::seconds(120));
    const std::string log0 = read_whole(run + "/slurm/logs/shards-" + array + "_0.out");
    EXPECT_NE(log0.find("SIGUSR1 received, stopping after the current file"), std::string::npos) << log0;
    EXPECT_NE(log0.find("corvane-cli: run stopped by SIGUSR1"), std::string::npos) << log0;
    EXPECT_TRUE(fs::exists(run + "/shards/0/manifest.csv")) << log0;
    EXPECT_FALSE(fs::exists(run + "/shards/0/complete"));

    // Shard 1 holds in its feature step until Slurm's limit ends it; Slurm's note in its log
    // tells so also once squeue has forgotten the job.
    wait_state(array + "_1", "TIMEOUT");
    release("task-1");
    EXPECT_NE(read_whole(run + "/slurm/logs/shards-" + array + "_1.out").find("DUE TO TIME LIMIT"), std::string::npos);
    r = held({"status", run});
    EXPECT_NE(r.out.find("  shard 1: incomplete, 2 of 2 file(s) done (TIMEOUT); job " + array + "_1 TIMEOUT"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  shard 0: incomplete, 2 of 2 file(s) done (FAILED); job " + array + "_0 FAILED"),
              std::string::npos) << r.out;

    r = held({"slurm", "--resubmit", run, "--time-factor", "3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string again = id_after(r.out, "Resubmitted shard\\(s\\) 0, 1");
    EXPECT_FALSE(again.empty()) << r.out;
    EXPECT_NE(r.out.find("time limit 0:03:00 (ran out of time before)"), std::string::npos) << r.out;
    EXPECT_NE(command({"scontrol", "-o", "show", "job", again + "_1"}).out.find("TimeLimit=00:03:00"),
              std::string::npos);
    SlurmEnv::slurm().wait_idle(std::chrono::seconds(180));
    const std::string merge = id_after(r.out, "Submitted merge");
    EXPECT_EQ(SlurmEnv::slurm().job_state(merge), "COMPLETED") << logs(run);
    expect_same(run, ref, true);
}

}  // namespace
}  // namespace corvane
