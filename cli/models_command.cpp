#include "cli/models_command.h"

#include <cstdio>
#include <exception>
#include <optional>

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

const char* USAGE =
    "usage: corvane-cli models save [--classifier ridge|boosted] [--row-sources ROWS] FILE\n"
    "       corvane-cli models info FILE\n"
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

}  // namespace

int run_models_command(const std::vector<std::string>& args) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (args.empty() || (args[0] != "save" && args[0] != "info") || (args[0] == "info" && args.size() != 2))
        return usage_error("models", "expected 'save FILE' or 'info FILE'");
    std::string path = args.size() == 2 ? args[1] : "";
    ClassifierKind kind = ClassifierKind::ridge;
    std::optional<std::string> row_sources;
    if (args[0] == "save") {
        try {
            const ParsedArgs parsed =
                parse_args({args.begin() + 1, args.end()},
                           {{std::string(CLASSIFIER_OPTION.name), std::string(CLASSIFIER_OPTION.metavar), ""},
                            {"row-sources", "ROWS", ""}});
            if (parsed.inputs.size() != 1) throw UsageError("expected 'save FILE' or 'info FILE'");
            path = parsed.inputs[0];
            kind = classifier_kind(read_run_option_value(CLASSIFIER_OPTION, parsed).words.at(0));
            row_sources = parsed.value("row-sources");
        } catch (const UsageError& e) {
            return usage_error("models", e.what());
        }
    }
    try {
        if (args[0] == "save") {
            ModelsInfo info = shipped_tables_info();
            BFClassifier classifier(kind);
            if (row_sources) {
                const std::string table = data_path("datasets", "features_BF90.csv");
                std::printf("Fitting the confidence calibration on held-out files...\n");
                classifier.calibration = held_out_calibration(ml::read_table(table), read_row_files(*row_sources), kind);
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
