/*
 * Writes the HTML report of one run folder and prints where it went. The option table built here
 * serves both the parser and the help text, and report_options also offers it to other callers.
 * Mistakes on the command line end as status 2 before writing begins, while an exception from
 * write_report ends as status 1.
 */
#include "cli/report_command.h"

#include <cstdio>
#include <exception>

#include "cli/command_options.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/run_command.h"
#include "audio/audio_clip.h"
#include "report/report.h"

namespace corvane::cli {

namespace {

std::string usage() {
    return usage_lines("report") +
           "\n"
           "Writes RUN_DIR/report.html: one self-contained page with the run's summary, plots, a\n"
           "timeline per source file (waveform and every candidate excerpt) and tables of files and\n"
           "excerpts, with the written excerpts playable from the page. RUN_DIR is a run folder\n"
           "made by 'corvane-cli fixed' or 'corvane-cli regions' (or the application). Waveforms\n"
           "come from RUN_DIR/report_data/, which runs made with --report keep; for other run\n"
           "folders the sources still present are decoded again.\n"
           "\n"
           "Options:\n" +
           format_options(report_options()) +
           "  --help\n"
           "      Show this help.\n"
           "\n"
           "Exit status: 0 when the report was written, 1 when it could not be, 2 for a usage\n"
           "problem.\n";
}

}  // namespace

// The table is built on the first call and shared by later ones, so the returned reference stays
// valid between calls.
const std::vector<OptionSpec>& report_options() {
    static const std::vector<OptionSpec> specs = option_specs(REPORT_OPTIONS);
    return specs;
}

int run_report_command(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    try {
        parsed = parse_args(args, report_options());
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        // Called for its check alone: it throws unless there is exactly one input, which is what
        // makes inputs[0] valid further down.
        parsed.run_folder();
    } catch (const UsageError& e) {
        return usage_error("report", e.what());
    }
    ReportOptions options;
    options.decode_sources = !parsed.has_flag(std::string(REPORT_NO_DECODE_OPTION.name));
    // Has to come before write_report, which may decode the sources again when a run folder kept
    // no waveforms.
    configure_ffmpeg();
    try {
        const std::string path = write_report(parsed.inputs[0], options);
        std::printf("Wrote report: %s\n", path.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Could not write report: %s\n", e.what());
        return 1;
    }
}

}  // namespace corvane::cli
