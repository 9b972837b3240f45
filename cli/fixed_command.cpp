#include "cli/fixed_command.h"

#include <cstdio>
#include <unistd.h>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/run_command.h"
#include "runs/fixed_run.h"
#include "core/inputs.h"
#include "util/text_format.h"

namespace corvane::cli {

namespace {

const std::vector<OptionSpec>& fixed_options() {
    static const std::vector<OptionSpec> specs = run_option_specs(
        "fixed_length_extraction", "window",
        {
            {"duration", "S", "Length of every excerpt in seconds, 0.1 to 3600 (default 5.0)."},
            {"hop", "S",
             "Distance between window starts in seconds, 0.1 to 3600 (default: the duration,\n"
             "windows side by side). Smaller than the duration makes windows overlap; larger\n"
             "leaves gaps."},
            {"silence-thresh", "DBFS",
             "Skip windows whose level is below this many dBFS (a whole number, -90 to 0), and\n"
             "windows of digital silence. Off by default."},
        });
    return specs;
}

std::string usage() {
    return "usage: corvane-cli fixed [options] --output DIR INPUT...\n"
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
           "Exit status: 0 when every file was processed, 1 when a file failed (or manifest.csv\n"
           "or features.csv could not be written, or an excerpt's features failed), 2 for a\n"
           "usage problem (nothing is created).\n"
           "\n"
           "Ctrl-C (SIGINT), SIGTERM or SIGHUP stops the run after its current file: the\n"
           "manifest lists the files done, and the process then ends by that signal (a shell\n"
           "shows 130 for Ctrl-C). A second one ends it at once, removing unfinished files.\n";
}

struct FixedRequest {
    FixedSettings settings;
    CommonRunOptions common;
};

FixedRequest read_request(const ParsedArgs& args) {
    FixedRequest req;
    req.common = read_common_run_options(args);
    FixedSettings& s = req.settings;
    if (auto v = args.value("duration")) s.duration_sec = parse_real("duration", *v, MIN_SECONDS, MAX_SECONDS);
    s.hop_sec = s.duration_sec;
    if (auto v = args.value("hop")) s.hop_sec = parse_real("hop", *v, MIN_SECONDS, MAX_SECONDS);
    if (auto v = args.value("silence-thresh")) s.silence_thresh_dbfs = parse_whole("silence-thresh", *v, -90, 0);
    apply_common_run_options(req.common, s);
    return req;
}

}  // namespace

int run_fixed_command(const std::vector<std::string>& args) {
    FixedRequest req;
    try {
        ParsedArgs parsed = parse_args(args, fixed_options());
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        req = read_request(parsed);
    } catch (const UsageError& e) {
        return usage_error("fixed", e.what());
    }

    // The checks of the fixed-length tab, in its order and with its messages.
    std::vector<std::string> skipped_run_folders;
    const std::vector<std::string> files = find_audio_files(req.common.inputs, &skipped_run_folders);
    if (auto problem = form_problem(files, req.common)) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 2;
    }

    Console console(isatty(STDERR_FILENO) == 1);
    const FixedSettings& s = req.settings;
    RunTarget target;
    const RunSettingsText settings = common_settings_text(
        "fixed", req.common,
        {{"duration", format_real(s.duration_sec)},
         {"hop", format_real(s.hop_sec)},
         {"silence_thresh", s.silence_thresh_dbfs ? std::to_string(*s.silence_thresh_dbfs) : "off"}});
    if (auto status = open_run_target(console, req.common, files, settings, "fixed_length_extraction", target))
        return *status;
    const std::vector<std::string>& run_files = target.files;
    console.line("Extracting " + format_real(s.duration_sec) + "s segments (hop " +
                 format_real(s.hop_sec) + "s) from " + std::to_string(run_files.size()) +
                 " file(s) into " + target.run_dir + "/corpus...");
    for (const auto& skipped : skipped_run_folders) console.line(skipped_run_folder_line(skipped));
    console.progress(0, static_cast<int>(run_files.size()));

    FixedRunTotals t = run_fixed_length(run_files, target.run_dir, s, run_callbacks(console, target.plan));
    console.finish();
    const bool complete_shard = target.plan && finish_shard(*target.plan, t);
    console.line("Done. " + std::to_string(t.ok) + " file(s) processed, " +
                 std::to_string(t.failed) + " failed, " + std::to_string(t.total_written) +
                 " segment(s) written, " + std::to_string(t.total_silent) +
                 " skipped as silent, " + std::to_string(t.total_other) +
                 " skipped as duplicate/not-selected.");
    return run_status(console, t, complete_shard);
}

}  // namespace corvane::cli
