/*
 * Decides whether a run folder may be exported and turns its manifest into a stream of excerpts.
 * open_export_source refuses an unfinished folder, then makes one pass over the rows to gather
 * totals, splits and mode into an ExportSource. for_each_excerpt takes that result and makes a
 * further pass, now with the absolute source paths the run recorded, handing each excerpt to the
 * caller. Both go through read_excerpts, so they agree on which rows count. The later pass does
 * not test again whether the run is finished, so its ExportSource should come from
 * open_export_source.
 */
#include "export/export_source.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "core/manifest.h"
#include "core/run_layout.h"
#include "core/segment_record.h"
#include "runs/run_journal.h"
#include "runs/shards.h"
#include "util/file_names.h"
#include "util/text_format.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* CONFIDENCE_COLUMN = "confidence";

std::string manifest_path(const std::string& run_dir) { return RunLayout(run_dir).manifest(); }

// Refuses a folder whose run is not done: a timestamped folder is finished once its manifest is
// there; a run folder of its own when every file is journaled and nothing runs in it; a sharded
// one once merged.
void check_finished(const std::string& run_dir) {
    std::error_code ec;
    if (!fs::is_directory(run_dir, ec)) throw ExportRefused(run_dir + ": no such folder");
    // The settings file marks a run folder of its own; a folder without one is judged only by its
    // manifest, at the end.
    const bool own_folder = fs::exists(RunLayout(run_dir).settings(), ec);
    if (own_folder) {
        RunProgress progress;
        try {
            progress = run_progress(run_dir);
        } catch (const std::exception& e) {
            // Whatever keeps the progress from being read becomes a refusal too, with the folder
            // named in front.
            throw ExportRefused(run_dir + ": " + e.what());
        }
        // The run that has just finished here may still hold its folder: it is this process.
        const long self = static_cast<long>(::getpid());
        if (progress.merging == self) progress.merging.reset();
        for (ShardProgress& p : progress.parts)
            if (p.running == self) {
                // A part held by this process no longer counts as running. Without shards there is
                // no merge to wait for, so `merged` is worked out anew: all files done and a
                // manifest there.
                p.running.reset();
                if (progress.shards == 0)
                    progress.merged = p.done == p.files && fs::exists(manifest_path(run_dir));
            }
        const std::string not_finished = run_dir + ": the run is not finished: ";
        if (progress.merging) throw ExportRefused(not_finished + "its merge is under way");
        if (progress.shards > 0 && !progress.merged)
            throw ExportRefused(not_finished + "its shards are not merged ('corvane-cli merge " + run_dir + "')");
        if (progress.shards == 0 && !progress.merged) {
            // The order of the tests picks the reason: still running, then all files done yet
            // nothing to export, then files missing, as in "3 of 5 files done".
            const ShardProgress& p = progress.parts.front();
            if (p.running) throw ExportRefused(not_finished + "it is running (process " + std::to_string(*p.running) + ")");
            if (p.done == p.files)
                throw ExportRefused(run_dir + ": nothing to export: no file of the run gave a candidate excerpt, so "
                                              "it wrote no manifest.csv");
            throw ExportRefused(not_finished + std::to_string(p.done) + " of " + std::to_string(p.files) +
                                " files done");
        }
    }
    if (!fs::exists(manifest_path(run_dir), ec))
        throw ExportRefused(run_dir + ": the run is not finished: it has no manifest.csv yet");
}

// Ranks 0 to 2 index both the counts and the names in open_export_source, so all three must keep
// one order. -1 stands for a run that did not split, 3 for an unknown label, which is refused
// there.
int split_rank(const std::string& split) {
    if (split == "train") return 0;
    if (split == "val") return 1;
    if (split == "test") return 2;
    return split.empty() ? -1 : 3;
}

// On text that is no number stod throws invalid_argument or out_of_range; both are logic_error,
// which read_excerpts turns into a refusal.
long long ms_of(const std::string& seconds_text) {
    // The manifest's times are whole milliseconds with three decimals.
    return seconds_to_ms(std::stod(seconds_text));
}

