// corvane-cli: the command-line twin of the desktop application. Each subcommand is one mode of
// the application and calls the same headless run as its tab.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/analysis_pool.h"
#include "cli/build_tables_command.h"
#include "cli/fixed_command.h"
#include "cli/merge_command.h"
#include "cli/models_command.h"
#include "cli/regions_command.h"
#include "cli/slurm_command.h"
#include "cli/status_command.h"
#include "cli/report_command.h"
#include "util/stop_signals.h"

namespace {

struct Command {
    const char* name;
    const char* summary;
    int (*run)(const std::vector<std::string>& args);
};

const Command COMMANDS[] = {
    {"fixed", "cut files into fixed-length excerpts", corvane::cli::run_fixed_command},
    {"regions", "export the regions the trained classifier finds", corvane::cli::run_regions_command},
    {"report", "write report.html of a run folder", corvane::cli::run_report_command},
    {"build-tables", "build the region classifier's training tables from labelled audio",
     corvane::cli::run_build_tables_command},
    {"merge", "join the complete shards of a run folder", corvane::cli::run_merge_command},
    {"slurm", "write (and submit) a Slurm job array of shards and its merge job",
     corvane::cli::run_slurm_command},
    {"status", "show how far the shards and the merge of a run folder are",
     corvane::cli::run_status_command},
    {"models", "save the trained region models to a file, or describe such a file",
     corvane::cli::run_models_command},
};

void print_usage(std::FILE* out) {
    std::fputs("usage: corvane-cli COMMAND [options] --output DIR INPUT...\n\nCommands:\n", out);
    for (const auto& c : COMMANDS) std::fprintf(out, "  %-13s %s\n", c.name, c.summary);
    std::fputs("\nRun 'corvane-cli COMMAND --help' for the options of a command.\n", out);
}

}  // namespace

int main(int argc, char** argv) {
    // Until a run starts, a stop signal ends the process at once (after removing temporary files).
    corvane::install_stop_signals("corvane-cli", false);
    if (argc < 2) {
        print_usage(stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        print_usage(stdout);
        return 0;
    }
    for (const auto& c : COMMANDS) {
        if (std::strcmp(argv[1], c.name) != 0) continue;
        const std::vector<std::string> args(argv + 2, argv + argc);
        const bool help = std::find_if(args.begin(), args.end(), [](const std::string& a) {
                              return a == "--help" || a == "-h";
                          }) != args.end();
        // The workers' limits are read when they are first needed, perhaps hours into a run.
        if (auto problem = corvane::analysis::worker_environment_problem(); problem && !help) {
            std::fprintf(stderr, "corvane-cli %s: %s\n", c.name, problem->c_str());
            return 2;
        }
        return c.run(args);
    }
    std::fprintf(stderr, "corvane-cli: unknown command '%s'\n", argv[1]);
    print_usage(stderr);
    return 2;
}
