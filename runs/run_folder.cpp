#include "runs/run_folder.h"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

#include "core/run_layout.h"
#include "audio/audio_clip.h"
#include "runs/run_common.h"
#include "runs/run_messages.h"
#include "runs/shards.h"
#include "util/file_io.h"
#include "util/file_names.h"
#include "util/paths.h"
#include "util/stop_signals.h"

namespace corvane {

std::string make_run_dir(const std::string& output_dir, const std::string& prefix,
                         const std::tm& local_time) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local_time);
    std::filesystem::create_directories(output_dir);
    // Each run takes a folder of its own: mkdir fails on a name that is there already, so of two
    // runs started in the same second the second one goes on to "_2", "_3", ...
    const std::string base = path_join(output_dir, prefix + "_" + stamp);
    for (long long n = 1;; ++n) {
        std::string run_dir = n == 1 ? base : base + "_" + std::to_string(n);
        if (::mkdir(run_dir.c_str(), 0777) == 0) {
            std::filesystem::create_directory(RunLayout(run_dir).corpus());
            return run_dir;
        }
        if (errno != EEXIST)
            throw std::filesystem::filesystem_error("cannot create the run folder", run_dir,
                                                    std::error_code(errno, std::generic_category()));
    }
}

std::string make_run_dir(const std::string& output_dir, const std::string& prefix) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return make_run_dir(output_dir, prefix, local);
}

std::optional<std::string> start_run_folder(const RunFolderLog& log, const std::string& output_dir,
                                            const std::string& prefix) {
    configure_ffmpeg();
    try {
        std::string run_dir = make_run_dir(output_dir, prefix);
        log.line(created_folder_line(run_dir));
        return run_dir;
    } catch (const std::exception& e) {
        log.error(could_not_create_folder_line(e.what()));
        return std::nullopt;
    }
}

namespace {

// One step of opening a run folder. A folder that another process holds or that holds another
// run is reported in its own words, any other failure as a folder that could not be made.
template <typename Step>
bool folder_step(const RunFolderLog& log, const Step& step) {
    try {
        step();
        return true;
    } catch (const RunFolderBusy& e) {
        log.error(e.what());
    } catch (const RunFolderConflict& e) {
        log.error(e.what());
    } catch (const std::exception& e) {
        log.error(could_not_create_folder_line(e.what()));
    }
    return false;
}

// Locks what this process holds (the run folder, or its shard's folder) and opens the run
// folder; returns the whole run's files.
std::vector<std::string> lock_run_folder(RunFolderPlan& plan, const RunFolderChoice& where,
                                         const std::vector<std::string>& given_files,
                                         const RunSettingsText& settings_text) {
    // --prepare-only sets up the folder for every shard: it holds the folder, not a shard.
    const std::string locked = plan.shard && !where.prepare_only ? plan.work_dir : plan.run_dir;
    // Refused before anything is written, the lock file included.
    check_run_folder_is_free(plan.run_dir);
    // A merge (or --prepare-only) holds the whole folder: no shard starts meanwhile.
    auto whole_folder_free = [&] {
        if (locked == plan.run_dir) return;
        if (auto holder = run_lock_holder(plan.run_dir))
            throw RunFolderBusy("Run folder " + plan.run_dir + " is in use by " +
                                    (*holder > 0 ? "process " + std::to_string(*holder) : "another process") +
                                    ": wait until it ends, then start again.",
                                *holder);
    };
    whole_folder_free();
    std::filesystem::create_directories(locked);
    plan.lock = take_run_lock(locked);
    whole_folder_free();  // it may have begun while we took ours
    return open_run_folder(plan.run_dir, settings_text, given_files);
}

// This process's share of the run's files (all, or a shard's) into the plan, and for a shard
// which of them keep their own names; returns their places in the run's list.
std::vector<std::size_t> take_share(RunFolderPlan& plan, const RunFolderChoice& where,
                                    const CommonRunSettings& settings, const std::vector<std::string>& files) {
    std::vector<std::size_t> indexes;
    if (plan.shard) {
        indexes = shard_indexes(files.size(), where.shard_index, where.shard_count);
    } else {
        for (std::size_t i = 0; i < files.size(); ++i) indexes.push_back(i);
    }
    for (std::size_t i : indexes) plan.files.push_back(files[i]);
    if (plan.shard) {
        std::vector<std::string> folders;
        folders.reserve(files.size());
        for (const auto& f : files)
            folders.push_back(run_split_label(f, settings.split_enabled, settings.train_pct, settings.val_pct,
                                              settings.test_pct)
                                  .value_or(""));
        const std::vector<bool> own = files_with_own_names(files, folders);
        for (std::size_t i : indexes) plan.own_names.push_back(own[i]);
    }
    return indexes;
}

// Opens the share's journal and readies the folder to run it; returns the lines that say which
// entries were forgotten and why.
std::vector<std::string> open_journal(RunFolderPlan& plan, const RunFolderChoice& where,
                                      const CommonRunSettings& settings, const std::vector<std::size_t>& indexes) {
    std::filesystem::create_directories(RunLayout(plan.work_dir).corpus());
    plan.journal = std::make_unique<RunJournal>(plan.run_dir, plan.files, indexes);
    // A merged run's shards are done with; only one whose journal lost an entry runs again,
    // and the run is then merged again.
    const std::string merged = RunLayout(plan.run_dir).merged();
    if (plan.shard && std::filesystem::exists(merged)) {
        if (plan.journal->damaged_count() == 0 || where.prepare_only)
            throw RunFolderConflict("Run folder " + plan.run_dir + " is already merged: its shards cannot run again.");
        std::filesystem::remove(merged);
    }
    // Setting the folder up leaves a shard's own files alone: that shard may be running.
    if (where.prepare_only) return {};
    std::vector<std::string> rechecked = plan.journal->recheck_finished(where.verify, settings.dedup);
    if (plan.shard) std::filesystem::remove(RunLayout(plan.work_dir).shard_complete());
    plan.journal->remove_unfinished_files(RunLayout(plan.work_dir).corpus());
    return rechecked;
}

void log_opened(const RunFolderLog& log, const RunFolderPlan& plan, const RunFolderChoice& where,
                const std::vector<std::string>& rechecked) {
    log.line("Run folder: " + plan.run_dir +
             (plan.shard ? " (shard " + std::to_string(where.shard_index) + " of " +
                               std::to_string(where.shard_count) + ")"
                         : ""));
    for (const auto& line : rechecked) log.line(line);
    if (plan.journal->finished_count() > 0)
        log.line("Resuming: " + std::to_string(plan.journal->finished_count()) + " of " +
                 std::to_string(plan.files.size()) + " file(s) already done.");
}

}  // namespace

