/*
 * Reports how far a run folder has got, as text or as JSON, and which command would finish it.
 * run_status_command reads the arguments and calls gather, which fills one StatusReport in a fixed
 * order: the folder's progress, Slurm's answer, a view per shard, the audio sums, the tally, and
 * the merge. Where a shard's state is chosen, the folder's word that it is complete or running
 * comes before Slurm's. The views point into the report, so it must stay in place while they are
 * in use. Both printers only read it, and the exit status depends on whether the run is merged.
 */
#include "cli/status_command.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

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
#include "runs/run_pace.h"
#include "runs/run_journal.h"

namespace corvane::cli {

namespace {

// The option list is built from the same STATUS_OPTIONS that the arguments are parsed with, so the
// help and the parser agree.
std::string usage() {
    return usage_lines("status") +
    "\n"
    "Shows how far the run in RUN_DIR (a folder of --run-dir) has got: per shard, not started,\n"
    "queued, running (files done of its files), incomplete (stopped, killed, cancelled or out\n"
    "of time), or complete, with each failed file and why; then a summary with the time left,\n"
    "the state of the merge, and the command that runs what is missing. For a folder of\n"
    "'corvane-cli slurm' it also asks Slurm (squeue, and sacct where the cluster keeps\n"
    "accounting) for each shard's job: its id, state and elapsed time. The audio done and the\n"
    "pace (seconds of audio a second, as 'N.Nx real time') come from each shard's pace.log;\n"
    "the length of audio not yet done is estimated from the sizes of its files and is marked\n"
    "so. Reads the folder only; it may run while the shards do.\n"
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
    // 3723 seconds gives 3723 / 3600 = 1, 3723 / 60 % 60 = 2 and 3723 % 60 = 3, so "1:02:03".
    // Below an hour the minutes are not padded: 123 gives "2:03".
    char buf[32];
    if (seconds >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", seconds / 60, seconds % 60);
    return buf;
}

// A shard's audio, from its pace record; lengths not measured are estimated.
struct ShardAudio {
    // add_audio adds each counted file to total_sec and to one of the other two, so the total is
    // what is done plus what is left. Failed files are in none of them.
    double done_sec = 0;
    double total_sec = 0;
    double left_sec = 0;
    bool known = false;      // something was measured or could be estimated
    bool estimated = false;  // the total holds estimates
    PaceTotals pace;
    std::optional<double> rate;  // audio seconds a second
};

// One shard as the folder and the scheduler tell it.
struct ShardView {
    // Points into the run's progress, as `job` does into the scheduler's view. Neither is owned,
    // and job is null when Slurm knows no task for the shard.
    const ShardProgress* p = nullptr;
    std::string state;  // complete, running, queued, incomplete, not started
    std::string note;   // "(not running)", "(CANCELLED)", ...
    const SlurmJob* job = nullptr;
    ShardAudio audio;
};

// The order of the tests decides: a complete shard stays complete even if its job ended as FAILED,
// and a live process noted in the folder beats the job's state. `p` and `scheduler` must outlive
// the result. A null scheduler leaves the folder as the only source.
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
        // Only PENDING means queued. Other states that are not final, such as CONFIGURING or
        // COMPLETING, are shown as running.
        v.state = job_state == "PENDING" ? "queued" : "running";
    } else if (v.job) {
        // The job has ended but the shard is not complete, so the final state becomes the note,
        // for example "(TIMEOUT)". That holds for COMPLETED as well.
        v.state = "incomplete";
        v.note = "(" + job_state + ")";
    } else if (scheduler && submitted) {
        // Submitted, yet Slurm holds no task of it: cancelled while queued, or long gone.
        v.state = "incomplete";
        // Reached only when the scheduler answered. When it did not, the two cases below judge by
        // whether the shard was started.
        v.note = "(not queued)";
    } else if (!p.started) {
        v.state = "not started";
    } else {
        v.state = "incomplete";
        v.note = "(not running)";
    }
    return v;
}

// "audio 3 min 0 s", or "audio 3 min 0 s of [about] 10 min 0 s{estimated}" while some is left or
// guessed.
std::string audio_amount(double done, double total, bool all_done, bool estimated, const std::string& estimated_note) {
    std::string text = "audio " + duration_words(done);
    // With every file done and no estimate in the sums, the total would repeat the first amount,
    // so it is left out.
    if (!all_done || estimated)
        text += std::string(" of ") + (estimated ? "about " : "") + duration_words(total) + (estimated ? estimated_note : "");
    return text;
}

// "; audio 3 min 0 s of about 10 min 0 s (estimated), 140.0x real time"; nothing when no audio
// is known.
std::string audio_clause(const ShardView& v) {
    const ShardAudio& a = v.audio;
    if (!a.known) return "";
    std::string text = "; " + audio_amount(a.done_sec, a.total_sec, v.p->done == v.p->files, a.estimated, " (estimated)");
    // The pace is left out for a complete shard, where nothing remains to be timed by it.
    if (a.rate && v.state != "complete") text += ", " + format_fixed(*a.rate, 1) + "x real time";
    return text;
}

std::string part_line(const ShardView& v) {
    const ShardProgress& p = *v.p;
    // A negative index stands for a run without shards. A full line may read "shard 3: incomplete,
    // 4 of 10 file(s) done (TIMEOUT); job 81234_3 TIMEOUT, 1:00:00 elapsed", with the audio clause
    // after it.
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
        // Leaves out both 0, for a job that has not begun, and -1, for a time that could not be
        // read.
        if (v.job->elapsed_seconds > 0) line += ", " + clock_text(v.job->elapsed_seconds) + " elapsed";
    }
    return line + audio_clause(v);
}

