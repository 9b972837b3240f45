#include "cli/slurm_command.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/run_layout.h"
#include "cli/fixed_command.h"
#include "cli/options.h"
#include "cli/regions_command.h"
#include "cli/run_command.h"
#include "core/inputs.h"
#include "runs/shards.h"
#include "util/file_io.h"
#include "util/process.h"

namespace corvane::cli {

namespace {

const char* USAGE =
    "usage: corvane-cli slurm fixed|regions [run options] --run-dir DIR --shards N\n"
    "                         [--partition P] [--time T] [--mem M] [--cpus-per-task N]\n"
    "                         [--max-running N] [--sbatch-arg ARG]... [--strict-merge]\n"
    "                         [--submit] INPUT...\n"
    "       corvane-cli slurm --resubmit DIR\n"
    "\n"
    "Prepares the run folder DIR (settings, input list and, for regions, the models every\n"
    "shard uses), then writes two Slurm batch scripts into DIR/slurm: shards.sbatch, a job\n"
    "array of N tasks (task I runs 'corvane-cli MODE ... --run-dir DIR --shard I/N', and may\n"
    "be requeued: it resumes from its journal), and merge.sbatch ('corvane-cli merge DIR').\n"
    "Both carry their Slurm options as #SBATCH lines, so 'sbatch --array=I DIR/slurm/shards.sbatch'\n"
    "reruns task I from any folder. Logs go to DIR/slurm/logs/, one file per job and task, each\n"
    "attempt of a requeued task appended under a header of its own.\n"
    "With --submit both are submitted with sbatch, the merge depending on the whole array\n"
    "(afterok), and the job ids are printed; without it the sbatch commands are printed.\n"
    "Run options are those of 'corvane-cli fixed' or 'corvane-cli regions'.\n"
    "\n"
    "The merge job ends COMPLETED when the merge itself succeeded, also when input files\n"
    "failed (its log names them), so that jobs chained afterok on it start.\n"
    "\n"
    "--resubmit DIR submits, with the scripts' own settings, the tasks of DIR that are neither\n"
    "complete nor still queued, cancels a queued merge job that can no longer run, and submits\n"
    "a merge that waits for them. 'corvane-cli status DIR' shows how far the run is.\n"
    "\n"
    "Options:\n"
    "  --shards N         Number of shards (array tasks), 1 to 10000. Required.\n"
    "  --partition P      Slurm partition of both jobs.\n"
    "  --time T           Time limit of each task and of the merge (Slurm's format, e.g. 2:00:00).\n"
    "  --mem M            Memory of each task and of the merge (Slurm's format, e.g. 4G).\n"
    "  --cpus-per-task N  CPUs each task asks for, 1 to 1024; each task then runs --jobs N\n"
    "                     (unless --jobs is given).\n"
    "  --max-running N    Run at most N tasks of the array at once (the array's %N).\n"
    "  --sbatch-arg ARG   Add ARG (one sbatch option, such as --account=proj) to both scripts\n"
    "                     as an #SBATCH line; may be given many times.\n"
    "  --strict-merge     Let the merge job fail when an input file failed, as 'corvane-cli\n"
    "                     merge' does.\n"
    "  --submit           Submit both jobs with sbatch and print their ids.\n"
    "\n"
    "Exit status: 0 on success, 1 when sbatch or scancel failed, 2 for a usage problem or a run\n"
    "folder that holds another run.\n";

struct SlurmOptions {
    int shards = 0;
    std::optional<std::string> partition, time, mem;
    int cpus_per_task = 0;
    int max_running = 0;
    std::vector<std::string> sbatch_args;
    bool strict_merge = false;
    bool submit = false;
};

// Slurm's own options; everything else is the run's.
struct SlurmOption {
    const char* name;
    bool takes_value;
    void (*set)(SlurmOptions& o, const std::string& value);
};

const SlurmOption SLURM_OPTIONS[] = {
    {"shards", true, [](SlurmOptions& o, const std::string& v) { o.shards = parse_whole("shards", v, 1, 10000); }},
    {"partition", true, [](SlurmOptions& o, const std::string& v) { o.partition = v; }},
    {"time", true, [](SlurmOptions& o, const std::string& v) { o.time = v; }},
    {"mem", true, [](SlurmOptions& o, const std::string& v) { o.mem = v; }},
    {"cpus-per-task", true,
     [](SlurmOptions& o, const std::string& v) { o.cpus_per_task = parse_whole("cpus-per-task", v, 1, 1024); }},
    {"max-running", true,
     [](SlurmOptions& o, const std::string& v) { o.max_running = parse_whole("max-running", v, 1, 10000); }},
    {"sbatch-arg", true, [](SlurmOptions& o, const std::string& v) { o.sbatch_args.push_back(v); }},
    {"strict-merge", false, [](SlurmOptions& o, const std::string&) { o.strict_merge = true; }},
    {"submit", false, [](SlurmOptions& o, const std::string&) { o.submit = true; }},
};

std::string self_path() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw std::runtime_error("cannot find corvane-cli's own path");
    return std::string(buf, static_cast<std::size_t>(n));
}

// sbatch reads '%' in --output as a pattern; "%%" is a plain one.
std::string output_pattern(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

bool contains_word(const std::string& text, const std::string& word) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(word) != std::string::npos;
}

// One argument as an #SBATCH line. sbatch reads such a line up to its end, groups quoted text
// and takes a backslash as escaping the next character, also inside quotes; a line naming a
// heterogeneous job component ("hetjob", formerly "packjob") is read as a separator.
std::string sbatch_line(const std::string& arg) {
    if (arg.find('\n') != std::string::npos || arg.find('\0') != std::string::npos)
        throw UsageError("an sbatch option cannot hold a line break or NUL: '" + arg + "'");
    if (contains_word(arg, "hetjob") || contains_word(arg, "packjob"))
        throw UsageError("sbatch would read 'hetjob' or 'packjob' in an #SBATCH line as a job separator: '" +
                         arg + "'");
    std::string line = "#SBATCH '";
    for (char c : arg) {
        if (c == '\\' || c == '\'') line += '\\';
        line += c;
    }
    return line + "'\n";
}

// "0-3,7,9-10": task indexes as sbatch's --array takes them.
std::string index_ranges(const std::vector<int>& indexes) {
    std::string out;
    for (std::size_t i = 0; i < indexes.size();) {
        std::size_t j = i;
        while (j + 1 < indexes.size() && indexes[j + 1] == indexes[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(indexes[i]);
        if (j > i) out += "-" + std::to_string(indexes[j]);
        i = j + 1;
    }
    return out;
}

std::string words_text(const std::vector<int>& indexes) {
    std::string out;
    for (int i : indexes) out += (out.empty() ? "" : ", ") + std::to_string(i);
    return out;
}

// A Slurm program: on PATH, else where Debian and source builds put it.
std::string slurm_program(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream s(path);
        for (std::string d; std::getline(s, d, ':');)
            if (!d.empty() && d[0] == '/') dirs.push_back(d);
    }
    dirs.insert(dirs.end(), {"/usr/bin", "/usr/local/bin"});
    for (const auto& d : dirs) {
        const std::string p = d + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    throw std::runtime_error(name + " not found (is this a Slurm login node?)");
}

ProcessResult slurm_run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), slurm_program(program));
    return run_process(argv);
}

