/*
 * Turns the option table into text and checks: help and form labels for display, refusals for bad
 * values, and the stored settings as key/value lines and as a JSON object. Mode-wide work goes
 * through run_options, which filters the table by the mode's bit and keeps its order, so help,
 * refusals and both stored forms follow the table's rows. Values arrive as a map by option name.
 * open_run first passes them to option_values_problem and only then to settings_text, whose
 * conversions expect each value to hold the numbers its kind needs. Nothing here keeps state
 * between calls.
 */
#include "runs/run_options.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "util/json.h"
#include "util/text_format.h"

namespace corvane {

namespace {

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: an empty string matches at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Shortest round-trip digits, without a ".0" a whole number needs not: "0.1", "3600", "-90".
std::string short_number(double value) {
    std::string text = format_real(value);
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    return text;
}

int whole(double number) { return static_cast<int>(number); }

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : ",") + w;
    return out;
}

std::string joined_wholes(const std::vector<double>& numbers) {
    std::string out;
    for (double n : numbers) out += (out.empty() ? "" : ",") + std::to_string(whole(n));
    return out;
}

// The value of an option that is on, as run.settings stores it.
std::string value_text(const RunOption& option, const OptionValue& value) {
    // The at() calls throw std::out_of_range for a value without its numbers; value_problem relies
    // on that and catches it. There is no default case, so a compiler that checks enum switches
    // can point out a new kind that has no case here.
    switch (option.kind) {
        case OptionKind::flag: return value.on ? "on" : "off";
        case OptionKind::real: return format_real(value.numbers.at(0));
        case OptionKind::whole:
        case OptionKind::whole_choice: return std::to_string(whole(value.numbers.at(0)));
        case OptionKind::whole_list: return joined_wholes(value.numbers);
        // The numbers are I, then N: shard 3/8 is stored as "8".
        case OptionKind::shard: return std::to_string(whole(value.numbers.at(1)));
        case OptionKind::choice:
        case OptionKind::word_list:
        case OptionKind::file:
        case OptionKind::folder:
        case OptionKind::text:
        case OptionKind::path: return joined(value.words);
    }
    return {};
}

// Left out of run.settings and run.json: an option at the initial value it is not stored with.
bool left_out(const RunOption& option, const OptionValue& value) {
    if (!option.stored_unless_initial) return false;
    const OptionValue initial = initial_value(option);
    // All three parts must match. --min-confidence given as 0.8 equals the initial number but is
    // on, while the initial value is off, so it is stored.
    return value.on == initial.on && value.numbers == initial.numbers && value.words == initial.words;
}

// One number as run.json keeps it: whole numbers as integers.
std::string json_value_number(const RunOption& option, double number) {
    return option.kind == OptionKind::real ? json_number(number) : std::to_string(whole(number));
}

}  // namespace

std::vector<const RunOption*> run_options(const RunMode& mode) {
    std::vector<const RunOption*> out;
    for (const RunOption* option : RUN_OPTIONS)
        if (option->modes & mode.bit) out.push_back(option);
    return out;
}

const RunOption* find_run_option(const RunMode& mode, std::string_view name) {
    // The name alone is not enough: "duration" and "silence-thresh" each have one row per mode,
    // with different help or initial values, and the mode's bit picks between them.
    for (const RunOption* option : RUN_OPTIONS)
        if ((option->modes & mode.bit) && option->name == name) return option;
    return nullptr;
}

std::string option_range_text(const RunOption& option) {
    return short_number(option.min) + " to " + short_number(option.max);
}

std::string option_choices_text(const RunOption& option, std::string_view last) {
    std::string text;
    for (std::size_t i = 0; i < option.choices.size(); ++i) {
        // The last separator is the word, the earlier ones are commas: three choices give "wav,
        // flac or mp3", two give "ridge or boosted", and one gives no separator.
        if (i > 0) text += i + 1 == option.choices.size() ? " " + std::string(last) + " " : ", ";
        text += option.choices[i];
    }
    return text;
}

