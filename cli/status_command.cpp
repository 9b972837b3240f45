#include "cli/status_command.h"

#include <cstdio>
#include <exception>
#include <filesystem>

#include "core/run_layout.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/run_command.h"
#include "cli/slurm_command.h"
#include "core/inputs.h"
#include "runs/shards.h"
#include "util/path_text.h"

namespace corvane::cli {

namespace {

std::string usage() {
    return usage_lines("status") +
    "\n"
    "Shows how far the run in RUN_DIR (a folder of --run-dir) has got: per shard, not started,\n"
    "running (files done of its files), incomplete (stopped or killed), or complete, with each\n"
    "failed file and why; then the state of the merge, and the command that runs what is\n"
    "missing. Reads the folder only; it may run while the shards do.\n"
    "\n"
    "Exit status: 0 when the run is complete (merged), 3 when it is not yet, 2 for a usage\n"
    "problem or a folder that is no run folder.\n";
}

constexpr int NOT_YET = 3;

std::string part_line(const ShardProgress& p) {
    const std::string name = p.index < 0 ? "run" : "shard " + std::to_string(p.index);
    const std::string done = std::to_string(p.done) + " of " + std::to_string(p.files) + " file(s) done";
    if (p.complete) {
        std::string line = name + ": complete, " + std::to_string(p.files) + " file(s)";
        if (!p.failures.empty()) line += ", " + std::to_string(p.failures.size()) + " failed";
        return line;
    }
    if (p.running) return name + ": running, " + done;
    if (!p.started) return name + ": not started";
    return name + ": incomplete, " + done + " (not running)";
}

}  // namespace

int run_status_command(const std::vector<std::string>& args) {
    std::vector<std::string> rest;
    try {
        const ParsedArgs parsed = parse_args(args, {});
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        rest = parsed.inputs;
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
    auto out = [](const std::string& line) { std::printf("%s\n", escape_path_text(line).c_str()); };
    std::size_t files = 0;
    for (const auto& p : progress.parts) files += p.files;
    out("Run folder: " + run_dir + " (" + std::to_string(files) + " file(s)" +
        (progress.shards ? ", " + std::to_string(progress.shards) + " shard(s))" : ", no shards)"));
    std::vector<int> missing, running, incomplete;
    for (const auto& p : progress.parts) {
        out("  " + part_line(p));
        for (const auto& [source, error] : p.failures) out("      " + source + ": FAILED - " + error);
        if (p.complete) continue;
        incomplete.push_back(p.index);
        (p.running ? running : missing).push_back(p.index);
    }
    if (progress.shards == 0) return progress.merged ? 0 : NOT_YET;

    auto list = [](const std::vector<int>& shards) {
        std::string text;
        for (int s : shards) text += (text.empty() ? "" : ", ") + std::to_string(s);
        return text;
    };
    if (progress.merged)
        out("Merge: done");
    else if (progress.merging)
        out("Merge: running");
    else if (missing.empty() && running.empty())
        out("Merge: ready, every shard is complete");
    else
        out("Merge: waiting for shard(s) " + list(incomplete));
    if (progress.merged) return 0;

    const bool slurm = std::filesystem::exists(RunLayout(run_dir).slurm_shards_script());
    if (slurm && (!missing.empty() || (running.empty() && !progress.merging)))
        out("To resubmit what is missing: corvane-cli slurm --resubmit " + shell_quote(run_dir));
    else if (!missing.empty())
        out("To run what is missing: the run's command with --shard I/" + std::to_string(progress.shards) +
            " for shard(s) " + list(missing) + ", then: corvane-cli merge " + shell_quote(run_dir));
    else if (running.empty() && !progress.merging)
        out("To merge: corvane-cli merge " + shell_quote(run_dir));
    return NOT_YET;
}

}  // namespace corvane::cli
