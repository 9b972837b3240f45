#include "runs/shards.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/run_layout.h"
#include "util/file_io.h"
#include "core/inputs.h"
#include "core/manifest.h"
#include "core/segment_extractor.h"
#include "runs/run_lock.h"
#include "runs/run_options.h"
#include "report/report.h"
#include "report/report_data.h"
#include "runs/run_lock.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::string setting(const RunSettingsText& settings, const std::string& key) {
    for (const auto& [k, v] : settings)
        if (k == key) return v;
    return "";
}

// Excerpt names after the stem (the tail, or a variant's "_" and digits and then the tail) stay
// within these, so a stem that leaves room for both is never cut; a longer one keeps at least its
// first LONG_STEM_KEEP bytes (fitted_stem: "~" and 8 hex digits, less a cut UTF-8 sequence).
constexpr std::size_t MAX_TAIL = 64;
constexpr std::size_t MAX_VARIANT_SUFFIX = 21;
constexpr std::size_t LONG_STEM_KEEP = MAX_NAME_BYTES - MAX_TAIL - 9 - 3;

// `path` relative to the run folder whose `prefix` ("{run_dir}/") it starts with.
std::string relative_to(const std::string& prefix, const std::string& path) {
    if (path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
    return fs::path(path).lexically_relative(prefix).string();
}

// The folder under a corpus that `dir` is: it lies in the run's corpus (a file with its own
// names) or in its shard's.
std::string corpus_subfolder(const std::string& dir, const std::string& corpus,
                             const std::string& staged_corpus) {
    for (const std::string* root : {&corpus, &staged_corpus}) {
        const fs::path sub = fs::path(dir).lexically_relative(*root);
        if (sub.empty() || *sub.begin() == "..") continue;
        return sub == "." ? std::string() : sub.string();
    }
    throw std::runtime_error(dir + ": not a corpus folder of the run");
}

}  // namespace

std::vector<std::size_t> shard_indexes(std::size_t files, int index, int count) {
    std::vector<std::size_t> out;
    for (std::size_t i = static_cast<std::size_t>(index); i < files; i += static_cast<std::size_t>(count))
        out.push_back(i);
    return out;
}

std::vector<bool> files_with_own_names(const std::vector<std::string>& files,
                                       const std::vector<std::string>& folders) {
    struct Entry {
        const std::string* folder;
        std::string start;  // what every excerpt name of the file begins with
        std::size_t file;
    };
    std::vector<bool> own(files.size(), true);
    std::vector<Entry> entries;
    entries.reserve(files.size());
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::string stem = file_stem(files[k]);
        const bool long_stem = stem.size() + MAX_VARIANT_SUFFIX + MAX_TAIL > MAX_NAME_BYTES;
        if (long_stem) own[k] = false;
        entries.push_back({&folders[k], long_stem ? stem.substr(0, LONG_STEM_KEEP) : stem + "_", k});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(*a.folder, a.start) < std::tie(*b.folder, b.start);
    });
    // In sorted order the beginnings that are prefixes of the current one form a chain: a stack.
    // A file that extends the top shares names with it; the entries below the top were marked
    // when the top was pushed.
    std::vector<const Entry*> chain;
    for (const Entry& e : entries) {
        if (!chain.empty() && *chain.back()->folder != *e.folder) chain.clear();
        while (!chain.empty() && e.start.compare(0, chain.back()->start.size(), chain.back()->start) != 0)
            chain.pop_back();
        if (!chain.empty()) {
            own[e.file] = false;
            own[chain.back()->file] = false;
        }
        chain.push_back(&e);
    }
    return own;
}

