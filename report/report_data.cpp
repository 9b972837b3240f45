/*
 * Keeps on disk what the report is later drawn from: one JSON sidecar per source with its waveform
 * levels and any regions, and one JSON text for the whole run. During a run the recorder parks a
 * source's regions, joins them to the levels once its audio is decoded, and notes each outcome by
 * position. Regions must arrive before their source is decoded, or its sidecar is written without
 * them. One mutex guards the parked regions and the outcomes, while levels are computed and files
 * written outside it. Finishing writes the run text first, then builds the page from these files.
 */
#include "report/report_data.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/run_layout.h"
#include "core/run_words.h"
#include "util/file_io.h"
#include "core/inputs.h"
#include "util/json.h"
#include "util/md5.h"
#include "util/version.h"
#include "report/report.h"

namespace corvane {

namespace fs = std::filesystem;

// The digest turns a source path of whatever length or characters into a flat file name, and the
// same source text leads writer and reader to the same file.
std::string file_sidecar_path(const std::string& run_dir, const std::string& source) {
    return path_join(RunLayout(run_dir).report_files(),
                     md5_hex(source) + ".json");
}

void write_file_sidecar(const std::string& run_dir, const FileSidecar& sidecar, bool durable) {
    std::string text = "{\"source\":" + json_string(sidecar.source, true) +
                       ",\"duration_ms\":" + std::to_string(sidecar.envelope.duration_ms) +
                       ",\"frame_ms\":" + std::to_string(sidecar.envelope.frame_ms) +
                       ",\"peak\":\"" + base64_encode(sidecar.envelope.peak) + "\",\"rms\":\"" +
                       base64_encode(sidecar.envelope.rms) + "\"";
    // An empty array is written when regions were kept but none found; without the key, none were
    // kept. The reader restores has_regions from this difference.
    if (sidecar.has_regions) {
        text += ",\"regions\":[";
        for (std::size_t i = 0; i < sidecar.regions.size(); ++i) {
            const ReportRegion& r = sidecar.regions[i];
            if (i) text += ',';
            // Items carry no names, so their order here must match the indexes in
            // read_file_sidecar.
            text += "[" + json_string(r.type, true) + "," + json_number(r.start) + "," +
                    json_number(r.end) + "," + json_number(r.arousal) + "," +
                    json_number(r.valence);
            // A sixth item only when there is one, so sidecars of runs without keep their bytes.
            if (r.confidence) text += "," + json_number(*r.confidence);
            text += "]";
        }
        text += "]";
    }
    text += "}\n";
    const std::string path = file_sidecar_path(run_dir, sidecar.source);
    fs::create_directories(fs::path(path).parent_path());
    // For the report alone a cache: a file torn by a crash is read as missing, so no fsync per file.
    write_file_atomically(path, text, durable);
}

namespace {

// A damaged or unreadable sidecar is as good as none: the page is drawn without it.
std::optional<std::string> read_small_file(const std::string& path) {
    try {
        return read_file_if_present(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// A whole number within [0, limit], or -1: a damaged file's 1e300 must not overflow the cast.
long long count_or_minus_one(const JsonValue& value, double limit) {
    const double x = value.number_or(-1);
    // A fraction is cut off, so 12.7 gives 12; NaN fails both comparisons and gives -1.
    return x >= 0 && x <= limit ? static_cast<long long>(x) : -1;
}

}  // namespace

std::optional<FileSidecar> read_file_sidecar(const std::string& run_dir, const std::string& source) {
    auto text = read_small_file(file_sidecar_path(run_dir, source));
    if (!text) return std::nullopt;
    try {
        const JsonValue doc = json_parse(*text);
        // The digest only picks the file; the stored source decides, so a sidecar that names
        // another source counts as missing.
        if (doc["source"].string_or_empty() != source) return std::nullopt;
        FileSidecar sidecar;
        sidecar.source = source;
        Envelope& env = sidecar.envelope;
        env.duration_ms = count_or_minus_one(doc["duration_ms"], 1e15);
        // Written by compute_envelope: at most ENVELOPE_MAX_FRAMES frames, so merging all of
        // them keeps frame_ms within an int.
        env.frame_ms = static_cast<int>(count_or_minus_one(doc["frame_ms"], 2e6));
        env.peak = base64_decode(doc["peak"].string_or_empty());
        env.rms = base64_decode(doc["rms"].string_or_empty());
        // Rejects the -1 of a bad count and a frame length of zero; peak and rms must pair up
        // frame by frame.
        if (env.duration_ms < 0 || env.frame_ms <= 0 || env.peak.size() != env.rms.size() ||
            env.peak.size() > ENVELOPE_MAX_FRAMES)
            return std::nullopt;
        // Without an array here the levels are still used, but one malformed region discards the
        // whole sidecar, levels included.
        if (doc["regions"].is_array()) {
            sidecar.has_regions = true;
            for (const JsonValue& r : doc["regions"].items()) {
                const auto& f = r.items();
                if ((f.size() != 5 && f.size() != 6) || !f[0].is_string()) return std::nullopt;
                sidecar.regions.push_back({f[0].string_or_empty(), f[1].number_or(0),
                                           f[2].number_or(0), f[3].number_or(0),
                                           f[4].number_or(0), std::nullopt});
                if (f.size() == 6) {
                    const double c = f[5].number_or(-1);
                    // Written as a negation so that NaN is refused too; an item that is not a
                    // number becomes -1 and fails as well.
                    if (!(c >= 0 && c <= 1)) return std::nullopt;
                    sidecar.regions.back().confidence = c;
                }
            }
        }
        return sidecar;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The outcomes are sized from the member, since the parameter has been moved from by then. Members
// are initialised in declaration order, so audio_files_ has to be declared before outcomes_.
RunReportRecorder::RunReportRecorder(std::string run_dir, std::string mode,
                                     std::string settings_json,
                                     std::vector<std::string> audio_files)
    : run_dir_(std::move(run_dir)),
      mode_(std::move(mode)),
      settings_json_(std::move(settings_json)),
      audio_files_(std::move(audio_files)),
      outcomes_(audio_files_.size()) {}

void RunReportRecorder::regions_found(const std::string& source,
                                      std::vector<ReportRegion> regions) {
    std::lock_guard lock(mutex_);
    pending_regions_.emplace_back(source, std::move(regions));
}

void RunReportRecorder::clip_decoded(const std::string& source, const SpooledAudio& audio) {
    FileSidecar sidecar;
    sidecar.source = source;
    // Computed before the lock is taken, so other threads need not wait for it.
    sidecar.envelope = compute_envelope(audio);
    {
        std::lock_guard lock(mutex_);
        // Takes the oldest entry for this source and removes it, so a source queued twice gives
        // one set to each decode. The loop must stop after the erase, which invalidates the
        // iterator.
        for (auto it = pending_regions_.begin(); it != pending_regions_.end(); ++it) {
            if (it->first != source) continue;
            sidecar.has_regions = true;
            sidecar.regions = std::move(it->second);
            pending_regions_.erase(it);
            break;
        }
    }
    try {
        write_file_sidecar(run_dir_, sidecar, durable_);
    } catch (const std::exception&) {
        // Without its sidecar a file would be missing from labels/ without a word: it fails.
        if (durable_) throw;
    }
}

// The index is the source's position in audio_files_; one out of range is ignored, and a repeated
// call replaces the earlier outcome.
void RunReportRecorder::file_outcome(std::size_t index, bool ok, const std::string& error) {
    std::lock_guard lock(mutex_);
    if (index >= outcomes_.size()) return;
    outcomes_[index] = {true, ok, error};
}

// Inserts settings_json unquoted, so it must already be valid JSON. Sources and outcomes are
// matched by position, and error text is written only for a failed file.
std::string run_json_text(const std::string& mode, const std::string& settings_json, bool stopped,
                          const std::vector<std::string>& audio_files,
                          const std::vector<ReportFileOutcome>& outcomes) {
    // The release that made the run; run.settings stays without it, so that a run folder resumes
    // with any release.
    std::string text = "{\"format\":1,\"corvane_version\":" + json_string(std::string(corvane_version())) +
                       ",\"mode\":" + json_string(mode) + ",\"settings\":" + settings_json +
                       ",\"stopped\":" + json_bool(stopped) + ",\"files\":[";
    for (std::size_t i = 0; i < audio_files.size(); ++i) {
        const ReportFileOutcome o = i < outcomes.size() ? outcomes[i] : ReportFileOutcome{};
        if (i) text += ",\n";
        text += "{\"source\":" + json_string(audio_files[i], true) + ",\"outcome\":";
        if (!o.handled)
            text += "\"not_run\"";
        else if (o.ok)
            text += "\"ok\"";
        else
            text += "\"failed\",\"error\":" + json_string(o.error, true);
        text += "}";
    }
    return text + "]}\n";
}

namespace {

const char* const NO_PAGE_END = ",\"page\":false}\n";

// Only a run without a page gets a "page" key. The reader matches this text byte for byte, so both
// must change together.
std::string sharded_run_text(const std::string& mode, const std::string& settings_json, bool page) {
    return "{\"mode\":" + json_string(mode) + ",\"settings\":" + settings_json + (page ? "}\n" : NO_PAGE_END);
}

}  // namespace

// Gives nothing when the file is missing or unreadable, but throws when it is there and fits no
// known mode and ending.
std::optional<ShardedRunReport> read_sharded_run_report(const std::string& run_dir) {
    auto text = read_small_file(RunLayout(run_dir).report_sharded_run());
    if (!text) return std::nullopt;
    // The settings' exact text, as a one-machine run's run.json holds it.
    for (const ModeWords& words : MODE_WORDS) {
        const std::string mode(words.name);
        const std::string head = "{\"mode\":" + json_string(mode) + ",\"settings\":";
        if (text->rfind(head, 0) != 0) continue;
        // The longer ending goes first because it also ends in the shorter one. With settings
        // {"a":1} and no page, trying the shorter first would return {"a":1},"page":false as
        // settings and report a page. The size check keeps head and ending from overlapping.
        for (const std::string& end : {std::string(NO_PAGE_END), std::string("}\n")})
            if (text->size() >= head.size() + end.size() &&
                text->compare(text->size() - end.size(), end.size(), end) == 0)
                return ShardedRunReport{mode, text->substr(head.size(), text->size() - head.size() - end.size()),
                                        end == "}\n"};
    }
    throw std::runtime_error(RunLayout(run_dir).report_sharded_run() + ": damaged");
}

std::string RunReportRecorder::finish(bool stopped) {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        // Drops regions whose source was never decoded.
        pending_regions_.clear();
        text = shard_ ? sharded_run_text(mode_, settings_json_, page_)
                      : run_json_text(mode_, settings_json_, stopped, audio_files_, outcomes_);
    }
    const std::string dir = RunLayout(run_dir_).report_data();
    fs::create_directories(dir);
    // Must come before write_report, which reads run.json back for mode, settings and outcomes. A
    // shard writes its own file instead, without outcomes or the stopped flag, and returns an
    // empty path.
    write_file_atomically(shard_ ? RunLayout(run_dir_).report_sharded_run() : RunLayout(run_dir_).report_run(), text);
    if (shard_ || !page_) return "";
    return write_report(run_dir_);
}

}  // namespace corvane
