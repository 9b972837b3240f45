#include "cli/build_tables_command.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <unistd.h>

#include "cli/console.h"
#include "cli/options.h"
#include "util/text_format.h"
#include "analysis/analysis_types.h"
#include "regions/table_builder.h"
#include "analysis/analysis_pool.h"

namespace corvane::cli {

namespace {

const std::vector<OptionSpec>& build_tables_options() {
    static const std::vector<OptionSpec> specs = {
        {"corpus", "DIR",
         "Labelled corpus: audio files under DIR/fore, DIR/back and DIR/backfore (any depth).\n"
         "Required unless --labels is given."},
        {"labels", "DIR",
         "Annotated recordings: every audio file under DIR (any depth) with an Audacity label\n"
         "track beside it, {stem}.txt (start, end and label per line, as Audacity exports\n"
         "it; the label is the first word of a label's text). Every window wholly inside a\n"
         "span labelled fore, back or backfore becomes a row with that label; windows across\n"
         "two labels, outside every span or in a span labelled none are left out and\n"
         "counted. Any other label is refused, naming the file and line."},
        {"ratings", "CSV",
         "Ratings of files for the affect models: a header line, then rows\n"
         "'file,arousal,valence' with file relative to DIR (e.g. fore/a.wav) and both\n"
         "ratings in [-1, 1]. Without it only features_BF90.csv is written."},
        {"output", "DIR",
         "Folder that receives features_BF90.csv and, with --ratings, arousal_data.csv and\n"
         "valence_data.csv (existing files are replaced). Required."},
        {"row-sources", "FILE",
         "Also write, per row of features_BF90.csv, the file and window it came from\n"
         "(tab-separated), for evaluations split by file."},
        {"digits", "N",
         "Write feature values rounded to N significant digits (1 to 17); targets stay exact.\n"
         "Default: exact, each value as the shortest text that reads back as itself. 4 makes\n"
         "the tables about a third smaller, so more windows fit a size limit."},
        jobs_option_spec(),
    };
    return specs;
}

std::string usage() {
    return "usage: corvane-cli build-tables (--corpus DIR [--ratings CSV] | --labels DIR) --output DIR\n"
           "\n"
           "Builds the training tables of the region classifier from labelled audio. Every row\n"
           "is one analysis window (32768 samples at 22050 Hz) of a file, described by the same\n"
           "feature vector the region analysis computes, with its target last: the label 1\n"
           "(fore), 2 (back) or 3 (backfore) from the file's folder, or the file's arousal or\n"
           "valence rating. Copy the tables into datasets/ beside the program to use them.\n"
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
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        if (!parsed.inputs.empty())
            throw UsageError("unexpected argument '" + parsed.inputs.front() + "'");
        auto corpus = parsed.value("corpus");
        auto output = parsed.value("output");
        settings.labels_dir = parsed.value("labels");
        if (!corpus && !settings.labels_dir) throw UsageError("--corpus is required");
        if (!output) throw UsageError("--output is required");
        if (!corpus && parsed.value("ratings")) throw UsageError("--ratings needs --corpus");
        settings.corpus_dir = corpus.value_or("");
        settings.output_dir = *output;
        settings.ratings_csv = parsed.value("ratings");
        settings.row_sources = parsed.value("row-sources");
        if (auto d = parsed.value("digits")) settings.digits = parse_whole("digits", *d, 1, 17);
        jobs = read_jobs(parsed);
    } catch (const UsageError& e) {
        std::fprintf(stderr,
                     "corvane-cli build-tables: %s\nTry 'corvane-cli build-tables --help'.\n",
                     e.what());
        return 2;
    }

    Console console(isatty(STDERR_FILENO) == 1);
    const auto start = std::chrono::steady_clock::now();
    try {
        // The files are analysed by the analysis workers, `jobs` at once, and taken in order.
        TableBuildResult r = build_tables_with_workers(
            settings, jobs, [&](const std::string& text) { console.line(text); }, {},
            [&](const std::string& text) { console.error(text); });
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
        console.line("Done. " + std::to_string(r.files) + " file(s) analysed, " +
                     std::to_string(r.failed.size()) + " failed; " + std::to_string(r.columns) +
                     " feature columns; windows: " + std::to_string(r.label_rows[0]) + " fore, " +
                     std::to_string(r.label_rows[1]) + " back, " +
                     std::to_string(r.label_rows[2]) + " backfore, " +
                     std::to_string(r.affect_rows) + " rated; " + format_fixed(seconds, 1) + " s.");
        return r.failed.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        console.finish();
        console.error(std::string("corvane-cli build-tables: ") + e.what());
        return 1;
    }
}

}  // namespace corvane::cli
