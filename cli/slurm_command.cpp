#include "cli/slurm_command.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "cli/command_options.h"
#include "cli/commands.h"
#include "cli/fixed_command.h"
#include "cli/options.h"
#include "cli/regions_command.h"
#include "cli/run_command.h"
#include "cli/slurm_queue.h"
#include "core/inputs.h"
#include "runs/shards.h"
#include "core/run_layout.h"
#include "util/file_io.h"
#include "util/path_text.h"
#include "util/process.h"

namespace corvane::cli {

namespace {

// The help around the option tables.
const char* DESCRIPTION =
    "Prepares the run folder DIR (settings, input list and, for regions, the models every\n"
    "shard uses), then writes two Slurm batch scripts into DIR/slurm: shards.sbatch, a job\n"
    "array of N tasks (task I runs 'corvane-cli MODE ... --run-dir DIR --shard I/N', and may\n"
    "be requeued: it resumes from its journal), and merge.sbatch ('corvane-cli merge DIR').\n"
    "Both carry their Slurm options as #SBATCH lines, so 'sbatch --array=I DIR/slurm/shards.sbatch'\n"
    "reruns task I from any folder. Logs go to DIR/slurm/logs/, one file per job and task, each\n"
    "attempt of a requeued task appended under a header of its own.\n"
    "With --submit both are submitted with sbatch, the merge depending on the whole array\n"
    "(afterok), and the job ids are printed; without it the sbatch commands are printed.\n"
    "A folder whose recorded jobs are still queued or running is refused (one submission at a\n"
    "time); more shards than files are cut to one per file, with a warning.\n"
    "Run options are those of 'corvane-cli fixed' or 'corvane-cli regions'.\n"
    "\n"
    "The merge job ends COMPLETED when the merge itself succeeded, also when input files\n"
    "failed (its log names them), so that jobs chained afterok on it start.\n"
    "\n"
    "--resubmit DIR submits, with the scripts' own settings, the tasks of DIR that are neither\n"
    "complete nor still queued, cancels a queued merge job that can no longer run, and submits\n"
    "a merge that waits for every task not yet complete, old and new. --time, --mem,\n"
    "--cpus-per-task, --partition and --sbatch-arg given with it are written into the scripts\n"
    "first. 'corvane-cli status DIR' shows how far the run is.\n"
    "\n";
const char* EXIT_STATUS =
    "Exit status: 0 on success, 1 when sbatch, squeue or scancel failed, 2 for a usage problem,\n"
    "a run folder that holds another run, or one whose jobs are still queued or running.\n";

struct SlurmOptions {
    int shards = 0;
    std::optional<std::string> partition, time, mem;
    std::optional<std::string> merge_time, merge_mem;
    int cpus_per_task = 0;
    int max_running = 0;
    std::vector<std::string> sbatch_args;
    bool strict_merge = false;
    bool submit = false;
    int signal_lead = 300;     // seconds before the time limit that Slurm sends SIGUSR1; 0: none
    double time_factor = 0;    // --resubmit: a timed-out task's limit times this; 0: kept
};

void check_sbatch_args(const std::vector<std::string>& sbatch_args);

// The scripts call the program by this full path, so a task does not depend on the PATH of its
// node.
std::string self_path() {
    char buf[PATH_MAX];
    // readlink does not end the text with a NUL, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw std::runtime_error("cannot find corvane-cli's own path");
    return std::string(buf, static_cast<std::size_t>(n));
}

// sbatch reads '%' in --output as a pattern; "%%" is a plain one.
std::string output_pattern(const std::string& path) {
    // Doubles each percent sign: "/data/50%/logs" becomes "/data/50%%/logs", which sbatch turns
    // back into the real folder name.
    std::string out;
    for (char c : path) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// Lowers the case of `text` but not of `word`, so `word` must be given in lower case. It also
// matches inside longer words: "MyHetJob1" contains "hetjob".
bool contains_word(const std::string& text, const std::string& word) {
    std::string lower = text;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes outside ASCII can have as plain char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(word) != std::string::npos;
}

// One argument as an #SBATCH line. sbatch reads such a line up to its end, groups quoted text
// and takes a backslash as escaping the next character, also inside quotes; a line naming a
// heterogeneous job component ("hetjob", formerly "packjob") is read as a separator.
std::string sbatch_line(const std::string& arg) {
    // A line break would end the #SBATCH line and leave the rest of the argument as a line of the
    // script itself.
    if (arg.find('\n') != std::string::npos || arg.find('\0') != std::string::npos)
        throw UsageError("an sbatch option cannot hold a line break or NUL: '" + arg + "'");
    if (contains_word(arg, "hetjob") || contains_word(arg, "packjob"))
        throw UsageError("sbatch would read 'hetjob' or 'packjob' in an #SBATCH line as a job separator: '" +
                         arg + "'");
    std::string line = "#SBATCH '";
    for (char c : arg) {
        // The argument --comment=it's becomes #SBATCH '--comment=it\'s'. This is sbatch's quoting,
        // not the shell's: shell_quote writes the same apostrophe differently, and the two must
        // not be swapped.
        if (c == '\\' || c == '\'') line += '\\';
        line += c;
    }
    return line + "'\n";
}

// "0-3,7,9-10": task indexes as sbatch's --array takes them.
std::string index_ranges(const std::vector<int>& indexes) {
    // `j` runs to the end of the stretch of consecutive numbers that begins at `i`, and the next
    // round starts behind it. For {0,1,2,3,7,9,10} that gives "0-3" (i=0, j=3), "7" (i=4, j=4) and
    // "9-10" (i=5, j=6). Ranges form only where the indexes ascend by one; an empty list gives an
    // empty string.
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

// The same indexes for the reader, without ranges: {0,1,7} gives "0, 1, 7".
std::string words_text(const std::vector<int>& indexes) {
    std::string out;
    for (int i : indexes) out += (out.empty() ? "" : ", ") + std::to_string(i);
    return out;
}

// Returns a line of shell code. `what` lands inside double quotes so that variables such as
// ${SLURM_JOB_ID} expand when the job runs; it must therefore be fixed text, never a path or a
// name from the user.
std::string attempt_header(const std::string& what) {
    // SLURM_RESTART_COUNT is unset on a first start, which gives 0 + 1 = attempt 1; after one
    // requeue it is 1, which gives attempt 2.
    return "echo \"=== $(date -u '+%Y-%m-%d %H:%M:%S') UTC: " + what +
           ", attempt $((${SLURM_RESTART_COUNT:-0} + 1)), on $(uname -n)\"\n";
}

// Holds the paths of the two scripts, whereas the local variables of the same names in
// write_scripts hold their text.
struct Scripts {
    std::string shards, merge;
};

// The run's --export and the tars' limits, as its command line gives them: the merge job
// exports, once the shards are joined (the shards leave it to it).
std::vector<std::string> export_words(const std::vector<std::string>& task) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < task.size(); ++i)
        for (const RunOption* option : {&EXPORT_OPTION, &TAR_MAX_SIZE_OPTION, &TAR_MAX_COUNT_OPTION}) {
            const std::string word = "--" + std::string(option->name);
            if (task[i] == word && i + 1 < task.size()) out.insert(out.end(), {task[i], task[i + 1]});
            else if (task[i].rfind(word + "=", 0) == 0) out.push_back(task[i]);
        }
    return out;
}

Scripts write_scripts(const std::string& run_dir, const SlurmOptions& o, const std::vector<std::string>& task,
                      const std::vector<std::string>& inputs) {
    const RunLayout layout(run_dir);
    const std::string logs = layout.slurm_logs();
    std::filesystem::create_directories(logs);
    const std::string name = base_name(run_dir);
    auto head = [&](const std::string& job_name, const std::string& log, const std::optional<std::string>& time,
                    const std::optional<std::string>& mem) {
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
        if (time) text += sbatch_line("--time=" + *time);
        if (mem) text += sbatch_line("--mem=" + *mem);
        return text;
    };
    std::string shards = head(name, "shards-%A_%a.out", o.time, o.mem);
    // SIGUSR1 to the task itself (the shell execs it) some time before its limit: it stops after
    // the file under way, its journal and shard manifest written.
    if (o.signal_lead > 0) shards += sbatch_line("--signal=B:USR1@" + std::to_string(o.signal_lead));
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

    // The merge asks for its own resources when given, else for the tasks'.
    std::string merge = head(name + "-merge", "merge-%j.out", o.merge_time ? o.merge_time : o.time,
                             o.merge_mem ? o.merge_mem : o.mem);
    for (const auto& a : o.sbatch_args) merge += sbatch_line(a);
    merge += attempt_header("merge, job ${SLURM_JOB_ID}");
    merge += "exec " + shell_quote(task.at(0)) + " 'merge'" + (o.strict_merge ? "" : " '--allow-failed-files'");
    for (const auto& a : export_words(task)) merge += " " + shell_quote(a);
    merge += " '--' " + shell_quote(run_dir) + "\n";

    Scripts paths{layout.slurm_shards_script(), layout.slurm_merge_script()};
    write_file_atomically(paths.shards, shards);
    write_file_atomically(paths.merge, merge);
    ::chmod(paths.shards.c_str(), 0755);
    ::chmod(paths.merge.c_str(), 0755);
    return paths;
}

// The #SBATCH option NAME's value in a script we wrote ("--time=10:00" gives "10:00").
std::optional<std::string> script_option(const std::string& script, const std::string& name) {
    std::optional<std::string> value;
    const std::string start = "#SBATCH '--" + name + "=";
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(start, 0) == 0 && line.size() > start.size() && line.back() == '\'') {
            std::string v;
            const std::string quoted = line.substr(start.size(), line.size() - start.size() - 1);
            for (std::size_t k = 0; k < quoted.size(); ++k) {
                if (quoted[k] == '\\' && k + 1 < quoted.size()) ++k;
                v += quoted[k];
            }
            value = v;  // the last one counts, as sbatch reads them
        }
    return value;
}

// The script with our #SBATCH lines of these options replaced by `lines` (after its other
// #SBATCH lines, so they win over an --sbatch-arg's), and `--jobs` following a new
// --cpus-per-task where the script ran the old one.
std::string with_script_options(const std::string& script, const std::vector<std::string>& names,
                                const std::string& lines, std::optional<std::pair<int, int>> cpus) {
    std::string head, body;
    std::istringstream in(script);
    bool in_head = true;
    for (std::string line; std::getline(in, line);) {
        if (in_head && !line.empty() && line[0] != '#') in_head = false;
        bool replaced = false;
        for (const auto& name : names) replaced |= line.rfind("#SBATCH '--" + name + "=", 0) == 0;
        if (replaced) continue;
        if (!in_head && cpus) {
            const std::string old_jobs = " '--jobs' '" + std::to_string(cpus->first) + "'";
            if (const auto at = line.find(old_jobs); at != std::string::npos)
                line.replace(at, old_jobs.size(), " '--jobs' '" + std::to_string(cpus->second) + "'");
        }
        (in_head ? head : body) += line + "\n";
    }
    return head + lines + body;
}

// "1:00:00" for 60 minutes, as sbatch takes it.
std::string minutes_text(long long minutes) {
    return std::to_string(minutes / 60) + ":" + (minutes % 60 < 10 ? "0" : "") + std::to_string(minutes % 60) + ":00";
}

// Whether the newest attempt in a task's log ran out of time: it stopped on the signal its
// script asks for before the limit (the task then ends FAILED, by that signal), or Slurm ended
// it at the limit (its note "... DUE TO TIME LIMIT ***" goes into the same log). The log tells
// also once squeue has forgotten the job.
bool log_says_out_of_time(const std::string& run_dir, const std::string& job_id) {
    std::ifstream in(path_join(RunLayout(run_dir).slurm_logs(), "shards-" + job_id + ".out"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto attempt = text.rfind("\n=== ");
    if (attempt != std::string::npos) text.erase(0, attempt);
    return text.find("corvane-cli: run stopped by SIGUSR1") != std::string::npos ||
           text.find("DUE TO TIME LIMIT") != std::string::npos;
}

// The id of a task's newest job that left a log, from the recorded arrays.
std::optional<std::string> newest_logged_job(const std::string& run_dir, const JobsFile& jobs, int task) {
    for (auto it = jobs.arrays.rbegin(); it != jobs.arrays.rend(); ++it) {
        const std::string id = *it + "_" + std::to_string(task);
        if (std::filesystem::exists(path_join(RunLayout(run_dir).slurm_logs(), "shards-" + id + ".out"))) return id;
    }
    return std::nullopt;
}

// Resources given again are written into the scripts, so that a plain sbatch of them, and every
// later resubmit, asks for the same. Returns the shards' script as it now reads.
std::string rewrite_scripts(const std::string& shards_script, const std::string& merge_script,
                            const SlurmOptions& o) {
    std::string lines;
    std::vector<std::string> names;
    auto set = [&](const char* name, const std::optional<std::string>& value) {
        if (!value) return;
        names.push_back(name);
        lines += sbatch_line("--" + std::string(name) + "=" + *value);
    };
    std::string script = read_whole_file(shards_script);
    const std::optional<std::string> old_cpus = script_option(script, "cpus-per-task");
    set("partition", o.partition);
    set("time", o.time);
    set("mem", o.mem);
    set("cpus-per-task", o.cpus_per_task ? std::optional(std::to_string(o.cpus_per_task)) : std::nullopt);
    for (const auto& a : o.sbatch_args) lines += sbatch_line(a);
    if (lines.empty()) return script;
    std::optional<std::pair<int, int>> cpus;
    if (o.cpus_per_task && old_cpus) cpus = std::pair(std::atoi(old_cpus->c_str()), o.cpus_per_task);
    script = with_script_options(script, names, lines, cpus);
    write_file_atomically(shards_script, script);
    // The merge takes the partition and the free-form arguments, not the tasks' resources.
    std::string merge_lines;
    std::vector<std::string> merge_names;
    if (o.partition) {
        merge_names.push_back("partition");
        merge_lines += sbatch_line("--partition=" + *o.partition);
    }
    for (const auto& a : o.sbatch_args) merge_lines += sbatch_line(a);
    if (!merge_lines.empty())
        write_file_atomically(merge_script,
                              with_script_options(read_whole_file(merge_script), merge_names, merge_lines, std::nullopt));
    std::printf("Updated %s:", shards_script.c_str());
    std::istringstream added(lines);
    for (std::string l; std::getline(added, l);) std::printf(" %s", l.substr(8).c_str());
    std::printf("\n");
    return script;
}

int resubmit(const std::string& run_dir, const SlurmOptions& o) {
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
        check_sbatch_args(o.sbatch_args);
        const std::string script = rewrite_scripts(shards_script, merge_script, o);
        const std::optional<std::string> script_time = script_option(script, "time");

        JobsFile jobs = read_jobs(run_dir);
        const SchedulerView view = scheduler_view(run_dir, jobs);
        if (!view.answered) throw std::runtime_error("cannot tell which tasks are still queued: " + view.problem);
        std::vector<int> missing;
        std::map<long long, std::vector<int>> grown;  // new limit in minutes -> tasks
        std::vector<std::string> waiting_on;          // tasks of earlier arrays still queued or running
        for (const ShardProgress& p : progress.parts) {
            if (p.complete) continue;
            auto q = view.tasks.find(p.index);
            if (q != view.tasks.end() && active_state(q->second.state)) {
                waiting_on.push_back(q->second.id);
                continue;
            }
            // A task that ran out of time gets more when asked for.
            const std::optional<std::string> last =
                q != view.tasks.end() ? std::optional(q->second.id) : newest_logged_job(run_dir, jobs, p.index);
            const bool out_of_time = (q != view.tasks.end() && q->second.state == "TIMEOUT") ||
                                     (last && log_says_out_of_time(run_dir, *last));
            if (o.time_factor > 0 && out_of_time) {
                long long limit = q != view.tasks.end() ? q->second.limit_minutes : -1;
                if (limit <= 0 && script_time) limit = slurm_minutes(*script_time);
                if (limit > 0) {
                    grown[static_cast<long long>(std::ceil(static_cast<double>(limit) * o.time_factor))].push_back(p.index);
                    continue;
                }
                std::fprintf(stderr, "corvane-cli slurm: shard %d ran out of time, but its limit is not known: "
                                     "resubmitted as it was (give --time)\n", p.index);
            } else if (out_of_time) {
                std::fprintf(stderr, "corvane-cli slurm: shard %d ran out of time (job %s): resubmitted with the "
                                     "same limit; --time-factor 2 would give it twice as long\n",
                             p.index, last ? last->c_str() : "?");
            }
            missing.push_back(p.index);
        }
        std::vector<std::string> new_arrays;
        auto submit_tasks = [&](const std::vector<int>& tasks, const std::optional<long long>& minutes) {
            std::string array = index_ranges(tasks);
            if (jobs.max_running) array += "%" + std::to_string(jobs.max_running);
            std::vector<std::string> args = {"--array=" + array};
            if (minutes) args.push_back("--time=" + minutes_text(*minutes));
            args.push_back(shards_script);
            const std::string id = sbatch_submit(args);
            jobs.arrays.push_back(id);
            write_jobs(run_dir, jobs);
            new_arrays.push_back(id);
            std::printf("Resubmitted shard(s) %s: job %s (array %s)%s\n", words_text(tasks).c_str(), id.c_str(),
                        array.c_str(),
                        minutes ? (", time limit " + minutes_text(*minutes) + " (ran out of time before)").c_str()
                                : "");
        };
        if (!missing.empty()) submit_tasks(missing, std::nullopt);
        for (const auto& [minutes, tasks] : grown) submit_tasks(tasks, minutes);
        if (new_arrays.empty()) std::printf("No shard to resubmit: each is complete or still queued.\n");
        // A queued merge waits on the array as it was: once a task failed it can never start,
        // and it knows nothing of the tasks submitted now.
        bool merge_waits = false;
        for (const auto& m : view.merges) {
            if (!active_state(m.state)) continue;
            const bool stale = m.state == "PENDING" && (!new_arrays.empty() || m.reason == "DependencyNeverSatisfied");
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
        // Every task not yet complete, old and new: the merge starts when all have succeeded.
        std::string dependency;
        for (const auto& id : new_arrays) dependency += ":" + id;
        for (const auto& t : waiting_on) dependency += ":" + t;
        std::vector<std::string> args;
        if (!dependency.empty()) args.push_back("--dependency=afterok" + dependency);
        args.push_back(merge_script);
        const std::string merge_id = sbatch_submit(args);
        jobs.merges.push_back(merge_id);
        write_jobs(run_dir, jobs);
        std::printf("Submitted merge: job %s (after every shard succeeded)\n", merge_id.c_str());
    } catch (const UsageError& e) {
        return usage_error("slurm", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-cli slurm: %s\n", e.what());
        return 1;
    }
    return 0;
}

// Refuses a second submission while jobs of the folder are queued or running: its tasks would
// meet the first ones' locks, and its merge could never start. Returns the exit status, or
// nothing to go on.
std::optional<int> refuse_while_jobs_run(const std::string& run_dir, bool submitting) {
    const JobsFile jobs = read_jobs(run_dir);
    if (jobs.arrays.empty() && jobs.merges.empty()) return std::nullopt;
    const SchedulerView view = scheduler_view(run_dir, jobs);
    if (!view.answered) {
        if (!submitting) return std::nullopt;
        std::fprintf(stderr, "corvane-cli slurm: cannot tell whether the jobs of %s still run: %s\n", run_dir.c_str(),
                     view.problem.c_str());
        return 1;
    }
    std::string listed, ids;
    std::set<std::string> owners;
    for (const auto& [task, job] : view.tasks)
        if (active_state(job.state)) {
            listed += (listed.empty() ? "" : ", ") + job.id + " (" + job.state + ")";
            if (owners.insert(job.array).second) ids += " " + job.array;
        }
    for (const auto& m : view.merges)
        if (active_state(m.state)) {
            listed += (listed.empty() ? "" : ", ") + m.id + " (merge, " + m.state + ")";
            if (owners.insert(m.id).second) ids += " " + m.id;
        }
    if (listed.empty()) return std::nullopt;
    std::fprintf(stderr,
                 "corvane-cli slurm: %s has jobs still queued or running: %s.\n"
                 "One submission at a time: wait for them, cancel them (scancel%s), or submit only what is "
                 "missing with: corvane-cli slurm --resubmit %s\n",
                 escape_path_text(run_dir, PathTextField::log_line).c_str(), listed.c_str(), ids.c_str(),
                 shell_quote(run_dir).c_str());
    return 2;
}

void check_sbatch_args(const std::vector<std::string>& sbatch_args) {
    for (const auto& a : sbatch_args) {
        sbatch_line(a);
        if (a.rfind("-", 0) != 0) throw UsageError("--sbatch-arg takes one sbatch option, got '" + a + "'");
    }
}

std::string usage() {
    return usage_lines("slurm") + "\n" + DESCRIPTION + "Options:\n" + format_options(option_specs(SLURM_OPTIONS)) +
           "  --help\n"
           "      Show this help.\n"
           "\n" +
           EXIT_STATUS;
}

bool given(const ParsedArgs& parsed, const RunOption& option) {
    return std::any_of(parsed.given.begin(), parsed.given.end(),
                       [&](const GivenOption& g) { return g.name == option.name; });
}

// Slurm's own options (cli/command_options.h) out of the command line; with --resubmit, only
// those it may change. Throws UsageError.
SlurmOptions read_slurm_options(const ParsedArgs& parsed, bool resubmitting) {
    if (resubmitting)
        for (const RunOption* option : SLURM_OPTIONS)
            if (given(parsed, *option) && std::find(SLURM_RESUBMIT_OPTIONS.begin(), SLURM_RESUBMIT_OPTIONS.end(),
                                                    option) == SLURM_RESUBMIT_OPTIONS.end())
                throw UsageError("--" + std::string(option->name) + " cannot be changed by --resubmit");
    auto text = [&](const RunOption& option) -> std::optional<std::string> {
        const OptionValue v = read_run_option_value(option, parsed);
        if (!v.on) return std::nullopt;
        return v.words.at(0);
    };
    auto number = [&](const RunOption& option) {
        const OptionValue v = read_run_option_value(option, parsed);
        return v.on ? v.numbers.at(0) : 0.0;
    };
    SlurmOptions o;
    o.shards = static_cast<int>(number(SLURM_SHARDS_OPTION));
    o.partition = text(SLURM_PARTITION_OPTION);
    o.time = text(SLURM_TIME_OPTION);
    o.mem = text(SLURM_MEM_OPTION);
    o.merge_time = text(SLURM_MERGE_TIME_OPTION);
    o.merge_mem = text(SLURM_MERGE_MEM_OPTION);
    o.cpus_per_task = static_cast<int>(number(SLURM_CPUS_OPTION));
    o.max_running = static_cast<int>(number(SLURM_MAX_RUNNING_OPTION));
    o.sbatch_args = parsed.all_values(std::string(SLURM_SBATCH_ARG_OPTION.name));
    o.signal_lead = static_cast<int>(number(SLURM_SIGNAL_LEAD_OPTION));
    o.time_factor = number(SLURM_TIME_FACTOR_OPTION);
    o.strict_merge = parsed.has_flag(std::string(SLURM_STRICT_MERGE_OPTION.name));
    o.submit = parsed.has_flag(std::string(SLURM_SUBMIT_OPTION.name));
    return o;
}

// What `slurm MODE ...` asks: its own options, the run's options as given, the run folder and the
// inputs.
struct SlurmRequest {
    const RunMode* mode = nullptr;
    SlurmOptions o;
    std::string run_dir;                 // absolute: the tasks may start elsewhere
    std::vector<std::string> run_args;   // the run's options as given, for setting the folder up
    std::vector<std::string> task_args;  // the same without --models: tasks use the folder's copy
    std::vector<std::string> inputs;     // absolute: tasks start in the run folder
    InputSearch search;                  // as the run will search its inputs
    bool jobs_given = false;
};

// `slurm MODE`'s command line, parsed with the mode's run options beside slurm's own. Every run
// option is checked here, once, as its run would check it, before the job is written. Throws
// UsageError.
SlurmRequest read_slurm_request(const RunMode& mode, const ParsedArgs& parsed) {
    for (const RunOption* option : {&SHARD_OPTION, &PREPARE_ONLY_OPTION})
        if (given(parsed, *option))
            throw UsageError("--" + std::string(option->name) + " is set by the job array itself");
    SlurmRequest r;
    r.mode = &mode;
    r.o = read_slurm_options(parsed, false);
    if (r.o.shards == 0) throw UsageError("--shards N is required");
    if (!given(parsed, RUN_DIR_OPTION)) throw UsageError("--run-dir DIR is required");
    const RunOptionValues values = read_run_option_values(mode, parsed);
    r.run_dir = absolute_path_text(option_value(values, RUN_DIR_OPTION).words.at(0));
    r.search.follow_links = option_value(values, FOLLOW_LINKS_OPTION).on;
    r.search.any_extension = option_value(values, ANY_EXTENSION_OPTION).on;
    // The run's options go on word for word, as given.
    for (const GivenOption& g : parsed.given) {
        const RunOption* option = find_run_option(mode, g.name);
        if (!option || option == &RUN_DIR_OPTION) continue;
        r.run_args.insert(r.run_args.end(), g.words.begin(), g.words.end());
        if (option != &MODELS_OPTION) r.task_args.insert(r.task_args.end(), g.words.begin(), g.words.end());
        r.jobs_given |= option == &JOBS_OPTION;
    }
    // sbatch reads a backslash in a log name as "no patterns here", and a line break ends an
    // #SBATCH line.
    if (r.run_dir.find('\\') != std::string::npos || r.run_dir.find('\n') != std::string::npos)
        throw UsageError("a run folder for Slurm cannot have a backslash or a line break in its path");
    sbatch_line(r.run_dir);
    check_sbatch_args(r.o.sbatch_args);
    if (r.o.time_factor > 0) throw UsageError("--time-factor is for --resubmit");
    for (const auto& input : parsed.inputs) r.inputs.push_back(absolute_path_text(input));
    return r;
}

// `slurm --resubmit DIR` (or --resubmit=DIR) with what it may change: the folder, or nothing
// after printing the help. Throws UsageError.
std::optional<std::string> read_resubmit_request(const std::vector<std::string>& args, SlurmOptions& o) {
    const std::string word = "--" + std::string(SLURM_RESUBMIT_OPTION.name);
    std::vector<std::string> folders;
    if (args[0] != word) folders.push_back(args[0].substr(word.size() + 1));
    const ParsedArgs parsed = parse_args({args.begin() + 1, args.end()}, option_specs(SLURM_OPTIONS));
    if (parsed.help) {
        std::fputs(usage().c_str(), stdout);
        return std::nullopt;
    }
    o = read_slurm_options(parsed, true);
    check_sbatch_args(o.sbatch_args);
    folders.insert(folders.end(), parsed.inputs.begin(), parsed.inputs.end());
    if (folders.size() != 1 || folders[0].empty()) throw UsageError("--resubmit takes one run folder");
    return absolute_path_text(folders[0]);
}

// Sets the run folder up, once, by the run command itself with --prepare-only: the tasks then
// only check it (and share its models). As a shard of N, so that the folder records the shard
// count. Returns the run command's status.
int prepare_run_folder(SlurmRequest& r) {
    // No task without a file: each would only start (and load the models) for nothing.
    if (const std::size_t files = find_audio_files(r.inputs, r.search).size();
        files > 0 && files < static_cast<std::size_t>(r.o.shards)) {
        std::fprintf(stderr, "corvane-cli slurm: %d shards for %zu file(s): using %zu shard(s), one file each\n",
                     r.o.shards, files, files);
        r.o.shards = static_cast<int>(files);
    }
    std::vector<std::string> prepare = r.run_args;
    prepare.insert(prepare.end(), {"--" + std::string(RUN_DIR_OPTION.name), r.run_dir,
                                   "--" + std::string(PREPARE_ONLY_OPTION.name),
                                   "--" + std::string(SHARD_OPTION.name), "0/" + std::to_string(r.o.shards), "--"});
    prepare.insert(prepare.end(), r.inputs.begin(), r.inputs.end());
    return r.mode == &FIXED_MODE ? run_fixed_command(prepare) : run_regions_command(prepare);
}

// Writes the job scripts and, with --submit, submits the array and its merge; else prints how.
int write_and_submit_jobs(const SlurmRequest& r) {
    const SlurmOptions& o = r.o;
    try {
        std::vector<std::string> task = {self_path(), std::string(r.mode->name)};
        task.insert(task.end(), r.task_args.begin(), r.task_args.end());
        if (o.cpus_per_task && !r.jobs_given)
            task.insert(task.end(), {"--" + std::string(JOBS_OPTION.name), std::to_string(o.cpus_per_task)});
        task.insert(task.end(), {"--" + std::string(RUN_DIR_OPTION.name), r.run_dir});
        const Scripts scripts = write_scripts(r.run_dir, o, task, r.inputs);
        JobsFile jobs = read_jobs(r.run_dir);
        jobs.max_running = o.max_running;
        write_jobs(r.run_dir, jobs);

        if (!o.submit) {
            std::printf("Wrote %s and %s. Submit them with:\n", scripts.shards.c_str(), scripts.merge.c_str());
            std::printf("  jobid=$(sbatch --parsable %s)\n", shell_quote(scripts.shards).c_str());
            std::printf("  sbatch --dependency=afterok:\"$jobid\" %s\n", shell_quote(scripts.merge).c_str());
            return 0;
        }
        const std::string array_id = sbatch_submit({scripts.shards});
        jobs.arrays.push_back(array_id);
        write_jobs(r.run_dir, jobs);
        std::printf("Submitted shards: job %s (array 0-%d)\n", array_id.c_str(), o.shards - 1);
        const std::string merge_id = sbatch_submit({"--dependency=afterok:" + array_id, scripts.merge});
        jobs.merges.push_back(merge_id);
        write_jobs(r.run_dir, jobs);
        std::printf("Submitted merge: job %s (after every shard succeeded)\n", merge_id.c_str());
    } catch (const UsageError& e) {
        return usage_error("slurm", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-cli slurm: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

// Inside single quotes the shell takes everything literally, but a single quote cannot be escaped
// there. So the quotes are closed, an escaped quote is added and they are opened again: it's
// becomes 'it'\''s'. Empty text gives '' and so remains a word of its own.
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
    const std::string& first = args[0];
    const RunMode* mode = first == FIXED_MODE.name ? &FIXED_MODE : first == REGIONS_MODE.name ? &REGIONS_MODE : nullptr;
    const std::string resubmit_word = "--" + std::string(SLURM_RESUBMIT_OPTION.name);
    const bool resubmitting = first == resubmit_word || first.rfind(resubmit_word + "=", 0) == 0;
    SlurmRequest request;
    try {
        if (first == "--help" || first == "-h") {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        if (resubmitting) {
            SlurmOptions o;
            const auto run_dir = read_resubmit_request(args, o);
            return run_dir ? resubmit(*run_dir, o) : 0;
        }
        if (!mode) throw UsageError("expected fixed or regions, got '" + first + "'");
        std::vector<OptionSpec> specs = option_specs(SLURM_OPTIONS);
        for (OptionSpec& spec : run_option_specs(*mode)) specs.push_back(std::move(spec));
        const ParsedArgs parsed = parse_args({args.begin() + 1, args.end()}, specs);
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        request = read_slurm_request(*mode, parsed);
    } catch (const UsageError& e) {
        return usage_error("slurm", e.what());
    }
    if (auto refused = refuse_while_jobs_run(request.run_dir, request.o.submit)) return *refused;
    if (const int prepared = prepare_run_folder(request); prepared != 0) return prepared;
    return write_and_submit_jobs(request);
}

}  // namespace corvane::cli