// Runs sbatch --parsable with an argument vector (no shell); returns the job id.
std::string submit(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"--parsable"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = slurm_run("sbatch", argv);
    const std::string out = trim_text(std::string(r.out.begin(), r.out.end()));
    if (r.exit_status != 0 || out.empty())
        throw std::runtime_error("sbatch failed (status " + std::to_string(r.exit_status) + "): " + trim_text(r.err));
    return out.substr(0, out.find(';'));  // "id" or "id;cluster"
}

struct JobsFile {
    int max_running = 0;
    std::vector<std::string> arrays;  // every shards job submitted, oldest first
    std::vector<std::string> merges;
};

// The jobs submitted for a run folder, so that --resubmit knows them.
JobsFile read_jobs(const std::string& run_dir) {
    JobsFile jobs;
    std::ifstream in(RunLayout(run_dir).slurm_jobs());
    for (std::string key, value; in >> key >> value;) {
        if (key == "max_running") jobs.max_running = std::atoi(value.c_str());
        if (key == "shards") jobs.arrays.push_back(value);
        if (key == "merge") jobs.merges.push_back(value);
    }
    return jobs;
}

void write_jobs(const std::string& run_dir, const JobsFile& jobs) {
    std::string text = "max_running " + std::to_string(jobs.max_running) + "\n";
    for (const auto& id : jobs.arrays) text += "shards " + id + "\n";
    for (const auto& id : jobs.merges) text += "merge " + id + "\n";
    write_file_atomically(RunLayout(run_dir).slurm_jobs(), text);
}

