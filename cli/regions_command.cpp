/*
 * Carries a region run from the command line to an exit status. Arguments become a request and
 * inputs become a list of files, and the checks on the options, the form and the models file come
 * before open_run, so a command refused by them has not opened a run folder. The opened run
 * supplies the files, folder and settings for run_regions, while the console takes log lines and
 * progress. The resulting totals are turned into a status, which then passes through the check for
 * unreadable inputs and the export.
 */
#include "cli/regions_command.h"

#include <cstdio>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/export_command.h"
#include "cli/options.h"
#include "cli/run_command.h"
#include "core/inputs.h"
#include "runs/run_messages.h"
#include "regions/bf_segment_extractor.h"
#include "regions/model_file.h"
#include "regions/region_run.h"

namespace corvane::cli {

namespace {

// Built on first use and then kept, so the parser and the help text share one table.
const std::vector<OptionSpec>& regions_options() {
    static const std::vector<OptionSpec> specs = run_option_specs(REGIONS_MODE);
    return specs;
}

std::string usage() {
    return usage_lines("regions") +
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
           "Exit status: 0 when every file was processed, 1 when a file failed, an input could\n"
           "not be read, the classifier could not be built or the machine failed (a full disk,\n"
           "a worker that cannot start: the run stops, and the file runs again when a run folder\n"
           "is resumed), or manifest.csv or features.csv could not be written, or an excerpt's\n"
           "features failed; 2 for a usage problem or a run folder in use by another process\n"
           "(nothing is created).\n"
           "\n"
           "Ctrl-C (SIGINT), SIGTERM or SIGHUP stops the run after its current file: the\n"
           "manifest lists the files done, and the process then ends by that signal (a shell\n"
           "shows 130 for Ctrl-C). A second one ends it at once, removing unfinished files.\n";
}

}  // namespace

int run_regions_command(const std::vector<std::string>& args) {
    RegionRequest req;
    std::vector<std::string> inputs;
    try {
        ParsedArgs parsed = parse_args(args, regions_options());
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        // Each value is checked as it is read, so one out of range throws here and ends as status
        // 2.
        req = from_option_values<RegionRequest>(read_run_option_values(REGIONS_MODE, parsed));
        if (auto problem = no_audio_problem(req)) throw UsageError(*problem);
        inputs = parsed.inputs;
    } catch (const UsageError& e) {
        return usage_error("regions", e.what());
    }

    // The checks of the region tab, in its order and with its messages.
    std::vector<std::string> skipped_run_folders, unreadable;
    // Skipped folders and unreadable inputs are collected instead of printed, since there is no
    // console yet. They go to the log once a run is open, or, for unreadable inputs, to standard
    // error if the form is refused.
    const std::vector<std::string> files =
        find_audio_files(inputs, req, &skipped_run_folders, &unreadable);
    // An empty type list is not thrown on the spot. It is handed to form_problem as this mode's
    // own problem, to be weighed together with the shared checks.
    std::optional<std::string> types_problem;
    if (req.include_types.empty())
        types_problem = NO_REGION_TYPE_PROBLEM;
    if (auto problem = form_problem(files, req, req, types_problem)) {
        // Printed before the problem itself, because unreadable inputs can be the reason that no
        // files were found.
        for (const auto& line : unreadable) std::fprintf(stderr, "%s\n", line.c_str());
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 2;
    }

    // A models file of another classifier, or a damaged one, is refused before a folder is made.
    if (req.models_file) {
        try {
            check_classifier_kind(models_file_classifier(*req.models_file), *req.models_file,
                                  req.classifier);
        } catch (const std::exception& e) {
            return usage_error("regions", e.what());
        }
    }

    // Standard error is tested, not standard output, so redirecting the log to a file does not
    // affect whether a progress bar is shown.
    Console console(isatty(STDERR_FILENO) == 1);
    OpenedRun<RegionSettings> run;
    // A returned status ends the command here. The references taken below point into run, which
    // therefore has to stay in place until the end.
    if (auto status = open_run(console, req, files, run)) return *status;
    const RunTarget& target = run.target;
    // From here on the files of the opened target count, not the list found above; the start line,
    // the progress total and run_regions must agree on them.
    const std::vector<std::string>& run_files = target.files;
    console.line(regions_start_line(run_files.size(), target.run_dir));
    for (const auto& skipped : skipped_run_folders) console.line(skipped_run_folder_line(skipped));
    for (const auto& line : unreadable) console.line(line);
    console.progress(0, static_cast<int>(run_files.size()));

    RegionRunTotals t = run_regions(run_files, target.run_dir, run.settings, run_callbacks(console, target.plan));
    console.finish();
    // Settled before the status, because run_status excuses failed files in a complete shard.
    // Without a plan this stays false and finish_shard is not called.
    const bool complete_shard = target.plan && finish_shard(*target.plan, t);
    // nullopt, as opposed to a total of 0, tells the summary that no confidence filter was in use.
    console.line(regions_summary_line(t.ok, t.failed, t.total_written, t.total_other,
                                      filters_confidence(req) ? std::optional(t.total_confidence)
                                                              : std::nullopt));
    // run_status is evaluated first, so a run stopped by a signal ends there, before the
    // unreadable inputs are reported or an export begins.
    const int status = unreadable_inputs_status(console, unreadable.size(),
                                                run_status(console, t, complete_shard), complete_shard);
    return export_at_end(console, req, target, status);
}

}  // namespace corvane::cli