std::string option_help(const RunOption& option) {
    std::string text(option.help);
    text = replace_all(text, "{range}", option_range_text(option));
    text = replace_all(text, "{choices}", option_choices_text(option, "or"));
    // Only these two kinds may read choices[0] for the default, because the numeric kinds have an
    // empty `choices`. A whole default reads "1000", a real one keeps its point, "5.0".
    const bool word_default = option.kind == OptionKind::choice || option.kind == OptionKind::whole_choice;
    const std::string number_default =
        option.kind == OptionKind::whole ? short_number(option.initial) : format_real(option.initial);
    return replace_all(text, "{default}", word_default ? std::string(option.choices[0]) : number_default);
}

std::string option_help(const RunOption& option, const RunMode& mode) {
    // The overload without a mode leaves {run_prefix} and {unit} in place, so they are filled in
    // afterwards. Other braces, such as {YYYYmmdd_HHMMSS} in the help of --output, are no
    // placeholders and reach the user as written.
    std::string text = option_help(option);
    text = replace_all(text, "{run_prefix}", std::string(mode.run_prefix));
    return replace_all(text, "{unit}", std::string(mode.unit));
}

std::string option_form_label(const RunOption& option, const RunMode& mode) {
    return replace_all(std::string(option.form_label), "{unit}", std::string(mode.form_unit));
}

OptionValue initial_value(const RunOption& option) {
    OptionValue value;
    // A flag starts off even though its row does not set off_unless_given. The switch below fills
    // in the numbers or words whether or not the option is on: --silence-thresh starts off but
    // carries -40, which the form shows.
    value.on = !option.off_unless_given && option.kind != OptionKind::flag;
    switch (option.kind) {
        case OptionKind::flag:
        case OptionKind::file:
        case OptionKind::folder:
        case OptionKind::text:
        case OptionKind::path: break;
        case OptionKind::real:
        case OptionKind::whole: value.numbers = {option.initial}; break;
        // The first choice must parse as a number, since std::stod throws otherwise; "16000" gives
        // 16000.
        case OptionKind::whole_choice: value.numbers = {std::stod(std::string(option.choices[0]))}; break;
        case OptionKind::whole_list: value.numbers.assign(option.initial_list.begin(), option.initial_list.end()); break;
        case OptionKind::shard: value.numbers = {0, 0}; break;
        case OptionKind::choice: value.words = {std::string(option.choices[0])}; break;
        // Every choice is selected at first, so --types not given means all three region types.
        case OptionKind::word_list: value.words.assign(option.choices.begin(), option.choices.end()); break;
    }
    return value;
}

// The reference points into `values` and is valid only as long as that map keeps the entry. The
// map's transparent comparison lets the name be looked up without building a string.
const OptionValue& option_value(const RunOptionValues& values, const RunOption& option) {
    auto it = values.find(option.name);
    if (it == values.end()) throw std::out_of_range("no value for option --" + std::string(option.name));
    return it->second;
}

std::string real_range_problem(std::string_view name, double min, double max, std::string_view given) {
    // The limits keep their point here ("3600.0"), unlike the help's range, which goes through
    // short_number ("3600").
    return "--" + std::string(name) + " must be a number from " + format_real(min) + " to " + format_real(max) +
           ", got '" + std::string(given) + "'";
}

std::string whole_range_problem(std::string_view name, int min, int max, std::string_view given) {
    return "--" + std::string(name) + " must be a whole number from " + std::to_string(min) + " to " +
           std::to_string(max) + ", got '" + std::string(given) + "'";
}

std::string whole_list_problem(std::string_view name, std::size_t count, int min, int max, std::string_view given) {
    return "--" + std::string(name) + " needs " + std::to_string(count) + " whole numbers from " +
           std::to_string(min) + " to " + std::to_string(max) + " separated by commas, got '" + std::string(given) +
           "'";
}

