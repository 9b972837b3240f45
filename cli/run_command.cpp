#include "cli/run_command.h"

#include <cstdio>
#include <exception>
#include <filesystem>

#include "audio/audio_clip.h"
#include "util/csv.h"
#include "runs/fixed_run.h"
#include "runs/run_common.h"
#include "core/inputs.h"
#include "runs/shards.h"
#include "util/text_format.h"
#include "util/paths.h"
#include "util/stop_signals.h"
#include "features/feature_step.h"

namespace corvane::cli {

int usage_error(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "corvane-cli %s: %s\nTry 'corvane-cli %s --help'.\n", command.c_str(),
                 message.c_str(), command.c_str());
    return 2;
}

std::optional<std::string> form_problem(const std::vector<std::string>& files,
                                        const CommonRunOptions& options,
                                        const std::optional<std::string>& mode_problem) {
    if (files.empty()) return "No audio files to process.";
    if (!options.output_dir && !options.run_dir) return "Choose an output folder first.";
    if (mode_problem) return mode_problem;
    const int sum = options.train_pct + options.val_pct + options.test_pct;
    if (options.split_enabled && sum != 100)
        return "Train/val/test percentages must sum to 100 (currently " + std::to_string(sum) +
               ").";
    return std::nullopt;
}

std::optional<std::string> start_run_folder(Console& console, const std::string& output_dir,
                                            const std::string& prefix) {
    configure_ffmpeg();
    try {
        base_dir();  // a resource folder that is not there fails the run before it starts
    } catch (const std::exception& e) {
        console.error(e.what());
        return std::nullopt;
    }
    try {
        std::string run_dir = make_run_dir(output_dir, prefix);
        console.line("Created output folder: " + run_dir);
        return run_dir;
    } catch (const std::exception& e) {
        console.error(std::string("Could not create output folder: ") + e.what());
        return std::nullopt;
    }
}

RunSettingsText stored_settings(const RunMode& mode, RunOptionValues values,
                                const CommonRunOptions& options) {
    values.merge(command_line_option_values(options));
    return settings_text(mode, values);
}

std::optional<RunFolderPlan> open_run_dir(Console& console, const CommonRunOptions& options,
                                          const std::vector<std::string>& files,
                                          const RunSettingsText& settings) {
    configure_ffmpeg();
    RunFolderPlan plan;
    plan.run_dir = *options.run_dir;
    std::vector<std::size_t> indexes;
    if (options.shard_count > 0) {
        plan.shard = true;
        plan.work_dir = shard_dir(plan.run_dir, options.shard_index);
        indexes = shard_indexes(files.size(), options.shard_index, options.shard_count);
    } else {
        plan.work_dir = plan.run_dir;
        for (std::size_t i = 0; i < files.size(); ++i) indexes.push_back(i);
    }
    for (std::size_t i : indexes) plan.files.push_back(files[i]);
    if (plan.shard) {
        std::vector<std::string> folders;
        folders.reserve(files.size());
        for (const auto& f : files)
            folders.push_back(run_split_label(f, options.split_enabled, options.train_pct, options.val_pct,
                                              options.test_pct)
                                  .value_or(""));
        const std::vector<bool> own = files_with_own_names(files, folders);
        for (std::size_t i : indexes) plan.own_names.push_back(own[i]);
    }
    try {
        open_run_folder(plan.run_dir, settings, files);
        if (plan.shard && std::filesystem::exists(path_join(plan.run_dir, MERGED_FILE)))
            throw RunFolderConflict("Run folder " + plan.run_dir +
                                    " is already merged: its shards cannot run again.");
        std::filesystem::create_directories(path_join(plan.work_dir, "corpus"));
        plan.journal = std::make_unique<RunJournal>(plan.run_dir, plan.files, indexes);
        if (plan.shard) std::filesystem::remove(path_join(plan.work_dir, SHARD_COMPLETE_FILE));
        plan.journal->remove_unfinished_files(path_join(plan.work_dir, "corpus"));
    } catch (const RunFolderConflict& e) {
        console.error(e.what());
        return std::nullopt;
    } catch (const std::exception& e) {
        console.error(std::string("Could not create output folder: ") + e.what());
        return std::nullopt;
    }
    console.line("Run folder: " + plan.run_dir +
                 (plan.shard ? " (shard " + std::to_string(options.shard_index) + " of " +
                                   std::to_string(options.shard_count) + ")"
                             : ""));
    if (plan.journal->finished_count() > 0)
        console.line("Resuming: " + std::to_string(plan.journal->finished_count()) + " of " +
                     std::to_string(plan.files.size()) + " file(s) already done.");
    return plan;
}

