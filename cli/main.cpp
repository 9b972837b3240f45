// corvane-cli: the command-line twin of the desktop application. Each subcommand is one mode of
// the application and calls the same headless run as its tab.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/analysis_pool.h"
#include "cli/commands.h"
#include "util/stop_signals.h"

namespace {

void print_usage(std::FILE* out) {
    std::fputs("usage: corvane-cli COMMAND [options] --output DIR INPUT...\n\nCommands:\n", out);
    for (const auto& c : corvane::cli::commands())
        std::fprintf(out, "  %-13s %.*s\n", std::string(c.name).c_str(), int(c.summary.size()), c.summary.data());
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
    for (const auto& c : corvane::cli::commands()) {
        if (argv[1] != c.name) continue;
        const std::vector<std::string> args(argv + 2, argv + argc);
        const bool help = std::find_if(args.begin(), args.end(), [](const std::string& a) {
                              return a == "--help" || a == "-h";
                          }) != args.end();
        // The workers' limits are read when they are first needed, perhaps hours into a run.
        if (auto problem = corvane::analysis::worker_environment_problem(); problem && !help) {
            std::fprintf(stderr, "corvane-cli %s: %s\n", std::string(c.name).c_str(), problem->c_str());
            return 2;
        }
        return c.run(args);
    }
    std::fprintf(stderr, "corvane-cli: unknown command '%s'\n", argv[1]);
    print_usage(stderr);
    return 2;
}
