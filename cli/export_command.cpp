#include "cli/export_command.h"

#include <cstdio>
#include <exception>

#include "audio/audio_clip.h"
#include "cli/run_command.h"

namespace corvane::cli {

namespace {

std::string usage() {
    return "usage: corvane-cli export [options] RUN_DIR --to FORMAT[,FORMAT...]\n"
           "\n"
           "Writes a finished run folder (a merged one, for shards) as datasets that training\n"
           "stacks load. Formats:\n"
           "  audiofolder    metadata.csv beside the excerpts (in corpus/, or in each\n"
           "                 corpus/{split}/) and the dataset card corpus/README.md:\n"
           "                 datasets.load_dataset(\"RUN_DIR/corpus\")\n"
           "  webdataset     RUN_DIR/export/webdataset/{split}-{NNNNNN}.tar, each sample's audio\n"
           "                 and JSON side by side\n"
           "  lhotse         RUN_DIR/export/lhotse/: recordings and supervisions of the excerpts\n"
           "  lhotse-source  RUN_DIR/export/lhotse-source/: the same pointing into the sources\n"
           "                 by offset, no copy needed\n"
           "  index          RUN_DIR/export/index/index.csv: source, exact sample offsets and\n"
           "                 labels of every excerpt, and processing.json\n"
           "The same run folder always gives the same bytes. A run made with --no-audio can be\n"
           "exported only as lhotse-source and index.\n"
           "\n"
           "Options:\n" +
           format_options(export_options()) +
           "  --help\n"
           "      Show this help.\n"
           "\n"
           "Exit status: 0 when every format was written, 1 when one could not be (an\n"
           "unfinished run folder is refused), 2 for a usage problem.\n";
}

std::uint64_t parse_size(const std::string& option, const std::string& text) {
    std::uint64_t unit = 1;
    std::string digits = text;
    if (!digits.empty()) {
        const char last = digits.back();
        const std::uint64_t units[] = {1000, 1000'000, 1000'000'000};
        const std::string suffixes = "KMG";
        if (auto k = suffixes.find(static_cast<char>(std::toupper(static_cast<unsigned char>(last))));
            k != std::string::npos) {
            unit = units[k];
            digits.pop_back();
        }
    }
    const double value = parse_real(option, digits, 1, 1e15);
    const double bytes = value * static_cast<double>(unit);
    if (bytes < 1e6) throw UsageError("--" + option + " must be at least 1M (one MB), got " + text);
    return static_cast<std::uint64_t>(bytes);
}

}  // namespace

const std::vector<OptionSpec>& export_options() {
    static const std::vector<OptionSpec> specs = {
        {"to", "FORMATS",
         "The formats, separated by commas: audiofolder, webdataset, lhotse,\n"
         "lhotse-source, index. Required."},
        {"tar-max-size", "BYTES",
         "webdataset: close a tar before it would pass this size; K, M and G suffixes\n"
         "count thousands (default 1G). A sample larger than this has a tar of its own."},
        {"tar-max-count", "N", "webdataset: at most N samples per tar (default 100000)."},
    };
    return specs;
}

ExportOptions read_export_options(const ParsedArgs& parsed) {
    ExportOptions options;
    if (auto v = parsed.value("tar-max-size")) options.tar_max_size = parse_size("tar-max-size", *v);
    if (auto v = parsed.value("tar-max-count"))
        options.tar_max_count = static_cast<std::uint64_t>(parse_whole("tar-max-count", *v, 1, 1000000000));
    return options;
}

int export_after(const std::string& run_dir, const std::vector<std::string>& formats,
                 const ExportOptions& options) {
    try {
        for (const ExportWritten& w : export_run(run_dir, formats, options))
            std::printf("%s\n", export_line(w).c_str());
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "Could not export: %s\n", e.what());
        return 1;
    }
}

int run_export_command(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::vector<std::string> formats;
    ExportOptions options;
    try {
        parsed = parse_args(args, export_options());
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        if (parsed.inputs.size() != 1)
            throw UsageError(parsed.inputs.empty() ? "give the run folder"
                                                   : "give one run folder, got " +
                                                         std::to_string(parsed.inputs.size()));
        const auto to = parsed.value("to");
        if (!to) throw UsageError("give the formats with --to");
        try {
            formats = parse_export_formats(*to);
        } catch (const std::invalid_argument& e) {
            throw UsageError(std::string("--to: ") + e.what());
        }
        options = read_export_options(parsed);
    } catch (const UsageError& e) {
        return usage_error("export", e.what());
    }
    configure_ffmpeg();
    return export_after(parsed.inputs[0], formats, options);
}

}  // namespace corvane::cli
