#pragma once
// corvane-cli's manual page and bash completion, made from what its --help is made from: each
// command's help text as the command prints it, and the command list and option tables
// (cli/commands.h) for the options, their kinds and choices, and the words a command takes first.
// The build writes both (corvane-cli --manual-page, --bash-completion).

#include <string>
#include <vector>

#include "cli/commands.h"

namespace corvane::cli {

// What an option's value is, for completion.
enum class ValueKind { none, text, file, folder, choice };

struct CompletionOption {
    std::string name;  // without the dashes
    ValueKind value = ValueKind::none;
    std::vector<std::string> choices;  // ValueKind::choice
};

struct CommandCompletion {
    std::string name;
    std::vector<std::string> words;  // what may come first after the command ("save", "info")
    std::vector<CompletionOption> options;
};

// What `corvane-cli NAME --help` prints.
std::string command_help(const Command& command);

// Every command's options: those of its run modes and its own from the tables, then any other
// that its help lists ("  --name VALUE" lines, "[--name VALUE]" in its usage lines, such as
// slurm's --resubmit), each once.
std::vector<CommandCompletion> command_completions();

std::string manual_page_text();
std::string bash_completion_text();

// Writes `text` to `path` (standard output when empty); the exit status.
int write_output(const std::string& path, const std::string& text);

}  // namespace corvane::cli
