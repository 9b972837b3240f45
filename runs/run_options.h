#pragma once
// The run options of `fixed` and `regions`, each declared once: its name, kind, range, default,
// help, run.settings key, the settings fields it fills (the keys of the report's run.json) and
// the form's label. Everything else is derived from this table: the CLI's parser and --help, a
// run folder's run.settings, the report's settings, the spin boxes' ranges and initial values of
// both tabs, what `corvane-cli slurm` hands its shards, and the check of a run's values when it is
// opened (the refusals are worded here, so the CLI's parser and a library caller say the same).
// The commands' own options are rows of the same kind (cli/command_options.h). Plain C++: no Qt,
// no I/O; values are not checked against the file system here (the CLI's parser does that).

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/run_words.h"

namespace corvane {

// The chosen word is both the encoder format and the extension of every excerpt of a run; the
// first is the one selected initially.
inline constexpr std::array<std::string_view, 3> OUTPUT_FORMATS = {"wav", "flac", "mp3"};
// Resampling rates in hertz, as the form shows them; the first is the one selected initially.
inline constexpr std::array<std::string_view, 4> SAMPLE_RATES = {"16000", "22050", "44100", "48000"};
// The form's names for the region types a region run can export (REGION_TYPE_WORDS, in
// core/run_words.h), in that order.
inline constexpr std::array<std::string_view, 3> REGION_TYPE_LABELS = {"Foreground", "Background",
                                                                       "Background+Foreground"};
// The window classifiers a region run can use; the first, the default, is the standardiser and
// ridge classifier.
inline constexpr std::array<std::string_view, 2> CLASSIFIER_WORDS = {"ridge", "boosted"};
// The formats a finished run folder can be exported in (export/run_export.h writes them).
inline constexpr std::array<std::string_view, 5> EXPORT_FORMAT_WORDS = {
    "audiofolder", "webdataset", "lhotse", "lhotse-source", "index"};
inline constexpr std::array<std::string_view, 2> CLASSIFIER_LABELS = {"Ridge (default)", "Boosted trees"};

enum class OptionKind {
    flag,          // no value: on when given
    real,          // a number from `min` to `max`
    whole,         // a whole number from `min` to `max`
    choice,        // one of `choices`
    whole_choice,  // one of `choices`, all whole numbers, read as a number ("+16000" is 16000)
    word_list,     // some of `choices`, separated by commas; an empty value gives none
    whole_list,    // `initial_list.size()` whole numbers from `min` to `max`, separated by commas
    file,          // an existing file
    folder,        // a folder
    shard,         // "I/N": shard I (0 <= I < N) of N, N from `min` to `max`
    text,          // any word (a command's own option: a Slurm partition, say)
    path,          // a file or folder that need not exist yet (one to write, say)
};

// Whether the option's value names a file or folder (for shell completion).
constexpr bool takes_path(OptionKind kind) {
    return kind == OptionKind::file || kind == OptionKind::folder || kind == OptionKind::path;
}

// Which run commands (and tabs) take an option; a bit each.
enum RunModeBits : unsigned { MODE_FIXED = 1, MODE_REGIONS = 2, MODE_BOTH = 3 };

struct RunMode {
    unsigned bit;
    std::string_view name;        // the command and the "mode" of run.settings and run.json
    std::string_view run_prefix;  // "{run_prefix}_{YYYYmmdd_HHMMSS}", the run folder's name
    std::string_view unit;        // what an excerpt is cut from, in --help
    std::string_view form_unit;   // the same on the form
};

inline constexpr RunMode FIXED_MODE{MODE_FIXED, FIXED_WORDS.name, FIXED_WORDS.run_prefix, "window", "segment"};
inline constexpr RunMode REGIONS_MODE{MODE_REGIONS, REGIONS_WORDS.name, REGIONS_WORDS.run_prefix, "region",
                                      "region"};

struct RunOption {
    std::string_view name{};  // on the command line, after "--"
    unsigned modes = MODE_BOTH;
    OptionKind kind = OptionKind::flag;
    std::string_view metavar{};  // the value's name in --help; empty for a flag
    // real, whole, whole_list (each number): the range; shard: the range of N.
    double min = 0, max = 0;
    // real, whole: the value when not given (for an option that is off unless given, the value
    // the form starts with).
    double initial = 0;
    int decimals = 0;  // real: the decimals of the form's spin box
    std::span<const std::string_view> choices{};  // choice, whole_choice, word_list
    std::span<const std::string_view> choice_labels{};  // the form's names of the choices, if others
    std::span<const int> initial_list{};        // whole_list: the form's values
    // Not given, the option is off: run.settings says "off", run.json null (or its switch false).
    bool off_unless_given = false;
    bool empty_is_absent = false;   // file, folder: an empty value counts as not given
    std::string_view requires_option{};  // only together with this option
    // --help text; "{range}", "{default}", "{choices}", "{run_prefix}" and "{unit}" are filled in.
    std::string_view help{};
    std::string_view settings_key{};  // the run.settings key; empty: not stored there
    // The settings fields it fills, which are run.json's keys, in order; for an option that is
    // off unless given and keeps values while off (normalize, split), its on/off switch first.
    std::array<std::string_view, 4> fields{};
    std::string_view form_label{};  // the form's text for it ("{unit}": the mode's form_unit)
    // The form's tooltip: what the control does and what the user gets ("{unit}" as above).
    std::string_view tooltip{};
    // run.settings and run.json leave it out while it has its initial value (off, for an option
    // that is off unless given), so that the files of runs that do not use it keep the bytes they
    // had before it existed.
    bool stored_unless_initial = false;
    // A command's own option that may be given many times (slurm's --sbatch-arg).
    bool repeatable = false;

