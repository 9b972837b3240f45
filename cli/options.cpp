/*
 * Turns command-line words into checked option values in two stages. parse_args sorts the words
 * into flags, values and inputs by an option table, without judging the values.
 * read_run_option_value then starts from an option's initial value and, if the option was given,
 * checks its text against the option's kind and range. Problems in either stage are thrown as
 * UsageError for the subcommand to report. The parser's table and the help text are built from the
 * same option rows, which keeps them in step.
 */
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "util/text_format.h"

namespace corvane::cli {

bool ParsedArgs::has_flag(const std::string& name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
}

// nullopt means the option was not given. An option given with empty text, as in --name=, returns
// an empty string, and read_run_option_value relies on that difference.
std::optional<std::string> ParsedArgs::value(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// The returned reference points into inputs, so it must not outlive this ParsedArgs.
const std::string& ParsedArgs::run_folder() const {
    if (inputs.size() != 1)
        throw UsageError(inputs.empty() ? "give the run folder"
                                        : "give one run folder, got " + std::to_string(inputs.size()));
    return inputs[0];
}

// Reads from given, because values keeps just the last text of a repeated option. Two words mean
// the value stood on its own; a single word is the --name=V form, where everything after the first
// '=' is taken, so --tag=a=b yields a=b.
std::vector<std::string> ParsedArgs::all_values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& g : given)
        if (g.name == name && g.words.size() == 2) out.push_back(g.words[1]);
        else if (g.name == name) out.push_back(g.words[0].substr(g.words[0].find('=') + 1));
    return out;
}

ParsedArgs parse_args(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs) {
    ParsedArgs parsed;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone dash is an input, and so is everything after --. The code below therefore sees
        // just words that begin with a dash and have more after it.
        if (options_done || arg == "-" || arg.rfind("-", 0) != 0) {
            parsed.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // Help does not end the loop, so a mistake later on the line still throws and is reported
        // in place of the help.
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        // Other words with a single dash are refused, so an input named -take.wav has to follow
        // --.
        if (arg.rfind("--", 0) != 0) throw UsageError("unknown option: " + arg);
        std::string name = arg.substr(2);
        std::optional<std::string> inline_value;
        // Splitting at the first '=' leaves later ones in the value: --out=a=b gives the name out
        // and the value a=b.
        if (auto eq = name.find('='); eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name.erase(eq);
        }
        auto spec = std::find_if(specs.begin(), specs.end(),
                                 [&](const OptionSpec& s) { return s.name == name; });
        if (spec == specs.end()) throw UsageError("unknown option: --" + name);
        // Both spellings end up under the same name, so --name V followed by --name=V counts as
        // given twice.
        if (!spec->repeatable && (parsed.values.count(name) || parsed.has_flag(name)))
            throw UsageError("--" + name + " given more than once");
        if (spec->metavar.empty()) {
            if (inline_value) throw UsageError("--" + name + " takes no value");
            // A repeated flag is listed once in flags, while given records each time it appeared.
            if (!parsed.has_flag(name)) parsed.flags.push_back(name);
            parsed.given.push_back({name, {arg}});
            continue;
        }
        if (inline_value) {
            parsed.values[name] = *inline_value;
            parsed.given.push_back({name, {arg}});
        } else {
            if (i + 1 >= args.size()) throw UsageError("--" + name + " needs a value");
            // The next argument is the value even when it begins with a dash ("-40").
            parsed.values[name] = args[++i];
            parsed.given.push_back({name, {arg, args[i]}});
        }
    }
    return parsed;
}

// from_chars accepts no leading plus sign, so one is stripped first. The whole text must be used
// up: with the fixed format, reading 1e3 stops at the e and is refused. The range test is a
// negated "inside" test so that nan, which from_chars can read and which fails both comparisons,
// is refused too.
double parse_real(const std::string& option, const std::string& text, double min, double max) {
    std::string digits = !text.empty() && text[0] == '+' ? text.substr(1) : text;
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                     std::chars_format::fixed);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        !(value >= min && value <= max))
        throw UsageError(real_range_problem(option, min, max, text));
    return value;
}

// Works like parse_real: 2.5 is refused because reading stops at the point. A number too large for
// int sets ec, so it gets the same range message as one that is merely out of bounds.
int parse_whole(const std::string& option, const std::string& text, int min, int max) {
    std::string digits = !text.empty() && text[0] == '+' ? text.substr(1) : text;
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        value < min || value > max)
        throw UsageError(whole_range_problem(option, min, max, text));
    return value;
}

std::vector<int> parse_whole_list(const std::string& option, const std::string& text,
                                  std::size_t count, int min, int max) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    // getline yields no empty part after a final comma, so one is added here. Without it '1,2,'
    // would pass as two numbers instead of counting as three parts.
    if (!text.empty() && text.back() == ',') parts.push_back("");
    if (parts.size() != count)
        throw UsageError("--" + option + " needs " + std::to_string(count) +
                         " whole numbers separated by commas, got '" + text + "'");
    std::vector<int> values;
    for (const auto& part : parts) {
        try {
            values.push_back(parse_whole(option, part, min, max));
        } catch (const UsageError&) {
            // The message about a single part is replaced by one that describes the list and
            // quotes the whole text.
            throw UsageError(whole_list_problem(option, count, min, max, text));
        }
    }
    return values;
}

std::string format_options(const std::vector<OptionSpec>& specs) {
    std::string out;
    for (const auto& spec : specs) {
        out += "  --" + spec.name;
        if (!spec.metavar.empty()) out += " " + spec.metavar;
        out += "\n";
        // Help may run over several lines, and each is indented separately so that it stays under
        // its option.
        std::stringstream help(spec.help);
        for (std::string line; std::getline(help, line);) out += "      " + line + "\n";
    }
    return out;
}

