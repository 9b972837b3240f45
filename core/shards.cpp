/*
 * Merges what the shards of one run staged in their own folders into a single corpus and manifest,
 * with names and duplicates settled as one run over the whole list would settle them.
 * `merge_shards` refuses until each shard has its completion mark, then walks the journal in
 * global file order, choosing final names and queueing moves and removals in memory. Only after
 * that walk come the directories, moves, removals, manifest and, last, the merged mark. That order
 * lets a merge that was cut short be run again.
 */
#include "core/shards.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>

#include "core/csv.h"
#include "core/inputs.h"
#include "core/manifest.h"
#include "core/segment_extractor.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A missing key reads as empty text, which is why the merge treats an absent "shards" setting like
// "off".
std::string setting(const RunSettingsText& settings, const std::string& key) {
    for (const auto& [k, v] : settings)
        if (k == key) return v;
    return "";
}

// `path` relative to the run folder whose `prefix` ("{run_dir}/") it starts with.
std::string relative_to(const std::string& prefix, const std::string& path) {
    if (path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
    return fs::path(path).lexically_relative(prefix).string();
}

}  // namespace

std::string shard_dir(const std::string& run_dir, int index) {
    return path_join(path_join(run_dir, "shards"), std::to_string(index));
}

// Deals the files out in turn: 7 files over 3 shards give shard 1 the files 1 and 4. The merge
// finds a file's shard again as `i % shards`, so the two must change together. `count` must be
// above 0, or the loop would not advance.
std::vector<std::size_t> shard_indexes(std::size_t files, int index, int count) {
    std::vector<std::size_t> out;
    for (std::size_t i = static_cast<std::size_t>(index); i < files; i += static_cast<std::size_t>(count))
        out.push_back(i);
    return out;
}

