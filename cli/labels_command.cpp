/*
 * Writes the label files of a finished run folder on request. The arguments are checked first, and
 * a problem there goes to usage_error; the work itself is a single call to write_labels, whose
 * exceptions become a message and status 1.
 */
#include "cli/labels_command.h"

#include <cstdio>
#include <exception>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/run_command.h"
#include "core/run_layout.h"
#include "report/labels.h"
#include "util/file_names.h"

namespace corvane::cli {

namespace {

std::string usage() {
    return usage_lines("labels") +
           "\n"
           "Writes RUN_DIR/labels/: every region the classifier found in every file of a finished\n"
           "region run, with its type, its confidence and what became of its candidates (written,\n"
           "or skipped and why), for review in other tools: an Audacity label track per source file\n"
           "(audacity/{name}.txt), a Raven selection table per source file (raven/) and one for the\n"
           "whole run (raven_run.selections.txt), and Label Studio tasks with the regions as\n"
           "predictions (label_studio/tasks.json, and config.xml, the labelling set-up they fit).\n"
           "RUN_DIR is a run folder of 'corvane-cli regions' (or the region tab) made with --labels\n"
           "or --report, which keep the regions in RUN_DIR/report_data/; a run with --labels writes\n"
           "labels/ itself when it ends.\n"
           "\n"
           "Options:\n"
           "  --help\n"
           "      Show this help.\n"
           "\n"
           "Exit status: 0 when the labels were written, 1 when they could not be, 2 for a usage\n"
           "problem.\n";
}

}  // namespace

int run_labels_command(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    try {
        // The empty table means that this command adds no options of its own; --help still arrives
        // through parsed.help.
        parsed = parse_args(args, {});
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        // Called for its check of the arguments, so its result is not kept; inputs[0] is used only
        // after it.
        parsed.run_folder();
    } catch (const UsageError& e) {
        return usage_error("labels", e.what());
    }
    // A separate try keeps a failure of the work, status 1, apart from a usage problem.
    try {
        const std::size_t files = write_labels(parsed.inputs[0]);
        std::printf("Wrote labels of %zu file(s): %s\n", files, RunLayout(parsed.inputs[0]).labels().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Could not write labels: %s\n", e.what());
        return 1;
    }
}

}  // namespace corvane::cli
