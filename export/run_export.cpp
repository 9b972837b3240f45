/*
 * Turns a list of format names into calls of the matching writers, all fed from one opened run
 * folder. A constant table pairs each name with its writer and with whether it needs the excerpt
 * audio; the refusal for a run without audio and the dispatch both look names up there. The
 * export_detail helpers turn manifest fields into JSON text and times into frame numbers, so that
 * writers sharing them agree.
 */
#include "export/run_export.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio/audio_shape.h"
#include "core/run_layout.h"
#include "export/format_writers.h"
#include "util/file_names.h"
#include "util/json.h"

namespace corvane {

using namespace export_detail;

namespace {

struct Writer {
    std::string_view format;
    bool needs_audio;
    ExportWritten (*write)(const ExportSource&, const ExportOptions&);
};

constexpr Writer WRITERS[] = {
    {"audiofolder", true, write_audiofolder},
    {"webdataset", true, write_webdataset},
    {"lhotse", true, write_lhotse},
    {"lhotse-source", false, write_lhotse_source},
    {"index", false, write_index},
};

// The reference points into the constant table, so it stays valid for the whole program. An
// unknown name throws here, and so also from export_needs_audio and no_audio_refusal.
const Writer& writer(std::string_view format) {
    for (const Writer& w : WRITERS)
        if (w.format == format) return w;
    throw std::invalid_argument("unknown export format '" + std::string(format) + "'");
}

}  // namespace

ExportOptions export_options(const CommonRunSettings& settings) {
    ExportOptions out;
    // Megabytes are decimal: a setting of 500 gives 500,000,000 bytes. The cast comes first so
    // that the product is computed in 64 bits.
    out.tar_max_size = static_cast<std::uint64_t>(settings.tar_max_size_mb) * 1'000'000;
    out.tar_max_count = static_cast<std::uint64_t>(settings.tar_max_count);
    return out;
}

bool export_needs_audio(std::string_view format) { return writer(format).needs_audio; }

std::string no_audio_refusal(const std::vector<std::string>& formats) {
    std::string needing;
    // For webdataset, index and lhotse this collects "webdataset, lhotse"; index needs no audio
    // and is passed over.
    for (const std::string& f : formats)
        if (export_needs_audio(f)) needing += (needing.empty() ? "" : ", ") + f;
    if (needing.empty()) return "";
    return "the run writes no excerpt files (--no-audio), so it cannot be exported as " + needing +
           ": these formats carry the audio files (lhotse-source and index read the sources)";
}

std::vector<ExportWritten> export_run(const std::string& run_dir,
                                      const std::vector<std::string>& formats,
                                      const ExportOptions& options) {
    const ExportSource source = open_export_source(run_dir);
    // Checked for the whole list before the first writer runs, so one format that needs audio
    // refuses the others with it.
    if (!source.audio) {
        const std::string refusal = no_audio_refusal(formats);
        if (!refusal.empty()) throw ExportRefused(run_dir + ": " + refusal);
    }
    std::vector<ExportWritten> out;
    for (const std::string& format : formats) out.push_back(writer(format).write(source, options));
    return out;
}

std::string export_line(const ExportWritten& written) {
    return "Exported " + written.format + ": " + written.path + " (" + std::to_string(written.excerpts) +
           " excerpts)";
}

namespace export_detail {

std::string export_dir(const ExportSource& source) { return RunLayout(source.run_dir).exports(); }

// Hands the text back as it came instead of reprinting the parsed value, so no digit changes.
// "12.5s" becomes null because stod stops after 4 of 5 characters, "nan" because it is not finite;
// text that is no number or lies outside double's range throws a logic_error.
std::string json_number_text(const std::string& text) {
    if (text.empty()) return "null";
    try {
        std::size_t used = 0;
        const double v = std::stod(text, &used);
        if (used != text.size() || !std::isfinite(v)) return "null";
    } catch (const std::logic_error&) {
        return "null";
    }
    // The manifest's text reads as JSON except for a leading '+' or '.', which it never writes.
    return text;
}

// Returns the members without braces, so a caller can put its own in front, as write_webdataset
// does with file_name.
std::string excerpt_json_members(const ExportSource& source, const ExportExcerpt& e) {
    std::string out;
    out += "\"source\":" + json_string(e.source);
    out += ",\"split\":" + (e.split.empty() ? std::string("null") : json_string(e.split));
    out += ",\"segment_index\":" + std::to_string(e.segment_index);
    out += ",\"start_sec\":" + json_number_text(e.start_sec);
    out += ",\"end_sec\":" + json_number_text(e.end_sec);
    out += ",\"dbfs\":" + json_number_text(e.dbfs);
    // Decided by the run and not by the excerpt, so all excerpts of one export have the same keys.
    if (source.regions()) {
        out += ",\"region_type\":" + json_string(e.region_type);
        out += ",\"arousal\":" + json_number_text(e.arousal);
        out += ",\"valence\":" + json_number_text(e.valence);
    }
    if (source.has_confidence) out += ",\"confidence\":" + json_number_text(e.confidence);
    return out;
}

void SourceShapes::load(const std::string& absolute) {
    // Only the last file is remembered, which saves work when excerpts of one source follow each
    // other.
    if (absolute == path) return;
    const AudioShape shape = audio_shape(absolute);
    // Set after audio_shape returns, so a throw leaves the previous path and shape together.
    path = absolute;
    sample_rate = shape.sample_rate;
    channels = shape.channels;
    frames = shape.frames;
}

// Multiplies before dividing, so the result is the floor of the exact position: 15 ms at 44100 Hz
// is 661500 / 1000, frame 661. The steps in processing_json state the same formula.
std::uint64_t frame_at(long long ms, int rate) {
    return static_cast<std::uint64_t>(ms) * static_cast<std::uint64_t>(rate) / 1000;
}

std::string processing_json(const ExportSource& source) {
    auto number_or_null = [&](const char* key) -> std::string {
        const auto v = source.setting(key);
        if (!v || *v == "off") return "null";
        return *v;
    };
    // Three outcomes: null when the setting is absent, true for "on", false for any other text.
    auto flag = [&](const char* key) -> std::string {
        const auto v = source.setting(key);
        if (!v) return "null";
        return *v == "on" ? "true" : "false";
    };
    std::string out = "{\n";
    out += "  \"settings_known\": " + std::string(source.settings.empty() ? "false" : "true") + ",\n";
    out += "  \"resample_hz\": " + number_or_null("resample") + ",\n";
    out += "  \"mono\": " + flag("mono") + ",\n";
    out += "  \"normalize_headroom_db\": " + number_or_null("normalize") + ",\n";
    out += "  \"steps\": [\n"
           "    \"decode the whole source\",\n"
           "    \"resample it to resample_hz, when not null (ffmpeg's default resampler)\",\n"
           "    \"mix it down to one channel, the mean of the channels, when mono\",\n"
           "    \"take the frames from floor(start_ms * rate / 1000) to floor(end_ms * rate / 1000) at the rate it now has\",\n"
           "    \"scale the excerpt so that its largest absolute sample is normalize_headroom_db below full scale, when not null\"\n"
           "  ]\n}\n";
    return out;
}

}  // namespace export_detail

}  // namespace corvane
