#include "core/shards.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/csv.h"
#include "core/inputs.h"
#include "core/manifest.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::string setting(const RunSettingsText& settings, const std::string& key) {
    for (const auto& [k, v] : settings)
        if (k == key) return v;
    return "";
}

std::string relative_to(const std::string& run_dir, const std::string& path) {
    return fs::path(path).lexically_relative(run_dir).string();
}

}  // namespace

std::string shard_dir(const std::string& run_dir, int index) {
    return path_join(path_join(run_dir, "shards"), std::to_string(index));
}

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

    // Every shard must be complete; name each one that is not.
    std::string problems;
    for (int s = 0; s < shards; ++s) {
        if (fs::exists(path_join(shard_dir(run_dir, s), SHARD_COMPLETE_FILE))) continue;
        const auto mine = shard_indexes(files.size(), s, shards);
        std::size_t done = 0;
        for (std::size_t i : mine) done += fs::exists(journal_entry_path(run_dir, i));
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
    std::set<std::string> claimed;                                   // final names taken so far
    std::unordered_map<std::string, std::string> registry;           // digest -> final path
    std::set<std::string> dest_dirs{corpus};
    std::vector<std::pair<std::string, std::string>> moves;         // staged -> final
    std::vector<std::string> removals;                               // staged copies of duplicates

    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!fs::exists(journal_entry_path(run_dir, i))) {
            ++out.failed_files;  // its shard is complete, so the file failed there
            continue;
        }
        SegmentResult result = read_journal_entry(run_dir, i, files[i]);
        const std::string staged_corpus = path_join(shard_dir(run_dir, static_cast<int>(i % shards)), "corpus");
        const std::string sub = fs::path(result.output_dir).lexically_relative(staged_corpus).string();
        const std::string dest = sub == "." || sub.empty() ? corpus : path_join(corpus, sub);
        dest_dirs.insert(dest);

        std::vector<std::string> staged_for(result.records.size());
        if (!result.excerpts.empty()) {
            // The same-stem rule, over the names earlier files (in global order) took.
            const std::string stem = file_stem(result.source);
            std::string variant;
            for (long long n = 1;; ++n) {
                variant = n == 1 ? stem : stem + "_" + std::to_string(n);
                bool taken = false;
                for (const auto& key : result.excerpts)
                    if (claimed.count(path_join(dest, variant + key.name_tail))) taken = true;
                if (!taken) break;
            }
            for (const auto& key : result.excerpts) {
                SegmentRecord& r = result.records[key.record];
                const bool staged = r.status == STATUS_WRITTEN;
                const std::string staged_path = r.output_path;
                const std::string final_path = path_join(dest, variant + key.name_tail);
                std::optional<std::string> first;
                if (dedup && !key.digest.empty()) {
                    auto found = registry.find(key.digest);
                    if (found != registry.end()) first = found->second;
                }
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
                if (dedup && !key.digest.empty()) registry.emplace(key.digest, final_path);
                claimed.insert(final_path);
                moves.emplace_back(staged_path, final_path);
                staged_for[key.record] = staged_path;
                r.output_path = final_path;
            }
        }
        for (std::size_t k = 0; k < result.records.size(); ++k) {
            // Where the shard wrote it, for its feature row.
            if (result.records[k].status == STATUS_WRITTEN)
                out.staged_paths.push_back(relative_to(run_dir, staged_for[k]));
            out.records.push_back(std::move(result.records[k]));
        }
    }

    for (const auto& d : dest_dirs) fs::create_directories(d);
    for (const auto& [from, to] : moves) {
        if (fs::exists(fs::symlink_status(from))) {
            fs::rename(from, to);
        } else if (!fs::exists(fs::symlink_status(to))) {
            throw std::runtime_error("excerpt missing: " + from + " (nor at " + to + ")");
        }
    }
    for (const auto& p : removals) fs::remove(p);
    if (!out.records.empty()) write_manifest(out.records, path_join(run_dir, "manifest.csv"));
    write_file_atomically(path_join(run_dir, MERGED_FILE), "");
    return out;
}

}  // namespace corvane
