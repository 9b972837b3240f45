#pragma once
// Each run option bound to the field that holds it: a settings struct names its mode and a table
// of bindings, one per option of the table (runs/run_options.h) that it holds, so that reading
// option values into settings and settings back into values is one loop over that table. Both
// front ends make option values (the CLI's parser, the window's widgets) and go through here.
//
// To bind a new option: its field in the struct that holds it, and one `bind` line in that
// struct's table (FixedSettings: runs/fixed_run.cpp, RegionSettings: regions/region_run.cpp,
// CommonRunSettings and RunSetup: runs/option_binding.cpp). A test checks that every option of a
// mode is bound exactly once.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/inputs.h"
#include "runs/run_folder.h"
#include "runs/run_options.h"
#include "runs/run_types.h"

namespace corvane {

template <class T>
struct OptionBinding {
    const RunOption* option = nullptr;
    std::function<void(const OptionValue&, T&)> read;
    std::function<OptionValue(const T&)> write;
};

template <class T>
class OptionBindings {
public:
    explicit OptionBindings(std::vector<OptionBinding<T>> rows) : rows_(std::move(rows)) {}
    // The table of a struct made of others: their rows, in order, then its own.
    template <class... Bases>
    explicit OptionBindings(std::vector<OptionBinding<T>> own, const OptionBindings<Bases>&... bases) {
        (add_base(bases), ...);
        rows_.insert(rows_.end(), own.begin(), own.end());
    }

    // Every bound option's value into its field, in the table's order (each must have a value:
    // std::out_of_range otherwise).
    void read(const RunOptionValues& values, T& target) const {
        for (const auto& row : rows_) row.read(option_value(values, *row.option), target);
    }
    // Every bound field as its option's value, into `values`.
    void write(const T& source, RunOptionValues& values) const {
        for (const auto& row : rows_) values[std::string(row.option->name)] = row.write(source);
    }
    const std::vector<OptionBinding<T>>& rows() const { return rows_; }

private:
    template <class Base>
    void add_base(const OptionBindings<Base>& base) {
        static_assert(std::is_base_of_v<Base, T>);
        for (const auto& row : base.rows())
            rows_.push_back({row.option, [read = row.read](const OptionValue& v, T& t) { read(v, t); },
                             [write = row.write](const T& t) { return write(t); }});
    }

    std::vector<OptionBinding<T>> rows_;
};

// How an option's value becomes a field of each type, and back.
namespace option_fields {

inline void assign(const RunOption&, const OptionValue& v, bool& field) { field = v.on; }
inline void assign(const RunOption&, const OptionValue& v, double& field) { field = v.numbers.at(0); }
inline void assign(const RunOption&, const OptionValue& v, int& field) {
    field = static_cast<int>(v.numbers.at(0));
}
inline void assign(const RunOption&, const OptionValue& v, std::string& field) { field = v.words.at(0); }
inline void assign(const RunOption&, const OptionValue& v, std::set<std::string>& field) {
    field = {v.words.begin(), v.words.end()};
}
// An enumeration whose values are the option's choices, in order.
template <class E>
    requires std::is_enum_v<E>
void assign(const RunOption& option, const OptionValue& v, E& field) {
    for (std::size_t i = 0; i < option.choices.size(); ++i)
        if (option.choices[i] == v.words.at(0)) {
            field = static_cast<E>(i);
            return;
        }
    throw std::invalid_argument("--" + std::string(option.name) + " has no choice '" + v.words.at(0) + "'");
}
// Absent while the option is off.
template <class F>
void assign(const RunOption& option, const OptionValue& v, std::optional<F>& field) {
    field.reset();
    if (!v.on) return;
    F value{};
    assign(option, v, value);
    field = std::move(value);
}

inline OptionValue value(const RunOption&, bool field) { return {field, {}, {}}; }
inline OptionValue value(const RunOption&, double field) { return {true, {field}, {}}; }
inline OptionValue value(const RunOption&, int field) { return {true, {double(field)}, {}}; }
inline OptionValue value(const RunOption&, const std::string& field) { return {true, {}, {field}}; }
inline OptionValue value(const RunOption&, const std::set<std::string>& field) {
    return {true, {}, {field.begin(), field.end()}};
}
template <class E>
    requires std::is_enum_v<E>
OptionValue value(const RunOption& option, E field) {
    return {true, {}, {std::string(option.choices[static_cast<std::size_t>(field)])}};
}
template <class F>
OptionValue value(const RunOption& option, const std::optional<F>& field) {
    return field ? value(option, *field) : initial_value(option);
}

}  // namespace option_fields

// The option held by one field (of T or of a base of T).
template <class T, class B, class F>
OptionBinding<T> bind(const RunOption& option, F B::*field) {
    static_assert(std::is_base_of_v<B, T>);
    return {&option, [&option, field](const OptionValue& v, T& t) { option_fields::assign(option, v, t.*field); },
            [&option, field](const T& t) { return option_fields::value(option, t.*field); }};
}

// An option that is off unless given but keeps its numbers while off (normalize, split): its
// switch, then one field per number.
template <class T, class B, class... F>
OptionBinding<T> bind_switched(const RunOption& option, bool B::*on, F B::*... numbers) {
    static_assert(std::is_base_of_v<B, T>);
    return {&option,
            [on, numbers...](const OptionValue& v, T& t) {
                t.*on = v.on;
                std::size_t i = 0;
                ((t.*numbers = static_cast<F>(v.numbers.at(i++))), ...);
            },
            [on, numbers...](const T& t) {
                return OptionValue{t.*on, {static_cast<double>(t.*numbers)...}, {}};
            }};
}

// The options of the command line alone: where the run writes (a new folder under --output, or
// --run-dir, a shard of it, set up only) and how its inputs are searched. The region tab's run
// folder is --run-dir.
struct RunSetup : RunFolderChoice, InputSearch {
    static const OptionBindings<RunSetup>& bindings();
};

// The bindings of the options both modes hold.
const OptionBindings<CommonRunSettings>& common_bindings();

// Everything a run is asked: the mode's settings and its setup.
template <class Settings>
struct RunRequest : Settings, RunSetup {
    static constexpr const RunMode& mode = Settings::mode;
    static const OptionBindings<RunRequest>& bindings() {
        static const OptionBindings<RunRequest> table({}, Settings::bindings(), RunSetup::bindings());
        return table;
    }
};

// Every value of a mode's options, not given: their initial values.
RunOptionValues initial_option_values(const RunMode& mode);

// `settings` (a settings struct, a RunSetup or a RunRequest) as option values, and back.
template <class T>
RunOptionValues option_values(const T& settings) {
    RunOptionValues values;
    T::bindings().write(settings, values);
    return values;
}
template <class T>
T from_option_values(const RunOptionValues& values) {
    T settings;
    T::bindings().read(values, settings);
    return settings;
}

// The settings as the report's run.json keeps them (a JSON object).
template <class Settings>
std::string settings_json(const Settings& settings) {
    return settings_json(Settings::mode, option_values(settings));
}

}  // namespace corvane