std::optional<int> open_run_target(Console& console, const CommonRunOptions& options,
                                   const std::vector<std::string>& files,
                                   const RunSettingsText& settings, const std::string& prefix,
                                   RunTarget& target,
                                   const std::function<void(const RunFolderPlan&)>& prepare) {
    if (!options.run_dir) {
        auto run_dir = start_run_folder(console, *options.output_dir, prefix);
        if (!run_dir) return 2;
        target.run_dir = *run_dir;
        target.files = files;
        return std::nullopt;
    }
    target.plan = open_run_dir(console, options, files, settings);
    if (!target.plan) return 2;
    if (prepare) {
        try {
            prepare(*target.plan);
        } catch (const std::exception& e) {
            console.error(e.what());
            return 2;
        }
    }
    if (options.prepare_only) {
        console.line("Run folder ready.");
        return 0;
    }
    target.run_dir = target.plan->work_dir;
    target.files = target.plan->files;
    return std::nullopt;
}

bool finish_shard(const RunFolderPlan& plan, const RunTotals& totals) {
    // A stopped shard is not complete, even when its stop came after its last file; nor is one
    // with a file that has no entry (its models could not be loaded, or its entry not written).
    if (!plan.shard || stop_signal_received() ||
        static_cast<std::size_t>(totals.ok + totals.failed) != plan.files.size() ||
        plan.journal->finished_count() != plan.files.size())
        return false;
    write_file_atomically(path_join(plan.work_dir, SHARD_COMPLETE_FILE),
                          std::to_string(totals.ok) + " ok\n" + std::to_string(totals.failed) + " failed\n");
    return true;
}

RunCallbacks console_callbacks(Console& console) {
    RunCallbacks callbacks;
    callbacks.log = [&console](const std::string& text) { console.line(text); };
    callbacks.progress = [&console](int done, int total) { console.progress(done, total); };
    callbacks.error_details = [&console](const std::string& text) { console.error(text); };
    callbacks.feature_step = _write_feature_rows_if_requested;
    callbacks.stop_requested = [] { return stop_signal_received() != 0; };
    set_run_stoppable(true);
    return callbacks;
}

RunCallbacks run_callbacks(Console& console, const std::optional<RunFolderPlan>& plan) {
    RunCallbacks callbacks = console_callbacks(console);
    if (plan) {
        callbacks.journal = plan->journal.get();
        if (plan->shard) {
            callbacks.feature_step = _write_shard_feature_rows;
            callbacks.own_names_corpus = [corpus = path_join(plan->run_dir, "corpus"),
                                          own = plan->own_names](std::size_t file) -> std::optional<std::string> {
                if (file < own.size() && own[file]) return corpus;
                return std::nullopt;
            };
        }
    }
    return callbacks;
}

int run_status(Console& console, const RunTotals& totals, bool complete_shard) {
    if (int signo = stop_signal_received()) {
        console.error("corvane-cli: run stopped by " + signal_name(signo));
        end_by_signal(signo);
    }
    return (totals.failed == 0 || complete_shard) && !totals.manifest_failed && !totals.feature_step_failed &&
                   totals.features_failed == 0
               ? 0
               : 1;
}

}  // namespace corvane::cli
