#pragma once
// Resumable run folders. A run started with a run folder of its own stores there its settings
// (run.settings), its sorted input list (run.files) and, per finished input file, a journal entry
// (journal/{index}): the file's records and counts, and the names and content digests of its
// excerpts, so that names and duplicates can be decided again later; for a file that failed, its
// failure and what the failed call left written. An entry is written, to a
// temporary name and renamed, only after every excerpt it names is complete. A run started again
// on the folder takes finished files from their entries and ends with the bytes of an
// uninterrupted run; shards of one run share the folder (runs/shards.h).

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runs/run_types.h"
#include "core/run_layout.h"
#include "core/segment_record.h"

namespace corvane {


// The settings that decide a run's output, as "key" -> "value" texts, in a fixed order.
using RunSettingsText = std::vector<std::pair<std::string, std::string>>;

// A run folder that holds another run (other settings, other input files), or a folder that is
// not a run folder and is not empty. The message says what differs.
class RunFolderConflict : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An input's size and modification time (nanoseconds); -1 when unknown.
struct InputStamp {
    long long size = -1, mtime_ns = -1;
    bool operator==(const InputStamp&) const = default;
};
InputStamp input_stamp(const std::string& path);

// An input as run.files keeps it: as given, its absolute path text, and its stamp when the run
// began (unknown in folders of the first form).
struct RunInput {
    std::string path, absolute;
    InputStamp stamp;
};

// Throws RunFolderConflict when `run_dir` is a folder that holds no run and has something in it.
void check_run_folder_is_free(const std::string& run_dir);

// Makes `run_dir` a run folder for these settings and files, or checks that it is one: a missing
// or empty folder gets the settings and the list (written so that of several processes starting
// at once exactly one writes them and the others check against it); a folder that holds them
// must hold the same settings and the same files by absolute path (each added or removed one is
// named). Returns the run's files as it first named them, which the run goes on with. Throws
// RunFolderConflict, or std::filesystem/system errors.
std::vector<std::string> open_run_folder(const std::string& run_dir, const RunSettingsText& settings,
                                         const std::vector<std::string>& files);

// How many of `files` a run folder that holds this very run (the same settings and input files)
// has finished, so that a front end can offer to resume it; nothing when the folder holds no
// run, another run, or cannot be read.
std::optional<std::size_t> files_done_in_run_folder(const std::string& run_dir,
                                                    const RunSettingsText& settings,
                                                    const std::vector<std::string>& files);

// What a run folder holds (for merge). Throw RunFolderConflict when it is not a run folder.
RunSettingsText read_run_settings(const std::string& run_dir);
std::vector<std::string> read_run_files(const std::string& run_dir);
std::vector<RunInput> read_run_inputs(const std::string& run_dir);

// Which of a run's `count` files have an entry, from one listing of the journal folder.
std::vector<bool> journaled_files(const std::string& run_dir, std::size_t count);

// An entry's bytes and their reading. Output paths inside the run folder are stored relative to
// it and read back under `run_dir` as given, so a folder may be reached by another path text.
// What a resume checks before it trusts an entry: the input as it was when its file was done,
// and each excerpt the file wrote (size and MD5 of its bytes). Entries of older forms have none.
struct ExcerptStamp {
    std::string path;
    long long size = 0;
    std::string md5;
};
struct EntryStamps {
    InputStamp input;
    std::vector<ExcerptStamp> excerpts;
};
// The stamps of `source` and of the excerpts `outcome` says were written, read from disk now.
EntryStamps entry_stamps(const std::string& source, const FileOutcome& outcome);

std::string journal_entry_bytes(const std::string& run_dir, std::size_t index,
                                const FileOutcome& outcome, const EntryStamps& stamps = {});
// Throws std::runtime_error for a damaged entry or one of another file. `stamps`, when given,
// receives the entry's stamps (absent in older forms).
FileOutcome read_journal_entry(const std::string& run_dir, std::size_t index,
                               const std::string& source,
                               std::optional<EntryStamps>* stamps = nullptr);

// Sets the stamp run.files keeps for input `index` (a changed input that ran again); the shards'
// rewrites of the shared list take turns.
void update_run_input_stamp(const std::string& run_dir, std::size_t index, const InputStamp& stamp);

// The journal of one process's share of a run folder. `indexes[k]` is the place, in the run's
// whole input list, of file k of the list this process runs.
class RunJournal : public FileJournal {
public:
    RunJournal(std::string run_dir, std::vector<std::string> files, std::vector<std::size_t> indexes);

    std::optional<FileOutcome> finished(std::size_t file) override;
    bool is_finished(std::size_t file) const override { return done_.count(file) != 0; }
    void commit(std::size_t file, const FileOutcome& outcome) override;
    // Appended to `path` (RunLayout::pace() of this process's folder) once set.
    void set_pace_file(std::string path) { pace_file_ = std::move(path); }
    void record_pace(std::size_t file, const PacedFile& paced) override;

    std::size_t finished_count() const { return done_.size(); }
    // Files whose entry is there but cannot be read: they run again.
    std::size_t damaged_count() const { return damaged_.size(); }

    // Forgets the entries of files whose input changed since they were done, or whose excerpts
    // are missing or changed in size (`verify`: in content too), so that those files run again;
    // with `dedup`, after a changed input every later file too. Returns the lines saying why,
    // also for each entry that cannot be read.
    std::vector<std::string> recheck_finished(bool verify, bool dedup);

    // Removes every regular file under `corpus_dir` that no entry names as written (a failed
    // file's entry names those it wrote before failing): excerpts of a file that a killed run was
    // writing, and temporary files. Returns how many.
    std::size_t remove_unfinished_files(const std::string& corpus_dir) const;

private:
    std::string run_dir_;
    std::vector<std::string> files_;
    std::vector<std::size_t> indexes_;
    std::map<std::size_t, FileOutcome> done_;  // by place in this process's list
    std::map<std::size_t, std::optional<EntryStamps>> stamps_;
    std::map<std::size_t, std::string> damaged_;  // by place in this process's list: why
    std::vector<InputStamp> listed_stamps_;  // run.files' stamps, by place in the whole list
    std::string pace_file_;
};

}  // namespace corvane