// --shard and --prepare-only, which the scripts give each task.
bool set_by_array(const std::string& arg) {
    for (const RunOption* option : {&SHARD_OPTION, &PREPARE_ONLY_OPTION}) {
        const std::string word = "--" + std::string(option->name);
        if (arg == word || (option->takes_value() && arg.rfind(word + "=", 0) == 0)) return true;
    }
    return false;
}

std::string attempt_header(const std::string& what) {
    return "echo \"=== $(date -u '+%Y-%m-%d %H:%M:%S') UTC: " + what +
           ", attempt $((${SLURM_RESTART_COUNT:-0} + 1)), on $(uname -n)\"\n";
}

struct Scripts {
    std::string shards, merge;
};

Scripts write_scripts(const std::string& run_dir, const SlurmOptions& o, const std::vector<std::string>& task,
                      const std::vector<std::string>& inputs) {
    const RunLayout layout(run_dir);
    const std::string logs = layout.slurm_logs();
    std::filesystem::create_directories(logs);
    const std::string name = base_name(run_dir);
    auto head = [&](const std::string& job_name, const std::string& log) {
        std::string text =
            "#!/bin/sh\n"
            "# Written by corvane-cli slurm. Every word below is quoted for the shell, every #SBATCH\n"
            "# value as sbatch reads it.\n";
        text += sbatch_line("--job-name=" + job_name);
        text += sbatch_line("--chdir=" + run_dir);
        text += sbatch_line("--requeue");
        text += sbatch_line("--open-mode=append");
        text += sbatch_line("--output=" + path_join(output_pattern(logs), log));
        if (o.partition) text += sbatch_line("--partition=" + *o.partition);
        if (o.time) text += sbatch_line("--time=" + *o.time);
        if (o.mem) text += sbatch_line("--mem=" + *o.mem);
        return text;
    };
    std::string shards = head(name, "shards-%A_%a.out");
    std::string array = "0-" + std::to_string(o.shards - 1);
    if (o.max_running) array += "%" + std::to_string(o.max_running);
    shards += sbatch_line("--array=" + array);
    if (o.cpus_per_task) shards += sbatch_line("--cpus-per-task=" + std::to_string(o.cpus_per_task));
    for (const auto& a : o.sbatch_args) shards += sbatch_line(a);
    shards += "[ -n \"$SLURM_ARRAY_TASK_ID\" ] || { echo 'not a job array task' >&2; exit 2; }\n";
    shards += attempt_header("task ${SLURM_ARRAY_TASK_ID} of job ${SLURM_ARRAY_JOB_ID}");
    shards += "exec";
    for (const auto& a : task) shards += " " + shell_quote(a);
    shards += " --shard \"$SLURM_ARRAY_TASK_ID\"/" + std::to_string(o.shards) + " --";
    for (const auto& a : inputs) shards += " " + shell_quote(a);
    shards += "\n";

    std::string merge = head(name + "-merge", "merge-%j.out");
    for (const auto& a : o.sbatch_args) merge += sbatch_line(a);
    merge += attempt_header("merge, job ${SLURM_JOB_ID}");
    merge += "exec " + shell_quote(task.at(0)) + " 'merge'" + (o.strict_merge ? "" : " '--allow-failed-files'") +
             " '--' " + shell_quote(run_dir) + "\n";

    Scripts paths{layout.slurm_shards_script(), layout.slurm_merge_script()};
    write_file_atomically(paths.shards, shards);
    write_file_atomically(paths.merge, merge);
    ::chmod(paths.shards.c_str(), 0755);
    ::chmod(paths.merge.c_str(), 0755);
    return paths;
}