std::optional<RunFolderPlan> open_run_dir(const RunFolderLog& log, const RunFolderChoice& where,
                                          const CommonRunSettings& settings,
                                          const std::vector<std::string>& given_files,
                                          const RunSettingsText& settings_text) {
    configure_ffmpeg();
    RunFolderPlan plan;
    plan.run_dir = *where.run_dir;
    plan.shard = where.shard_count > 0;
    plan.work_dir = plan.shard ? RunLayout(plan.run_dir).shard(where.shard_index).dir() : plan.run_dir;
    std::vector<std::string> files;
    if (!folder_step(log, [&] { files = lock_run_folder(plan, where, given_files, settings_text); }))
        return std::nullopt;
    const std::vector<std::size_t> indexes = take_share(plan, where, settings, files);
    std::vector<std::string> rechecked;
    if (!folder_step(log, [&] { rechecked = open_journal(plan, where, settings, indexes); }))
        return std::nullopt;
    log_opened(log, plan, where, rechecked);
    return plan;
}

RunTargetOpened open_run_target(const RunFolderLog& log, const RunFolderChoice& where,
                                const CommonRunSettings& settings,
                                const std::vector<std::string>& files,
                                const RunSettingsText& settings_text, const std::string& prefix,
                                RunTarget& target,
                                const std::function<void(const RunFolderPlan&)>& prepare) {
    // Without a run folder, `where.output_dir` must hold a value. `target.plan` stays empty on
    // this path, so the run has no journal.
    if (!where.run_dir) {
        auto run_dir = start_run_folder(log, *where.output_dir, prefix);
        if (!run_dir) return RunTargetOpened::failed;
        target.run_dir = *run_dir;
        target.files = files;
        return RunTargetOpened::ready;
    }
    target.plan = open_run_dir(log, where, settings, files, settings_text);
    if (!target.plan) return RunTargetOpened::failed;
    // Runs with the folder's lock already held. If it throws, `target.plan` stays set, but
    // `run_dir` and `files` of the target are left untouched.
    if (prepare) {
        try {
            prepare(*target.plan);
        } catch (const std::exception& e) {
            log.error(e.what());
            return RunTargetOpened::failed;
        }
    }
    if (where.prepare_only) {
        log.line("Run folder ready.");
        return RunTargetOpened::prepared;
    }
    // For a shard this is the shard's folder, not the run folder that was named.
    target.run_dir = target.plan->work_dir;
    target.files = target.plan->files;
    return RunTargetOpened::ready;
}

bool finish_shard(const RunFolderPlan& plan, const RunTotals& totals) {
    // A stopped shard is not complete, even when its stop came after its last file; nor is one
    // with a file that has no entry (its models could not be loaded, or its entry not written).
    if (!plan.shard || stop_signal_received() ||
        static_cast<std::size_t>(totals.ok + totals.failed) != plan.files.size() ||
        plan.journal->finished_count() != plan.files.size())
        return false;
    write_file_atomically(RunLayout(plan.work_dir).shard_complete(),
                          std::to_string(totals.ok) + " ok\n" + std::to_string(totals.failed) + " failed\n");
    return true;
}

}  // namespace corvane
