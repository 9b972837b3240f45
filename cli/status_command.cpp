#include "cli/status_command.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/run_layout.h"
#include "cli/command_options.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/run_command.h"
#include "cli/slurm_command.h"
#include "cli/slurm_queue.h"
#include "core/inputs.h"
#include "runs/shards.h"
#include "util/json.h"
#include "util/path_text.h"
#include "util/text_format.h"
#include "runs/run_messages.h"

namespace corvane::cli {

namespace {

std::string usage() {
    return usage_lines("status") +
    "\n"
    "Shows how far the run in RUN_DIR (a folder of --run-dir) has got: per shard, not started,\n"
    "queued, running (files done of its files), incomplete (stopped, killed, cancelled or out\n"
    "of time), or complete, with each failed file and why; then a summary with the time left,\n"
    "the state of the merge, and the command that runs what is missing. For a folder of\n"
    "'corvane-cli slurm' it also asks Slurm (squeue, and sacct where the cluster keeps\n"
    "accounting) for each shard's job: its id, state, elapsed time and pace. Reads the folder\n"
    "only; it may run while the shards do.\n"
    "\n"
    "Options:\n" +
    format_options(option_specs(STATUS_OPTIONS)) +
    "\n"
    "Exit status: 0 when the run is complete (merged), 3 when it is not yet, 2 for a usage\n"
    "problem or a folder that is no run folder.\n";
}

constexpr int NOT_YET = 3;

// "1:02:03" or "2:03".
std::string clock_text(long long seconds) {
    char buf[32];
    if (seconds >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", seconds / 60, seconds % 60);
    return buf;
}

// One shard as the folder and the scheduler tell it.
struct ShardView {
    const ShardProgress* p = nullptr;
    std::string state;  // complete, running, queued, incomplete, not started
    std::string note;   // "(not running)", "(CANCELLED)", ...
    const SlurmJob* job = nullptr;
};

ShardView shard_view(const ShardProgress& p, const SchedulerView* scheduler, bool submitted) {
    ShardView v;
    v.p = &p;
    if (scheduler) {
        auto found = scheduler->tasks.find(p.index);
        if (found != scheduler->tasks.end()) v.job = &found->second;
    }
    const std::string job_state = v.job ? v.job->state : "";
    if (p.complete) {
        v.state = "complete";
    } else if (p.running) {
        v.state = "running";
    } else if (v.job && active_state(job_state)) {
        v.state = job_state == "PENDING" ? "queued" : "running";
    } else if (v.job) {
        v.state = "incomplete";
        v.note = "(" + job_state + ")";
    } else if (scheduler && submitted) {
        // Submitted, yet Slurm holds no task of it: cancelled while queued, or long gone.
        v.state = "incomplete";
        v.note = "(not queued)";
    } else if (!p.started) {
        v.state = "not started";
    } else {
        v.state = "incomplete";
        v.note = "(not running)";
    }
    return v;
}

std::string part_line(const ShardView& v) {
    const ShardProgress& p = *v.p;
    const std::string name = p.index < 0 ? "run" : "shard " + std::to_string(p.index);
    const std::string done = std::to_string(p.done) + " of " + std::to_string(p.files) + " file(s) done";
    std::string line;
    if (v.state == "complete") {
        line = name + ": complete, " + std::to_string(p.files) + " file(s)";
        if (!p.failures.empty()) line += ", " + std::to_string(p.failures.size()) + " failed";
    } else if (v.state == "not started") {
        line = name + ": not started";
    } else {
        line = name + ": " + v.state + ", " + done + (v.note.empty() ? "" : " " + v.note);
    }
    if (v.job) {
        line += "; job " + v.job->id + " " + v.job->state;
        if (v.job->state == "PENDING" && !v.job->reason.empty() && v.job->reason != "None")
            line += " (" + v.job->reason + ")";
        if (v.job->elapsed_seconds > 0) {
            line += ", " + clock_text(v.job->elapsed_seconds) + " elapsed";
            if (p.done > 0 && v.state != "complete")
                line += ", " + format_fixed(3600.0 * static_cast<double>(p.done) / static_cast<double>(v.job->elapsed_seconds), 1) +
                        " file(s)/h";
        }
    }
    return line;
}

std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t k = 0; k < items.size(); ++k) out += (k ? "," : "") + items[k];
    return out + "]";
}

std::string json_job(const SlurmJob* job) {
    if (!job) return "null";
    return "{\"id\":" + json_string(job->id) + ",\"state\":" + json_string(job->state) +
           ",\"reason\":" + json_string(job->reason) + ",\"elapsed_seconds\":" +
           (job->elapsed_seconds >= 0 ? std::to_string(job->elapsed_seconds) : "null") + ",\"limit_minutes\":" +
           (job->limit_minutes >= 0 ? std::to_string(job->limit_minutes) : "null") + "}";
}

}  // namespace

