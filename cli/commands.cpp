#include "cli/commands.h"

#include <algorithm>

#include "cli/build_tables_command.h"
#include "cli/fixed_command.h"
#include "cli/merge_command.h"
#include "cli/models_command.h"
#include "cli/regions_command.h"
#include "cli/report_command.h"
#include "cli/slurm_command.h"
#include "cli/status_command.h"
#include "runs/run_options.h"

namespace corvane::cli {

namespace {

const Command COMMANDS[] = {
    {"fixed", "cut files into fixed-length excerpts", run_fixed_command, MODE_FIXED},
    {"regions", "export the regions the trained classifier finds", run_regions_command, MODE_REGIONS},
    {"report", "write report.html of a run folder", run_report_command},
    {"build-tables", "build the region classifier's training tables from labelled audio",
     run_build_tables_command},
    {"merge", "join the complete shards of a run folder", run_merge_command},
    {"slurm", "write (and submit) a Slurm job array of shards and its merge job", run_slurm_command,
     MODE_BOTH},
    {"status", "show how far the shards and the merge of a run folder are", run_status_command},
    {"models", "save the trained region models to a file, or describe such a file", run_models_command},
};

}  // namespace

std::span<const Command> commands() { return COMMANDS; }

std::string program_help() {
    std::string text = "usage: corvane-cli COMMAND [options] --output DIR INPUT...\n\nCommands:\n";
    for (const Command& c : COMMANDS) {
        std::string name = c.name;
        name.resize(std::max<std::size_t>(name.size(), 13), ' ');
        text += "  " + name + " " + c.summary + "\n";
    }
    return text +
           "\nRun 'corvane-cli COMMAND --help' for the options of a command, 'corvane-cli --version'\n"
           "for the releases of Corvane, Essentia and XGBoost in use.\n";
}

}  // namespace corvane::cli