namespace {

// A sharded run folder as merge reads it.
struct ShardedRun {
    RunSettingsText settings;
    int shards = 0;
    bool dedup = false;
    std::vector<std::string> files;
    std::vector<bool> journaled;
};

ShardedRun read_sharded_run(const std::string& run_dir) {
    ShardedRun run;
    run.settings = read_run_settings(run_dir);
    const std::string shards_text = setting(run.settings, std::string(SHARD_OPTION.settings_key));
    if (shards_text.empty() || shards_text == "off") {
        if (fs::exists(RunLayout(run_dir).manifest()))
            throw MergeRefused(run_dir + " is not a sharded run: it was started without --shard, and "
                                         "its corpus and manifest are already in place.");
        throw MergeRefused(run_dir + " is not a sharded run: no shard has run in it yet (run each with "
                                     "--shard I/N, then merge).");
    }
    run.shards = std::stoi(shards_text);
    run.dedup = setting(run.settings, std::string(DEDUP_OPTION.settings_key)) == "on";
    run.files = read_run_files(run_dir);
    run.journaled = journaled_files(run_dir, run.files.size());
    return run;
}

[[noreturn]] void refuse_merge(const std::string& run_dir, const std::string& problems) {
    throw MergeRefused("Cannot merge " + run_dir + " yet:" + problems +
                       "\nRun (or resubmit) these shards with the same settings, then merge again.");
}

// Every shard must be complete; the refusal names each one that is not.
void check_shards_complete(const std::string& run_dir, const ShardedRun& run) {
    std::string problems;
    for (int s = 0; s < run.shards; ++s) {
        const RunLayout shard = RunLayout(run_dir).shard(s);
        if (auto holder = run_lock_holder(shard.dir())) {
            problems += "\n  shard " + std::to_string(s) + ": running (process " + std::to_string(*holder) + ")";
            continue;
        }
        if (fs::exists(shard.shard_complete())) continue;
        const auto mine = shard_indexes(run.files.size(), s, run.shards);
        std::size_t done = 0;
        for (std::size_t i : mine) done += run.journaled[i];
        problems += "\n  shard " + std::to_string(s) + ": " +
                    (fs::exists(shard.dir()) ? "incomplete (" + std::to_string(done) + " of " +
                                                   std::to_string(mine.size()) + " file(s) done)"
                                             : std::string("not started"));
    }
    if (!problems.empty()) refuse_merge(run_dir, problems);
}

// What merge will do, decided from the journal alone: every record with its final path, and the
// file system changes that put the excerpts there.
struct MergePlan {
    MergeOutcome outcome;
    std::set<std::string> dest_dirs;                         // folders under the corpus
    std::vector<std::pair<std::string, std::string>> moves;  // staged -> final
    std::vector<std::string> removals;                       // staged copies of duplicates
    std::string problems;  // shards whose journal entries cannot be read: the merge is refused
};

// Plans the files in global order: names by the same-stem rule over the names earlier files
// took, duplicates against the first copy in that order.
class MergePlanner {
public:
    MergePlanner(const std::string& run_dir, const ShardedRun& run)
        : run_dir_(run_dir), run_(run), corpus_(RunLayout(run_dir).corpus()), prefix_(path_join(run_dir, "")) {
        plan_.dest_dirs.insert(corpus_);
        MergeOutcome& out = plan_.outcome;
        out.save_features = setting(run.settings, std::string(FEATURES_OPTION.settings_key)) == "on";
        out.files = run.files.size();
        out.sources = run.files;
        out.errors.resize(run.files.size());
    }

    MergePlan plan() && {
        for (std::size_t i = 0; i < run_.files.size(); ++i) plan_file(i);
        return std::move(plan_);
    }

private:
    void plan_file(std::size_t i) {
        MergeOutcome& out = plan_.outcome;
        if (!run_.journaled[i]) {
            ++out.failed_files;  // its shard is complete, so the file failed there (older shards)
            out.errors[i] = "";
            return;
        }
        // A complete shard whose entry can no longer be read is incomplete after all: it runs
        // the file again (also in a merged run), and nothing is moved before it has.
        FileOutcome outcome;
        try {
            outcome = read_journal_entry(run_dir_, i, run_.files[i]);
        } catch (const std::runtime_error& e) {
            plan_.problems += "\n  shard " + std::to_string(i % run_.shards) + ": incomplete (the journal entry of " +
                              run_.files[i] + " cannot be read: " + e.what() + ")";
            return;
        }
        if (!plan_.problems.empty()) return;  // refused: only the other damaged entries are sought
        // A failed file adds no record, but what it wrote before failing stays, as in one run.
        const FileFailure* failure = outcome.failure ? &*outcome.failure : nullptr;
        if (failure) {
            ++out.failed_files;
            out.errors[i] = failure->error;
        }
        SegmentResult& result = outcome.failure ? outcome.failure->partial : outcome.result;
        const std::string dest = dest_folder(i, result);
        std::vector<std::string> staged_for(result.records.size());
        if (!result.excerpts.empty()) plan_excerpts(i, result, failure, dest, staged_for);
        if (failure) {
            // The write that failed keeps its content's entry at empty text.
            if (run_.dedup && !failure->failed_digest.empty()) registry_.emplace(failure->failed_digest, "");
            return;
        }
        for (std::size_t k = 0; k < result.records.size(); ++k) {
            // Where the shard wrote it, for its feature row.
            if (result.records[k].status == STATUS_WRITTEN)
                out.staged_paths.push_back(relative_to(prefix_, staged_for[k]));
            out.records.push_back(std::move(result.records[k]));
        }
    }

