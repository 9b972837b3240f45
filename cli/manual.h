#pragma once
// corvane-cli's manual page and bash completion, made from what its --help is made from: each
// command's help text as the command prints it, and the run options' table for the run options'
// kinds and choices. The build writes both (corvane-cli --manual-page, --bash-completion).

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

// Every command's options: those of its run modes from the table, then those its help lists
// ("  --name VALUE" lines, and "[--name VALUE]" in its usage lines), each once.
std::vector<CommandCompletion> command_completions();

std::string manual_page_text();
std::string bash_completion_text();

// Writes `text` to `path` (standard output when empty); the exit status.
int write_output(const std::string& path, const std::string& text);

}  // namespace corvane::cli
