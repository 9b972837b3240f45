#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "core/text_format.h"

namespace corvane::cli {

bool ParsedArgs::has_flag(const std::string& name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
}

std::optional<std::string> ParsedArgs::value(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

ParsedArgs parse_args(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs) {
    ParsedArgs parsed;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_done || arg == "-" || arg.rfind("-", 0) != 0) {
            parsed.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) throw UsageError("unknown option: " + arg);
        std::string name = arg.substr(2);
        std::optional<std::string> inline_value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name.erase(eq);
        }
        auto spec = std::find_if(specs.begin(), specs.end(),
                                 [&](const OptionSpec& s) { return s.name == name; });
        if (spec == specs.end()) throw UsageError("unknown option: --" + name);
        if (parsed.values.count(name) || parsed.has_flag(name))
            throw UsageError("--" + name + " given more than once");
        if (spec->metavar.empty()) {
            if (inline_value) throw UsageError("--" + name + " takes no value");
            parsed.flags.push_back(name);
            continue;
        }
        if (inline_value) {
            parsed.values[name] = *inline_value;
        } else {
            if (i + 1 >= args.size()) throw UsageError("--" + name + " needs a value");
            // The next argument is the value even when it begins with a dash ("-40").
            parsed.values[name] = args[++i];
        }
    }
    return parsed;
}

namespace {

std::string range_text(double min, double max) {
    return " must be a number from " + format_real(min) + " to " + format_real(max);
}

}  // namespace

double parse_real(const std::string& option, const std::string& text, double min, double max) {
    std::string digits = !text.empty() && text[0] == '+' ? text.substr(1) : text;
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                     std::chars_format::fixed);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        !(value >= min && value <= max))
        throw UsageError("--" + option + range_text(min, max) + ", got '" + text + "'");
    return value;
}

int parse_whole(const std::string& option, const std::string& text, int min, int max) {
    std::string digits = !text.empty() && text[0] == '+' ? text.substr(1) : text;
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        value < min || value > max)
        throw UsageError("--" + option + " must be a whole number from " + std::to_string(min) +
                         " to " + std::to_string(max) + ", got '" + text + "'");
    return value;
}

std::vector<int> parse_whole_list(const std::string& option, const std::string& text,
                                  std::size_t count, int min, int max) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    if (!text.empty() && text.back() == ',') parts.push_back("");
    if (parts.size() != count)
        throw UsageError("--" + option + " needs " + std::to_string(count) +
                         " whole numbers separated by commas, got '" + text + "'");
    std::vector<int> values;
    for (const auto& part : parts) {
        try {
            values.push_back(parse_whole(option, part, min, max));
        } catch (const UsageError&) {
            throw UsageError("--" + option + " needs " + std::to_string(count) +
                             " whole numbers from " + std::to_string(min) + " to " +
                             std::to_string(max) + " separated by commas, got '" + text + "'");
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
        std::stringstream help(spec.help);
        for (std::string line; std::getline(help, line);) out += "      " + line + "\n";
    }
    return out;
}

}  // namespace corvane::cli