// The items must already be JSON text; they are joined as they are, without quoting.
std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t k = 0; k < items.size(); ++k) out += (k ? "," : "") + items[k];
    return out + "]";
}

std::string json_seconds(std::optional<double> seconds) {
    // Rounds to thousandths, so 12.34567 becomes 12.346. An empty value becomes null, which keeps
    // "not known" apart from 0.
    return seconds ? json_number(std::round(*seconds * 1000) / 1000) : "null";
}

std::string json_job(const SlurmJob* job) {
    if (!job) return "null";
    // The times use -1 for "none or unknown", which is written as null so that a reader does not
    // take it for a length.
    return "{\"id\":" + json_string(job->id) + ",\"state\":" + json_string(job->state) +
           ",\"reason\":" + json_string(job->reason) + ",\"elapsed_seconds\":" +
           (job->elapsed_seconds >= 0 ? std::to_string(job->elapsed_seconds) : "null") + ",\"limit_minutes\":" +
           (job->limit_minutes >= 0 ? std::to_string(job->limit_minutes) : "null") + "}";
}

// The lengths of the files a run's pace records measured, for the others an estimate from them
// (by the sizes run.files keeps), per shard; and each shard's pace.
void add_audio(const std::string& run_dir, std::vector<ShardView>& views) {
    std::vector<RunInput> inputs;
    try {
        // If the list cannot be read, bytes() gives -1 for every file, but lengths from the pace
        // records are still added up. The status is shown either way.
        inputs = read_run_inputs(run_dir);
    } catch (const std::exception&) {
    }
    auto bytes = [&](std::size_t i) { return i < inputs.size() ? inputs[i].stamp.size : -1; };
    const RunLayout layout(run_dir);
    // paced[k] belongs to views[k], so every view needs an entry, even an empty one. This pass
    // runs over all shards before any sum is made, so that a shard with nothing measured can be
    // estimated from the files of the others.
    std::vector<std::map<std::size_t, PacedFile>> paced;
    LengthEstimate lengths;
    for (const auto& v : views) {
        // Only shards keep a pace record.
        paced.push_back(v.p->index < 0 ? std::map<std::size_t, PacedFile>{} : read_pace(layout.shard(v.p->index).pace()));
        for (const auto& [i, f] : paced.back()) lengths.measured(f.audio_sec, bytes(i));
    }
    for (std::size_t k = 0; k < views.size(); ++k) {
        ShardView& v = views[k];
        ShardAudio& a = v.audio;
        std::set<std::string> failed;
        for (const auto& [source, error] : v.p->failures) failed.insert(source);
        std::set<std::size_t> finished(v.p->finished.begin(), v.p->finished.end());
        // One file without a length is enough to clear this. The sums then lack that file, so the
        // shard's audio is marked as not known and no amount is printed for it.
        bool all_known = true;
        for (std::size_t i : v.p->mine) {
            const bool done = finished.count(i) != 0;
            // A measured length counts only for a file that is also finished. A file with a pace
            // entry that is not finished goes on to the estimate and is counted as left.
            if (auto found = paced[k].find(i); done && found != paced[k].end()) {
                a.done_sec += found->second.audio_sec;
                a.total_sec += found->second.audio_sec;
                continue;
            }
            // A failed file is finished too, but is left out of the total, which would otherwise
            // hold audio that was never processed.
            if (done && i < inputs.size() && failed.count(inputs[i].path)) continue;  // no audio to count
            const std::optional<double> guess = lengths.length(bytes(i));
            if (!guess) {
                all_known = false;
                continue;
            }
            a.estimated = true;
            // A finished file can need an estimate as well, when its pace entry is absent. Its
            // guess then counts as done and not as left.
            a.total_sec += *guess;
            if (done) a.done_sec += *guess;
            else a.left_sec += *guess;
        }
        a.known = all_known && !v.p->mine.empty();
        a.pace = pace_totals(paced[k]);
        a.rate = audio_rate(a.pace.audio_sec, a.pace.wall_sec);
    }
}