std::string choice_problem(const RunOption& option, std::string_view given) {
    return "--" + std::string(option.name) + " must be " + option_choices_text(option, "or") + ", got '" +
           std::string(given) + "'";
}

std::string word_list_problem(const RunOption& option, std::string_view given) {
    return "--" + std::string(option.name) + " takes " + option_choices_text(option, "and") +
           " separated by commas, got '" + std::string(given) + "'";
}

namespace {

bool is_whole_in(double number, double min, double max) {
    // NaN fails the first comparison and an infinity fails one of the bounds, so neither counts as
    // whole.
    return number == std::floor(number) && number >= min && number <= max;
}

bool is_choice(const RunOption& option, std::string_view word) {
    return std::find(option.choices.begin(), option.choices.end(), word) != option.choices.end();
}

std::optional<std::string> value_problem(const RunOption& option, const OptionValue& value) {
    const bool is_off = option.kind != OptionKind::flag && !value.on;
    // An option that is off is accepted whatever numbers it still carries, and a flag has nothing
    // to check.
    if (is_off || option.kind == OptionKind::flag) return std::nullopt;
    // The table's own initial value stands for itself (--jobs 0: the CPUs this process may use).
    const OptionValue initial = initial_value(option);
    if (value.numbers == initial.numbers && value.words == initial.words) return std::nullopt;
    // As the value would be stored; nothing for a value without its numbers.
    std::string given;
    try {
        given = value_text(option, value);
    } catch (const std::out_of_range&) {
    }
    const int min = whole(option.min), max = whole(option.max);
    auto count_is = [&](std::size_t n) { return value.numbers.size() == n; };
    switch (option.kind) {
        case OptionKind::flag: break;
        case OptionKind::real:
            // The count is tested first so that numbers[0] exists. The range test is written as a
            // negated "inside" because NaN makes both comparisons false and is refused this way;
            // "below min or above max" would let it through.
            if (!count_is(1) || !(value.numbers[0] >= option.min && value.numbers[0] <= option.max))
                return real_range_problem(option.name, option.min, option.max, given);
            break;
        case OptionKind::whole:
            if (!count_is(1) || !is_whole_in(value.numbers[0], option.min, option.max))
                return whole_range_problem(option.name, min, max, given);
            break;
        case OptionKind::whole_choice:
            // The choices are words, so the number is turned back into text to compare: 16000
            // matches "16000", while 8000 lies within the row's 1 to 1000000 but is no choice and
            // is refused.
            if (!count_is(1) || !is_whole_in(value.numbers[0], option.min, option.max) ||
                !is_choice(option, std::to_string(whole(value.numbers[0]))))
                return choice_problem(option, given);
            break;
        case OptionKind::whole_list:
            // The initial list sets how many numbers are needed, three for --split. Each is
            // checked alone; that the percentages sum to 100 is a separate check, in form_problem.
            if (!count_is(option.initial_list.size()) ||
                !std::all_of(value.numbers.begin(), value.numbers.end(),
                             [&](double n) { return is_whole_in(n, option.min, option.max); }))
                return whole_list_problem(option.name, option.initial_list.size(), min, max, given);
            break;
        case OptionKind::choice:
            if (value.words.size() != 1 || !is_choice(option, value.words[0])) return choice_problem(option, given);
            break;
        case OptionKind::word_list:
            // An empty list passes: it means that none of the choices is selected.
            for (const auto& word : value.words)
                if (!is_choice(option, word)) return word_list_problem(option, given);
            break;
        case OptionKind::file:
        case OptionKind::folder:
        case OptionKind::path:
            if (value.words.size() != 1 || value.words[0].empty())
                return "--" + std::string(option.name) + " needs a " +
                       (option.kind == OptionKind::folder ? "folder" : "file");
            break;
        case OptionKind::text: break;
        case OptionKind::shard:
            if (!count_is(2) || !is_whole_in(value.numbers[1], option.min, option.max))
                return whole_range_problem(option.name, min, max, given);
            // N has passed its own check by now, so it can bound I. For 8/8 the allowed range is 0
            // to 7, and the refusal quotes '8', the index alone, instead of the stored text, which
            // is the count.
            if (!is_whole_in(value.numbers[0], 0, value.numbers[1] - 1))
                return whole_range_problem(option.name, 0, whole(value.numbers[1]) - 1,
                                           std::to_string(whole(value.numbers[0])));
            break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> option_values_problem(const RunMode& mode, const RunOptionValues& values) {
    // Walking the table instead of the map makes the reported problem the first in table order;
    // the map is sorted by name.
    for (const RunOption* option : run_options(mode)) {
        auto it = values.find(option->name);
        if (it == values.end()) continue;
        if (auto problem = value_problem(*option, it->second)) return problem;
    }
    return std::nullopt;
}

RunSettingsText settings_text(const RunMode& mode, const RunOptionValues& values) {
    RunSettingsText text;
    text.emplace_back("mode", std::string(mode.name));
    for (const RunOption* option : run_options(mode)) {
        if (option->settings_key.empty()) continue;
        const OptionValue& value = option_value(values, *option);
        if (left_out(*option, value)) continue;
        // A flag is never treated as off here, because value_text already words it as "on" or
        // "off".
        const bool off = option->kind != OptionKind::flag && !value.on;
        text.emplace_back(std::string(option->settings_key), off ? "off" : value_text(*option, value));
    }
    return text;
}

std::string settings_json(const RunMode& mode, const RunOptionValues& values) {
    std::string members;
    auto member = [&](std::string_view key, const std::string& json) {
        // Keys are written without escaping, as they come from the option table; the callers pass
        // `json` already encoded.
        members += (members.empty() ? "\"" : ",\"") + std::string(key) + "\":" + json;
    };
    for (const RunOption* option : run_options(mode)) {
        if (option->fields[0].empty()) continue;
        const OptionValue& value = option_value(values, *option);
        if (left_out(*option, value)) continue;
        // A second field marks an option whose first field is its switch. Field i then takes
        // number i - 1: a split of 70,15,15 gives split_enabled true, train_pct 70, val_pct 15 and
        // test_pct 15. The numbers must be present even while the option is off, or at() throws.
        if (!option->fields[1].empty()) {
            // The switch, then the values it keeps while off.
            member(option->fields[0], json_bool(value.on));
            // The size test is needed because --split fills all four fields and leaves no empty
            // one to stop at.
            for (std::size_t i = 1; i < option->fields.size() && !option->fields[i].empty(); ++i)
                member(option->fields[i], json_value_number(*option, value.numbers.at(i - 1)));
            continue;
        }
        // Flags come before the test for off, so that a flag not given is written as false and not
        // as null.
        if (option->kind == OptionKind::flag) {
            member(option->fields[0], json_bool(value.on));
        } else if (!value.on) {
            member(option->fields[0], "null");
        } else if (option->kind == OptionKind::word_list) {
            std::string items;
            for (const auto& w : value.words) items += (items.empty() ? "" : ",") + json_string(w);
            member(option->fields[0], "[" + items + "]");
        } else if (option->kind == OptionKind::choice || option->kind == OptionKind::file ||
                   option->kind == OptionKind::folder || option->kind == OptionKind::text ||
                   option->kind == OptionKind::path) {
            member(option->fields[0], json_string(value.words.at(0)));
        } else {
            // Numeric kinds with a single field end here: --resample 16000 is written as the
            // integer 16000, and a real goes through json_number.
            member(option->fields[0], json_value_number(*option, value.numbers.at(0)));
        }
    }
    return "{" + members + "}";
}

}  // namespace corvane
