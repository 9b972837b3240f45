#pragma once
// Every file and folder of a run folder, named in one place; every room asks RunLayout for a path
// instead of joining a name of its own. A shard's folder (shards/{I}) holds the same kinds of
// output as the run folder, so it is a RunLayout too.
//
//   run.settings, run.files     the run's settings and sorted inputs (runs/run_journal.h)
//   journal/{index:08d}         one entry per finished input
//   corpus/                     the excerpts
//   manifest.csv, features.csv  the tables
//   models.bin                  the models a region run keeps
//   shards/{I}/                 a shard's own output; complete when it has finished; merged
//                               in the run folder once merge has moved the shards' excerpts;
//                               pace.log: each file's audio length and when it was done
//   report_data/, report.html   the report's data and page (report/report_data.h)
//   labels/                     every region of a region run, for review (report/labels.h)
//   slurm/                      job scripts, the jobs submitted, their logs
//   export/{format}/            what `corvane-cli export` wrote (export/run_export.h)
//   .lock                       held by the one process working on the folder (runs/run_lock.h)
//
// To add a file or folder: a name constant and an accessor here; when it is made while a run is
// being set up (before any excerpt), add it to SET_UP_NAMES too, so that a folder holding only
// such names still counts as free for the run that is setting it up.

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

#include "util/file_names.h"

namespace corvane {

class RunLayout {
public:
    static constexpr const char* SETTINGS = "run.settings";
    static constexpr const char* INPUTS = "run.files";
    static constexpr const char* JOURNAL = "journal";
    static constexpr const char* CORPUS = "corpus";
    static constexpr const char* MANIFEST = "manifest.csv";
    static constexpr const char* FEATURES = "features.csv";
    static constexpr const char* FEATURE_ROWS = "features.rows";  // a shard's rows, for merge
    static constexpr const char* PACE = "pace.log";                 // in a shard's folder
    static constexpr const char* MODELS = "models.bin";
    static constexpr const char* SHARDS = "shards";
    static constexpr const char* SHARD_COMPLETE = "complete";
    static constexpr const char* MERGED = "merged";
    static constexpr const char* REPORT_DATA = "report_data";
    static constexpr const char* REPORT_RUN = "run.json";                  // in report_data/
    static constexpr const char* REPORT_SHARDED_RUN = "sharded_run.json";  // in a shard's report_data/
    static constexpr const char* REPORT_FILES = "files";                   // in report_data/
    static constexpr const char* REPORT_PAGE = "report.html";
    static constexpr const char* LABELS = "labels";
    static constexpr const char* LABELS_AUDACITY = "audacity";          // in labels/: {name}.txt
    static constexpr const char* LABELS_RAVEN = "raven";                // in labels/: {name}.selections.txt
    static constexpr const char* LABELS_RAVEN_RUN = "raven_run.selections.txt";  // in labels/
    static constexpr const char* LABELS_STUDIO = "label_studio";        // in labels/
    static constexpr const char* LABELS_STUDIO_TASKS = "tasks.json";    // in labels/label_studio/
    static constexpr const char* LABELS_STUDIO_CONFIG = "config.xml";   // in labels/label_studio/
    static constexpr const char* SLURM = "slurm";
    static constexpr const char* SLURM_SHARDS_SCRIPT = "shards.sbatch";  // in slurm/
    static constexpr const char* SLURM_MERGE_SCRIPT = "merge.sbatch";    // in slurm/
    static constexpr const char* SLURM_JOBS = "jobs";                    // in slurm/
    static constexpr const char* SLURM_LOGS = "logs";                    // in slurm/
    static constexpr const char* LOCK = ".lock";
    static constexpr const char* EXPORTS = "export";
    // What the audiofolder export writes beside the excerpts (its reader wants them there): a run
    // that resumes or merges in the folder keeps them, as it keeps the excerpts.
    static constexpr const char* CORPUS_METADATA = "metadata.csv";
    static constexpr const char* CORPUS_CARD = "README.md";
    static bool is_corpus_export_file(const std::string& base_name) {
        return base_name == CORPUS_METADATA || base_name == CORPUS_CARD;
    }

    // What a folder may hold while a run is being set up in it, besides temporary files
    // ("{name}.tmp-...") of these.
    static constexpr std::array<const char*, 9> SET_UP_NAMES = {SETTINGS, INPUTS, JOURNAL, CORPUS, SHARDS,
                                                                MODELS,   MERGED, SLURM,   LOCK};

    explicit RunLayout(std::string dir) : dir_(std::move(dir)) {}

    const std::string& dir() const { return dir_; }
    std::string settings() const { return at(SETTINGS); }
    std::string inputs() const { return at(INPUTS); }
    std::string journal() const { return at(JOURNAL); }
    std::string journal_entry(std::size_t index) const {
        char name[32];
        std::snprintf(name, sizeof name, "%08zu", index);
        return path_join(journal(), name);
    }
    std::string corpus() const { return at(CORPUS); }
    std::string manifest() const { return at(MANIFEST); }
    std::string features() const { return at(FEATURES); }
    std::string feature_rows() const { return at(FEATURE_ROWS); }
    std::string pace() const { return at(PACE); }
    std::string models() const { return at(MODELS); }
    std::string shards() const { return at(SHARDS); }
    RunLayout shard(int index) const { return RunLayout(path_join(shards(), std::to_string(index))); }
    std::string shard_complete() const { return at(SHARD_COMPLETE); }
    std::string merged() const { return at(MERGED); }
    std::string report_data() const { return at(REPORT_DATA); }
    std::string report_run() const { return path_join(report_data(), REPORT_RUN); }
    std::string report_sharded_run() const { return path_join(report_data(), REPORT_SHARDED_RUN); }
    std::string report_files() const { return path_join(report_data(), REPORT_FILES); }
    std::string report_page() const { return at(REPORT_PAGE); }
    std::string labels() const { return at(LABELS); }
    std::string labels_audacity() const { return path_join(labels(), LABELS_AUDACITY); }
    std::string labels_audacity(const std::string& name) const { return path_join(labels_audacity(), name + ".txt"); }
    std::string labels_raven() const { return path_join(labels(), LABELS_RAVEN); }
    std::string labels_raven(const std::string& name) const {
        return path_join(labels_raven(), name + ".selections.txt");
    }
    std::string labels_raven_run() const { return path_join(labels(), LABELS_RAVEN_RUN); }
    std::string labels_studio() const { return path_join(labels(), LABELS_STUDIO); }
    std::string labels_studio_tasks() const { return path_join(labels_studio(), LABELS_STUDIO_TASKS); }
    std::string labels_studio_config() const { return path_join(labels_studio(), LABELS_STUDIO_CONFIG); }
    std::string slurm() const { return at(SLURM); }
    std::string slurm_shards_script() const { return path_join(slurm(), SLURM_SHARDS_SCRIPT); }
    std::string slurm_merge_script() const { return path_join(slurm(), SLURM_MERGE_SCRIPT); }
    std::string slurm_jobs() const { return path_join(slurm(), SLURM_JOBS); }
    std::string slurm_logs() const { return path_join(slurm(), SLURM_LOGS); }
    std::string lock() const { return at(LOCK); }
    std::string exports() const { return at(EXPORTS); }

private:
    std::string at(const char* name) const { return path_join(dir_, name); }
    std::string dir_;
};

}  // namespace corvane