// What the run as a whole has got to.
struct RunTally {
    std::size_t files = 0, done = 0;
    int complete = 0;
    // `incomplete` holds every shard that is not complete, and each of those is also in exactly
    // one of the other three. `missing` covers the states "incomplete" and "not started": the
    // shards that need a new run.
    std::vector<int> missing, running, incomplete, queued;
    double audio_done = 0, audio_total = 0, audio_left = 0;
    bool audio_known = true, audio_estimated = false;
    std::optional<double> seconds_left;
};

RunTally tally(const std::vector<ShardView>& views) {
    RunTally t;
    // Audio and wall time are summed over the shards before a rate is taken, so a long-running
    // shard weighs more than a short one: 600 s of audio in 10 s and 200 s in 10 s go in as 800 s
    // in 20 s. The time left divides the work among the running shards, and takes one task when
    // none is running.
    PaceTotals pace;
    for (const auto& v : views) {
        t.files += v.p->files;
        t.done += v.p->done;
        t.audio_done += v.audio.done_sec;
        t.audio_total += v.audio.total_sec;
        t.audio_left += v.audio.left_sec;
        // A single shard with unknown audio makes the run's audio unknown, and then no time left
        // is worked out.
        t.audio_known &= v.audio.known;
        t.audio_estimated |= v.audio.estimated;
        pace.audio_sec += v.audio.pace.audio_sec;
        pace.wall_sec += v.audio.pace.wall_sec;
        if (v.state == "complete") {
            ++t.complete;
            continue;
        }
        t.incomplete.push_back(v.p->index);
        if (v.state == "running") t.running.push_back(v.p->index);
        else if (v.state == "queued") t.queued.push_back(v.p->index);
        else t.missing.push_back(v.p->index);
    }
    // The audio left at the pace of one task so far, shared by the tasks running now.
    if (t.audio_known && t.done < t.files)
        t.seconds_left = time_left(t.audio_left, audio_rate(pace.audio_sec, pace.wall_sec),
                                   static_cast<int>(std::max<std::size_t>(1, t.running.size())));
    return t;
}

std::string shard_list(const std::vector<int>& shards) {
    std::string text;
    for (int s : shards) text += (text.empty() ? "" : ", ") + std::to_string(s);
    return text;
}

// The merge as the folder and the scheduler tell it, and the command that fixes what is missing.
struct MergeView {
    std::string state;  // done, failed, running, stuck, ready, waiting
    std::string line;
    std::string fix;
    const SlurmJob* job = nullptr;
};

// A merge job without --allow-failed-files fails when an input file failed.
bool strict_merge(const RunLayout& layout) {
    // A script that is not there reads as empty text, which counts as not strict. The search
    // includes the blank and the single quotes, so it finds the option only where it is written as
    // a quoted word of its own.
    std::ifstream merge_script(layout.slurm_merge_script());
    const std::string text((std::istreambuf_iterator<char>(merge_script)), std::istreambuf_iterator<char>());
    return !text.empty() && text.find(" '--allow-failed-files'") == std::string::npos;
}

