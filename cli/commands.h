#pragma once
// Every command of corvane-cli, with what its --help, a manual page and shell completion are made
// from: its summary, its usage lines, the words it takes first (models save|info, slurm
// fixed|regions), its own options (cli/command_options.h) and the modes whose run options it
// takes too (runs/run_options.h). A new command adds its row here.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runs/run_options.h"

namespace corvane::cli {

struct Command {
    std::string_view name;
    std::string_view summary;  // one line, in the top-level help
    int (*run)(const std::vector<std::string>& args);
    std::string_view usage;  // its "usage:" lines, without "usage: "
    std::span<const std::string_view> first_words{};
    std::span<const RunOption* const> options{};  // its own
    std::span<const RunMode* const> run_modes{};  // their run options too (slurm: the chosen mode's)
};

std::span<const Command> commands();
const Command* find_command(std::string_view name);
// "usage: {its usage lines}\n", the first lines of a command's --help.
std::string usage_lines(std::string_view name);
// What `corvane-cli --help` prints: the commands with their summaries.
std::string program_help();

}  // namespace corvane::cli
