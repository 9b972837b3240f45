#pragma once
// Option parsing shared by the corvane-cli subcommands: "--name VALUE", "--name=VALUE", flags,
// inputs anywhere, and "--" before inputs that begin with a dash.

#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "runs/run_options.h"

namespace corvane::cli {

// A mistake on the command line; the subcommand prints it with a hint and exits with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OptionSpec {
    std::string name;     // without the dashes
    std::string metavar;  // empty for a flag
    std::string help;
    bool repeatable = false;  // may be given many times
};

// An option as it was given: its name and its words ("--name=V", or "--name" and "V").
struct GivenOption {
    std::string name;
    std::vector<std::string> words;
};

struct ParsedArgs {
    std::map<std::string, std::string> values;  // options that take a value (a repeated one: its last)
    std::vector<std::string> flags;             // flags given
    std::vector<std::string> inputs;            // everything else, in order
    std::vector<GivenOption> given;             // every option, in the order given
    bool help = false;

    bool has_flag(const std::string& name) const;
    std::optional<std::string> value(const std::string& name) const;
    // Every value of a repeatable option, in order.
    std::vector<std::string> all_values(const std::string& name) const;
    // The one run folder a command works on (UsageError for none or several).
    const std::string& run_folder() const;
};

// "--help"/"-h" set `help`; an unknown option, a missing value, a value given to a flag or an
// option given twice (unless repeatable) throw UsageError.
ParsedArgs parse_args(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs);

// A real number from `min` to `max` (inclusive), read without regard to the locale.
double parse_real(const std::string& option, const std::string& text, double min, double max);
// A whole number from `min` to `max`.
int parse_whole(const std::string& option, const std::string& text, int min, int max);
// Whole numbers separated by commas, exactly `count` of them, each from `min` to `max`.
std::vector<int> parse_whole_list(const std::string& option, const std::string& text,
                                  std::size_t count, int min, int max);

// The option table as help text, one option per paragraph.
std::string format_options(const std::vector<OptionSpec>& specs);

// The parser's and --help's rows of a command's own options (cli/command_options.h), in order.
std::vector<OptionSpec> option_specs(std::span<const RunOption* const> options);

// The parser's table of a run command: the mode's rows of runs/run_options.h, in their order,
// with their help.
std::vector<OptionSpec> run_option_specs(const RunMode& mode);

// Every option of the mode, read from the command line and checked against its kind and range
// (an option not given has its initial value); throws UsageError for a value out of range. The
// shared options are checked first, then the mode's own.
RunOptionValues read_run_option_values(const RunMode& mode, const ParsedArgs& args);

// One option of the table, for a command other than the run commands that takes it (its value
// checked as a run command checks it; its initial value when not given).
OptionValue read_run_option_value(const RunOption& option, const ParsedArgs& args);

}  // namespace corvane::cli