MergeView merge_view(const std::string& run_dir, const RunProgress& progress, const RunTally& t, bool slurm,
                     const SchedulerView* asked) {
    MergeView m;
    const RunLayout layout(run_dir);
    std::size_t failed_files = 0;
    for (const auto& p : progress.parts) failed_files += p.failures.size();
    if (asked)
        for (const auto& job : asked->merges) m.job = &job;  // the newest
    // The loop above overwrites m.job each time, so the last merge in the list is the one
    // described. It stays null when the scheduler did not answer.
    const SlurmJob* job = m.job;
    // Both failed cases come before the done case, because progress.merged is true in all three:
    // the output can be written and the job still count as failed.
    if (progress.merged && job && job->state == "FAILED") {
        m.state = "failed";
        m.line = "Merge: written, but its job " + job->id +
                 " FAILED (with --strict-merge, an input file failed; its log is " +
                 path_join(layout.slurm_logs(), "merge-" + job->id + ".out") + ")";
    } else if (progress.merged && slurm && strict_merge(layout) && failed_files > 0) {
        // The job's state may be long forgotten; the folder tells as much.
        m.state = "failed";
        m.line = "Merge: written, but " + std::to_string(failed_files) +
                 " input file(s) failed, so the merge job fails (--strict-merge)";
    } else if (progress.merged) {
        m.state = "done";
        m.line = "Merge: done";
    } else if (progress.merging) {
        m.state = "running";
        m.line = "Merge: running";
    } else if (job && job->state == "PENDING" && job->reason == "DependencyNeverSatisfied") {
        // This job is still PENDING, so it has to be caught before the waiting case, which would
        // suggest that it will start some day.
        m.state = "stuck";
        m.line = "Merge: job " + job->id +
                 " can never start (DependencyNeverSatisfied): a task it waits for did not succeed";
    } else if (t.missing.empty() && t.running.empty() && t.queued.empty()) {
        m.state = "ready";
        m.line = "Merge: ready, every shard is complete";
    } else {
        m.state = "waiting";
        m.line = "Merge: waiting for shard(s) " + shard_list(t.incomplete);
    }
    // The stuck line and the first failed line already name the job, and for a finished merge it
    // no longer matters.
    if (job && m.state != "stuck" && m.state != "failed" && m.state != "done")
        m.line += "; job " + job->id + " " + job->state +
                  (job->reason.empty() || job->reason == "None" ? "" : " (" + job->reason + ")");
    // Once the output is written no command is suggested, not even when the merge counts as
    // failed.
    if (progress.merged) return m;
    // A stuck merge job is PENDING and so passes active_state(). It has to be ruled out here, or
    // it would hide the need to resubmit.
    const bool merge_queued = job && active_state(job->state) && m.state != "stuck";
    // With Slurm a resubmit is offered as soon as one shard is missing, even while others run.
    // With none missing, it is offered for a stuck merge, or when no shard and no merge is running
    // or queued. Without Slurm the missing shards are named first, and the merge alone is offered
    // once nothing is missing or running.
    if (slurm && (!t.missing.empty() || m.state == "stuck" ||
                  (t.running.empty() && t.queued.empty() && !progress.merging && !merge_queued)))
        m.fix = "To resubmit what is missing: corvane-cli slurm --resubmit " + shell_quote(run_dir);
    else if (!slurm && !t.missing.empty())
        m.fix = "To run what is missing: the run's command with --shard I/" + std::to_string(progress.shards) +
                " for shard(s) " + shard_list(t.missing) + ", then: corvane-cli merge " + shell_quote(run_dir);
    else if (!slurm && t.running.empty() && !progress.merging)
        m.fix = "To merge: corvane-cli merge " + shell_quote(run_dir);
    return m;
}

// Everything status tells, gathered once. It points into itself, so it stays where it was made.
struct StatusReport {
    // A copy would keep pointers to the old object: the views and the merge point into `progress`
    // and `scheduler`, and `asked` points at `scheduler`. The report is therefore made once and
    // passed by reference.
    StatusReport() = default;
    StatusReport(const StatusReport&) = delete;
    StatusReport& operator=(const StatusReport&) = delete;

    std::string run_dir;
    RunProgress progress;
    bool submitted = false;
    std::optional<SchedulerView> scheduler;
    const SchedulerView* asked = nullptr;  // the scheduler, when it answered
    std::vector<ShardView> views;
    RunTally tally;
    MergeView merge;
};

