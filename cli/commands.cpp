/*
 * Keeps the one table of commands and answers lookups and help texts from it. find_command
 * searches the table by name, usage_lines builds on that search, and program_help walks the whole
 * table in order, so the row order is the order users see. The table holds views and function
 * pointers into static data, which is why the spans and pointers handed out stay valid for the
 * whole run.
 */
#include "cli/commands.h"

#include <algorithm>
#include <array>

#include "cli/build_tables_command.h"
#include "cli/command_options.h"
#include "cli/export_command.h"
#include "cli/fixed_command.h"
#include "cli/labels_command.h"
#include "cli/merge_command.h"
#include "cli/models_command.h"
#include "cli/regions_command.h"
#include "cli/report_command.h"
#include "cli/slurm_command.h"
#include "cli/status_command.h"

namespace corvane::cli {

namespace {

// These arrays need static storage, because the rows of COMMANDS keep only spans to them.
constexpr std::array<const RunMode*, 1> FIXED_ONLY = {&FIXED_MODE};
constexpr std::array<const RunMode*, 1> REGIONS_ONLY = {&REGIONS_MODE};
constexpr std::array<const RunMode*, 2> BOTH_MODES = {&FIXED_MODE, &REGIONS_MODE};
// Taken from the modes themselves, so the first words slurm accepts cannot drift from the mode
// names.
constexpr std::array<std::string_view, 2> MODE_NAMES = {FIXED_MODE.name, REGIONS_MODE.name};
constexpr std::array<std::string_view, 2> MODELS_WORDS = {"save", "info"};

// Fields are positional: name, summary, function, usage, first words, own options, run modes. An
// empty {} skips a field, and fields left off the end, as in the labels row, become empty spans.
// Further usage lines bring their own indent, seven spaces to match the width of "usage: ".
const Command COMMANDS[] = {
    {"fixed", "cut files into fixed-length excerpts", run_fixed_command,
     "corvane-cli fixed [options] --output DIR INPUT...", {}, {}, FIXED_ONLY},
    {"regions", "export the regions the trained classifier finds", run_regions_command,
     "corvane-cli regions [options] --output DIR INPUT...", {}, {}, REGIONS_ONLY},
    {"report", "write report.html of a run folder", run_report_command, "corvane-cli report [options] RUN_DIR", {},
     REPORT_OPTIONS},
    {"labels", "write a region run's regions for Audacity, Raven and Label Studio", run_labels_command,
     "corvane-cli labels RUN_DIR"},
    {"build-tables", "build the region classifier's training tables from labelled audio", run_build_tables_command,
     "corvane-cli build-tables (--corpus DIR [--ratings CSV] | --labels DIR) --output DIR", {}, BUILD_TABLES_OPTIONS},
    {"export", "write a finished run folder as audiofolder, WebDataset, Lhotse or an index",
     run_export_command, "corvane-cli export [options] RUN_DIR --to FORMAT[,FORMAT...]", {},
     EXPORT_COMMAND_OPTIONS},
    {"merge", "join the complete shards of a run folder", run_merge_command,
     "corvane-cli merge [--allow-failed-files] [--export FORMATS] RUN_DIR", {}, MERGE_OPTIONS},
    {"slurm", "write (and submit) a Slurm job array of shards and its merge job", run_slurm_command,
     "corvane-cli slurm fixed|regions [run options] --run-dir DIR --shards N\n"
     "                         [--partition P] [--time T] [--mem M] [--cpus-per-task N]\n"
     "                         [--max-running N] [--sbatch-arg ARG]... [--signal-lead S]\n"
     "                         [--merge-time T] [--merge-mem M] [--strict-merge]\n"
     "                         [--submit] INPUT...\n"
     "       corvane-cli slurm --resubmit DIR [--time T] [--mem M] [--cpus-per-task N]\n"
     "                         [--partition P] [--sbatch-arg ARG]... [--time-factor F]",
     MODE_NAMES, SLURM_OPTIONS, BOTH_MODES},
    {"status", "show how far the shards and the merge of a run folder are, and their Slurm jobs",
     run_status_command, "corvane-cli status [--json] RUN_DIR", {}, STATUS_OPTIONS},
    {"models", "save the trained region models to a file, or describe such a file", run_models_command,
     "corvane-cli models save [--classifier ridge|boosted] [--row-sources ROWS] FILE\n"
     "       corvane-cli models info FILE",
     MODELS_WORDS, MODELS_SAVE_OPTIONS},
};

}  // namespace

std::span<const Command> commands() { return COMMANDS; }

// Matches the exact name only, without prefixes or case folding; nullptr means there is no such
// command.
const Command* find_command(std::string_view name) {
    for (const Command& c : COMMANDS)
        if (c.name == name) return &c;
    return nullptr;
}

// An unknown name gives an empty string, not an error. Callers pass the name as a literal, so
// renaming a row without them silently drops the usage lines from that command's help.
std::string usage_lines(std::string_view name) {
    const Command* command = find_command(name);
    return command ? "usage: " + std::string(command->usage) + "\n" : "";
}

std::string program_help() {
    std::string text = "usage: corvane-cli COMMAND [options] --output DIR INPUT...\n\nCommands:\n";
    for (const Command& c : COMMANDS) {
        std::string name(c.name);
        // Pads to 13 but never cuts: "build-tables" (12 letters) gets one space, "fixed" gets
        // eight. A name longer than 13 would push its own summary out of the column.
        name.resize(std::max<std::size_t>(name.size(), 13), ' ');
        text += "  " + name + " " + std::string(c.summary) + "\n";
    }
    return text +
           "\nRun 'corvane-cli COMMAND --help' for the options of a command, 'corvane-cli --version'\n"
           "for the releases of Corvane, Essentia and XGBoost in use.\n";
}

}  // namespace corvane::cli
