#include "cli/slurm_command.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "cli/fixed_command.h"
#include "cli/options.h"
#include "cli/regions_command.h"
#include "cli/run_command.h"
#include "util/csv.h"
#include "core/inputs.h"
#include "util/process.h"

namespace corvane::cli {

namespace {

const char* USAGE =
    "usage: corvane-cli slurm fixed|regions [run options] --run-dir DIR --shards N\n"
    "                         [--partition P] [--time T] [--mem M] [--submit] INPUT...\n"
    "\n"
    "Prepares the run folder DIR (settings, input list and, for regions, the models every\n"
    "shard uses), then writes two Slurm batch scripts into DIR/slurm: shards.sbatch, a job\n"
    "array of N tasks (task I runs 'corvane-cli MODE ... --run-dir DIR --shard I/N', and may\n"
    "be requeued: it resumes from its journal), and merge.sbatch ('corvane-cli merge DIR').\n"
    "With --submit both are submitted with sbatch, the merge depending on the whole array\n"
    "(afterok), and the job ids are printed; without it the sbatch commands are printed.\n"
    "Run options are those of 'corvane-cli fixed' or 'corvane-cli regions'.\n"
    "\n"
    "Options:\n"
    "  --shards N       Number of shards (array tasks), 1 to 10000. Required.\n"
    "  --partition P    Slurm partition of both jobs.\n"
    "  --time T         Time limit of each task and of the merge (Slurm's format, e.g. 2:00:00).\n"
    "  --mem M          Memory of each task (Slurm's format, e.g. 4G).\n"
    "  --submit         Submit both jobs with sbatch and print their ids.\n"
    "\n"
    "Exit status: 0 on success, 1 when sbatch failed, 2 for a usage problem or a run folder\n"
    "that holds another run.\n";

struct SlurmOptions {
    int shards = 0;
    std::optional<std::string> partition, time, mem;
    bool submit = false;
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

// `argv`, then (for the array) "--shard $SLURM_ARRAY_TASK_ID/{count}", then `tail`.
std::string script(const std::vector<std::string>& argv, const std::string& shard_arg_suffix,
                   const std::vector<std::string>& tail) {
    std::string text = "#!/bin/sh\n# Written by corvane-cli slurm; every word is quoted for the shell.\n";
    if (!shard_arg_suffix.empty())
        text += "[ -n \"$SLURM_ARRAY_TASK_ID\" ] || { echo 'not a job array task' >&2; exit 2; }\n";
    text += "exec";
    for (const auto& a : argv) text += " " + shell_quote(a);
    if (!shard_arg_suffix.empty()) text += " --shard \"$SLURM_ARRAY_TASK_ID\"/" + shard_arg_suffix;
    for (const auto& a : tail) text += " " + shell_quote(a);
    return text + "\n";
}

// Runs sbatch with an argument vector (no shell); returns the job id it prints with --parsable.
std::string submit(const std::vector<std::string>& argv) {
    std::string sbatch = "sbatch";
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/"})
        if (std::filesystem::exists(std::string(dir) + "sbatch")) sbatch = std::string(dir) + "sbatch";
    std::vector<std::string> full = argv;
    full.insert(full.begin(), sbatch);
    ProcessResult r = run_process(full);
    const std::string out = trim_text(std::string(r.out.begin(), r.out.end()));
    if (r.exit_status != 0)
        throw std::runtime_error("sbatch failed (status " + std::to_string(r.exit_status) + "): " + trim_text(r.err));
    return out.substr(0, out.find(';'));  // "id" or "id;cluster"
}

// --shard and --prepare-only, which the scripts give each task.
bool set_by_array(const std::string& arg) {
    for (const RunOption* option : {&SHARD_OPTION, &PREPARE_ONLY_OPTION}) {
        const std::string word = "--" + std::string(option->name);
        if (arg == word || (option->takes_value() && arg.rfind(word + "=", 0) == 0)) return true;
    }
    return false;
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
    const std::string mode = args[0];
    if (mode != FIXED_MODE.name && mode != REGIONS_MODE.name)
        return usage_error("slurm", "expected fixed or regions, got '" + mode + "'");
    const RunMode& run_mode = mode == FIXED_MODE.name ? FIXED_MODE : REGIONS_MODE;

    // Our own options out; the rest are the run's, handed on word for word.
    SlurmOptions o;
    std::vector<std::string> run_args;
    std::optional<std::string> run_dir;
    try {
        bool inputs_only = false;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (inputs_only || a == "--") {
                inputs_only = true;
                run_args.push_back(a);
                continue;
            }
            auto value = [&](const std::string& name) -> std::optional<std::string> {
                if (a == "--" + name) {
                    if (i + 1 >= args.size()) throw UsageError("--" + name + " needs a value");
                    return args[++i];
                }
                if (a.rfind("--" + name + "=", 0) == 0) return a.substr(name.size() + 3);
                return std::nullopt;
            };
            if (auto v = value("shards")) {
                o.shards = parse_whole("shards", *v, 1, 10000);
            } else if (auto v = value("partition")) {
                o.partition = *v;
            } else if (auto v = value("time")) {
                o.time = *v;
            } else if (auto v = value("mem")) {
                o.mem = *v;
            } else if (a == "--submit") {
                o.submit = true;
            } else if (auto v = value(std::string(RUN_DIR_OPTION.name))) {
                if (v->empty()) throw UsageError("--run-dir needs a folder");
                run_dir = absolute_path_text(*v);  // the tasks may start elsewhere
            } else if (set_by_array(a)) {
                throw UsageError(a + " is set by the job array itself");
            } else {
                run_args.push_back(a);
                // The run option's value goes with it, also one that begins with a dash, so that
                // it is not taken for one of ours (the mode's table says which options take one).
                const RunOption* option =
                    a.rfind("--", 0) == 0 && a.find('=') == std::string::npos ? find_run_option(run_mode, a.substr(2))
                                                                              : nullptr;
                if (option && option->takes_value() && i + 1 < args.size()) run_args.push_back(args[++i]);
            }
        }
        if (o.shards == 0) throw UsageError("--shards N is required");
        if (!run_dir) throw UsageError("--run-dir DIR is required");
    } catch (const UsageError& e) {
        return usage_error("slurm", e.what());
    }