std::string json_failures(const std::vector<std::pair<std::string, std::string>>& failures) {
    std::vector<std::string> items;
    for (const auto& [source, error] : failures)
        items.push_back("{\"file\":" + json_string(source, true) + ",\"error\":" + json_string(error, true) + "}");
    return json_list(items);
}

// Returns members without braces, to be placed inside an object, for shards and for the whole run
// alike. Unknown audio gives null for both amounts and false for the estimate mark.
std::string json_audio(double done, double total, bool known, bool estimated) {
    return "\"audio_done_seconds\":" + json_seconds(known ? std::optional(done) : std::nullopt) +
           ",\"audio_total_seconds\":" + json_seconds(known ? std::optional(total) : std::nullopt) +
           ",\"audio_total_estimated\":" + json_bool(known && estimated);
}

void print_json(const StatusReport& s) {
    std::vector<std::string> shards;
    for (const auto& v : s.views)
        shards.push_back("{\"index\":" + std::to_string(v.p->index) + ",\"state\":" + json_string(v.state) +
                         ",\"files\":" + std::to_string(v.p->files) + ",\"done\":" + std::to_string(v.p->done) + "," +
                         json_audio(v.audio.done_sec, v.audio.total_sec, v.audio.known, v.audio.estimated) +
                         ",\"audio_rate\":" + json_seconds(v.audio.rate) +
                         ",\"running_pid\":" + (v.p->running ? std::to_string(*v.p->running) : "null") +
                         ",\"job\":" + json_job(v.job) + ",\"failures\":" + json_failures(v.p->failures) +
                         ",\"damaged_entries\":" + json_failures(v.p->damaged) + "}");
    const RunTally& t = s.tally;
    // Null means that no job was recorded, so nobody was asked. Reading s.scheduler->problem is
    // allowed in the other case because gather fills the scheduler whenever `submitted` is true.
    const std::string scheduler =
        !s.submitted ? "null"
                     : "{\"answered\":" + json_bool(s.asked != nullptr) + ",\"source\":" +
                           json_string(s.asked ? s.asked->source : "") + ",\"problem\":" +
                           json_string(s.scheduler->problem) + "}";
    const std::string merge = s.progress.shards ? "{\"state\":" + json_string(s.merge.state) +
                                                      ",\"job\":" + json_job(s.merge.job) + "}"
                                                : "null";
    const std::string& fix = s.merge.fix;
    // The fix is cut after its first ": ", which drops the lead-in: "To merge: corvane-cli merge
    // 'DIR'" becomes "corvane-cli merge 'DIR'". Each text merge_view sets must therefore hold a ":
    // ".
    const std::string out = "{\"run_dir\":" + json_string(s.run_dir, true) + ",\"files\":" + std::to_string(t.files) +
                            ",\"done\":" + std::to_string(t.done) + "," +
                            json_audio(t.audio_done, t.audio_total, t.audio_known, t.audio_estimated) +
                            ",\"shard_count\":" + std::to_string(s.progress.shards) +
                            ",\"merged\":" + json_bool(s.progress.merged) + ",\"scheduler\":" + scheduler +
                            ",\"shards\":" + json_list(shards) + ",\"seconds_left\":" +
                            (t.seconds_left ? json_number(std::round(*t.seconds_left)) : "null") +
                            ",\"merge\":" + merge + ",\"fix\":" +
                            (fix.empty() ? "null" : json_string(fix.substr(fix.find(": ") + 2), true)) + "}\n";
    std::fputs(out.c_str(), stdout);
}

