/*
 * Trains the models and saves them to a file, or prints what a saved file holds, depending on the
 * first word of the command line. Arguments are read in full inside one try block, whose usage
 * errors end as status 2, before a second block trains, loads or writes, whose exceptions end as
 * status 1. Saving builds the window classifier, settles its confidence calibration, builds the
 * arousal and valence models and hands them to save_models in one call.
 */
#include "cli/models_command.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "cli/command_options.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/run_command.h"
#include "regions/affect_predictor.h"
#include "regions/bf_classifier.h"
#include "regions/held_out.h"
#include "regions/model_file.h"
#include "models/table.h"
#include "util/paths.h"

namespace corvane::cli {

namespace {

std::string usage() {
    return usage_lines("models") +
    "\n"
    "save: trains the region classifier and the arousal and valence models from the tables in\n"
    "      datasets/ (as a region run does) and writes them to FILE, a compact file of their\n"
    "      own. 'corvane-cli regions --models FILE' then uses them instead of training, so\n"
    "      runs that must agree (shards, a resumed run, a later run) predict the same.\n"
    "      --classifier chooses the window classifier, as on 'regions' (default ridge); a\n"
    "      run that uses the file names the same one. The region confidences are\n"
    "      calibrated by the calibration shipped for the tables (datasets/calibration.tsv);\n"
    "      for tables of your own, --row-sources ROWS (what build-tables --row-sources\n"
    "      wrote for them) fits one on held-out folds of their files and keeps it in FILE.\n"
    "info: describes FILE: its models and their sizes, the digests of the tables they were\n"
    "      trained from, and when it was made.\n"
    "\n"
    "Exit status: 0 on success, 1 when the models cannot be trained, written or read, 2 for a\n"
    "usage problem.\n";
}

constexpr const char* EXPECTED = "expected 'save FILE' or 'info FILE'";

}  // namespace

int run_models_command(const std::vector<std::string>& args) {
    // The test for empty args has to come first, since args[0] does not exist then. With no
    // arguments or another first word, both flags end up false.
    const bool save = !args.empty() && args[0] == "save";
    const bool known = save || (!args.empty() && args[0] == "info");
    std::string path;
    ClassifierKind kind = ClassifierKind::ridge;
    std::optional<std::string> row_sources;
    try {
        // --help anywhere is the help, also after the word and the file: nothing is written then.
        const std::vector<std::string> rest = known ? std::vector(args.begin() + 1, args.end()) : args;
        // The action word is already dropped, so 'save m.bin' leaves m.bin as the one input. For
        // info the option table is empty, which makes --classifier an unknown option there.
        const ParsedArgs parsed =
            parse_args(rest, save ? option_specs(MODELS_SAVE_OPTIONS) : std::vector<OptionSpec>{});
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        // Tested after help, so 'models --help' prints the help although it names no action.
        if (!known || parsed.inputs.size() != 1) throw UsageError(EXPECTED);
        path = parsed.inputs[0];
        if (save) {
            kind = classifier_kind(read_run_option_value(CLASSIFIER_OPTION, parsed).words.at(0));
            if (const OptionValue rows = read_run_option_value(MODELS_ROW_SOURCES_OPTION, parsed); rows.on)
                row_sources = rows.words.at(0);
        }
    } catch (const UsageError& e) {
        return usage_error("models", e.what());
    }
    try {
        if (save) {
            ModelsInfo info = shipped_tables_info();
            BFClassifier classifier(kind);
            if (row_sources) {
                const std::string table = data_path("datasets", "features_BF90.csv");
                std::printf("Fitting the confidence calibration on held-out files...\n");
                // The same kind goes into the held-out fit, so the calibration belongs to the sort
                // of classifier that is saved.
                classifier.calibration = held_out_calibration(ml::read_table(table), read_row_files(*row_sources), kind);
                // The calibration now comes from the user's rows, so the shipped mark is cleared
                // before the classifier is passed to save_models.
                classifier.calibration_shipped = false;
            } else if (!classifier.calibration) {
                std::printf("No confidence calibration is shipped for these tables: confidences stay raw "
                            "(--row-sources fits one).\n");
            }
            AffectPredict affect;
            save_models(path, classifier, affect, info);
            std::printf("Wrote models: %s\n", path.c_str());
        } else {
            std::fputs(describe_models(load_models(path)).c_str(), stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-cli models: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace corvane::cli
