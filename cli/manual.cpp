/*
 * Builds the manual page and the bash completion script from the commands themselves. Each
 * command's help is captured by running it with --help while standard output points at a temporary
 * file. Completion data starts from the option tables and is then filled up with options that only
 * the help text mentions; command_completions gathers one record per command, and
 * bash_completion_text turns each into an arm of a shell case. The capture redirects standard
 * output for the whole process, so nothing else may print meanwhile.
 */
#include "cli/manual.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "runs/run_options.h"
#include "util/manual_page.h"
#include "util/version.h"

namespace corvane::cli {

namespace {

// Splits at any white space, and runs of it give no empty words, so callers may look at a word's
// first character.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::stringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Keeps empty parts between separators, unlike words_of: "a||b" gives "a", "" and "b". read_help
// needs this to see the empty line that ends the usage block. A separator at the very end adds no
// part.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
    return parts;
}

// Matches the ending, so both "DIR" and "RUN_DIR" count. The length test comes first because
// substr throws when its start lies past the end.
bool names_folder(std::string_view metavar) { return metavar.size() >= 3 && metavar.substr(metavar.size() - 3) == "DIR"; }

CompletionOption option_of(const RunOption& option) {
    CompletionOption o;
    o.name = option.name;
    switch (option.kind) {
        // A flag keeps ValueKind::none, which later gives it no arm in the script.
        case OptionKind::flag: break;
        case OptionKind::choice:
        case OptionKind::whole_choice:
        case OptionKind::word_list:
            o.value = ValueKind::choice;
            o.choices.assign(option.choices.begin(), option.choices.end());
            break;
        case OptionKind::file: o.value = ValueKind::file; break;
        case OptionKind::folder: o.value = ValueKind::folder; break;
        // One to write: a folder when its value's name says so.
        case OptionKind::path: o.value = names_folder(option.metavar) ? ValueKind::folder : ValueKind::file; break;
        // Other kinds take free text, for which the script offers no candidates.
        default: o.value = ValueKind::text; break;
    }
    return o;
}

// An option that only its help text describes: its value's name says what it is.
CompletionOption option_of(const std::string& name, std::string metavar) {
    while (!metavar.empty() && (metavar.back() == ']' || metavar.back() == '.')) metavar.pop_back();
    // The loop above has cut closing brackets and dots, so "DIR]..." arrives here as "DIR", and a
    // lone "]" as nothing, which makes the option a flag.
    CompletionOption o;
    o.name = name;
    if (metavar.empty()) return o;
    // Tested before the name's ending, so a list such as "on|off" becomes the two choices "on" and
    // "off".
    if (metavar.find('|') != std::string::npos) {
        o.value = ValueKind::choice;
        o.choices = split(metavar, '|');
    } else if (names_folder(metavar)) {
        o.value = ValueKind::folder;
    } else if (metavar == "FILE" || metavar == "CSV") {
        o.value = ValueKind::file;
    } else {
        o.value = ValueKind::text;
    }
    return o;
}

// The first entry of a name wins. Callers therefore add table options before those read from help
// text, whose kinds are only inferred from the value's name.
void add_option(std::vector<CompletionOption>& options, CompletionOption option) {
    for (const auto& o : options)
        if (o.name == option.name) return;
    options.push_back(std::move(option));
}

// The options a command's help shows that its tables do not: its option lines ("  --name
// VALUE", then text) and its usage lines ("[--name VALUE]").
void read_help(const std::string& help, CommandCompletion& out) {
    const std::vector<std::string> lines = split(help, '\n');
    // Usage lines are recognised only when the help opens with "usage: ", and they last until the
    // first empty line; after that only option lines count.
    bool in_usage = !lines.empty() && lines[0].rfind("usage: ", 0) == 0;
    for (const std::string& line : lines) {
        if (line.empty()) in_usage = false;
        if (in_usage) {
            const std::vector<std::string> w = words_of(line);
            for (std::size_t i = 0; i < w.size(); ++i) {
                std::string token = w[i];
                if (token.rfind("[--", 0) == 0) token.erase(0, 1);
                if (token.rfind("--", 0) != 0) continue;
                // The option has no value when its bracket closes at once, when it is the last
                // word of the line, or when another bracket or option follows. In "[--shard I/N]"
                // the next word is "I/N]", so it does have one. The size test must stand before
                // the uses of w[i + 1].
                const bool flag = token.back() == ']' || i + 1 == w.size() || w[i + 1][0] == '[' ||
                                  w[i + 1].rfind("--", 0) == 0;
                while (token.back() == ']' || token.back() == '.') token.pop_back();
                // The trimming loop stops at the leading dashes at the latest, so substr(2) stays
                // within the token.
                add_option(out.options, option_of(token.substr(2), flag ? "" : w[i + 1]));
            }
        } else if (line.rfind("  --", 0) == 0) {
            // The search for two spaces starts behind the indent and cuts off a description on the
            // same line: "  --name VALUE  text" leaves "--name VALUE". With no such gap the whole
            // line is kept.
            const std::vector<std::string> w = words_of(line.substr(0, line.find("  ", 2)));
            add_option(out.options, option_of(w[0].substr(2), w.size() > 1 ? w[1] : ""));
        }
    }
}

std::string joined(const std::vector<std::string>& words, const std::string& sep = " ") {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
    return out;
}

}  // namespace

