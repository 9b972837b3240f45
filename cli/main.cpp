// corvane-cli: the command-line twin of the desktop application. Each subcommand is one mode of
// the application and calls the same headless run as its tab.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/analysis_pool.h"
#include "cli/commands.h"
#include "cli/manual.h"
#include "models/boosted_trees.h"
#include "util/stop_signals.h"
#include "util/version.h"

int main(int argc, char** argv) {
    using namespace corvane::cli;
    // Until a run starts, a stop signal ends the process at once (after removing temporary files).
    corvane::install_stop_signals("corvane-cli", false);
    if (argc < 2) {
        std::fputs(program_help().c_str(), stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(program_help().c_str(), stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::fputs(corvane::version_text("corvane-cli", corvane::analysis::essentia_release(),
                                         corvane::ml::xgboost_release())
                       .c_str(),
                   stdout);
        return 0;
    }
    // The build's: the manual page and the bash completion, made from the tables --help is
    // made from. Not in --help.
    if (argc <= 3 && (std::strcmp(argv[1], "--manual-page") == 0 || std::strcmp(argv[1], "--bash-completion") == 0)) {
        const std::string text = argv[1][2] == 'm' ? manual_page_text() : bash_completion_text();
        return write_output(argc == 3 ? argv[2] : "", text);
    }
    for (const auto& c : commands()) {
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
    std::fputs(program_help().c_str(), stderr);
    return 2;
}