    bool takes_value() const { return kind != OptionKind::flag; }
};

inline constexpr int SPLIT_INITIAL[] = {70, 15, 15};

// Rows, in the order of --help, run.settings and run.json: the output folder, a mode's own
// options, then those both modes share.
inline constexpr RunOption OUTPUT_OPTION{
    .name = "output", .kind = OptionKind::folder, .metavar = "DIR", .off_unless_given = true,
    .empty_is_absent = true,
    .help = "Folder that receives the run folder {run_prefix}_{YYYYmmdd_HHMMSS}\n"
            "(excerpts in its corpus/ folder, manifest.csv beside it). Required unless\n"
            "--run-dir is given.",
    .form_label = "Output folder:",
    .tooltip = "The folder that receives each run as a new folder of its own: the excerpts in its\n"
               "corpus folder, manifest.csv listing every candidate and what became of it."};
inline constexpr RunOption FIXED_DURATION_OPTION{
    .name = "duration", .modes = MODE_FIXED, .kind = OptionKind::real, .metavar = "S",
    .min = 0.1, .max = 3600.0, .initial = 5.0, .decimals = 2,
    .help = "Length of every excerpt in seconds, {range} (default {default}).",
    .settings_key = "duration", .fields = {"duration_sec"}, .form_label = "Duration (s):",
    .tooltip = "The length of every excerpt, in seconds. Each file is cut into windows of this length;\n"
               "a shorter remainder at the end is dropped."};
inline constexpr RunOption HOP_OPTION{
    .name = "hop", .modes = MODE_FIXED, .kind = OptionKind::real, .metavar = "S",
    .min = FIXED_DURATION_OPTION.min, .max = FIXED_DURATION_OPTION.max,
    .initial = FIXED_DURATION_OPTION.initial, .decimals = FIXED_DURATION_OPTION.decimals,
    // Not given, the hop is the duration (the windows lie side by side).
    .off_unless_given = true,
    .help = "Distance between window starts in seconds, {range} (default: the duration,\n"
            "windows side by side). Smaller than the duration makes windows overlap; larger\n"
            "leaves gaps.",
    .settings_key = "hop", .fields = {"hop_sec"}, .form_label = "Hop (s):",
    .tooltip = "The distance between the starts of two windows. Less than the duration gives overlapping\n"
               "excerpts (more of them); more leaves gaps."};
inline constexpr RunOption SILENCE_THRESH_OPTION{
    .name = "silence-thresh", .modes = MODE_FIXED, .kind = OptionKind::whole, .metavar = "DBFS",
    .min = -90, .max = 0, .initial = -40, .off_unless_given = true,
    .help = "Skip windows whose level is below this many dBFS (a whole number, {range}), and\n"
            "windows of digital silence. Off by default.",
    .settings_key = "silence_thresh", .fields = {"silence_thresh_dbfs"},
    .form_label = "Skip near-silent segments, threshold (dBFS):",
    .tooltip = "Skips windows quieter than this level, and windows of digital silence, so the dataset\n"
               "holds no near-empty excerpts. The manifest lists them as skipped_silent."};
inline constexpr RunOption REGIONS_DURATION_OPTION{
    .name = "duration", .modes = MODE_REGIONS, .kind = OptionKind::real, .metavar = "S",
    .min = FIXED_DURATION_OPTION.min, .max = FIXED_DURATION_OPTION.max, .initial = 1.0,
    .decimals = FIXED_DURATION_OPTION.decimals,
    .help = "Minimum region length and excerpt length in seconds, {range} (default {default}).\n"
            "Regions shorter than this are skipped; regions at least this long are trimmed to\n"
            "exactly this length from their start.",
    .settings_key = "duration", .fields = {"duration_sec"}, .form_label = "Duration (s):",
    .tooltip = "The length of every excerpt, in seconds. Regions shorter than this are skipped; a longer\n"
               "region gives its first excerpt of this length (or all of them with tiling)."};
inline constexpr RunOption TYPES_OPTION{
    .name = "types", .modes = MODE_REGIONS, .kind = OptionKind::word_list, .metavar = "LIST",
    .choices = REGION_TYPE_WORDS, .choice_labels = REGION_TYPE_LABELS,
    .help = "Region types to export, separated by commas: fore (foreground), back\n"
            "(background), backfore (background with foreground). Default: all three.",
    .settings_key = "types", .fields = {"include_types"}, .form_label = "Include region types:",
    .tooltip = "Which kinds of region to export: foreground (e.g. speech), background (e.g. a room or\n"
               "rain bed) or background with foreground over it."};
inline constexpr RunOption MODELS_OPTION{
    .name = "models", .modes = MODE_REGIONS, .kind = OptionKind::file, .metavar = "FILE",
    .off_unless_given = true,
    .help = "Use the models saved in FILE ('corvane-cli models save') instead of training\n"
            "them from datasets/, so the run predicts as the runs that used that file.",
    .tooltip = "The classifier that finds the regions: the built-in one, trained from the tables shipped\n"
               "with the program, or a models file, e.g. one trained on your own folders."};
// Region mode's own additions, off unless given.
inline constexpr RunOption REGIONS_SILENCE_THRESH_OPTION{
    .name = "silence-thresh", .modes = MODE_REGIONS, .kind = OptionKind::whole, .metavar = "DBFS",
    .min = SILENCE_THRESH_OPTION.min, .max = SILENCE_THRESH_OPTION.max,
    .initial = SILENCE_THRESH_OPTION.initial, .off_unless_given = true,
    .help = "Skip candidate excerpts whose level is below this many dBFS (a whole number,\n"
            "{range}), and excerpts of digital silence. Off by default.",
    .settings_key = "silence_thresh", .fields = {"silence_thresh_dbfs"},
    .form_label = SILENCE_THRESH_OPTION.form_label,
    .tooltip = "Skips candidate excerpts quieter than this level, and excerpts of digital silence, so a\n"
               "region that begins with silence gives no silent excerpt. The manifest lists them as\n"
               "skipped_silent.",
    .stored_unless_initial = true};
inline constexpr RunOption TILE_OPTION{
    .name = "tile", .modes = MODE_REGIONS,
    .help = "Cut every full-length excerpt of a region, back to back from its start, instead\n"
            "of its first one only. Off by default.",
    .settings_key = "tile", .fields = {"tile"},
    .form_label = "Cut every full-length excerpt of a region",
    .tooltip = "Cuts a long region into as many excerpts of the duration as fit, back to back from its\n"
               "start, instead of only its first one: more of each recording reaches the dataset.",
    .stored_unless_initial = true};
inline constexpr RunOption CLASSIFIER_OPTION{
    .name = "classifier", .modes = MODE_REGIONS, .kind = OptionKind::choice, .metavar = "KIND",
    .choices = CLASSIFIER_WORDS, .choice_labels = CLASSIFIER_LABELS,
    .help = "Window classifier: ridge (a standardiser and a ridge classifier) or boosted\n"
            "(gradient-boosted trees, XGBoost); default {default}. Trained from datasets/ on\n"
            "first use in the process, or taken from --models, which must hold the same kind.",
    .settings_key = "classifier", .fields = {"classifier"}, .form_label = "Classifier:",
    .tooltip = "The model that labels each analysis window: the ridge classifier (the default), or\n"
               "gradient-boosted trees (XGBoost), trained the first time a run uses them.\n"
               "datasets/SOURCES.md says how well each does.",
    .stored_unless_initial = true};
// Confidence: a column, thresholds and a cap, all off unless given.
inline constexpr RunOption CONFIDENCE_OPTION{
    .name = "confidence", .modes = MODE_REGIONS,
    .help = "Add a last column, confidence, to manifest.csv: how sure the classifier is of each\n"
            "candidate's region type, from 0 to 1, calibrated so that 0.9 means about nine in\n"
            "ten right. Any of the options below adds it too. Off by default.",
    .settings_key = "confidence", .fields = {"confidence_column"},
    .form_label = "Add a confidence column to the manifest",
    .tooltip = "Adds a confidence column to manifest.csv: how sure the classifier is of each candidate's\n"
               "region type, from 0 to 1 (0.9 means about nine in ten right).",
    .stored_unless_initial = true};
inline constexpr RunOption MIN_CONFIDENCE_OPTION{
    .name = "min-confidence", .modes = MODE_REGIONS, .kind = OptionKind::real, .metavar = "P",
    .min = 0.0, .max = 1.0, .initial = 0.8, .decimals = 2, .off_unless_given = true,
    .help = "Drop candidate excerpts whose region's confidence is below P ({range}); the\n"
            "manifest lists them as skipped_low_confidence. 0 keeps every candidate and still\n"
            "adds the confidence column. Off by default.",
    .settings_key = "min_confidence", .fields = {"min_confidence"},
    .form_label = "Minimum confidence:",
    .tooltip = "Keeps only the excerpts whose region the classifier is at least this sure of (0 to 1):\n"
               "cleaner labels, fewer excerpts. The manifest lists the others as skipped_low_confidence.",
    .stored_unless_initial = true};
inline constexpr RunOption MIN_CONFIDENCE_FORE_OPTION{
    .name = "min-confidence-fore", .modes = MODE_REGIONS, .kind = OptionKind::real, .metavar = "P",
    .min = 0.0, .max = 1.0, .initial = 0.8, .decimals = 2, .off_unless_given = true,
    .help = "The same for fore regions, in place of --min-confidence. Off by default.",
    .settings_key = "min_confidence_fore", .fields = {"min_confidence_fore"},
    .form_label = "Minimum confidence, Foreground:",
    .tooltip = "A threshold of its own for Foreground regions, in place of the minimum confidence.",
    .stored_unless_initial = true};
inline constexpr RunOption MIN_CONFIDENCE_BACK_OPTION{
    .name = "min-confidence-back", .modes = MODE_REGIONS, .kind = OptionKind::real, .metavar = "P",
    .min = 0.0, .max = 1.0, .initial = 0.8, .decimals = 2, .off_unless_given = true,
    .help = "The same for back regions, in place of --min-confidence. Off by default.",
    .settings_key = "min_confidence_back", .fields = {"min_confidence_back"},
    .form_label = "Minimum confidence, Background:",
    .tooltip = "A threshold of its own for Background regions, in place of the minimum confidence.",
    .stored_unless_initial = true};
inline constexpr RunOption MIN_CONFIDENCE_BACKFORE_OPTION{
    .name = "min-confidence-backfore", .modes = MODE_REGIONS, .kind = OptionKind::real, .metavar = "P",
    .min = 0.0, .max = 1.0, .initial = 0.8, .decimals = 2, .off_unless_given = true,
    .help = "The same for backfore regions, in place of --min-confidence. Off by default.",
    .settings_key = "min_confidence_backfore", .fields = {"min_confidence_backfore"},
    .form_label = "Minimum confidence, Background+Foreground:",
    .tooltip = "A threshold of its own for Background+Foreground regions, in place of the minimum\n"
               "confidence.",
    .stored_unless_initial = true};
// The thresholds of one type each, in the order of REGION_TYPE_WORDS.
inline constexpr std::array<const RunOption*, 3> TYPE_CONFIDENCE_OPTIONS = {
    &MIN_CONFIDENCE_FORE_OPTION, &MIN_CONFIDENCE_BACK_OPTION, &MIN_CONFIDENCE_BACKFORE_OPTION};
inline constexpr RunOption CAP_PER_TYPE_OPTION{
    .name = "cap-per-type", .modes = MODE_REGIONS, .kind = OptionKind::whole, .metavar = "N",
    .min = 1, .max = 1000000, .initial = 10, .off_unless_given = true,
    .help = "Keep at most N excerpts of each region type per file ({range}): the most confident,\n"
            "the earlier of equals, so shards and resumed runs agree. The manifest lists the\n"
            "others as skipped_over_cap. Off by default.",
    .settings_key = "cap_per_type", .fields = {"cap_per_type"},
    .form_label = "At most this many excerpts per type and file:",
    .tooltip = "For balanced sets: keeps at most this many excerpts of each region type from one file,\n"
               "the ones the classifier is surest of. The manifest lists the others as skipped_over_cap.",
    .stored_unless_initial = true};
inline constexpr RunOption FORMAT_OPTION{
    .name = "format", .kind = OptionKind::choice, .metavar = "FMT", .choices = OUTPUT_FORMATS,
    .help = "Excerpt format: {choices} (default {default}).", .settings_key = "format",
    .fields = {"output_format"}, .form_label = "Output format:",
    .tooltip = "The audio format of every excerpt. mp3 is smallest but lossy; wav and flac keep the\n"
               "audio exactly."};
inline constexpr RunOption NORMALIZE_OPTION{
    .name = "normalize", .kind = OptionKind::real, .metavar = "DB", .min = 0.0, .max = 24.0,
    .initial = 0.1, .decimals = 1, .off_unless_given = true,
    .help = "Peak-normalise every excerpt so its peak sits DB below full scale ({range}).\n"
            "The manifest keeps the level before normalisation. Off by default.",
    .settings_key = "normalize", .fields = {"normalize_loudness", "normalize_headroom_db"},
    .form_label = "Normalize loudness, headroom (dB):",
    .tooltip = "Raises or lowers each excerpt so that its loudest sample sits this many dB below full\n"
               "scale, so excerpts play at a similar level. The manifest keeps the original level."};
inline constexpr RunOption RESAMPLE_OPTION{
    .name = "resample", .kind = OptionKind::whole_choice, .metavar = "HZ", .min = 1, .max = 1000000,
    .choices = SAMPLE_RATES, .off_unless_given = true,
    .help = "Resample every file first: {choices}.", .settings_key = "resample",
    .fields = {"target_sample_rate"}, .form_label = "Resample to:",
    .tooltip = "Converts every file to this sample rate before cutting, so every excerpt has the same rate."};
inline constexpr RunOption MONO_OPTION{
    .name = "mono", .help = "Mix every file down to one channel first.", .settings_key = "mono",
    .fields = {"force_mono"}, .form_label = "Force mono",
    .tooltip = "Mixes every file down to one channel before cutting, so every excerpt is mono."};
inline constexpr RunOption DEDUP_OPTION{
    .name = "dedup",
    .help = "Skip an excerpt whose processed audio equals one already written in this run\n"
            "(from any file).",
    .settings_key = "dedup", .fields = {"dedup"},
    .form_label = "Skip duplicate segments (content hash)",
    .tooltip = "Writes an excerpt only once when several excerpts of the run have exactly the same audio\n"
               "(e.g. stretches of digital silence); the others are listed as duplicates."};
inline constexpr RunOption SPLIT_OPTION{
    .name = "split", .kind = OptionKind::whole_list, .metavar = "T,V,T", .min = 0, .max = 100,
    .initial_list = SPLIT_INITIAL, .off_unless_given = true,
    .help = "Assign each source file to train, val or test by a hash of its absolute path,\n"
            "with these whole percentages (summing to 100), e.g. 70,15,15. Excerpts go into\n"
            "corpus/train, corpus/val and corpus/test.",
    .settings_key = "split", .fields = {"split_enabled", "train_pct", "val_pct", "test_pct"},
    .form_label = "Enable split",
    .tooltip = "Sends each source file, with all its excerpts, to train, val or test in these proportions,\n"
               "so that no recording is in two parts of the dataset."};
inline constexpr RunOption PICK_ONE_OPTION{
    .name = "pick-one",
    .help = "Keep only one {unit} per file, chosen at random but always the same for the\n"
            "same path and settings.",
    .settings_key = "pick_one", .fields = {"pick_one_random"},
    .form_label = "Keep only one randomly-chosen {unit} per file",
    .tooltip = "Keeps a single excerpt per file, chosen at random but the same every time for the same\n"
               "file and settings."};
inline constexpr RunOption FEATURES_OPTION{
    .name = "features", .help = "Also write features.csv: Essentia descriptors of every written excerpt.",
    .settings_key = "features", .fields = {"save_features"},
    .form_label = "Save audio features CSV (essentia, one row per exported segment - as per Trellisk)",
    .tooltip = "Also writes features.csv beside the manifest: audio descriptors of every excerpt written,\n"
               "ready for training a model."};
// Input discovery beyond the plain rules; neither is stored in run.settings, since run.files
// keeps the inputs they find and a resume compares those.
inline constexpr RunOption FOLLOW_LINKS_OPTION{
    .name = "follow-links",
    .help = "Inside input folders, also search the folders that symbolic links point to, each\n"
            "folder once, so a link loop ends. Without it such links are passed over."};
inline constexpr RunOption ANY_EXTENSION_OPTION{
    .name = "any-extension",
    .help = "Take a file named as an input whatever its extension (.opus, .caf, ...); one that\n"
            "does not decode fails alone. Without it such files are dropped. Folders are\n"
            "searched for the audio extensions either way."};
inline constexpr RunOption RUN_DIR_OPTION{
    .name = "run-dir", .kind = OptionKind::folder, .metavar = "DIR", .off_unless_given = true,
    .help = "Use DIR itself as the run folder instead of a new timestamped one under --output.\n"
            "The run keeps its settings and a journal of finished files there: started again\n"
            "with the same settings and inputs it skips the files already done and ends as an\n"
            "uninterrupted run would; other settings are refused.",
    .tooltip = "Writes the run into this folder and keeps a journal of finished files there, so that a\n"
               "stopped or interrupted run can be resumed with the same settings."};
inline constexpr RunOption SHARD_OPTION{
    .name = "shard", .kind = OptionKind::shard, .metavar = "I/N", .min = 1, .max = 100000,
    .off_unless_given = true, .requires_option = "run-dir",
    .help = "With --run-dir: process only shard I of N (0 <= I < N), the files whose place in\n"
            "the sorted input list, counted from 0, leaves remainder I when divided by N. Shards\n"
            "write into DIR/shards/I; 'corvane-cli merge DIR' joins them once all are done. A\n"
            "shard whose files are all done ends with status 0 even when some failed: the merge\n"
            "reports them.",
    // The count only: every shard of a run stores the same settings.
    .settings_key = "shards"};
inline constexpr RunOption PREPARE_ONLY_OPTION{
    .name = "prepare-only", .requires_option = "run-dir",
    .help = "With --run-dir: set up the run folder (settings, input list and, for regions, its\n"
            "models) and stop, so that shards started later all find it ready."};
inline constexpr RunOption VERIFY_OPTION{
    .name = "verify", .requires_option = "run-dir",
    .help = "With --run-dir: when resuming, also compare the content of every excerpt already\n"
            "done with the digest its journal keeps (its size is always compared); a file with\n"
            "a changed excerpt runs again."};
inline constexpr RunOption JOBS_OPTION{
    .name = "jobs", .kind = OptionKind::whole, .metavar = "N", .min = 1, .max = 1024,
    .initial = 0,  // the CPUs this process may use
    .help = "Analyses (of files in region mode, of excerpts for --features) run at once, each\n"
            "in a worker process of its own (default: the CPUs this process may use). The\n"
            "output is the same for every N."};
inline constexpr RunOption REPORT_OPTION{
    .name = "report",
    .help = "Also write report.html in the run folder: summary, plots, a timeline per file and\n"
            "playable excerpts (the data it draws on goes into report_data/).",
    .form_label = "Write HTML report (report.html in the run folder)",
    .tooltip = "Also writes report.html in the run folder: a summary, plots and a timeline per file with\n"
               "playable excerpts."};
inline constexpr RunOption NO_AUDIO_OPTION{
    .name = "no-audio",
    .help = "Write no excerpt files: the manifest lists every excerpt that would have been\n"
            "written as 'indexed', with an empty output_path (duplicates, the pick and the\n"
            "split as usual). Export it with --export lhotse-source,index for exact offsets\n"
            "into the sources. Not with --features.",
    .settings_key = "no_audio", .fields = {"no_audio"}, .stored_unless_initial = true};
// Exports at the end of a run; not stored in run.settings, since they change nothing the run
// writes, and an export can be made again later with 'corvane-cli export'.
inline constexpr RunOption EXPORT_OPTION{
    .name = "export", .kind = OptionKind::word_list, .metavar = "FORMATS",
    .choices = EXPORT_FORMAT_WORDS, .off_unless_given = true,
    .help = "When the run is done, also export the run folder in these formats, separated by\n"
            "commas: {choices}\n"
            "(see 'corvane-cli export --help'). A shard leaves it to the merge: 'corvane-cli\n"
            "merge DIR --export FORMATS'. Off by default.",
    .form_label = "Export as:",
    .tooltip = "When the run is done, also writes the run folder as datasets that training stacks load:\n"
               "a Hugging Face audiofolder (metadata and dataset card beside the excerpts), WebDataset\n"
               "tar shards, Lhotse manifests (of the excerpts, or of the sources by offset) and an index."};
inline constexpr RunOption TAR_MAX_SIZE_OPTION{
    .name = "tar-max-size", .kind = OptionKind::whole, .metavar = "MB", .min = 1, .max = 1000000,
    .initial = 1000,
    .help = "webdataset: close a tar before it would pass MB megabytes (10^6 bytes), {range}\n"
            "(default {default}). A larger sample has a tar of its own."};
inline constexpr RunOption TAR_MAX_COUNT_OPTION{
    .name = "tar-max-count", .kind = OptionKind::whole, .metavar = "N", .min = 1, .max = 100000000,
    .initial = 100000,
    .help = "webdataset: at most N samples per tar, {range} (default {default})."};

inline constexpr RunOption LABELS_OPTION{
    .name = "labels", .modes = MODE_REGIONS,
    .help = "Keep every region the classifier finds (its type, confidence and what became of it)\n"
            "and write them at the end into labels/ of the run folder: an Audacity label track\n"
            "and a Raven selection table per file, one Raven table for the run, and Label\n"
            "Studio tasks. Off by default.",
    .settings_key = "labels", .fields = {"write_labels"},
    .form_label = "Write labels for review (Audacity, Raven, Label Studio)",
    .tooltip = "Writes every region found, dropped ones too, with its type and confidence into labels/\n"
               "of the run folder: label tracks for Audacity, selection tables for Raven and tasks for\n"
               "Label Studio, to check and correct the classifier where you review audio.",
    .stored_unless_initial = true};

inline constexpr std::array<const RunOption*, 37> RUN_OPTIONS = {
    &OUTPUT_OPTION,   &FIXED_DURATION_OPTION, &HOP_OPTION,      &SILENCE_THRESH_OPTION,
    &REGIONS_DURATION_OPTION, &TYPES_OPTION,  &MODELS_OPTION,   &CLASSIFIER_OPTION,
    &REGIONS_SILENCE_THRESH_OPTION, &TILE_OPTION, &CONFIDENCE_OPTION, &MIN_CONFIDENCE_OPTION,
    &MIN_CONFIDENCE_FORE_OPTION, &MIN_CONFIDENCE_BACK_OPTION, &MIN_CONFIDENCE_BACKFORE_OPTION,
    &CAP_PER_TYPE_OPTION, &FORMAT_OPTION,
    &NORMALIZE_OPTION, &RESAMPLE_OPTION,      &MONO_OPTION,     &DEDUP_OPTION,
    &SPLIT_OPTION,    &PICK_ONE_OPTION,       &FEATURES_OPTION, &FOLLOW_LINKS_OPTION,
    &ANY_EXTENSION_OPTION, &RUN_DIR_OPTION,   &SHARD_OPTION,    &PREPARE_ONLY_OPTION,
    &VERIFY_OPTION,   &JOBS_OPTION,           &REPORT_OPTION,   &LABELS_OPTION,
    &NO_AUDIO_OPTION, &EXPORT_OPTION,         &TAR_MAX_SIZE_OPTION, &TAR_MAX_COUNT_OPTION,
};

// The options of a mode, in table order.
std::vector<const RunOption*> run_options(const RunMode& mode);
// The option of a mode called `name` (without dashes); null when it has none.
const RunOption* find_run_option(const RunMode& mode, std::string_view name);

// The option's --help text with its range, default, choices, and the mode's run prefix and unit
// filled in (without a mode: an option whose help names neither, such as --jobs).
std::string option_help(const RunOption& option, const RunMode& mode);
std::string option_help(const RunOption& option);
// "wav, flac or mp3" (`last` "or"), "fore, back and backfore" (`last` "and").
std::string option_choices_text(const RunOption& option, std::string_view last);
// The form's label, with the mode's form unit filled in.
std::string option_form_label(const RunOption& option, const RunMode& mode);
// "0.1 to 3600", "-90 to 0": the range as --help words it.
std::string option_range_text(const RunOption& option);

// One option's value in a run, as the run's settings hold it.
struct OptionValue {
    bool on = true;                  // a flag given, or an option that is off unless given, given
    std::vector<double> numbers;     // real, whole, whole_choice: one; whole_list: each; shard: I, N
    std::vector<std::string> words;  // choice: one; word_list: each; file, folder: the path
};
// By option name; one mode's options at a time.
using RunOptionValues = std::map<std::string, OptionValue, std::less<>>;
using RunSettingsText = std::vector<std::pair<std::string, std::string>>;

// The value of an option that was not given: off, or its initial value.
OptionValue initial_value(const RunOption& option);

// The mode's run.settings: "mode", then every option with a settings key, in table order, each
// as its text ("on"/"off" for a flag, "off" for an option that is off, a shard's count); an
// option stored unless initial is left out while it has its initial value.
// Every such option of the mode must have a value.
RunSettingsText settings_text(const RunMode& mode, const RunOptionValues& values);
// The mode's settings as the report's run.json keeps them: a JSON object of every field, in
// table order.
std::string settings_json(const RunMode& mode, const RunOptionValues& values);

// The refusals of a value out of its option's range or choices, worded as the CLI words them
// ("--duration must be a number from 0.1 to 3600.0, got '0.05'"); `given` is the value as given.
std::string real_range_problem(std::string_view name, double min, double max, std::string_view given);
std::string whole_range_problem(std::string_view name, int min, int max, std::string_view given);
std::string whole_list_problem(std::string_view name, std::size_t count, int min, int max, std::string_view given);
std::string choice_problem(const RunOption& option, std::string_view given);
std::string word_list_problem(const RunOption& option, std::string_view given);
// The first value of the mode's options that is out of its option's range or choices, as the CLI
// would refuse it (the file system is not asked: a file or folder is refused only when empty).
// Options without a value are not checked.
std::optional<std::string> option_values_problem(const RunMode& mode, const RunOptionValues& values);

// Lookups into values that the mode's options have (throws std::out_of_range otherwise).
const OptionValue& option_value(const RunOptionValues& values, const RunOption& option);

}  // namespace corvane
