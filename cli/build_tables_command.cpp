/*
 * Turns the arguments of build-tables into TableBuildSettings, has the analysis workers build the
 * tables from them, and reports the counts of the returned TableBuildResult. Parsing and building
 * are two stages, each with its own catch: a UsageError ends with status 2 before any audio is
 * analysed, an exception from the build ends with 1. The Console exists only in the second stage,
 * so usage problems are written straight to stderr. One list of option specs feeds both the parser
 * and the help text, which keeps the two in step.
 */
#include "cli/build_tables_command.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <unistd.h>

#include "cli/command_options.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/options.h"
#include "util/text_format.h"
#include "analysis/analysis_types.h"
#include "regions/table_builder.h"
#include "analysis/analysis_pool.h"

namespace corvane::cli {

namespace {

// Built on the first call and kept for the life of the program; usage() after a parse gets the
// same vector back.
const std::vector<OptionSpec>& build_tables_options() {
    static const std::vector<OptionSpec> specs = option_specs(BUILD_TABLES_OPTIONS);
    return specs;
}

std::string usage() {
    return usage_lines("build-tables") +
           "\n"
           "Builds the training tables of the region classifier from labelled audio. Every row\n"
           "is one analysis window (32768 samples at 22050 Hz) of a file, described by the same\n"
           "feature vector the region analysis computes, with its target last: the label 1\n"
           "(fore), 2 (back) or 3 (backfore) from the file's folder, or the file's arousal or\n"
           "valence rating, or, with --labels, the label of the span of a label track that the\n"
           "window lies in. Copy the tables into datasets/ beside the program to use them.\n"
           "\n"
           "Options:\n" +
           format_options(build_tables_options()) +
           "  --help\n"
           "      Show this help.\n"
           "\n"
           "Exit status: 0 when every file was analysed, 1 when a file failed (the tables are\n"
           "written from the others) or nothing could be written, 2 for a usage problem.\n";
}

}  // namespace

int run_build_tables_command(const std::vector<std::string>& args) {
    TableBuildSettings settings;
    int jobs = 0;
    try {
        ParsedArgs parsed = parse_args(args, build_tables_options());
        // Answered before the checks below, so --help works without --corpus or --output and
        // beside stray arguments.
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        if (!parsed.inputs.empty())
            throw UsageError("unexpected argument '" + parsed.inputs.front() + "'");
        // An option that is off becomes nullopt, which is how the checks below tell a missing
        // option from a given one.
        auto path = [&](const RunOption& option) -> std::optional<std::string> {
            const OptionValue v = read_run_option_value(option, parsed);
            if (!v.on) return std::nullopt;
            return v.words.at(0);
        };
        auto corpus = path(TABLES_CORPUS_OPTION);
        auto output = path(TABLES_OUTPUT_OPTION);
        settings.labels_dir = path(TABLES_LABELS_OPTION);
        // --labels alone is enough, so corpus may still be unset after this line. That is why
        // --ratings, whose file names are relative to the corpus folder, gets a check of its own
        // below.
        if (!corpus && !settings.labels_dir) throw UsageError("--corpus is required");
        if (!output) throw UsageError("--output is required");
        if (!corpus && path(TABLES_RATINGS_OPTION)) throw UsageError("--ratings needs --corpus");
        settings.corpus_dir = corpus.value_or("");
        settings.output_dir = *output;
        settings.ratings_csv = path(TABLES_RATINGS_OPTION);
        settings.row_sources = path(TABLES_ROW_SOURCES_OPTION);
        // Without --digits the field keeps the value TableBuildSettings starts with; no number is
        // made up here.
        if (const OptionValue d = read_run_option_value(TABLES_DIGITS_OPTION, parsed); d.on)
            settings.digits = static_cast<int>(d.numbers.at(0));
        jobs = static_cast<int>(read_run_option_value(JOBS_OPTION, parsed).numbers.at(0));
    } catch (const UsageError& e) {
        std::fprintf(stderr,
                     "corvane-cli build-tables: %s\nTry 'corvane-cli build-tables --help'.\n",
                     e.what());
        return 2;
    }

    // Only the bar depends on stderr being a terminal: line() and error() write in either case.
    Console console(isatty(STDERR_FILENO) == 1);
    const auto start = std::chrono::steady_clock::now();
    try {
        // The files are analysed by the analysis workers, `jobs` at once, and taken in order.
        TableBuildResult r = build_tables_with_workers(
            settings, jobs, [&](const std::string& text) { console.line(text); }, {},
            [&](const std::string& text) { console.error(text); });
        // Comes before the report, so that no bar is drawn again after the lines below.
        console.finish();
        for (const auto& f : r.failed) console.error("FAILED " + f);
        for (const auto& p : r.written) console.line("Wrote " + p);
        if (settings.labels_dir)
            console.line("Label tracks: windows left out: " + std::to_string(r.straddling) + " across two labels, " +
                         std::to_string(r.outside) + " not wholly inside a span, " +
                         std::to_string(r.labelled_none) + " labelled none; " + std::to_string(r.untracked.size()) +
                         " audio file(s) without a track.");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // label_rows is indexed by label minus one: label 1 (fore) is at 0, label 3 (backfore) at
        // 2.
        console.line("Done. " + std::to_string(r.files) + " file(s) analysed, " +
                     std::to_string(r.failed.size()) + " failed; " + std::to_string(r.columns) +
                     " feature columns; windows: " + std::to_string(r.label_rows[0]) + " fore, " +
                     std::to_string(r.label_rows[1]) + " back, " +
                     std::to_string(r.label_rows[2]) + " backfore, " +
                     std::to_string(r.affect_rows) + " rated; " + format_fixed(seconds, 1) + " s.");
        // A file that failed does not throw but is listed in r.failed, so status 1 can also come
        // with tables that were written from the other files.
        return r.failed.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        // An exception skips the finish() above, so the bar is ended here before the message.
        console.finish();
        console.error(std::string("corvane-cli build-tables: ") + e.what());
        return 1;
    }
}

}  // namespace corvane::cli
