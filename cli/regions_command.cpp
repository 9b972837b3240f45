#include "cli/regions_command.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/run_command.h"
#include "core/inputs.h"
#include "util/text_format.h"
#include "regions/bf_segment_extractor.h"
#include "regions/model_file.h"
#include "regions/region_run.h"

namespace corvane::cli {

namespace {

const std::vector<OptionSpec>& regions_options() {
    static const std::vector<OptionSpec> specs = run_option_specs(
        "bf_classifier_extraction", "region",
        {
            {"duration", "S",
             "Minimum region length and excerpt length in seconds, 0.1 to 3600 (default 1.0).\n"
             "Regions shorter than this are skipped; regions at least this long are trimmed to\n"
             "exactly this length from their start."},
            {"types", "LIST",
             "Region types to export, separated by commas: fore (foreground), back\n"
             "(background), backfore (background with foreground). Default: all three."},
            {"models", "FILE",
             "Use the models saved in FILE ('corvane-cli models save') instead of training\n"
             "them from datasets/, so the run predicts as the runs that used that file."},
        });
    return specs;
}

std::string usage() {
    return "usage: corvane-cli regions [options] --output DIR INPUT...\n"
           "\n"
           "Finds foreground, background and background+foreground regions in audio files with\n"
           "the trained classifier and exports the regions that pass the filters. INPUT is an\n"
           "audio file (.wav .mp3 .flac .ogg .aiff .aif .m4a .wma) or a folder searched at every\n"
           "depth. Put -- before inputs that begin with a dash. The classifier is trained from\n"
           "the shipped tables (datasets/) at the start of the run, which takes several seconds.\n"
           "\n"
           "Options:\n" +
           format_options(regions_options()) +
           "  --help\n"
           "      Show this help.\n"
           "\n"
           "Prints the run's log to standard output: one line per file, 'Wrote manifest: ...'\n"
           "and a summary, along with the classifier's own progress lines. A progress bar goes\n"
           "to standard error when that is a terminal.\n"
           "\n"
           "Exit status: 0 when every file was processed, 1 when a file failed or the classifier\n"
           "could not be built (or manifest.csv or features.csv could not be written, or an\n"
           "excerpt's features failed), 2 for a usage problem (nothing is created).\n"
           "\n"
           "Ctrl-C (SIGINT), SIGTERM or SIGHUP stops the run after its current file: the\n"
           "manifest lists the files done, and the process then ends by that signal (a shell\n"
           "shows 130 for Ctrl-C). A second one ends it at once, removing unfinished files.\n";
}

// The types given; empty for an empty value, which the form checks report in their turn.
std::set<std::string> parse_types(const std::string& text) {
    std::set<std::string> types;
    if (text.empty()) return types;
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    if (text.back() == ',') parts.push_back("");
    for (const auto& part : parts) {
        if (!ALL_REGION_TYPES.contains(part))
            throw UsageError("--types takes fore, back and backfore separated by commas, got '" +
                             text + "'");
        types.insert(part);
    }
    return types;
}

struct RegionsRequest {
    RegionSettings settings;
    CommonRunOptions common;
};

RegionsRequest read_request(const ParsedArgs& args) {
    RegionsRequest req;
    req.common = read_common_run_options(args);
    RegionSettings& s = req.settings;
    if (auto v = args.value("duration")) s.duration_sec = parse_real("duration", *v, MIN_SECONDS, MAX_SECONDS);
    s.include_types = ALL_REGION_TYPES;
    if (auto v = args.value("types")) s.include_types = parse_types(*v);
    if (auto v = args.value("models")) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(*v, ec))
            throw UsageError("--models: no such file: '" + *v + "'");
        s.models_file = *v;
    }
    apply_common_run_options(req.common, s);
    return req;
}

}  // namespace

int run_regions_command(const std::vector<std::string>& args) {
    RegionsRequest req;
    try {
        ParsedArgs parsed = parse_args(args, regions_options());
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        req = read_request(parsed);
    } catch (const UsageError& e) {
        return usage_error("regions", e.what());
    }

    // The checks of the region tab, in its order and with its messages.
    std::vector<std::string> skipped_run_folders;
    const std::vector<std::string> files = find_audio_files(req.common.inputs, &skipped_run_folders);
    std::optional<std::string> types_problem;
    if (req.settings.include_types.empty())
        types_problem = "Select at least one region type to include.";
    if (auto problem = form_problem(files, req.common, types_problem)) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 2;
    }

    Console console(isatty(STDERR_FILENO) == 1);
    std::string types;
    for (const auto& t : req.settings.include_types) types += (types.empty() ? "" : ",") + t;
    const RunSettingsText settings = common_settings_text(
        "regions", req.common, {{"duration", format_real(req.settings.duration_sec)}, {"types", types}});
    RunTarget target;
    // The run folder keeps its models: every shard and resumed run predicts with them.
    auto keep_models = [&](const RunFolderPlan& plan) {
        req.settings.models_file = keep_run_models(plan.run_dir, req.settings.models_file);
    };
    if (auto status = open_run_target(console, req.common, files, settings, "bf_classifier_extraction",
                                      target, keep_models))
        return *status;
    const std::vector<std::string>& run_files = target.files;
    console.line("Detecting BF-classifier regions in " + std::to_string(run_files.size()) +
                 " file(s), exporting into " + target.run_dir + "/corpus...");
    for (const auto& skipped : skipped_run_folders) console.line(skipped_run_folder_line(skipped));
    console.progress(0, static_cast<int>(run_files.size()));

    RegionRunTotals t = run_regions(run_files, target.run_dir, req.settings, run_callbacks(console, target.plan));
    console.finish();
    const bool complete_shard = target.plan && finish_shard(*target.plan, t);
    console.line("Done. " + std::to_string(t.ok) + " file(s) processed, " +
                 std::to_string(t.failed) + " failed, " + std::to_string(t.total_written) +
                 " region(s) written, " + std::to_string(t.total_other) + " skipped.");
    return run_status(console, t, complete_shard);
}

}  // namespace corvane::cli
