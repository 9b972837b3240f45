/*
 * Asks Slurm's command-line programs about a run folder's jobs, submits new ones, and keeps the
 * folder's list of job ids. The programs are found by slurm_program and started through slurm_run.
 * scheduler_view takes the ids read_jobs gave, reads squeue first, then sacct for what squeue left
 * out, and joins both into one view. The order of the recorded arrays carries meaning: a later one
 * is newer and wins a shard. The helpers at the top turn lines, times and task ranges into fields
 * and numbers.
 */
#include "cli/slurm_queue.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/run_layout.h"
#include "util/file_io.h"
#include "util/file_names.h"

namespace corvane::cli {

namespace {

// Empty fields are kept, so a column keeps its place: "a||b" gives three parts, and an empty line
// gives one empty part.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = line.find(sep, at);
        out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return out;
        at = end + 1;
    }
}

// Digits only, so a sign, a blank or "N/A" is refused. The limit of 12 digits keeps std::stoll
// from overflowing; on failure `value` stays as it was.
bool whole_number(const std::string& text, long long& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) return false;
    value = std::stoll(text);
    return true;
}

// "[D-]A[:B[:C]]" as days and up to three numbers.
bool time_fields(const std::string& text, long long& days, std::vector<long long>& parts) {
    days = 0;
    std::string rest = text;
    if (const auto dash = rest.find('-'); dash != std::string::npos) {
        if (!whole_number(rest.substr(0, dash), days)) return false;
        rest = rest.substr(dash + 1);
    }
    parts.clear();
    for (const auto& p : split(rest, ':')) {
        long long v = 0;
        if (!whole_number(p, v)) return false;
        parts.push_back(v);
    }
    return !parts.empty() && parts.size() <= 3;
}

std::string user_name() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : std::to_string(::getuid());
}

// Task indexes of "3", "1-3", "1-3%2", "[1-3,7]%2": a pending range squeue did not split.
std::vector<int> task_indexes(std::string text) {
    std::vector<int> out;
    // The '%' part limits how many tasks run at once and is no index. It goes first so that a ']'
    // before it becomes the last character: "[1-3,7]%2" turns into "[1-3,7]", then "1-3,7", and
    // gives 1, 2, 3, 7.
    if (const auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
    if (!text.empty() && text.front() == '[') text.erase(0, 1);
    if (!text.empty() && text.back() == ']') text.pop_back();
    for (const auto& part : split(text, ',')) {
        const auto dash = part.find('-');
        long long a = 0, b = 0;
        if (dash == std::string::npos) {
            if (whole_number(part, a)) out.push_back(static_cast<int>(a));
        } else if (whole_number(part.substr(0, dash), a) && whole_number(part.substr(dash + 1), b) && b >= a &&
                   b - a < 100000) {
            // The bound above keeps one range to at most 100000 indexes, so a garbled line cannot
            // fill the memory.
            for (long long k = a; k <= b; ++k) out.push_back(static_cast<int>(k));
        }
    }
    return out;
}

// sacct shows "CANCELLED by 1000"; the state is the first word.
std::string first_word(const std::string& text) { return text.substr(0, text.find(' ')); }

}  // namespace

