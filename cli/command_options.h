/*
 * Defines constant option rows and, per command, arrays of pointers that select from them. A
 * command takes the rows its array points to, so a new row has no effect until it is added to one.
 * A row may sit in several arrays, as SLURM_TIME_OPTION does, and an array may point to rows
 * declared elsewhere, such as JOBS_OPTION. A command reads a value by passing the same row to the
 * lookup, as build-tables does with read_run_option_value. Being inline, each row is one object
 * with one address in the whole program, whichever source file includes it.
 */
#pragma once
// The commands' own options, declared once each, in rows of the same kind as the run options
// (runs/run_options.h): name, kind (choices, range, whether the value is a path), value name and
// help. Each command's --help, its parser, and the manual page and shell completion are made
// from these tables and from the run options of the modes a command takes (cli/commands.h).

#include <array>

#include "runs/run_options.h"

namespace corvane::cli {

// slurm: the job array and its merge job; everything else on its command line is the run's.
inline constexpr RunOption SLURM_SHARDS_OPTION{
    .name = "shards", .kind = OptionKind::whole, .metavar = "N", .min = 1, .max = 10000,
    .off_unless_given = true,
    .help = "Number of shards (array tasks), {range}. Required."};
// The row carries free text and no choices or range, so a partition name is not checked against
// anything declared here.
inline constexpr RunOption SLURM_PARTITION_OPTION{
    .name = "partition", .kind = OptionKind::text, .metavar = "P",
    .off_unless_given = true, .help = "Slurm partition of both jobs."};
inline constexpr RunOption SLURM_TIME_OPTION{
    .name = "time", .kind = OptionKind::text, .metavar = "T",
    .off_unless_given = true,
    .help = "Time limit of each task (Slurm's format, e.g. 2:00:00), and of the merge unless\n"
            "--merge-time is given."};
inline constexpr RunOption SLURM_MEM_OPTION{
    .name = "mem", .kind = OptionKind::text, .metavar = "M",
    .off_unless_given = true,
    .help = "Memory of each task (Slurm's format, e.g. 4G), and of the merge unless --merge-mem\n"
            "is given."};
// An override for the merge alone: when it is absent the merge gets the --time value, so --time
// 2:00:00 by itself limits the tasks and the merge to two hours each.
inline constexpr RunOption SLURM_MERGE_TIME_OPTION{
    .name = "merge-time", .kind = OptionKind::text, .metavar = "T",
    .off_unless_given = true, .help = "Time limit of the merge job."};
inline constexpr RunOption SLURM_MERGE_MEM_OPTION{
    .name = "merge-mem", .kind = OptionKind::text, .metavar = "M",
    .off_unless_given = true, .help = "Memory of the merge job."};
// Has an initial value in place of off_unless_given, so a lead applies even when the option is
// absent; 0 is the way to turn it off. With a limit of 2:00:00 (7200 seconds) the default of 300
// asks for the signal at 6900 seconds, leaving five minutes to end the file under way.
inline constexpr RunOption SLURM_SIGNAL_LEAD_OPTION{
    .name = "signal-lead", .kind = OptionKind::whole, .metavar = "S", .min = 0, .max = 65535,
    .initial = 300,
    .help = "Ask Slurm for SIGUSR1 S seconds ({range}; default {default}, 0: none) before a\n"
            "task's time limit: the task stops after its file under way, with its journal and\n"
            "manifest written."};
// The factor applies to the last limit, so repeated timeouts compound: with 2, a task goes from
// 2:00:00 to 4:00:00 and then to 8:00:00. The minimum of 1 keeps a resubmitted task from getting
// less time than before.
inline constexpr RunOption SLURM_TIME_FACTOR_OPTION{
    .name = "time-factor", .kind = OptionKind::real, .metavar = "F", .min = 1, .max = 100,
    .off_unless_given = true,
    .help = "With --resubmit: a task that ran out of time (TIMEOUT, or stopped by that signal)\n"
            "gets F times its last limit ({range}, e.g. 2)."};
// One number sets two things, the CPUs asked for and the task's --jobs; an explicit --jobs
// separates them.
inline constexpr RunOption SLURM_CPUS_OPTION{
    .name = "cpus-per-task", .kind = OptionKind::whole, .metavar = "N", .min = 1, .max = 1024,
    .off_unless_given = true,
    .help = "CPUs each task asks for, {range}; each task then runs --jobs N (unless --jobs is\n"
            "given)."};
// Limits how many tasks run together, not how many there are: 20 shards with --max-running 4 still
// make 20 tasks.
inline constexpr RunOption SLURM_MAX_RUNNING_OPTION{
    .name = "max-running", .kind = OptionKind::whole, .metavar = "N", .min = 1, .max = 10000,
    .off_unless_given = true,
    .help = "Run at most N tasks of the array at once (the array's %N)."};
// Designated initializers must follow the order in which RunOption declares its members, so
// .repeatable has to stay after .help.
inline constexpr RunOption SLURM_SBATCH_ARG_OPTION{
    .name = "sbatch-arg", .kind = OptionKind::text, .metavar = "ARG",
    .off_unless_given = true,
    .help = "Add ARG (one sbatch option, such as --account=proj) to both scripts as an\n"
            "#SBATCH line; may be given many times.",
    .repeatable = true};
// The counterpart of --allow-failed-files below: the merge job normally runs with that option, and
// this one restores the stricter status of a merge started by hand.
inline constexpr RunOption SLURM_STRICT_MERGE_OPTION{
    .name = "strict-merge",
    .help = "Let the merge job fail when an input file failed, as 'corvane-cli merge' does."};
inline constexpr RunOption SLURM_SUBMIT_OPTION{
    .name = "submit", .help = "Submit both jobs with sbatch and print their ids."};
// Given instead of a mode.
inline constexpr RunOption SLURM_RESUBMIT_OPTION{
    .name = "resubmit", .kind = OptionKind::folder, .metavar = "DIR",
    .off_unless_given = true,
    .help = "Submit, with the scripts' own settings, the tasks of the run folder DIR that are\n"
            "neither complete nor still queued, and a merge that waits for them."};

// The size is written out by hand. Too many entries for it do not compile, but too few leave null
// pointers at the end, so change the number together with the list. --resubmit is absent here
// because it replaces the mode and has its own array below.
inline constexpr std::array<const RunOption*, 13> SLURM_OPTIONS = {
    &SLURM_SHARDS_OPTION,      &SLURM_PARTITION_OPTION,   &SLURM_TIME_OPTION,
    &SLURM_MEM_OPTION,         &SLURM_MERGE_TIME_OPTION,  &SLURM_MERGE_MEM_OPTION,
    &SLURM_CPUS_OPTION,        &SLURM_MAX_RUNNING_OPTION, &SLURM_SBATCH_ARG_OPTION,
    &SLURM_SIGNAL_LEAD_OPTION, &SLURM_TIME_FACTOR_OPTION, &SLURM_STRICT_MERGE_OPTION,
    &SLURM_SUBMIT_OPTION,
};
// --resubmit DIR, and what may be given again with it (written into the scripts).
inline constexpr std::array<const RunOption*, 7> SLURM_RESUBMIT_OPTIONS = {
    &SLURM_RESUBMIT_OPTION, &SLURM_TIME_OPTION,       &SLURM_MEM_OPTION,         &SLURM_CPUS_OPTION,
    &SLURM_PARTITION_OPTION, &SLURM_SBATCH_ARG_OPTION, &SLURM_TIME_FACTOR_OPTION,
};

inline constexpr RunOption STATUS_JSON_OPTION{
    .name = "json", .help = "Print the same as one JSON object, for scripts."};
inline constexpr std::array<const RunOption*, 1> STATUS_OPTIONS = {&STATUS_JSON_OPTION};

inline constexpr RunOption MERGE_ALLOW_FAILED_OPTION{
    .name = "allow-failed-files",
    .help = "End with status 0 when the merge itself succeeded, even if input files failed in\n"
            "their shards (they are still named). The Slurm merge job runs with it."};
// Reuses the export and tar rows of the run options, so a change to one of those rows reaches
// merge as well.
inline constexpr std::array<const RunOption*, 4> MERGE_OPTIONS = {
    &MERGE_ALLOW_FAILED_OPTION, &EXPORT_OPTION, &TAR_MAX_SIZE_OPTION, &TAR_MAX_COUNT_OPTION};

// export: the formats, and the tars' limits as the run commands take them.
inline constexpr RunOption EXPORT_TO_OPTION{
    .name = "to", .kind = OptionKind::word_list, .metavar = "FORMATS", .choices = EXPORT_FORMAT_WORDS,
    .off_unless_given = true,
    .help = "The formats to write, separated by commas:\n{choices}. Required."};
// Takes --to where merge takes --export, but shares the two tar limits with it.
inline constexpr std::array<const RunOption*, 3> EXPORT_COMMAND_OPTIONS = {
    &EXPORT_TO_OPTION, &TAR_MAX_SIZE_OPTION, &TAR_MAX_COUNT_OPTION};

// models save: the window classifier, as on 'regions', and the rows that fit a calibration.
inline constexpr RunOption MODELS_ROW_SOURCES_OPTION{
    .name = "row-sources", .kind = OptionKind::path, .metavar = "ROWS",
    .off_unless_given = true,
    .help = "Fit the confidence calibration on held-out folds of the files of the tables in\n"
            "datasets/, whose rows ROWS names (what build-tables --row-sources wrote for\n"
            "them), and keep it in FILE. Without it the calibration shipped for the tables\n"
            "is used, if they are the shipped ones."};
// The --row-sources here names a file to read, while the one of build-tables names a file to
// write. Rows with the same option name can coexist because they are in different commands'
// arrays.
inline constexpr std::array<const RunOption*, 2> MODELS_SAVE_OPTIONS = {&CLASSIFIER_OPTION, &MODELS_ROW_SOURCES_OPTION};

// The row cannot express "required unless": off_unless_given only makes absence visible, and
// run_build_tables_command does the check after parsing.
inline constexpr RunOption TABLES_CORPUS_OPTION{
    .name = "corpus", .kind = OptionKind::path, .metavar = "DIR",
    .off_unless_given = true,
    .help = "Labelled corpus: audio files under DIR/fore, DIR/back and DIR/backfore (any depth).\n"
            "Required unless --labels is given."};
// A window of 32768 samples at 22050 Hz lasts about 1.49 seconds, so a shorter span standing alone
// holds no whole window and gives no row.
inline constexpr RunOption TABLES_LABELS_OPTION{
    .name = "labels", .kind = OptionKind::path, .metavar = "DIR",
    .off_unless_given = true,
    .help = "Annotated recordings: every audio file under DIR (any depth) with an Audacity label\n"
            "track beside it, {stem}.txt (start, end and label per line, as Audacity exports\n"
            "it), or a Raven selection table ({stem}.txt, {stem}.selections.txt or\n"
            "{stem}.Table.1.selections.txt; its Label column); a label is the first word of its\n"
            "text. Every window wholly inside\n"
            "spans labelled fore, back or backfore becomes a row with that label; windows\n"
            "across two labels, not wholly inside a span or in a span labelled none are left\n"
            "out and counted. Any other label is refused, naming the file and line.\n"
            "DIR may also be a region run folder made with --labels, or its labels/ (or a\n"
            "folder or file of it): the run's label files as a person corrected them (the\n"
            "Audacity tracks, the Raven tables, a Label Studio JSON export saved into\n"
            "labels/label_studio/), each read onto the run's own source file; or a Label\n"
            "Studio JSON export saved elsewhere, each task read onto the audio it names."};
// The paths in the file are relative to the --corpus folder, so the command refuses this option
// when only --labels is given.
inline constexpr RunOption TABLES_RATINGS_OPTION{
    .name = "ratings", .kind = OptionKind::path, .metavar = "CSV",
    .off_unless_given = true,
    .help = "Ratings of files for the affect models: a header line, then rows\n"
            "'file,arousal,valence' with file relative to DIR (e.g. fore/a.wav) and both\n"
            "ratings in [-1, 1]. Without it only features_BF90.csv is written."};
inline constexpr RunOption TABLES_OUTPUT_OPTION{
    .name = "output", .kind = OptionKind::path, .metavar = "DIR",
    .off_unless_given = true,
    .help = "Folder that receives features_BF90.csv and, with --ratings, arousal_data.csv and\n"
            "valence_data.csv (existing files are replaced). Required."};
// Its rows describe features_BF90.csv line by line, so the two files belong together: a row file
// from another build would name the wrong windows.
inline constexpr RunOption TABLES_ROW_SOURCES_OPTION{
    .name = "row-sources", .kind = OptionKind::path, .metavar = "FILE",
    .off_unless_given = true,
    .help = "Also write, per row of features_BF90.csv, the file and window it came from\n"
            "(tab-separated), for evaluations split by file."};
// Counts significant digits, not decimals: with 4, 0.123456 becomes 0.1235 and 12.3456 becomes
// 12.35. Seventeen digits are enough to restore any IEEE double, so a higher maximum would gain
// nothing.
inline constexpr RunOption TABLES_DIGITS_OPTION{
    .name = "digits", .kind = OptionKind::whole, .metavar = "N", .min = 1, .max = 17,
    .off_unless_given = true,
    .help = "Write feature values rounded to N significant digits ({range}); targets stay exact.\n"
            "Default: exact, each value as the shortest text that reads back as itself. 4 makes\n"
            "the tables about a third smaller, so more windows fit a size limit."};
inline constexpr std::array<const RunOption*, 7> BUILD_TABLES_OPTIONS = {
    &TABLES_CORPUS_OPTION,      &TABLES_LABELS_OPTION,  &TABLES_RATINGS_OPTION, &TABLES_OUTPUT_OPTION,
    &TABLES_ROW_SOURCES_OPTION, &TABLES_DIGITS_OPTION,  &JOBS_OPTION,
};

// Worded as a negative so that leaving it out allows decoding.
inline constexpr RunOption REPORT_NO_DECODE_OPTION{
    .name = "no-decode",
    .help = "Never decode sources: a run folder without report_data/ gets timelines without\n"
            "waveform."};
inline constexpr std::array<const RunOption*, 1> REPORT_OPTIONS = {&REPORT_NO_DECODE_OPTION};

}  // namespace corvane::cli