    // The folder under the corpus that file `i` writes into (its split folder, or the corpus).
    std::string dest_folder(std::size_t i, const SegmentResult& result) {
        if (result.output_dir.empty()) return corpus_;  // it failed before making its folder
        const std::string staged_corpus = RunLayout(run_dir_).shard(static_cast<int>(i % run_.shards)).corpus();
        const std::string sub = corpus_subfolder(result.output_dir, corpus_, staged_corpus);
        const std::string dest = sub.empty() ? corpus_ : path_join(corpus_, sub);
        plan_.dest_dirs.insert(dest);
        return dest;
    }

    void plan_excerpts(std::size_t i, SegmentResult& result, const FileFailure* failure, const std::string& dest,
                       std::vector<std::string>& staged_for) {
        std::vector<std::string> tails;
        if (failure) {
            tails = failure->name_tails;
        } else {
            for (const auto& key : result.excerpts) tails.push_back(key.name_tail);
        }
        const std::string variant = first_free_stem(file_stem(result.source), tails, [&](const std::string& name) {
            return claimed_.count(path_join(dest, name)) != 0;
        });
        for (const auto& key : result.excerpts) {
            SegmentRecord& r = result.records[key.record];
            const bool staged = r.status == STATUS_WRITTEN;
            const bool indexed = r.status == STATUS_INDEXED;
            const std::string staged_path = r.output_path;
            const std::string final_path = path_join(dest, variant + key.name_tail);
            std::optional<std::string> first;
            if (run_.dedup && !key.digest.empty()) {
                auto found = registry_.find(key.digest);
                if (found != registry_.end()) first = found->second;
            }
            if (first) {
                if (staged) {
                    plan_.removals.push_back(staged_path);
                    ++plan_.outcome.duplicates_removed;
                }
                r.status = STATUS_SKIPPED_DUPLICATE;
                r.output_path.clear();
                r.duplicate_of = *first;
                continue;
            }
            if (indexed) {
                // Nothing to move; named as a run of the whole list names it, without files
                // in the folder to step around.
                if (run_.dedup && !key.digest.empty())
                    registry_.emplace(key.digest, path_join(dest, result.name_stem + key.name_tail));
                continue;
            }
            if (!staged)
                throw std::runtime_error(RunLayout(run_dir_).journal_entry(i) +
                                         ": a duplicate whose first copy no earlier file holds");
            if (run_.dedup && !key.digest.empty()) registry_.emplace(key.digest, final_path);
            claimed_.insert(final_path);
            plan_.moves.emplace_back(staged_path, final_path);
            staged_for[key.record] = staged_path;
            r.output_path = final_path;
        }
    }

    const std::string& run_dir_;
    const ShardedRun& run_;
    const std::string corpus_;
    // Staged paths come back from the journal as this prefix and their place in the folder.
    const std::string prefix_;
    std::set<std::string> claimed_;                          // final names taken so far
    std::unordered_map<std::string, std::string> registry_;  // digest -> final path
    MergePlan plan_;
};

// Puts the excerpts where the plan says. A system call only for excerpts a shard staged (their
// names depended on other files) and for duplicates: the rest were written in place. Only a
// merge that runs again finds a staged excerpt already in place.
void apply_merge_plan(const std::string& run_dir, const MergePlan& plan) {
    for (const auto& d : plan.dest_dirs) fs::create_directories(d);
    // Names under the corpus: every final path is "{corpus}/" and the name.
    const std::string corpus = RunLayout(run_dir).corpus();
    const std::string corpus_prefix = corpus + "/";
    std::unordered_set<std::string> kept;
    kept.reserve(plan.moves.size());
    for (const auto& [from, to] : plan.moves) {
        kept.insert(to.substr(corpus_prefix.size()));
        if (from == to) continue;
        if (from.compare(0, corpus_prefix.size(), corpus_prefix) == 0)
            throw std::runtime_error("excerpt " + from + " was written in place, but its name is " + to);
        if (::rename(from.c_str(), to.c_str()) == 0) continue;
        const int err = errno;
        struct stat st {};
        if (err != ENOENT) throw std::system_error(err, std::generic_category(), "cannot move " + from + " to " + to);
        if (::lstat(to.c_str(), &st) != 0) throw std::runtime_error("excerpt missing: " + from + " (nor at " + to + ")");
    }
    for (const auto& p : plan.removals)
        if (::unlink(p.c_str()) != 0 && errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), "cannot remove " + p);
    // What killed shards left in the corpus: temporary files, and excerpts of a file they were
    // writing that its next attempt did not write again (it failed earlier, say).
    std::vector<fs::path> stray;
    for (fs::recursive_directory_iterator it(corpus), end; it != end; ++it)
        if (!it->is_directory() && !kept.count(it->path().string().substr(corpus_prefix.size())) &&
            !RunLayout::is_corpus_export_file(it->path().filename().string()))
            stray.push_back(it->path());
    for (const auto& p : stray) fs::remove(p);
}

}  // namespace

