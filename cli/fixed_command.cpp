#include "cli/fixed_command.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <unistd.h>

#include "cli/console.h"
#include "features/feature_step.h"
#include "cli/options.h"
#include "core/audio_clip.h"
#include "core/fixed_run.h"
#include "core/inputs.h"
#include "core/text_format.h"

namespace corvane::cli {

namespace {

// The form's ranges.
constexpr double MIN_SECONDS = 0.1;
constexpr double MAX_SECONDS = 3600.0;
constexpr int SAMPLE_RATES[] = {16000, 22050, 44100, 48000};

const std::vector<OptionSpec>& fixed_options() {
    static const std::vector<OptionSpec> specs = {
        {"output", "DIR",
         "Folder that receives the run folder fixed_length_extraction_{YYYYmmdd_HHMMSS}\n"
         "(excerpts in its corpus/ folder, manifest.csv beside it). Required."},
        {"duration", "S", "Length of every excerpt in seconds, 0.1 to 3600 (default 5.0)."},
        {"hop", "S",
         "Distance between window starts in seconds, 0.1 to 3600 (default: the duration,\n"
         "windows side by side). Smaller than the duration makes windows overlap; larger\n"
         "leaves gaps."},
        {"format", "FMT", "Excerpt format: wav, flac or mp3 (default wav)."},
        {"silence-thresh", "DBFS",
         "Skip windows whose level is below this many dBFS (a whole number, -90 to 0), and\n"
         "windows of digital silence. Off by default."},
        {"normalize", "DB",
         "Peak-normalise every excerpt so its peak sits DB below full scale (0 to 24).\n"
         "The manifest keeps the level before normalisation. Off by default."},
        {"resample", "HZ", "Resample every file first: 16000, 22050, 44100 or 48000."},
        {"mono", "", "Mix every file down to one channel first."},
        {"dedup", "",
         "Skip an excerpt whose processed audio equals one already written in this run\n"
         "(from any file)."},
        {"split", "T,V,T",
         "Assign each source file to train, val or test by a hash of its absolute path,\n"
         "with these whole percentages (summing to 100), e.g. 70,15,15. Excerpts go into\n"
         "corpus/train, corpus/val and corpus/test."},
        {"pick-one", "",
         "Keep only one window per file, chosen at random but always the same for the\n"
         "same path and settings."},
        {"features", "", "Also write features.csv: Essentia descriptors of every written excerpt."},
    };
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
           "or features.csv could not be written), 2 for a usage problem (nothing is created).\n";
}

struct FixedRequest {
    FixedSettings settings;
    std::optional<std::string> output_dir;
    std::vector<std::string> inputs;
};

FixedRequest read_request(const ParsedArgs& args) {
    FixedRequest req;
    FixedSettings& s = req.settings;
    if (auto v = args.value("duration")) s.duration_sec = parse_real("duration", *v, MIN_SECONDS, MAX_SECONDS);
    s.hop_sec = s.duration_sec;
    if (auto v = args.value("hop")) s.hop_sec = parse_real("hop", *v, MIN_SECONDS, MAX_SECONDS);
    if (auto v = args.value("format")) {
        if (*v != "wav" && *v != "flac" && *v != "mp3")
            throw UsageError("--format must be wav, flac or mp3, got '" + *v + "'");
        s.output_format = *v;
    }
    if (auto v = args.value("silence-thresh")) s.silence_thresh_dbfs = parse_whole("silence-thresh", *v, -90, 0);
    if (auto v = args.value("normalize")) {
        s.normalize_loudness = true;
        s.normalize_headroom_db = parse_real("normalize", *v, 0.0, 24.0);
    }
    if (auto v = args.value("resample")) {
        int rate = 0;
        try {
            rate = parse_whole("resample", *v, 1, 1000000);
        } catch (const UsageError&) {
        }
        if (std::find(std::begin(SAMPLE_RATES), std::end(SAMPLE_RATES), rate) == std::end(SAMPLE_RATES))
            throw UsageError("--resample must be 16000, 22050, 44100 or 48000, got '" + *v + "'");
        s.target_sample_rate = rate;
    }
    s.force_mono = args.has_flag("mono");
    s.dedup = args.has_flag("dedup");
    if (auto v = args.value("split")) {
        auto pct = parse_whole_list("split", *v, 3, 0, 100);
        s.split_enabled = true;
        s.train_pct = pct[0];
        s.val_pct = pct[1];
        s.test_pct = pct[2];
    }
    s.pick_one_random = args.has_flag("pick-one");
    s.save_features = args.has_flag("features");
    req.output_dir = args.value("output");
    if (req.output_dir && req.output_dir->empty()) req.output_dir.reset();
    req.inputs = args.inputs;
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
        std::fprintf(stderr, "corvane-cli fixed: %s\nTry 'corvane-cli fixed --help'.\n", e.what());
        return 2;
    }

    // The checks of the fixed-length tab, in its order and with its messages.
    const std::vector<std::string> files = find_audio_files(req.inputs);
    const FixedSettings& s = req.settings;
    std::optional<std::string> problem;
    if (files.empty())
        problem = "No audio files to process.";
    else if (!req.output_dir)
        problem = "Choose an output folder first.";
    else if (s.split_enabled && s.train_pct + s.val_pct + s.test_pct != 100)
        problem = "Train/val/test percentages must sum to 100 (currently " +
                  std::to_string(s.train_pct + s.val_pct + s.test_pct) + ").";
    if (problem) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 2;
    }

    configure_ffmpeg();
    Console console(isatty(STDERR_FILENO) == 1);
    std::string run_dir;
    try {
        run_dir = make_run_dir(*req.output_dir, "fixed_length_extraction");
    } catch (const std::exception& e) {
        console.error(std::string("Could not create output folder: ") + e.what());
        return 2;
    }
    console.line("Created output folder: " + run_dir);
    console.line("Extracting " + format_real(s.duration_sec) + "s segments (hop " +
                 format_real(s.hop_sec) + "s) from " + std::to_string(files.size()) +
                 " file(s) into " + run_dir + "/corpus...");
    console.progress(0, static_cast<int>(files.size()));

    RunCallbacks callbacks;
    callbacks.log = [&](const std::string& text) { console.line(text); };
    callbacks.progress = [&](int done, int total) { console.progress(done, total); };
    callbacks.error_details = [&](const std::string& text) { console.error(text); };
    callbacks.feature_step = _write_feature_rows_if_requested;
    FixedRunTotals t = run_fixed_length(files, run_dir, s, callbacks);
    console.finish();
    console.line("Done. " + std::to_string(t.ok) + " file(s) processed, " +
                 std::to_string(t.failed) + " failed, " + std::to_string(t.total_written) +
                 " segment(s) written, " + std::to_string(t.total_silent) +
                 " skipped as silent, " + std::to_string(t.total_other) +
                 " skipped as duplicate/not-selected.");
    return t.failed == 0 && !t.manifest_failed && !t.feature_step_failed ? 0 : 1;
}

}  // namespace corvane::cli