// The jobs of a run folder that Slurm still holds: its array tasks and merges, known by the ids
// recorded in the folder or by their working folder (the scripts set it to the run folder).
struct QueuedJobs {
    std::map<int, std::string> tasks;  // shard -> "{array id}_{task}"
    struct Merge {
        std::string id, state, reason;
    };
    std::vector<Merge> merges;
};

QueuedJobs queued_jobs(const std::string& run_dir, const JobsFile& recorded) {
    const passwd* pw = ::getpwuid(::getuid());
    ProcessResult r = slurm_run("squeue", {"--noheader", "--array", "--user=" + std::string(pw ? pw->pw_name : "root"),
                                           "--format=%A|%K|%i|%T|%r|%Z"});
    if (r.exit_status != 0)
        throw std::runtime_error("squeue failed (status " + std::to_string(r.exit_status) + "): " + trim_text(r.err));
    const std::set<std::string> arrays(recorded.arrays.begin(), recorded.arrays.end());
    const std::set<std::string> merges(recorded.merges.begin(), recorded.merges.end());
    QueuedJobs out;
    std::stringstream lines(std::string(r.out.begin(), r.out.end()));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::size_t at = 0;
        for (int k = 0; k < 5; ++k) {
            const std::size_t bar = line.find('|', at);
            if (bar == std::string::npos) break;
            f.push_back(line.substr(at, bar - at));
            at = bar + 1;
        }
        if (f.size() != 5) continue;
        const std::string workdir = line.substr(at);
        const bool is_array = f[1] != "N/A" && !f[1].empty();
        if (is_array) {
            if (!arrays.count(f[0]) && workdir != run_dir) continue;
            char* end = nullptr;
            const long task = std::strtol(f[1].c_str(), &end, 10);
            if (end == f[1].c_str() || *end) continue;  // a range not yet split: "1-3%2"
            out.tasks[static_cast<int>(task)] = f[0] + "_" + f[1];
        } else if (merges.count(f[2]) || workdir == run_dir) {
            out.merges.push_back({f[2], f[3], f[4]});
        }
    }
    return out;
}