int run_status_command(const std::vector<std::string>& args) {
    std::vector<std::string> rest;
    bool json = false;
    try {
        const ParsedArgs parsed = parse_args(args, option_specs(STATUS_OPTIONS));
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        rest = parsed.inputs;
        json = parsed.has_flag(std::string(STATUS_JSON_OPTION.name));
        if (rest.size() != 1 || rest[0].empty()) throw UsageError("expected one RUN_DIR");
    } catch (const UsageError& e) {
        return usage_error("status", e.what());
    }
    const std::string run_dir = absolute_path_text(rest[0]);
    RunProgress progress;
    try {
        progress = run_progress(run_dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-cli status: %s\n", e.what());
        return 2;
    }
    const RunLayout layout(run_dir);
    const bool slurm = std::filesystem::exists(layout.slurm_shards_script());
    const JobsFile jobs = slurm ? read_jobs(run_dir) : JobsFile{};
    const bool submitted = !jobs.arrays.empty();
    std::optional<SchedulerView> scheduler;
    if (submitted) scheduler = scheduler_view(run_dir, jobs);
    const SchedulerView* asked = scheduler && scheduler->answered ? &*scheduler : nullptr;

    std::vector<ShardView> views;
    for (const auto& p : progress.parts) views.push_back(shard_view(p, asked, submitted));
    std::size_t files = 0, done = 0;
    for (const auto& p : progress.parts) {
        files += p.files;
        done += p.done;
    }
    std::vector<int> missing, running, incomplete, queued;
    int complete = 0;
    long long busy_seconds = 0;  // elapsed time of tasks that did files, for the pace
    std::size_t busy_done = 0;
    for (const auto& v : views) {
        if (v.job && v.job->elapsed_seconds > 0 && v.p->done > 0) {
            busy_seconds += v.job->elapsed_seconds;
            busy_done += v.p->done;
        }
        if (v.state == "complete") {
            ++complete;
            continue;
        }
        incomplete.push_back(v.p->index);
        if (v.state == "running") running.push_back(v.p->index);
        else if (v.state == "queued") queued.push_back(v.p->index);
        else missing.push_back(v.p->index);
    }
    // The time left: the pace so far (seconds of a task per file) over the files left, shared by
    // the tasks running now.
    std::optional<double> seconds_left;
    if (busy_done > 0 && done < files)
        seconds_left = static_cast<double>(busy_seconds) / static_cast<double>(busy_done) *
                       static_cast<double>(files - done) / static_cast<double>(std::max<std::size_t>(1, running.size()));

    // A merge job without --allow-failed-files fails when an input file failed.
    std::size_t failed_files = 0;
    for (const auto& p : progress.parts) failed_files += p.failures.size();
    bool strict_merge = false;
    if (slurm) {
        std::ifstream merge_script(layout.slurm_merge_script());
        const std::string text((std::istreambuf_iterator<char>(merge_script)), std::istreambuf_iterator<char>());
        strict_merge = !text.empty() && text.find(" '--allow-failed-files'") == std::string::npos;
    }
    const SlurmJob* merge_job = nullptr;
    if (asked)
        for (const auto& m : asked->merges) merge_job = &m;  // the newest
    std::string merge_state, merge_line, fix;
    auto list = [](const std::vector<int>& shards) {
        std::string text;
        for (int s : shards) text += (text.empty() ? "" : ", ") + std::to_string(s);
        return text;
    };
    const std::string resubmit = "corvane-cli slurm --resubmit " + shell_quote(run_dir);
    if (progress.shards > 0) {
        if (progress.merged && merge_job && merge_job->state == "FAILED") {
            merge_state = "failed";
            merge_line = "Merge: written, but its job " + merge_job->id +
                         " FAILED (with --strict-merge, an input file failed; its log is " +
                         path_join(layout.slurm_logs(), "merge-" + merge_job->id + ".out") + ")";
        } else if (progress.merged && strict_merge && failed_files > 0) {
            // The job's state may be long forgotten; the folder tells as much.
            merge_state = "failed";
            merge_line = "Merge: written, but " + std::to_string(failed_files) +
                         " input file(s) failed, so the merge job fails (--strict-merge)";
        } else if (progress.merged) {
            merge_state = "done";
            merge_line = "Merge: done";
        } else if (progress.merging) {
            merge_state = "running";
            merge_line = "Merge: running";
        } else if (merge_job && merge_job->state == "PENDING" && merge_job->reason == "DependencyNeverSatisfied") {
            merge_state = "stuck";
            merge_line = "Merge: job " + merge_job->id +
                         " can never start (DependencyNeverSatisfied): a task it waits for did not succeed";
        } else if (missing.empty() && running.empty() && queued.empty()) {
            merge_state = "ready";
            merge_line = "Merge: ready, every shard is complete";
        } else {
            merge_state = "waiting";
            merge_line = "Merge: waiting for shard(s) " + list(incomplete);
        }
        if (merge_job && merge_state != "stuck" && merge_state != "failed" && merge_state != "done")
            merge_line += "; job " + merge_job->id + " " + merge_job->state +
                          (merge_job->reason.empty() || merge_job->reason == "None" ? "" : " (" + merge_job->reason + ")");
        if (!progress.merged) {
            const bool merge_queued = merge_job && active_state(merge_job->state) && merge_state != "stuck";
            if (slurm && (!missing.empty() || merge_state == "stuck" ||
                          (running.empty() && queued.empty() && !progress.merging && !merge_queued)))
                fix = "To resubmit what is missing: " + resubmit;
            else if (!slurm && !missing.empty())
                fix = "To run what is missing: the run's command with --shard I/" + std::to_string(progress.shards) +
                      " for shard(s) " + list(missing) + ", then: corvane-cli merge " + shell_quote(run_dir);
            else if (!slurm && running.empty() && !progress.merging)
                fix = "To merge: corvane-cli merge " + shell_quote(run_dir);
        }
    }
    const int status = progress.merged ? 0 : NOT_YET;

    if (json) {
        std::vector<std::string> shards;
        for (const auto& v : views) {
            std::vector<std::string> failures, damaged;
            for (const auto& [source, error] : v.p->failures)
                failures.push_back("{\"file\":" + json_string(source, true) + ",\"error\":" + json_string(error, true) + "}");
            for (const auto& [source, error] : v.p->damaged)
                damaged.push_back("{\"file\":" + json_string(source, true) + ",\"error\":" + json_string(error, true) + "}");
            shards.push_back("{\"index\":" + std::to_string(v.p->index) + ",\"state\":" + json_string(v.state) +
                             ",\"files\":" + std::to_string(v.p->files) + ",\"done\":" + std::to_string(v.p->done) +
                             ",\"running_pid\":" + (v.p->running ? std::to_string(*v.p->running) : "null") +
                             ",\"job\":" + json_job(v.job) + ",\"failures\":" + json_list(failures) +
                             ",\"damaged_entries\":" + json_list(damaged) + "}");
        }
        std::string out = "{\"run_dir\":" + json_string(run_dir, true) + ",\"files\":" + std::to_string(files) +
                          ",\"done\":" + std::to_string(done) + ",\"shard_count\":" + std::to_string(progress.shards) +
                          ",\"merged\":" + json_bool(progress.merged) + ",\"scheduler\":" +
                          (!submitted ? "null"
                                      : "{\"answered\":" + json_bool(asked != nullptr) + ",\"source\":" +
                                            json_string(asked ? asked->source : "") + ",\"problem\":" +
                                            json_string(scheduler->problem) + "}") +
                          ",\"shards\":" + json_list(shards) + ",\"seconds_left\":" +
                          (seconds_left ? json_number(std::round(*seconds_left)) : "null") + ",\"merge\":" +
                          (progress.shards ? "{\"state\":" + json_string(merge_state) + ",\"job\":" + json_job(merge_job) + "}"
                                           : "null") +
                          ",\"fix\":" + (fix.empty() ? "null" : json_string(fix.substr(fix.find(": ") + 2), true)) +
                          "}\n";
        std::fputs(out.c_str(), stdout);
        return status;
    }

    auto out = [](const std::string& line) { std::printf("%s\n", escape_path_text(line, PathTextField::log_line).c_str()); };
    out("Run folder: " + run_dir + " (" + std::to_string(files) + " file(s)" +
        (progress.shards ? ", " + std::to_string(progress.shards) + " shard(s))" : ", no shards)"));
    if (scheduler && !asked)
        out("Scheduler: neither squeue nor sacct answered (" + scheduler->problem +
            "): the states below are the run folder's alone");
    for (const auto& v : views) {
        out("  " + part_line(v));
        for (const auto& [source, error] : v.p->failures) out("      " + source + ": FAILED - " + error);
        for (const auto& [source, error] : v.p->damaged)
            out("      " + source + ": its journal entry cannot be read (" + error + "); the file runs again");
    }
    if (progress.shards == 0) return status;
    if (asked || progress.shards > 1) {
        std::string summary = "Summary: " + std::to_string(done) + " of " + std::to_string(files) + " file(s) done; " +
                              std::to_string(complete) + " shard(s) complete, " + std::to_string(running.size()) +
                              " running, " + std::to_string(queued.size()) + " queued, " +
                              std::to_string(missing.size()) + " to run again";
        if (seconds_left) summary += "; about " + duration_words(*seconds_left) + " left at this pace";
        out(summary);
    }
    out(merge_line);
    if (!fix.empty()) out(fix);
    return status;
}

}  // namespace corvane::cli