std::string command_help(const Command& command) {
    // The command prints its help to standard output: catch it there, as --help shows it.
    std::fflush(stdout);
    // The temporary file is deleted by the system when it is closed.
    std::FILE* caught = std::tmpfile();
    // A second descriptor for the real standard output, needed to put it back after the command
    // has run.
    const int saved = ::dup(STDOUT_FILENO);
    if (!caught || saved < 0) throw std::runtime_error("cannot catch the help of " + std::string(command.name));
    ::dup2(::fileno(caught), STDOUT_FILENO);
    command.run({"--help"});
    // Has to happen while the descriptor still points at the temporary file; text left in the
    // buffer would otherwise come out on the real standard output.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // Both descriptors share one file position, which the command's output has moved to the end,
    // so reading must start over.
    std::rewind(caught);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, caught)) > 0;) text.append(buffer, n);
    std::fclose(caught);
    return text;
}

std::vector<CommandCompletion> command_completions() {
    std::vector<CommandCompletion> all;
    for (const Command& command : commands()) {
        CommandCompletion c;
        c.name = command.name;
        c.words.assign(command.first_words.begin(), command.first_words.end());
        // Options of the run modes go in first, so they win over an option of the same name in the
        // command's own list.
        for (const RunMode* mode : command.run_modes)
            for (const RunOption* option : run_options(*mode)) add_option(c.options, option_of(*option));
        for (const RunOption* option : command.options) add_option(c.options, option_of(*option));
        // Runs after both tables, so it adds only names that they lack.
        read_help(command_help(command), c);
        // Makes sure that --help is offered even if the help text does not list it; otherwise this
        // changes nothing.
        add_option(c.options, option_of("help", ""));
        all.push_back(std::move(c));
    }
    return all;
}

std::string manual_page_text() {
    ManualPage page;
    page.program = "corvane-cli";
    page.summary = "turn collections of audio recordings into machine-learning datasets";
    page.footer = "corvane " + std::string(corvane_version());
    page.help = program_help();
    for (const Command& command : commands())
        page.commands.push_back({"corvane-cli " + std::string(command.name), command_help(command)});
    page.see_also = {"corvane(1)"};
    return manual_page(page);
}

