/*
 * Turns finished run folders into training datasets, either as a command of its own or as the last
 * step of a run or a merge. All ways in meet on one path: options are read into CommonRunSettings,
 * ordered_formats puts the wanted formats in a fixed order, and export_after writes them and turns
 * an exception into exit status 1. The stand-alone command takes its formats from --to, the others
 * from --export, and both end up in settings.export_formats.
 */
#include "cli/export_command.h"

#include <cstdio>
#include <exception>
#include <set>

#include "audio/audio_clip.h"
#include "cli/command_options.h"
#include "cli/commands.h"
#include "cli/run_command.h"

namespace corvane::cli {

namespace {

std::string usage() {
    return usage_lines("export") +
           "\n"
           "Writes a finished run folder (a merged one, for shards) as datasets that training\n"
           "stacks load. Formats:\n"
           "  audiofolder    metadata.csv beside the excerpts (in corpus/, or in each\n"
           "                 corpus/{split}/) and the dataset card corpus/README.md:\n"
           "                 datasets.load_dataset(\"RUN_DIR/corpus\")\n"
           "  webdataset     RUN_DIR/export/webdataset/{split}-{NNNNNN}.tar, each sample's audio\n"
           "                 and JSON side by side\n"
           "  lhotse         RUN_DIR/export/lhotse/: recordings and supervisions of the excerpts\n"
           "  lhotse-source  RUN_DIR/export/lhotse-source/: the same pointing into the sources\n"
           "                 by offset, no copy needed\n"
           "  index          RUN_DIR/export/index/index.csv: source, exact sample offsets and\n"
           "                 labels of every excerpt, and processing.json\n"
           "The same run folder always gives the same bytes. A run made with --no-audio can be\n"
           "exported only as lhotse-source and index.\n"
           "\n"
           "Options:\n" +
           format_options(export_options()) +
           "  --help\n"
           "      Show this help.\n"
           "\n"
           "Exit status: 0 when every format was written, 1 when one could not be (an\n"
           "unfinished run folder is refused), 2 for a usage problem.\n";
}

}  // namespace

// Built on the first call and kept until the process ends, so the returned reference stays valid
// for the parser and the help text alike.
const std::vector<OptionSpec>& export_options() {
    static const std::vector<OptionSpec> specs = option_specs(EXPORT_COMMAND_OPTIONS);
    return specs;
}

namespace {

// Keeps "not given" (nullopt) apart from "given". The set drops repeats: the words index, lhotse,
// index give two formats.
std::optional<std::set<std::string>> formats_given(const RunOption& option, const ParsedArgs& parsed) {
    const OptionValue v = read_run_option_value(option, parsed);
    if (!v.on) return std::nullopt;
    return std::set<std::string>(v.words.begin(), v.words.end());
}

}  // namespace

CommonRunSettings read_export_settings(const ParsedArgs& parsed) {
    CommonRunSettings settings;
    settings.export_formats = formats_given(EXPORT_OPTION, parsed);
    // Read without asking whether the option was given, so its value has to hold a number in both
    // cases; at(0) throws std::out_of_range on an empty list.
    settings.tar_max_size_mb = static_cast<int>(read_run_option_value(TAR_MAX_SIZE_OPTION, parsed).numbers.at(0));
    settings.tar_max_count = static_cast<int>(read_run_option_value(TAR_MAX_COUNT_OPTION, parsed).numbers.at(0));
    return settings;
}

int export_after(const std::string& run_dir, const std::vector<std::string>& formats,
                 const ExportOptions& options, const std::function<void(const std::string&)>& line) {
    try {
        for (const ExportWritten& w : export_run(run_dir, formats, options)) {
            if (line) line(export_line(w));
            else std::printf("%s\n", export_line(w).c_str());
        }
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        // Standard output may be buffered while standard error is not, so lines already printed
        // are flushed first to appear ahead of the error.
        std::fflush(stdout);
        std::fprintf(stderr, "Could not export: %s\n", e.what());
        return 1;
    }
}

std::vector<std::string> ordered_formats(const CommonRunSettings& settings) {
    // In the table's order, whatever order the command line gave.
    std::vector<std::string> formats;
    // Walking the table rather than the set also means that a name the table lacks is dropped
    // without a message. Without export_formats the result is empty.
    for (std::string_view f : EXPORT_FORMATS)
        if (settings.export_formats && settings.export_formats->count(std::string(f))) formats.emplace_back(f);
    return formats;
}

std::optional<std::string> no_audio_problem(const CommonRunSettings& settings) {
    if (!settings.no_audio) return std::nullopt;
    // Checked before the formats, so when both clash with --no-audio only this message is
    // returned.
    if (settings.save_features)
        return "--no-audio writes no excerpt files, so --features has none to describe";
    if (settings.export_formats) {
        // An empty refusal means that all the chosen formats can do without audio files.
        const std::string refusal = no_audio_refusal({settings.export_formats->begin(), settings.export_formats->end()});
        if (!refusal.empty()) return "--export: " + refusal;
    }
    return std::nullopt;
}

int export_at_end(Console& console, const CommonRunSettings& settings, const RunTarget& target,
                  int status) {
    if (!settings.export_formats || settings.export_formats->empty()) return status;
    const std::vector<std::string> formats = ordered_formats(settings);
    // The dereference is guarded because a target may come without a plan, as the one that merge
    // builds does.
    if (target.plan && target.plan->shard) {
        std::string list;
        // The comma goes in only before the second and later names, as in "index,lhotse", so the
        // printed command can be run as it stands.
        for (const auto& f : formats) list += (list.empty() ? "" : ",") + f;
        console.line("Export left to the merge: corvane-cli merge " + target.run_dir + " --export " + list);
        return status;
    }
    const int exported = export_after(target.run_dir, formats, export_options(settings),
                                      [&](const std::string& text) { console.line(text); });
    // A failed export replaces the run's status and a successful one keeps it: a run that ended
    // with 1 still returns 1 after a good export.
    return exported != 0 ? exported : status;
}

int run_export_command(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    CommonRunSettings settings;
    try {
        parsed = parse_args(args, export_options());
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        // The result is not kept. The call stands inside the try so that a UsageError from it is
        // reported as one, before inputs[0] is used below.
        parsed.run_folder();
        settings = read_export_settings(parsed);
        // Replaces the formats just read from --export, while the tar limits read with them stay.
        settings.export_formats = formats_given(EXPORT_TO_OPTION, parsed);
        if (!settings.export_formats || settings.export_formats->empty())
            throw UsageError("give the formats with --to");
    } catch (const UsageError& e) {
        return usage_error("export", e.what());
    }
    configure_ffmpeg();
    return export_after(parsed.inputs[0], ordered_formats(settings), export_options(settings));
}

}  // namespace corvane::cli