MergeOutcome merge_shards(const std::string& run_dir) {
    const RunSettingsText settings = read_run_settings(run_dir);
    const std::string shards_text = setting(settings, "shards");
    if (shards_text.empty() || shards_text == "off")
        throw MergeRefused(run_dir + " is not a sharded run: it was started without --shard, and "
                                     "its corpus and manifest are already in place.");
    const int shards = std::stoi(shards_text);
    const bool dedup = setting(settings, "dedup") == "on";
    const std::vector<std::string> files = read_run_files(run_dir);
    const std::vector<bool> journaled = journaled_files(run_dir, files.size());

    // Every shard must be complete; name each one that is not.
    std::string problems;
    for (int s = 0; s < shards; ++s) {
        // The mark alone decides; the journal count below only words the message. A complete shard
        // may still have files without a journal entry.
        if (fs::exists(path_join(shard_dir(run_dir, s), SHARD_COMPLETE_FILE))) continue;
        const auto mine = shard_indexes(files.size(), s, shards);
        std::size_t done = 0;
        for (std::size_t i : mine) done += journaled[i];
        problems += "\n  shard " + std::to_string(s) + ": " +
                    (fs::exists(shard_dir(run_dir, s))
                         ? "incomplete (" + std::to_string(done) + " of " + std::to_string(mine.size()) +
                               " file(s) done)"
                         : std::string("not started"));
    }
    if (!problems.empty())
        throw MergeRefused("Cannot merge " + run_dir + " yet:" + problems +
                           "\nRun (or resubmit) these shards with the same settings, then merge again.");

    MergeOutcome out;
    out.save_features = setting(settings, "features") == "on";
    out.files = files.size();
    const std::string corpus = path_join(run_dir, "corpus");
    // Staged paths come back from the journal as this prefix and their place in the folder.
    const std::string prefix = path_join(run_dir, "");
    std::set<std::string> claimed;                                   // final names taken so far
    std::unordered_map<std::string, std::string> registry;           // digest -> final path
    std::set<std::string> dest_dirs{corpus};
    std::vector<std::pair<std::string, std::string>> moves;         // staged -> final
    std::vector<std::string> removals;                               // staged copies of duplicates

    // Global list order, not shard by shard: the first file to reach a name or a digest keeps it,
    // so another order would give other names and duplicates.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!journaled[i]) {
            ++out.failed_files;  // its shard is complete, so the file failed there (older shards)
            continue;
        }
        FileOutcome outcome = read_journal_entry(run_dir, i, files[i]);
        // A failed file adds no record, but what it wrote before failing stays, as in one run.
        const FileFailure* failure = outcome.failure ? &*outcome.failure : nullptr;
        if (failure) ++out.failed_files;
        SegmentResult& result = outcome.failure ? outcome.failure->partial : outcome.result;

        std::string dest = corpus;
        if (!result.output_dir.empty()) {  // empty: it failed before making its folder
            const std::string staged_corpus = path_join(shard_dir(run_dir, static_cast<int>(i % shards)), "corpus");
            // Keeps the split subfolder: "run/shards/1/corpus/val" becomes "val" and lands in
            // "run/corpus/val". Without a split the result is "." and the corpus folder itself is
            // used.
            const std::string sub = fs::path(result.output_dir).lexically_relative(staged_corpus).string();
            if (sub != "." && !sub.empty()) dest = path_join(corpus, sub);
            dest_dirs.insert(dest);
        }
        std::vector<std::string> staged_for(result.records.size());
        if (!result.excerpts.empty()) {
            // The same-stem rule, over the names earlier files (in global order) took.
            std::vector<std::string> tails;
            if (failure) {
                // The stem of a failed file was chosen over all the excerpts it was to write,
                // including those never reached, so the choice is repeated over the same tails.
                tails = failure->name_tails;
            } else {
                for (const auto& key : result.excerpts) tails.push_back(key.name_tail);
            }
            // Looks in `claimed`, not on disk, where a second merge would meet the excerpts of the
            // first and pick `x_2` for what is already `x`.
            const std::string variant =
                first_free_stem(file_stem(result.source), tails, [&](const std::string& name) {
                    return claimed.count(path_join(dest, name)) != 0;
                });
            for (const auto& key : result.excerpts) {
                SegmentRecord& r = result.records[key.record];
                // Status and path are taken before the record is rewritten below.
                const bool staged = r.status == STATUS_WRITTEN;
                const std::string staged_path = r.output_path;
                const std::string final_path = path_join(dest, variant + key.name_tail);
                std::optional<std::string> first;
                if (dedup && !key.digest.empty()) {
                    auto found = registry.find(key.digest);
                    if (found != registry.end()) first = found->second;
                }
                // An entry counts as found even when its text is empty, as after a failed write;
                // hence the optional. An excerpt one shard wrote can turn out to repeat an earlier
                // file of another shard, and its staged copy is then queued for removal.
                if (first) {
                    if (staged) {
                        removals.push_back(staged_path);
                        ++out.duplicates_removed;
                    }
                    r.status = STATUS_SKIPPED_DUPLICATE;
                    r.output_path.clear();
                    r.duplicate_of = *first;
                    continue;
                }
                if (!staged)
                    throw std::runtime_error(journal_entry_path(run_dir, i) +
                                             ": a duplicate whose first copy no earlier file holds");
                // Runs for failed files too, so later copies of what they wrote count as
                // duplicates.
                if (dedup && !key.digest.empty()) registry.emplace(key.digest, final_path);
                claimed.insert(final_path);
                moves.emplace_back(staged_path, final_path);
                staged_for[key.record] = staged_path;
                r.output_path = final_path;
            }
        }
        if (failure) {
            // The write that failed keeps its content's entry at empty text.
            if (dedup && !failure->failed_digest.empty()) registry.emplace(failure->failed_digest, "");
            continue;
        }
        // One staged path per written record, in record order, so the k-th path belongs to the
        // k-th written record of `out.records`.
        for (std::size_t k = 0; k < result.records.size(); ++k) {
            // Where the shard wrote it, for its feature row.
            if (result.records[k].status == STATUS_WRITTEN)
                out.staged_paths.push_back(relative_to(prefix, staged_for[k]));
            out.records.push_back(std::move(result.records[k]));
        }
    }

    for (const auto& d : dest_dirs) fs::create_directories(d);
    // One system call per excerpt: merge time grows with the excerpts. Only a merge that runs
    // again finds an excerpt already in place.
    for (const auto& [from, to] : moves) {
        if (::rename(from.c_str(), to.c_str()) == 0) continue;
        // Saved at once, since later calls may overwrite errno. ENOENT with the target present
        // means an earlier merge moved this one: cut short after 3 of 5 moves, the next merge
        // passes over those 3 and moves the other 2.
        const int err = errno;
        struct stat st {};
        if (err != ENOENT) throw std::system_error(err, std::generic_category(), "cannot move " + from + " to " + to);
        if (::lstat(to.c_str(), &st) != 0) throw std::runtime_error("excerpt missing: " + from + " (nor at " + to + ")");
    }
    for (const auto& p : removals)
        if (::unlink(p.c_str()) != 0 && errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), "cannot remove " + p);
    if (!out.records.empty()) write_manifest(out.records, path_join(run_dir, "manifest.csv"));
    // Written last, so a merge that fails earlier does not set the mark.
    write_file_atomically(path_join(run_dir, MERGED_FILE), "");
    return out;
}

}  // namespace corvane