int resubmit(const std::string& given) {
    const std::string run_dir = absolute_path_text(given);
    const std::string shards_script = RunLayout(run_dir).slurm_shards_script();
    const std::string merge_script = RunLayout(run_dir).slurm_merge_script();
    RunProgress progress;
    try {
        progress = run_progress(run_dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-cli slurm: %s\n", e.what());
        return 2;
    }
    if (!std::filesystem::exists(shards_script) || !std::filesystem::exists(merge_script) || progress.shards == 0) {
        std::fprintf(stderr, "corvane-cli slurm: %s has no job scripts of 'corvane-cli slurm'\n", run_dir.c_str());
        return 2;
    }
    if (progress.merged) {
        std::printf("%s is merged: nothing to resubmit.\n", run_dir.c_str());
        return 0;
    }
    try {
        JobsFile jobs = read_jobs(run_dir);
        const QueuedJobs queued = queued_jobs(run_dir, jobs);
        std::vector<int> missing;
        std::vector<std::string> waiting_on;  // tasks of earlier arrays still queued
        for (const ShardProgress& p : progress.parts) {
            if (p.complete) continue;
            auto q = queued.tasks.find(p.index);
            if (q != queued.tasks.end())
                waiting_on.push_back(q->second);
            else
                missing.push_back(p.index);
        }
        std::optional<std::string> array_id;
        if (!missing.empty()) {
            std::string array = index_ranges(missing);
            if (jobs.max_running) array += "%" + std::to_string(jobs.max_running);
            array_id = submit({"--array=" + array, shards_script});
            jobs.arrays.push_back(*array_id);
            write_jobs(run_dir, jobs);
            std::printf("Resubmitted shard(s) %s: job %s (array %s)\n", words_text(missing).c_str(),
                        array_id->c_str(), array.c_str());
        } else {
            std::printf("No shard to resubmit: each is complete or still queued.\n");
        }
        // A queued merge waits on the array as it was: once a task failed it can never start.
        bool merge_waits = false;
        for (const auto& m : queued.merges) {
            const bool stale = m.state == "PENDING" && (array_id || m.reason == "DependencyNeverSatisfied");
            if (!stale) {
                merge_waits = true;
                continue;
            }
            ProcessResult r = slurm_run("scancel", {m.id});
            if (r.exit_status != 0)
                throw std::runtime_error("scancel failed (status " + std::to_string(r.exit_status) +
                                         "): " + trim_text(r.err));
            std::printf("Cancelled merge: job %s (it could no longer start)\n", m.id.c_str());
        }
        if (merge_waits) {
            std::printf("A merge job is still queued: no new one submitted.\n");
            return 0;
        }
        std::string dependency;
        if (array_id) dependency += ":" + *array_id;
        for (const auto& t : waiting_on) dependency += ":" + t;
        std::vector<std::string> args;
        if (!dependency.empty()) args.push_back("--dependency=afterok" + dependency);
        args.push_back(merge_script);
        const std::string merge_id = submit(args);
        jobs.merges.push_back(merge_id);
        write_jobs(run_dir, jobs);
        std::printf("Submitted merge: job %s (after every shard succeeded)\n", merge_id.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-cli slurm: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

int run_slurm_command(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("slurm", "expected fixed or regions");
    if (args[0] == "--help" || args[0] == "-h") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (args[0] == "--resubmit" || args[0].rfind("--resubmit=", 0) == 0) {
        std::vector<std::string> rest(args.begin() + 1, args.end());
        if (args[0] != "--resubmit") rest.insert(rest.begin(), args[0].substr(11));
        if (!rest.empty() && rest[0] == "--") rest.erase(rest.begin());
        if (rest.size() != 1 || rest[0].empty()) return usage_error("slurm", "--resubmit takes one run folder");
        return resubmit(rest[0]);
    }
    const std::string mode = args[0];
    if (mode != FIXED_MODE.name && mode != REGIONS_MODE.name)
        return usage_error("slurm", "expected fixed or regions, got '" + mode + "'");
    const RunMode& run_mode = mode == FIXED_MODE.name ? FIXED_MODE : REGIONS_MODE;

    // Our own options out; the rest are the run's, handed on word for word, and the inputs.
    SlurmOptions o;
    std::vector<std::string> run_args;   // the run's options, with their values
    std::vector<std::string> task_args;  // the same without --models: tasks use the folder's copy
    std::vector<std::string> inputs;
    std::optional<std::string> run_dir;
    bool jobs_given = false;
    try {
        bool inputs_only = false;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (inputs_only) {
                inputs.push_back(a);
                continue;
            }
            if (a == "--") {
                inputs_only = true;
                continue;
            }
            if (a == "-" || a.rfind("-", 0) != 0) {
                inputs.push_back(a);
                continue;
            }
            auto value_of = [&](const std::string& name, bool takes_value) -> std::optional<std::string> {
                if (a == "--" + name) {
                    if (!takes_value) return std::string();
                    if (i + 1 >= args.size()) throw UsageError("--" + name + " needs a value");
                    return args[++i];
                }
                if (a.rfind("--" + name + "=", 0) == 0) {
                    if (!takes_value) throw UsageError("--" + name + " takes no value");
                    return a.substr(name.size() + 3);
                }
                return std::nullopt;
            };
            bool ours = false;
            for (const SlurmOption& option : SLURM_OPTIONS) {
                if (auto v = value_of(option.name, option.takes_value)) {
                    option.set(o, *v);
                    ours = true;
                    break;
                }
            }
            if (ours) continue;
            if (auto v = value_of(std::string(RUN_DIR_OPTION.name), true)) {
                if (v->empty()) throw UsageError("--run-dir needs a folder");
                run_dir = absolute_path_text(*v);  // the tasks may start elsewhere
                continue;
            }
            if (set_by_array(a)) throw UsageError(a + " is set by the job array itself");
            // The run option's value goes with it, also one that begins with a dash, so that it is
            // not taken for one of ours (the mode's table says which options take one).
            const std::string name = a.substr(2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2);
            const RunOption* option = a.rfind("--", 0) == 0 ? find_run_option(run_mode, name) : nullptr;
            const bool models = option == &MODELS_OPTION;
            jobs_given |= option == &JOBS_OPTION;
            run_args.push_back(a);
            if (!models) task_args.push_back(a);
            if (option && option->takes_value() && a.find('=') == std::string::npos && i + 1 < args.size()) {
                run_args.push_back(args[++i]);
                if (!models) task_args.push_back(args[i]);
            }
        }
        if (o.shards == 0) throw UsageError("--shards N is required");
        if (!run_dir) throw UsageError("--run-dir DIR is required");
        // sbatch reads a backslash in a log name as "no patterns here", and a line break ends an
        // #SBATCH line.
        if (run_dir->find('\\') != std::string::npos || run_dir->find('\n') != std::string::npos)
            throw UsageError("a run folder for Slurm cannot have a backslash or a line break in its path");
        sbatch_line(*run_dir);
        for (const auto& a : o.sbatch_args) {
            sbatch_line(a);
            if (a.rfind("-", 0) != 0) throw UsageError("--sbatch-arg takes one sbatch option, got '" + a + "'");
        }
    } catch (const UsageError& e) {
        return usage_error("slurm", e.what());
    }
    // The inputs as absolute paths: tasks start in the run folder, wherever sbatch was called.
    for (auto& input : inputs) input = absolute_path_text(input);

    // Set the folder up here, once: the tasks then only check it (and share its models). As a
    // shard of N, so that the folder records the shard count.
    std::vector<std::string> prepare = run_args;
    prepare.insert(prepare.end(), {"--" + std::string(RUN_DIR_OPTION.name), *run_dir,
                                   "--" + std::string(PREPARE_ONLY_OPTION.name),
                                   "--" + std::string(SHARD_OPTION.name), "0/" + std::to_string(o.shards), "--"});
    prepare.insert(prepare.end(), inputs.begin(), inputs.end());
    const int prepared = &run_mode == &FIXED_MODE ? run_fixed_command(prepare) : run_regions_command(prepare);
    if (prepared != 0) return prepared;

    try {
        std::vector<std::string> task = {self_path(), mode};
        task.insert(task.end(), task_args.begin(), task_args.end());
        if (o.cpus_per_task && !jobs_given)
            task.insert(task.end(), {"--" + std::string(JOBS_OPTION.name), std::to_string(o.cpus_per_task)});
        task.insert(task.end(), {"--" + std::string(RUN_DIR_OPTION.name), *run_dir});
        const Scripts scripts = write_scripts(*run_dir, o, task, inputs);
        JobsFile jobs = read_jobs(*run_dir);
        jobs.max_running = o.max_running;
        write_jobs(*run_dir, jobs);

        if (!o.submit) {
            std::printf("Wrote %s and %s. Submit them with:\n", scripts.shards.c_str(), scripts.merge.c_str());
            std::printf("  jobid=$(sbatch --parsable %s)\n", shell_quote(scripts.shards).c_str());
            std::printf("  sbatch --dependency=afterok:\"$jobid\" %s\n", shell_quote(scripts.merge).c_str());
            return 0;
        }
        const std::string array_id = submit({scripts.shards});
        jobs.arrays.push_back(array_id);
        write_jobs(*run_dir, jobs);
        std::printf("Submitted shards: job %s (array 0-%d)\n", array_id.c_str(), o.shards - 1);
        const std::string merge_id = submit({"--dependency=afterok:" + array_id, scripts.merge});
        jobs.merges.push_back(merge_id);
        write_jobs(*run_dir, jobs);
        std::printf("Submitted merge: job %s (after every shard succeeded)\n", merge_id.c_str());
    } catch (const UsageError& e) {
        return usage_error("slurm", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-cli slurm: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace corvane::cli