void print_text(const StatusReport& s) {
    // Every line passes through the escaping here, since paths and error texts may hold characters
    // that would break up a line of output.
    auto out = [](const std::string& line) { std::printf("%s\n", escape_path_text(line, PathTextField::log_line).c_str()); };
    const RunTally& t = s.tally;
    out("Run folder: " + s.run_dir + " (" + std::to_string(t.files) + " file(s)" +
        (s.progress.shards ? ", " + std::to_string(s.progress.shards) + " shard(s))" : ", no shards)"));
    if (s.scheduler && !s.asked)
        out("Scheduler: neither squeue nor sacct answered (" + s.scheduler->problem +
            "): the states below are the run folder's alone");
    for (const auto& v : s.views) {
        out("  " + part_line(v));
        for (const auto& [source, error] : v.p->failures) out("      " + source + ": FAILED - " + error);
        for (const auto& [source, error] : v.p->damaged)
            out("      " + source + ": its journal entry cannot be read (" + error + "); the file runs again");
    }
    // Without shards there is nothing to merge, and gather has left s.merge empty.
    if (s.progress.shards == 0) return;
    // A single shard's own line already says what the summary would, so the summary is kept for
    // several shards or for a run that Slurm answered for.
    if (s.asked || s.progress.shards > 1) {
        std::string summary = "Summary: " + std::to_string(t.done) + " of " + std::to_string(t.files) + " file(s) done";
        if (t.audio_known && t.audio_total > 0)
            summary += ", " + audio_amount(t.audio_done, t.audio_total, t.done == t.files, t.audio_estimated,
                                           " (what is not yet measured is estimated from file sizes)");
        summary += "; " + std::to_string(t.complete) + " shard(s) complete, " + std::to_string(t.running.size()) +
                   " running, " + std::to_string(t.queued.size()) + " queued, " + std::to_string(t.missing.size()) +
                   " to run again";
        if (t.seconds_left) summary += "; about " + duration_words(*t.seconds_left) + " left at this pace";
        out(summary);
    }
    out(s.merge.line);
    if (!s.merge.fix.empty()) out(s.merge.fix);
}

// Reads the folder and asks the scheduler. Throws RunFolderConflict for a folder that is no run.
void gather(const std::string& run_dir, StatusReport& s) {
    s.run_dir = run_dir;
    // The order of the steps matters. The progress and the scheduler's view must be complete
    // before shard_view takes pointers into them, add_audio must fill the views before they are
    // tallied, and merge_view needs the tally. Changing progress.parts or the scheduler's lists
    // later would leave those pointers dangling.
    s.progress = run_progress(run_dir);
    const RunLayout layout(run_dir);
    // The shards script marks a folder as one of 'corvane-cli slurm'. Slurm is asked only if an
    // array was recorded there too.
    const bool slurm = std::filesystem::exists(layout.slurm_shards_script());
    const JobsFile jobs = slurm ? read_jobs(run_dir) : JobsFile{};
    s.submitted = !jobs.arrays.empty();
    if (s.submitted) s.scheduler = scheduler_view(run_dir, jobs);
    // Stays null when squeue could not be asked. The shard states then come from the folder alone,
    // while s.scheduler keeps the problem text for the printers.
    s.asked = s.scheduler && s.scheduler->answered ? &*s.scheduler : nullptr;
    for (const auto& p : s.progress.parts) s.views.push_back(shard_view(p, s.asked, s.submitted));
    add_audio(run_dir, s.views);
    s.tally = tally(s.views);
    if (s.progress.shards > 0) s.merge = merge_view(run_dir, s.progress, s.tally, slurm, s.asked);
}

}  // namespace

int run_status_command(const std::vector<std::string>& args) {
    std::string run_dir;
    bool json = false;
    try {
        const ParsedArgs parsed = parse_args(args, option_specs(STATUS_OPTIONS));
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        json = parsed.has_flag(std::string(STATUS_JSON_OPTION.name));
        if (parsed.inputs.size() != 1 || parsed.inputs[0].empty()) throw UsageError("expected one RUN_DIR");
        // scheduler_view compares this text with the working folder squeue prints, so a relative
        // path would not match jobs that are known by their folder alone.
        run_dir = absolute_path_text(parsed.inputs[0]);
    } catch (const UsageError& e) {
        return usage_error("status", e.what());
    }
    // Made here and filled in place by gather, because a StatusReport cannot be copied.
    StatusReport report;
    try {
        gather(run_dir, report);
    } catch (const std::exception& e) {
        // Nothing has been printed to stdout at this point, so a reader of the JSON gets no
        // partial text.
        std::fprintf(stderr, "corvane-cli status: %s\n", e.what());
        return 2;
    }
    if (json)
        print_json(report);
    else
        print_text(report);
    // Depends on the merged output alone: shards that are all complete but not merged still give
    // 3, and a written merge gives 0 even where its line says that the job failed.
    return report.progress.merged ? 0 : NOT_YET;
}

}  // namespace corvane::cli
