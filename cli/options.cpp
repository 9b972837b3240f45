#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "util/text_format.h"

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

namespace {

constexpr int SAMPLE_RATES[] = {16000, 22050, 44100, 48000};

}  // namespace

OptionSpec jobs_option_spec() {
    return {"jobs", "N",
            "Analyses (of files in region mode, of excerpts for --features) run at once, each\n"
            "in a worker process of its own (default: the number of cores). The output is the\n"
            "same for every N."};
}

int read_jobs(const ParsedArgs& args) {
    auto v = args.value("jobs");
    return v ? parse_whole("jobs", *v, 1, 1024) : 0;
}

std::vector<OptionSpec> run_option_specs(const std::string& run_prefix, const std::string& unit,
                                         const std::vector<OptionSpec>& own) {
    std::vector<OptionSpec> specs = {
        {"output", "DIR",
         "Folder that receives the run folder " + run_prefix + "_{YYYYmmdd_HHMMSS}\n"
         "(excerpts in its corpus/ folder, manifest.csv beside it). Required unless\n"
         "--run-dir is given."},
    };
    specs.insert(specs.end(), own.begin(), own.end());
    const std::vector<OptionSpec> shared = {
        {"format", "FMT", "Excerpt format: wav, flac or mp3 (default wav)."},
        {"normalize", "DB",
         "Peak-normalise every excerpt so its peak sits DB below full scale (0 to 24).\n"
         "The manifest keeps the level before normalisation. Off by default."},
        {"resample", "HZ", "Resample every file first: 16000, 22050, 44100 or 48000."},
        {"mono", "", "Mix every file down to one channel first."},
        {"dedup", "",
         "Skip an excerpt whose processed audio equals one already written in this run\n"
         "(from any file)."},
        {"split", "T,V,T",
         "Assign each source file to train, val or test by a hash of its absolute path,\n"
         "with these whole percentages (summing to 100), e.g. 70,15,15. Excerpts go into\n"
         "corpus/train, corpus/val and corpus/test."},
        {"pick-one", "",
         "Keep only one " + unit + " per file, chosen at random but always the same for the\n"
         "same path and settings."},
        {"features", "", "Also write features.csv: Essentia descriptors of every written excerpt."},
        {"run-dir", "DIR",
         "Use DIR itself as the run folder instead of a new timestamped one under --output.\n"
         "The run keeps its settings and a journal of finished files there: started again\n"
         "with the same settings and inputs it skips the files already done and ends as an\n"
         "uninterrupted run would; other settings are refused."},
        {"shard", "I/N",
         "With --run-dir: process only shard I of N (0 <= I < N), the files whose place in\n"
         "the sorted input list, counted from 0, leaves remainder I when divided by N. Shards\n"
         "write into DIR/shards/I; 'corvane-cli merge DIR' joins them once all are done. A\n"
         "shard whose files are all done ends with status 0 even when some failed: the merge\n"
         "reports them."},
        {"prepare-only", "",
         "With --run-dir: set up the run folder (settings, input list and, for regions, its\n"
         "models) and stop, so that shards started later all find it ready."},
        jobs_option_spec(),
        {"report", "",
         "Also write report.html in the run folder: summary, plots, a timeline per file and\n"
         "playable excerpts (the data it draws on goes into report_data/)."},
    };
    specs.insert(specs.end(), shared.begin(), shared.end());
    return specs;
}

CommonRunOptions read_common_run_options(const ParsedArgs& args) {
    CommonRunOptions o;
    if (auto v = args.value("format")) {
        if (*v != "wav" && *v != "flac" && *v != "mp3")
            throw UsageError("--format must be wav, flac or mp3, got '" + *v + "'");
        o.output_format = *v;
    }
    if (auto v = args.value("normalize")) {
        o.normalize_loudness = true;
        o.normalize_headroom_db = parse_real("normalize", *v, 0.0, 24.0);
    }
    if (auto v = args.value("resample")) {
        int rate = 0;
        try {
            rate = parse_whole("resample", *v, 1, 1000000);
        } catch (const UsageError&) {
        }
        if (std::find(std::begin(SAMPLE_RATES), std::end(SAMPLE_RATES), rate) == std::end(SAMPLE_RATES))
            throw UsageError("--resample must be 16000, 22050, 44100 or 48000, got '" + *v + "'");
        o.target_sample_rate = rate;
    }
    o.force_mono = args.has_flag("mono");
    o.dedup = args.has_flag("dedup");
    if (auto v = args.value("split")) {
        auto pct = parse_whole_list("split", *v, 3, 0, 100);
        o.split_enabled = true;
        o.train_pct = pct[0];
        o.val_pct = pct[1];
        o.test_pct = pct[2];
    }
    o.pick_one_random = args.has_flag("pick-one");
    o.save_features = args.has_flag("features");
    if (auto v = args.value("run-dir")) {
        if (v->empty()) throw UsageError("--run-dir needs a folder");
        o.run_dir = *v;
    }
    if (auto v = args.value("shard")) {
        const auto slash = v->find('/');
        if (!o.run_dir) throw UsageError("--shard needs --run-dir");
        if (slash == std::string::npos) throw UsageError("--shard takes I/N, got '" + *v + "'");
        o.shard_count = parse_whole("shard", v->substr(slash + 1), 1, 100000);
        o.shard_index = parse_whole("shard", v->substr(0, slash), 0, o.shard_count - 1);
    }
    o.prepare_only = args.has_flag("prepare-only");
    if (o.prepare_only && !o.run_dir) throw UsageError("--prepare-only needs --run-dir");
    o.jobs = read_jobs(args);
    o.write_report = args.has_flag("report");
    o.output_dir = args.value("output");
    if (o.output_dir && o.output_dir->empty()) o.output_dir.reset();
    o.inputs = args.inputs;
    return o;
}

}  // namespace corvane::cli