MergeOutcome merge_shards(const std::string& run_dir) {
    const ShardedRun run = read_sharded_run(run_dir);
    check_shards_complete(run_dir, run);
    MergePlan plan = MergePlanner(run_dir, run).plan();
    if (!plan.problems.empty()) refuse_merge(run_dir, plan.problems);
    apply_merge_plan(run_dir, plan);
    if (!plan.outcome.records.empty()) write_manifest(plan.outcome.records, RunLayout(run_dir).manifest());
    write_file_atomically(RunLayout(run_dir).merged(), "");
    return std::move(plan.outcome);
}

std::optional<std::string> write_merged_report(const std::string& run_dir, const MergeOutcome& merged) {
    const auto kept = read_sharded_run_report(run_dir);
    if (!kept) return std::nullopt;
    std::vector<ReportFileOutcome> outcomes(merged.sources.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        outcomes[i] = {true, !merged.errors[i], merged.errors[i].value_or("")};
    write_file_atomically(RunLayout(run_dir).report_run(),
                          run_json_text(kept->mode, kept->settings_json, false, merged.sources, outcomes));
    if (!kept->page) return std::nullopt;
    return write_report(run_dir);
}

RunProgress run_progress(const std::string& run_dir) {
    const RunSettingsText settings = read_run_settings(run_dir);
    const std::string shards_text = setting(settings, std::string(SHARD_OPTION.settings_key));
    const std::vector<std::string> files = read_run_files(run_dir);
    const std::vector<bool> journaled = journaled_files(run_dir, files.size());
    RunProgress out;
    out.shards = shards_text.empty() || shards_text == "off" ? 0 : std::stoi(shards_text);
    auto part = [&](int index, const std::vector<std::size_t>& mine, const std::string& folder) {
        ShardProgress p;
        p.index = index;
        p.files = mine.size();
        p.mine = mine;
        p.running = run_lock_holder(folder);
        p.started = p.running.has_value();
        for (std::size_t i : mine) {
            if (!journaled[i]) continue;
            p.started = true;
            // An entry that cannot be read is not done: the shard's next run does the file again.
            try {
                const FileOutcome entry = read_journal_entry(run_dir, i, files[i]);
                if (entry.failure) p.failures.emplace_back(files[i], entry.failure->error);
            } catch (const std::exception& e) {
                p.damaged.emplace_back(files[i], e.what());
                continue;
            }
            ++p.done;
            p.finished.push_back(i);
        }
        return p;
    };
    if (out.shards == 0) {
        std::vector<std::size_t> all(files.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        ShardProgress p = part(-1, all, run_dir);
        p.complete = p.done == p.files && fs::exists(RunLayout(run_dir).manifest()) && !p.running;
        out.merged = p.complete;
        out.parts.push_back(std::move(p));
        return out;
    }
    out.merged = fs::exists(RunLayout(run_dir).merged());
    bool damaged = false;
    out.merging = run_lock_holder(run_dir);
    for (int s = 0; s < out.shards; ++s) {
        const std::string folder = RunLayout(run_dir).shard(s).dir();
        ShardProgress p = part(s, shard_indexes(files.size(), s, out.shards), folder);
        p.complete = fs::exists(RunLayout(folder).shard_complete()) && p.damaged.empty();
        damaged |= !p.damaged.empty();
        out.parts.push_back(std::move(p));
    }
    out.merged &= !damaged;  // its shard runs again, and the run is merged again
    return out;
}

}  // namespace corvane