std::vector<OptionSpec> option_specs(std::span<const RunOption* const> options) {
    std::vector<OptionSpec> specs;
    for (const RunOption* option : options)
        specs.push_back({std::string(option->name), std::string(option->metavar), option_help(*option),
                         option->repeatable});
    return specs;
}

// Takes the help worded for this mode. repeatable is left at its default of false, so parse_args
// refuses an option given twice on a run command.
std::vector<OptionSpec> run_option_specs(const RunMode& mode) {
    std::vector<OptionSpec> specs;
    for (const RunOption* option : run_options(mode))
        specs.push_back({std::string(option->name), std::string(option->metavar), option_help(*option, mode)});
    return specs;
}

namespace {

bool is_choice(const RunOption& option, const std::string& word) {
    return std::find(option.choices.begin(), option.choices.end(), word) != option.choices.end();
}

// A given value, checked against the option's kind and range, with the CLI's messages.
OptionValue read_value(const RunOption& option, const std::string& text) {
    const std::string name(option.name);
    // The whole-number kinds need int bounds; the real kind uses the option's own bounds, so a
    // fractional limit is not cut off there.
    const int min = static_cast<int>(option.min), max = static_cast<int>(option.max);
    OptionValue value;
    switch (option.kind) {
        // A flag carries no numbers or words. The caller records that it was given by setting on.
        case OptionKind::flag: break;
        case OptionKind::real: value.numbers = {parse_real(name, text, option.min, option.max)}; break;
        case OptionKind::whole: value.numbers = {double(parse_whole(name, text, min, max))}; break;
        case OptionKind::choice:
            if (!is_choice(option, text))
                throw UsageError(choice_problem(option, text));
            value.words = {text};
            break;
        case OptionKind::whole_choice: {
            int number = 0;
            try {
                number = parse_whole(name, text, min, max);
            } catch (const UsageError&) {
            }
            if (!is_choice(option, std::to_string(number)))
                throw UsageError(choice_problem(option, text));
            value.numbers = {double(number)};
            break;
        }
        case OptionKind::word_list: {
            // Empty: none, which the form checks report in their turn.
            if (text.empty()) break;
            std::vector<std::string> parts;
            std::stringstream in(text);
            for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
            // As in parse_whole_list, a final comma counts as an empty part, which then has to
            // pass as a choice like the others.
            if (text.back() == ',') parts.push_back("");
            for (const auto& part : parts) {
                if (!is_choice(option, part))
                    throw UsageError(word_list_problem(option, text));
                // A repeated word is kept once, at its first place: b,a,b becomes b,a.
                if (std::find(value.words.begin(), value.words.end(), part) == value.words.end())
                    value.words.push_back(part);
            }
            break;
        }
        case OptionKind::whole_list:
            // The length of the initial list sets how many numbers the option takes.
            for (int n : parse_whole_list(name, text, option.initial_list.size(), min, max))
                value.numbers.push_back(n);
            break;
        case OptionKind::file: {
            // This overload reports a failed lookup through ec and returns false instead of
            // throwing, so such a path ends in the usage message below.
            std::error_code ec;
            if (!std::filesystem::is_regular_file(text, ec))
                throw UsageError("--" + name + ": no such file: '" + text + "'");
            value.words = {text};
            break;
        }
        case OptionKind::folder:
            if (text.empty()) throw UsageError("--" + name + " needs a folder");
            value.words = {text};
            break;
        case OptionKind::text:
        case OptionKind::path: value.words = {text}; break;
        case OptionKind::shard: {
            const auto slash = text.find('/');
            if (slash == std::string::npos) throw UsageError("--" + name + " takes I/N, got '" + text + "'");
            // The count after the slash is read first because it bounds the index, which starts at
            // zero: with a count of 4, indexes 0 to 3 pass and 4 is refused. The numbers are
            // stored as index, then count.
            const int count = parse_whole(name, text.substr(slash + 1), min, max);
            const int index = parse_whole(name, text.substr(0, slash), 0, count - 1);
            value.numbers = {double(index), double(count)};
            break;
        }
    }
    return value;
}

// ParsedArgs keeps valued options and flags apart, so both places are searched.
bool given(const ParsedArgs& args, std::string_view name) {
    const std::string key(name);
    return args.value(key).has_value() || args.has_flag(key);
}

}  // namespace

OptionValue read_run_option_value(const RunOption& option, const ParsedArgs& args) {
    const std::string name(option.name);
    OptionValue value = initial_value(option);
    if (given(args, name)) {
        // The needed option must itself be on the command line; having an initial value is not
        // enough.
        if (!option.requires_option.empty() && !given(args, option.requires_option))
            throw UsageError("--" + name + " needs --" + std::string(option.requires_option));
        const std::string text = args.value(name).value_or("");
        // Where empty text means absent, --name= keeps the initial value and leaves on false, as
        // if the option had not been given. For other options empty text goes through read_value
        // like any other text.
        if (!(option.empty_is_absent && text.empty())) value = read_value(option, text);
        value.on = !(option.empty_is_absent && text.empty());
    }
    return value;
}

RunOptionValues read_run_option_values(const RunMode& mode, const ParsedArgs& args) {
    RunOptionValues values;
    // The first bad option throws, so this order decides which of several mistakes is reported.
    for (bool shared : {true, false}) {
        for (const RunOption* option : run_options(mode)) {
            if ((option->modes == MODE_BOTH) != shared) continue;
            values[std::string(option->name)] = read_run_option_value(*option, args);
        }
    }
    return values;
}

}  // namespace corvane::cli
