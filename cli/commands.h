#pragma once
// The subcommands of corvane-cli, in the order of its --help: what the program runs, and what
// its manual page and shell completion are made from.

#include <span>
#include <string>
#include <vector>

namespace corvane::cli {

struct Command {
    const char* name;
    const char* summary;
    int (*run)(const std::vector<std::string>& args);
    // The run options (runs/run_options.h) of these modes it takes besides its own (MODE_* bits).
    unsigned run_modes = 0;
};

std::span<const Command> commands();

// What `corvane-cli --help` prints.
std::string program_help();

}  // namespace corvane::cli
