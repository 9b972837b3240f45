/*
 * Cuts audio into fixed-length excerpts from the command line: arguments become a request, the
 * request and inputs become a file list, and the run works through that list. Usage and form
 * problems end the command before a run folder is opened. After the run, the exit status passes
 * through run_status, unreadable_inputs_status and export_at_end in turn, each receiving what the
 * one before returned.
 */
#include "cli/fixed_command.h"

#include <cstdio>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/export_command.h"
#include "cli/options.h"
#include "cli/run_command.h"
#include "runs/fixed_run.h"
#include "core/inputs.h"
#include "runs/run_messages.h"

namespace corvane::cli {

namespace {

// One table for both parsing and help, built on first use, so the two cannot list different
// options.
const std::vector<OptionSpec>& fixed_options() {
    static const std::vector<OptionSpec> specs = run_option_specs(FIXED_MODE);
    return specs;
}

std::string usage() {
    return usage_lines("fixed") +
           "\n"
           "Cuts audio files into fixed-length excerpts. INPUT is an audio file (.wav .mp3 .flac\n"
           ".ogg .aiff .aif .m4a .wma) or a folder searched at every depth. Put -- before inputs\n"
           "that begin with a dash.\n"
           "\n"
           "Options:\n" +
           format_options(fixed_options()) +
           "  --help\n"
           "      Show this help.\n"
           "\n"
           "Prints the run's log to standard output: one line per file, 'Wrote manifest: ...'\n"
           "and a summary. A progress bar goes to standard error when that is a terminal.\n"
           "\n"
           "Exit status: 0 when every file was processed, 1 when a file failed, an input could\n"
           "not be read or the machine failed (a full disk, a program that cannot start: the run\n"
           "stops, and the file runs again when a run folder is resumed), or manifest.csv or\n"
           "features.csv could not be written, or an excerpt's features failed; 2 for a usage\n"
           "problem or a run folder in use by another process (nothing is created).\n"
           "\n"
           "Ctrl-C (SIGINT), SIGTERM or SIGHUP stops the run after its current file: the\n"
           "manifest lists the files done, and the process then ends by that signal (a shell\n"
           "shows 130 for Ctrl-C). A second one ends it at once, removing unfinished files.\n";
}

}  // namespace

int run_fixed_command(const std::vector<std::string>& args) {
    FixedRequest req;
    std::vector<std::string> inputs;
    try {
        ParsedArgs parsed = parse_args(args, fixed_options());
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        req = from_option_values<FixedRequest>(read_run_option_values(FIXED_MODE, parsed));
        // Thrown as a UsageError so that settings which do not go together are reported in the
        // same way as a bad option, before inputs are searched.
        if (auto problem = no_audio_problem(req)) throw UsageError(*problem);
        inputs = parsed.inputs;
    } catch (const UsageError& e) {
        return usage_error("fixed", e.what());
    }

    // The checks of the fixed-length tab, in its order and with its messages.
    std::vector<std::string> skipped_run_folders, unreadable;
    // Folders passed over and inputs that could not be read are collected here and logged only
    // once the run is open, after its start line.
    const std::vector<std::string> files =
        find_audio_files(inputs, req, &skipped_run_folders, &unreadable);
    if (auto problem = form_problem(files, req, req)) {
        // Printed ahead of the problem because unreadable inputs may be what caused it, for
        // instance when no files are left.
        for (const auto& line : unreadable) std::fprintf(stderr, "%s\n", line.c_str());
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 2;
    }

    Console console(isatty(STDERR_FILENO) == 1);
    OpenedRun<FixedSettings> run;
    // An empty result means that run has been filled in and work goes on. A status ends the
    // command at once, whatever its value.
    if (auto status = open_run(console, req, files, run)) return *status;
    const FixedSettings& s = run.settings;
    const RunTarget& target = run.target;
    // From here on the target's list counts, not the files found above: the start line, the
    // progress total and the run must agree on the same number.
    const std::vector<std::string>& run_files = target.files;
    console.line(fixed_start_line(s.duration_sec, s.hop_sec, run_files.size(), target.run_dir));
    for (const auto& skipped : skipped_run_folders) console.line(skipped_run_folder_line(skipped));
    for (const auto& line : unreadable) console.line(line);
    console.progress(0, static_cast<int>(run_files.size()));

    FixedRunTotals t = run_fixed_length(run_files, target.run_dir, s, run_callbacks(console, target.plan));
    console.finish();
    // Without a plan finish_shard is not called and the value is false. It is settled before the
    // status, which depends on it.
    const bool complete_shard = target.plan && finish_shard(*target.plan, t);
    console.line(fixed_summary_line(t.ok, t.failed, t.total_written, t.total_silent, t.total_other));
    const int status = unreadable_inputs_status(console, unreadable.size(),
                                                run_status(console, t, complete_shard), complete_shard);
    // Comes last because the export reads the finished run folder.
    return export_at_end(console, req, target, status);
}

}  // namespace corvane::cli
