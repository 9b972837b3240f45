#pragma once
// Every region a region run found, for review in the tools people label audio with. A run folder
// that kept its regions (runs with --labels or --report: report_data/) gets, under labels/:
//
//   labels/audacity/{name}.txt          an Audacity label track per source file
//   labels/raven/{name}.selections.txt  a Raven selection table per source file
//   labels/raven_run.selections.txt     one Raven selection table for the run (Begin Path,
//                                       File Offset (s))
//   labels/label_studio/tasks.json      Label Studio tasks, one per source file, the regions as
//                                       predictions; config.xml is the labelling set-up they fit
//
// {name} is the source's stem; a stem that an earlier file of the run already has gets "_2",
// "_3"... Every region is there, whatever became of it: its type, its confidence when the run
// gave one, and the statuses of its candidates in manifest.csv ("skipped_wrong_type" for a
// region of a type the run did not export), so a reviewer sees what was dropped and why.
// An Audacity label reads "{type} {confidence} {statuses}" (e.g. "fore 0.932 written"): its
// first word is the label, which build-tables --labels reads back; the rest is a note.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "report/report_data.h"
#include "util/json.h"

namespace corvane {

// The words a reviewer may give a region: the three types, and "none" for not one of them.
inline constexpr const char* REVIEW_LABELS[] = {"fore", "back", "backfore", "none"};
// The status of a region of a type the run did not export (it has no manifest line).
inline constexpr const char* STATUS_WRONG_TYPE = "skipped_wrong_type";
// The band the classifier hears (it analyses at 22050 Hz), for the tables' frequency columns.
inline constexpr double LABEL_HIGH_FREQ_HZ = 11025.0;

// A candidate of the manifest, as far as labels need it.
struct CandidateMark {
    double start = 0.0;
    std::string type;
    std::string status;
};

// The statuses of each region's candidates, in order, joined by "+" when they differ (tiles): a
// candidate belongs to the region of its type that holds its start. A region with none has
// STATUS_WRONG_TYPE when `exported_types` is known and lacks its type, else is empty.
std::vector<std::string> region_statuses(const std::vector<ReportRegion>& regions,
                                         const std::vector<CandidateMark>& candidates,
                                         const std::optional<std::set<std::string>>& exported_types);

// The types a run exported, from its settings as run.json keeps them; nothing when unknown.
std::optional<std::set<std::string>> exported_types(const JsonValue& settings);

// The names of the label files of `sources`, in order: each stem, with "_2", "_3"... after a
// stem an earlier source already has.
std::vector<std::string> label_file_names(const std::vector<std::string>& sources);

// A source as the run-wide Raven table's Begin Path gives it: absolute, in the escaped form of
// a tab-separated field when it is not UTF-8.
std::string label_begin_path(const std::string& source);

struct LabelRegion {
    double start = 0.0, end = 0.0;
    std::string label;
    std::optional<double> confidence;
    std::string status;
};

struct LabelFile {
    std::string source;         // as the run was given it
    std::string name;           // of its files under labels/
    double duration_sec = 0.0;  // of the decoded audio
    std::vector<LabelRegion> regions;
};

// "fore 0.932 written": the label, the confidence with three decimals (left out when unknown)
// and the status (left out when empty).
std::string review_label_text(const LabelRegion& region);

// The files of `run_dir` that kept their regions, in run order, with their candidates' statuses
// from manifest.csv. Throws std::runtime_error when the folder kept no regions.
std::vector<LabelFile> read_label_files(const std::string& run_dir);

// The three formats (above). A run-wide Raven table lays the files end to end in the order
// given, as Raven shows a sequence of them: "Begin Time (s)" counts from the first file's start,
// "File Offset (s)" from the region's own file's. Both tables end a region at its file's end (the
// last analysis window runs past it); the label track and the tasks keep the region's own bounds.
// build-tables --labels reads either back onto the same windows.
std::string audacity_track(const LabelFile& file);
std::string raven_table(const std::vector<LabelFile>& files, bool run_wide);
std::string label_studio_tasks(const std::vector<LabelFile>& files);
extern const char* const LABEL_STUDIO_CONFIG;

// Writes labels/ of `run_dir` (each file whole, under a temporary name) and returns how many
// source files it holds. Throws as read_label_files does, or with the system's error.
std::size_t write_labels(const std::string& run_dir);

}  // namespace corvane