std::string slurm_program(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        // Empty and relative PATH entries are passed over, so the result does not depend on the
        // current folder. The first executable match wins.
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

std::string sbatch_submit(const std::vector<std::string>& args) {
    // --parsable goes before the caller's arguments because sbatch hands whatever follows the
    // script name to the script.
    std::vector<std::string> argv = {"--parsable"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = slurm_run("sbatch", argv);
    const std::string out = trim_text(std::string(r.out.begin(), r.out.end()));
    if (r.exit_status != 0 || out.empty())
        throw std::runtime_error("sbatch failed (status " + std::to_string(r.exit_status) + "): " + trim_text(r.err));
    return out.substr(0, out.find(';'));  // "id" or "id;cluster"
}

JobsFile read_jobs(const std::string& run_dir) {
    JobsFile jobs;
    std::ifstream in(RunLayout(run_dir).slurm_jobs());
    // Words are read in pairs and an unknown key is skipped. A file that cannot be opened gives no
    // pairs: empty lists and max_running 0.
    for (std::string key, value; in >> key >> value;) {
        if (key == "max_running") jobs.max_running = std::atoi(value.c_str());
        if (key == "shards") jobs.arrays.push_back(value);
        if (key == "merge") jobs.merges.push_back(value);
    }
    return jobs;
}

// Replaces the whole file, so `jobs` must hold the earlier ids too. They keep their list order,
// which scheduler_view uses to rank arrays by age.
void write_jobs(const std::string& run_dir, const JobsFile& jobs) {
    std::string text = "max_running " + std::to_string(jobs.max_running) + "\n";
    for (const auto& id : jobs.arrays) text += "shards " + id + "\n";
    for (const auto& id : jobs.merges) text += "merge " + id + "\n";
    write_file_atomically(RunLayout(run_dir).slurm_jobs(), text);
}

bool active_state(const std::string& state) {
    // A state not listed here counts as active, COMPLETING and SUSPENDED among them; an empty one
    // does not.
    static const std::set<std::string> FINAL = {"COMPLETED", "CANCELLED",     "FAILED",    "TIMEOUT",
                                                "NODE_FAIL", "OUT_OF_MEMORY", "PREEMPTED", "BOOT_FAIL",
                                                "DEADLINE",  "SPECIAL_EXIT",  "REVOKED"};
    return !state.empty() && !FINAL.count(state);
}

long long slurm_minutes(const std::string& text) {
    long long days = 0;
    std::vector<long long> p;
    if (!time_fields(text, days, p)) return -1;
    const bool with_days = text.find('-') != std::string::npos;
    long long seconds = 0;
    if (with_days) {  // D-H, D-H:M, D-H:M:S
        // After a day part the first number is hours: "2-12" is 60 hours, so 216000 seconds.
        const long long h = p[0], m = p.size() > 1 ? p[1] : 0, s = p.size() > 2 ? p[2] : 0;
        seconds = ((days * 24 + h) * 60 + m) * 60 + s;
    } else if (p.size() == 1) {
        seconds = p[0] * 60;
    } else if (p.size() == 2) {
        seconds = p[0] * 60 + p[1];
    } else {
        seconds = (p[0] * 60 + p[1]) * 60 + p[2];
    }
    // Rounds up: "0:30" gives (30 + 59) / 60 = 1 minute, and "1:30:00" is 5400 seconds, so 90.
    return (seconds + 59) / 60;
}

long long slurm_seconds(const std::string& text) {
    long long days = 0;
    std::vector<long long> p;
    if (!time_fields(text, days, p)) return -1;
    long long s = 0;
    // Each step moves the sum up by a factor of 60: "1-02:03:04" gives 2, 123, then 7384, and the
    // day adds 86400, so 93784.
    for (long long v : p) s = s * 60 + v;
    if (p.size() == 1 && text.find('-') == std::string::npos) s = p[0];  // plain seconds
    return days * 86400 + s;
}

SchedulerView scheduler_view(const std::string& run_dir, const JobsFile& recorded) {
    SchedulerView view;
    const std::set<std::string> arrays(recorded.arrays.begin(), recorded.arrays.end());
    const std::set<std::string> merges(recorded.merges.begin(), recorded.merges.end());
    // Newest array first wins a shard: its place in the recorded list (unknown arrays last).
    auto rank = [&](const std::string& array) {
        for (std::size_t k = recorded.arrays.size(); k-- > 0;)
            if (recorded.arrays[k] == array) return static_cast<long long>(k);
        return -1LL;
    };
    // Ids squeue has reported. sacct rows for them are dropped further down, so squeue's state
    // stands.
    std::set<std::string> shown;
    auto take_task = [&](SlurmJob job) {
        // A shard seen for the first time gets an empty entry here, hence the test for an empty
        // id. On equal rank the later row replaces the earlier.
        auto& have = view.tasks[job.task];
        if (have.id.empty() || rank(job.array) >= rank(have.array)) have = job;
    };
    ProcessResult r;
    try {
        // The format fixes the indexes used below: f[1] is %F, f[2] is %K, f[4] is the state. The
        // working folder, %Z, comes last because it may hold the separator.
        r = slurm_run("squeue", {"--noheader", "--array", "--states=all", "--user=" + user_name(),
                                 "--format=%A|%F|%K|%i|%T|%r|%M|%l|%Z"});
    } catch (const std::exception& e) {
        view.problem = e.what();
        return view;
    }
    if (r.exit_status != 0) {
        view.problem = "squeue failed (status " + std::to_string(r.exit_status) + "): " + trim_text(r.err);
        return view;
    }
    view.answered = true;
    view.source = "squeue";
    std::stringstream lines(std::string(r.out.begin(), r.out.end()));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f = split(line, '|');
        if (f.size() < 9) continue;
        // The working folder may itself hold a '|': it is the rest of the line.
        std::string workdir = f[8];
        for (std::size_t k = 9; k < f.size(); ++k) workdir += "|" + f[k];
        SlurmJob job;
        job.state = f[4];
        job.reason = f[5];
        job.elapsed_seconds = slurm_seconds(f[6]);
        job.limit_minutes = slurm_minutes(f[7]);
        const bool is_array = !f[2].empty() && f[2] != "N/A";
        if (is_array) {
            // %F is the array's id; %A is each split task's own.
            if (!arrays.count(f[1]) && workdir != run_dir) continue;
            job.array = f[1];
            for (int task : task_indexes(f[2])) {
                job.task = task;
                job.id = f[1] + "_" + std::to_string(task);
                shown.insert(job.id);
                take_task(job);
            }
        } else if (merges.count(f[0]) || (workdir == run_dir && !arrays.count(f[0]))) {
            // A plain job counts as a merge when its id is recorded as one, or when it works in
            // this folder and is no recorded array.
            job.id = f[0];
            shown.insert(job.id);
            view.merges.push_back(job);
        }
    }
    // Jobs squeue no longer shows, from accounting where the cluster keeps it.
    std::string ids;
    // Every array is asked about, since squeue may still show some of its tasks and have dropped
    // others. A merge is a single job, so one already shown is left out.
    for (const auto& id : recorded.arrays) ids += (ids.empty() ? "" : ",") + id;
    for (const auto& id : recorded.merges)
        if (!shown.count(id)) ids += (ids.empty() ? "" : ",") + id;
    if (ids.empty()) return view;
    ProcessResult a;
    try {
        a = slurm_run("sacct", {"--noheader", "--parsable2", "--allocations", "--jobs=" + ids,
                                "--format=JobID,State,Elapsed,Timelimit"});
    } catch (const std::exception&) {
        // sacct only adds to the view: when it fails, squeue's answer stands and `answered` stays
        // true.
        return view;
    }
    if (a.exit_status != 0) return view;
    view.source = "squeue and sacct";
    std::stringstream acct(std::string(a.out.begin(), a.out.end()));
    for (std::string line; std::getline(acct, line);) {
        std::vector<std::string> f = split(line, '|');
        if (f.size() < 4 || shown.count(f[0])) continue;
        SlurmJob job;
        job.state = first_word(f[1]);
        job.reason = "None";
        job.elapsed_seconds = slurm_seconds(f[2]);
        job.limit_minutes = slurm_minutes(f[3]);
        const auto bar = f[0].find('_');
        if (bar != std::string::npos) {
            job.array = f[0].substr(0, bar);
            // One row may stand for several tasks, such as "81234_[4-6]". Each gets its own id,
            // and the insert passes over those already shown.
            for (int task : task_indexes(f[0].substr(bar + 1))) {
                job.task = task;
                job.id = job.array + "_" + std::to_string(task);
                if (shown.insert(job.id).second) take_task(job);
            }
        } else if (merges.count(f[0])) {
            job.id = f[0];
            view.merges.push_back(job);
        }
    }
    return view;
}

}  // namespace corvane::cli