// Joins a fixed head, one case arm per command and a fixed tail. An arm sets words, options and
// values for the tail to use, or returns early when the previous word settles the matter.
std::string bash_completion_text() {
    std::vector<std::string> names;
    for (const Command& command : commands()) names.emplace_back(command.name);
    std::string out =
        "# bash completion of corvane-cli, written by `corvane-cli --bash-completion` from the tables\n"
        "# its --help is made from.\n"
        "_corvane_cli_paths()\n"
        "{\n"
        "    compopt -o filenames 2>/dev/null\n"
        "    local IFS=$'\\n'\n"
        "    COMPREPLY=($(compgen \"$1\" -- \"$cur\"))\n"
        "}\n"
        "\n"
        "_corvane_cli()\n"
        "{\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev= values= words= options=\n"
        "    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    # bash splits \"--name=value\" at the \"=\".\n"
        "    if [[ $cur == = ]]; then\n"
        "        cur=\n"
        "    elif [[ $prev == = ]] && (( COMP_CWORD > 2 )); then\n"
        "        prev=${COMP_WORDS[COMP_CWORD-2]}\n"
        "    fi\n"
        "    if (( COMP_CWORD == 1 )); then\n"
        "        COMPREPLY=($(compgen -W \"" + joined(names) + " --help --version\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n"
        "    case ${COMP_WORDS[1]} in\n";
    for (const CommandCompletion& c : command_completions()) {
        std::vector<std::string> option_names, folders, files, texts;
        std::string choice_arms;
        for (const CompletionOption& o : c.options) {
            const std::string dashed = "--" + o.name;
            option_names.push_back(dashed);
            // Sorts options by what may follow them. Flags get no arm, so after one the script
            // goes on to offer options or files.
            switch (o.value) {
                case ValueKind::none: break;
                case ValueKind::text: texts.push_back(dashed); break;
                case ValueKind::file: files.push_back(dashed); break;
                case ValueKind::folder: folders.push_back(dashed); break;
                case ValueKind::choice:
                    // Sets values instead of returning, as in "--mode) values="a b" ;;", and the
                    // tail then filters them by what has been typed.
                    choice_arms += "                " + dashed + ") values=\"" + joined(o.choices) + "\" ;;\n";
                    break;
            }
        }
        out += "        " + c.name + ")\n";
        if (!c.words.empty()) out += "            words=\"" + joined(c.words) + "\"\n";
        out += "            options=\"" + joined(option_names) + "\"\n";
        out += "            case $prev in\n" + choice_arms;
        // Names are joined with "|" as alternatives of one pattern. An empty list must write no
        // arm, since a pattern without a name is a syntax error in bash.
        if (!folders.empty()) out += "                " + joined(folders, "|") + ") _corvane_cli_paths -d; return ;;\n";
        if (!files.empty()) out += "                " + joined(files, "|") + ") _corvane_cli_paths -f; return ;;\n";
        if (!texts.empty()) out += "                " + joined(texts, "|") + ") return ;;\n";
        // Closes the inner case on the previous word and the command's own arm.
        out += "            esac ;;\n";
    }
    // The order of the tests matters: a choice value comes first, then options when the word
    // starts with a dash, then the command's first words in second position, and files as the
    // fallback.
    out +=
        "    esac\n"
        "    if [[ -n $values ]]; then\n"
        "        COMPREPLY=($(compgen -W \"$values\" -- \"$cur\"))\n"
        "    elif [[ $cur == -* ]]; then\n"
        "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
        "    elif (( COMP_CWORD == 2 )) && [[ -n $words ]]; then\n"
        "        COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
        "    else\n"
        "        _corvane_cli_paths -f\n"
        "    fi\n"
        "}\n"
        "complete -F _corvane_cli corvane-cli\n";
    return out;
}

int write_output(const std::string& path, const std::string& text) {
    if (path.empty()) {
        std::fputs(text.c_str(), stdout);
        // The text may still sit in the buffer after fputs, so a failed write can show up only in
        // the flush.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test because closing writes out what is still buffered; a failure there
    // sets the stream state checked next.
    out.close();
    if (!out) {
        std::fprintf(stderr, "corvane-cli: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace corvane::cli
