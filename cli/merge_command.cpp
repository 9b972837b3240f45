/*
 * Joins the shards of a run folder, then writes what needs the whole run: features, report, labels
 * and the export. merge_shards does the joining, and the later steps work from its outcome, above
 * all from the records and the staged paths that tie each written excerpt to its shard's feature
 * row. A file that failed in its shard does not stop these steps and only affects the final
 * status, whereas an exception skips whatever is left.
 */
#include "cli/merge_command.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <set>

#include "core/run_layout.h"
#include "cli/command_options.h"
#include "cli/export_command.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/run_command.h"
#include "core/inputs.h"
#include "runs/run_lock.h"
#include "runs/shards.h"
#include "features/feature_step.h"
#include "report/labels.h"
#include "util/path_text.h"

namespace corvane::cli {

namespace {

const std::vector<OptionSpec>& merge_options() {
    static const std::vector<OptionSpec> specs = option_specs(MERGE_OPTIONS);
    return specs;
}

std::string usage() {
    return usage_lines("merge") +
    "\n"
    "Joins the shards of a run folder (runs given --run-dir RUN_DIR --shard I/N) once every\n"
    "shard is complete, into what one run of the same settings over the whole input list\n"
    "would have written: RUN_DIR/corpus with the same excerpt names, RUN_DIR/manifest.csv in\n"
    "global input order, duplicates decided across shards (the first in input order is kept)\n"
    "and, when the run saves features, RUN_DIR/features.csv. Safe to run again, also after it\n"
    "was interrupted. Refused, naming them, while shards are missing or incomplete.\n"
    "\n"
    "A file that failed in its shard is counted and named; what it wrote before failing stays,\n"
    "as in one run, and the merge ends with status 1 as that run would. When the shards ran\n"
    "with --report, RUN_DIR/report.html shows the whole run. With --export, the merged run\n"
    "folder is then exported as 'corvane-cli export RUN_DIR --to FORMATS' does.\n"
    "\n"
    "Options:\n" +
    format_options(merge_options()) +
    "  --help\n"
    "      Show this help.\n"
    "\n"
    "Exit status: 0 when merged, 1 when a file failed in its shard (the merge is complete), a\n"
    "shard is missing or incomplete or the merge failed, 2 for a usage problem.\n";
}

}  // namespace

int run_merge_command(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    CommonRunSettings export_settings;
    try {
        parsed = parse_args(args, merge_options());
        if (parsed.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        // The second half rejects an empty argument, which would otherwise go on as the folder's
        // path.
        if (parsed.inputs.size() != 1 || parsed.inputs[0].empty()) throw UsageError("expected one RUN_DIR");
        export_settings = read_export_settings(parsed);
    } catch (const UsageError& e) {
        return usage_error("merge", e.what());
    }
    const bool allow_failed_files = parsed.has_flag(std::string(MERGE_ALLOW_FAILED_OPTION.name));
    const std::vector<std::string>& rest = parsed.inputs;
    const std::string run_dir = rest[0];
    int export_status = 0;
    try {
        // One merge at a time, and no shard of the folder starts while it runs.
        RunLock lock;
        // Taken only when the folder has a settings file; without one the lock stays empty and
        // merge_shards is left to judge the folder.
        if (std::filesystem::exists(RunLayout(run_dir).settings())) lock = take_run_lock(run_dir);
        MergeOutcome m = merge_shards(run_dir);
        std::printf("Merged %zu file(s) (%zu failed in their shard), %zu duplicate(s) across shards removed.\n",
                    m.files, m.failed_files, m.duplicates_removed);
        // sources and errors run in parallel, one entry per file. An error that is set but empty
        // still means failure, and gets a general wording.
        for (std::size_t i = 0; i < m.sources.size(); ++i)
            if (m.errors[i])
                std::printf("%s\n", escape_path_text(base_name(m.sources[i]) + ": FAILED - " +
                                                     (m.errors[i]->empty() ? "failed in its shard" : *m.errors[i]),
                                                 PathTextField::log_line)
                                        .c_str());
        if (!m.records.empty()) std::printf("Wrote manifest: %s\n", RunLayout(run_dir).manifest().c_str());
        if (m.save_features) {
            std::map<std::string, const FeatureMap*> by_path;
            // Owns the maps that by_path points to. When it grows, the inner vectors are moved and
            // their elements stay where they are, so pointers from earlier shards remain valid. It
            // has to outlive the filling of rows.
            std::vector<std::vector<std::pair<std::string, FeatureMap>>> shard_rows;
            const std::string shards_dir = RunLayout(run_dir).shards();
            for (int s = 0;; ++s) {
                const std::string dir = RunLayout(run_dir).shard(s).dir();
                // Shards are numbered from 0 without gaps, so the first folder that does not exist
                // ends the search.
                if (!std::filesystem::exists(dir)) break;
                // The keys are then rewritten relative to the run folder. In shard 2,
                // "../../corpus/a.wav" becomes "shards/2/../../corpus/a.wav" and, normalised,
                // "corpus/a.wav"; a key "corpus/a.wav" becomes "shards/2/corpus/a.wav".
                shard_rows.push_back(read_shard_feature_rows(dir));
                // Keys are relative to the shard's folder: "../../corpus/..." for an excerpt
                // written in place.
                for (const auto& [key, features] : shard_rows.back())
                    by_path[std::filesystem::path("shards/" + std::to_string(s) + "/" + key)
                                .lexically_normal()
                                .generic_string()] = &features;
            }
            std::vector<FeatureRow> rows;
            // Counts written records only, because staged_paths has no entries for the others.
            // With records written, skipped, written, the two excerpts use entries 0 and 1.
            std::size_t k = 0;
            for (const auto& r : m.records) {
                if (r.status != STATUS_WRITTEN) continue;
                // The index moves on even when no features are found; otherwise every later
                // excerpt would be matched with the wrong path.
                auto found = by_path.find(m.staged_paths[k++]);
                // An excerpt without features gets no row. The row carries the final file name,
                // while the search used the staged one.
                if (found != by_path.end()) rows.push_back({base_name(r.output_path), *found->second});
            }
            if (!rows.empty()) {
                const std::string path = RunLayout(run_dir).features();
                write_features_csv(rows, path);
                std::printf("Wrote features: %s (%zu row(s))\n", path.c_str(), rows.size());
            }
        }
        if (auto report = write_merged_report(run_dir, m)) std::printf("Wrote report: %s\n", report->c_str());
        // The shards kept their regions; the labels need the whole run's manifest.
        for (const auto& [key, value] : read_run_settings(run_dir)) {
            // The run's own stored settings decide this, not an option of the merge.
            if (key != LABELS_OPTION.settings_key || value != "on") continue;
            const std::size_t files = write_labels(run_dir);
            std::printf("Wrote labels of %zu file(s): %s\n", files, RunLayout(run_dir).labels().c_str());
        }
        // Swaps the held lock for an empty one, so the export does not run under it.
        lock = RunLock();
        Console console(false);
        // Only the folder is set. Without a plan, export_at_end does not take this for a shard and
        // does the export itself.
        RunTarget merged;
        merged.run_dir = run_dir;
        export_status = export_at_end(console, export_settings, merged, 0);
        // Tested last, so that failed files do not hold back the export. With the flag given, only
        // the export's status counts.
        if (m.failed_files > 0 && !allow_failed_files) return 1;
    } catch (const MergeRefused& e) {
        // A refusal is printed in its own words, without the command name that other errors get.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-cli merge: %s\n", e.what());
        return 1;
    }
    return export_status;
}

}  // namespace corvane::cli