    std::vector<std::string> run_argv = {mode};
    // The run options before --run-dir, the inputs after a "--" that may already be there.
    std::vector<std::string> with_dir = run_args;
    auto dashdash = std::find(with_dir.begin(), with_dir.end(), "--");
    with_dir.insert(dashdash, {"--" + std::string(RUN_DIR_OPTION.name), *run_dir});

    // Set the folder up here, once: the tasks then only check it (and share its models).
    std::vector<std::string> prepare = with_dir;
    // As a shard of N, so that the folder records the shard count.
    prepare.insert(std::find(prepare.begin(), prepare.end(), "--"),
                   {"--" + std::string(PREPARE_ONLY_OPTION.name), "--" + std::string(SHARD_OPTION.name),
                    "0/" + std::to_string(o.shards)});
    const int prepared = &run_mode == &FIXED_MODE ? run_fixed_command(prepare) : run_regions_command(prepare);
    if (prepared != 0) return prepared;

    try {
        const std::string self = self_path();
        const std::string slurm_dir = path_join(*run_dir, "slurm");
        std::filesystem::create_directories(slurm_dir);
        // --shard must stand before a "--" that puts the inputs apart.
        std::vector<std::string> task = {self, mode};
        auto split_at = std::find(with_dir.begin(), with_dir.end(), "--");
        task.insert(task.end(), with_dir.begin(), split_at);
        const std::vector<std::string> task_tail(split_at, with_dir.end());
        const std::string shards_script = path_join(slurm_dir, "shards.sbatch");
        const std::string merge_script = path_join(slurm_dir, "merge.sbatch");
        write_file_atomically(shards_script, script(task, std::to_string(o.shards), task_tail));
        write_file_atomically(merge_script, script({self, "merge", "--", *run_dir}, "", {}));

        std::vector<std::string> common = {"--parsable", "--chdir=" + std::filesystem::current_path().string()};
        if (o.partition) common.push_back("--partition=" + *o.partition);
        if (o.time) common.push_back("--time=" + *o.time);
        std::vector<std::string> shards_args = common;
        shards_args.insert(shards_args.end(),
                           {"--job-name=corvane-shards", "--requeue",
                            "--array=0-" + std::to_string(o.shards - 1),
                            "--output=" + path_join(output_pattern(slurm_dir), "shard-%a.out")});
        if (o.mem) shards_args.push_back("--mem=" + *o.mem);
        shards_args.push_back(shards_script);
        std::vector<std::string> merge_args = common;
        merge_args.insert(merge_args.end(), {"--job-name=corvane-merge",
                                             "--output=" + path_join(output_pattern(slurm_dir), "merge.out")});

        if (!o.submit) {
            auto line = [](const std::vector<std::string>& argv) {
                std::string text = "sbatch";
                for (const auto& a : argv) text += " " + shell_quote(a);
                return text;
            };
            std::printf("Wrote %s and %s. Submit them with:\n", shards_script.c_str(), merge_script.c_str());
            std::printf("  jobid=$(%s)\n", line(shards_args).c_str());
            std::printf("  %s --dependency=afterok:\"$jobid\" %s\n", line(merge_args).c_str(),
                        shell_quote(merge_script).c_str());
            return 0;
        }
        const std::string array_id = submit(shards_args);
        std::printf("Submitted shards: job %s (array 0-%d)\n", array_id.c_str(), o.shards - 1);
        merge_args.push_back("--dependency=afterok:" + array_id);
        merge_args.push_back(merge_script);
        const std::string merge_id = submit(merge_args);
        std::printf("Submitted merge: job %s (after every shard succeeded)\n", merge_id.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-cli slurm: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace corvane::cli