// The manifest's rows that an export carries, with their fields parsed.
template <typename Each>
void read_excerpts(const std::string& run_dir, const std::map<std::string, std::string>& absolute,
                   bool& has_confidence, const Each& each) {
    // An optional, so that the reader can be built inside the try block and still live through the
    // loop.
    std::optional<ManifestReader> reader;
    try {
        reader.emplace(manifest_path(run_dir));
    } catch (const std::runtime_error& e) {
        throw ExportRefused(std::string("not a manifest of a run: ") + e.what());
    }
    has_confidence = reader->has_column(CONFIDENCE_COLUMN);
    ManifestLine line;
    // One object serves all rows: `each` gets a reference whose contents change with the next row,
    // so it must copy what it keeps.
    ExportExcerpt e;
    while (reader->next(line)) {
        if (line.status != STATUS_WRITTEN && line.status != STATUS_INDEXED) continue;
        // Only the parsing is guarded; an exception thrown by `each` passes through unchanged.
        try {
            e.segment_index = std::stoll(line.segment_index);
            e.start_ms = ms_of(line.start_sec);
            e.end_ms = ms_of(line.end_sec);
        } catch (const std::logic_error&) {
            throw ExportRefused(manifest_path(run_dir) + ": line " + std::to_string(reader->line_number()) +
                                " holds a number that does not read");
        }
        // The texts are moved, so from here they are read from `e`; `line` is used only for what
        // was not moved, such as output_path.
        e.source = std::move(line.source);
        auto found = absolute.find(e.source);
        e.absolute = found != absolute.end() ? found->second : absolute_path_text(e.source);
        e.split = std::move(line.split);
        e.start_sec = std::move(line.start_sec);
        e.end_sec = std::move(line.end_sec);
        e.dbfs = std::move(line.dbfs);
        e.status = std::move(line.status);
        e.file_name.clear();
        if (e.status == STATUS_WRITTEN) {
            // Named from the run folder, whatever path the folder had when it ran.
            e.file_name = std::string(RunLayout::CORPUS) + "/";
            if (!e.split.empty()) e.file_name += e.split + "/";
            // Split "train" and an output path ending in x_seg0000.wav give
            // "corpus/train/x_seg0000.wav"; without a split the middle part is left out.
            e.file_name += base_name(line.output_path);
        }
        e.region_type = std::move(line.region_type);
        e.arousal = std::move(line.arousal);
        e.valence = std::move(line.valence);
        e.confidence = has_confidence ? reader->field(CONFIDENCE_COLUMN) : "";
        each(e);
    }
}

std::map<std::string, std::string> absolute_paths(const std::string& run_dir, bool own_folder) {
    std::map<std::string, std::string> out;
    if (!own_folder) return out;
    // emplace keeps the first entry when a path is listed twice.
    for (const RunInput& input : read_run_inputs(run_dir)) out.emplace(input.path, input.absolute);
    return out;
}

}  // namespace

std::optional<std::string> ExportSource::setting(const std::string& key) const {
    for (const auto& [k, v] : settings)
        if (k == key) return v;
    return std::nullopt;
}

ExportSource open_export_source(const std::string& run_dir) {
    check_finished(run_dir);
    ExportSource out;
    out.run_dir = run_dir;
    const bool own_folder = fs::exists(RunLayout(run_dir).settings());
    if (own_folder) out.settings = read_run_settings(run_dir);
    bool regions = false, indexed = false;
    // Slot 3 takes an unknown split, which is counted just before the throw and so must lie inside
    // the array.
    std::size_t counts[4] = {0, 0, 0, 0}, unsplit = 0;
    std::string last_source;
    // No recorded paths are passed, as this pass does not look at `absolute`.
    read_excerpts(run_dir, {}, out.has_confidence, [&](const ExportExcerpt& e) {
        ++out.excerpts;
        if (!e.region_type.empty()) regions = true;
        if (e.status == STATUS_INDEXED) indexed = true;
        const int rank = split_rank(e.split);
        if (rank < 0) ++unsplit;
        else ++counts[rank];
        if (rank == 3) throw ExportRefused(manifest_path(run_dir) + ": unknown split '" + e.split + "'");
        // A file's records stand together, so a change of source is a new file.
        if (e.source != last_source) ++out.sources;
        // Only neighbours are compared: rows from a, a, b count as 2 sources, with no set of names
        // to hold in memory.
        last_source = e.source;
    });
    // The run's own setting wins. Without one, a single excerpt with a region type makes it a
    // region run, and a manifest with no excerpts reads as fixed.
    out.mode = out.setting("mode").value_or(std::string(regions ? REGIONS_WORDS.name : FIXED_WORDS.name));
    // One indexed row is enough to mark the run as having no audio.
    out.audio = !indexed;
    if (unsplit > 0) out.splits.emplace_back("", unsplit);
    const char* names[3] = {"train", "val", "test"};
    for (int i = 0; i < 3; ++i)
        if (counts[i] > 0) out.splits.emplace_back(names[i], counts[i]);
    return out;
}

void for_each_excerpt(const ExportSource& source,
                      const std::function<void(const ExportExcerpt&)>& each) {
    // Empty settings stand for a folder that kept none, and then no recorded inputs are read.
    const bool own_folder = !source.settings.empty();
    const auto absolute = absolute_paths(source.run_dir, own_folder);
    // Filled by read_excerpts but not used: `source` already holds the answer.
    bool has_confidence = false;
    read_excerpts(source.run_dir, absolute, has_confidence, each);
}

}  // namespace corvane
