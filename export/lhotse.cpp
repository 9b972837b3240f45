// Lhotse manifests (recordings.jsonl.gz, supervisions.jsonl.gz) with the fields Lhotse
// documents: one recording and one supervision per excerpt, pointing at the excerpt files
// (relative to the run folder: `with_path_prefix` makes them absolute), or, in the source form,
// one recording per source file and a supervision per excerpt at its exact offset there, so
// that nothing needs copying.
#include "audio/audio_shape.h"
#include "core/run_layout.h"
#include "export/export_files.h"
#include "export/format_writers.h"
#include "util/file_names.h"
#include "util/file_io.h"
#include "util/json.h"

namespace corvane::export_detail {

namespace {

constexpr const char* RECORDINGS_FILE = "recordings.jsonl.gz";
constexpr const char* SUPERVISIONS_FILE = "supervisions.jsonl.gz";
constexpr const char* PROCESSING_FILE = "processing.json";

// Two channels give "[0,1]", none give "[]".
std::string channel_list(int channels) {
    std::string out = "[";
    for (int c = 0; c < channels; ++c) out += (c ? "," : "") + std::to_string(c);
    return out + "]";
}

// A supervision's channel: one index, or the list of all.
std::string channel_field(int channels) { return channels == 1 ? "0" : channel_list(channels); }

// Divides frames by the rate instead of taking the manifest's millisecond times, so that a
// duration agrees with its sample count: 33075 frames at 44100 Hz are 0.75. The rate must not be
// zero.
std::string seconds(std::uint64_t frames, int rate) {
    return json_number(static_cast<double>(frames) / static_cast<double>(rate));
}

std::string recording_line(const std::string& id, const std::string& path, int rate, int channels,
                           std::uint64_t frames) {
    return "{\"id\":" + json_string(id) + ",\"sources\":[{\"type\":\"file\",\"channels\":" +
           channel_list(channels) + ",\"source\":" + json_string(path) + "}],\"sampling_rate\":" +
           std::to_string(rate) + ",\"num_samples\":" + std::to_string(frames) +
           ",\"duration\":" + seconds(frames, rate) + ",\"channel_ids\":" + channel_list(channels) + "}\n";
}

std::string supervision_line(const ExportSource& source, const ExportExcerpt& e, const std::string& id,
                             const std::string& recording_id, std::uint64_t start, std::uint64_t frames,
                             int rate, int channels) {
    // The shared members come without braces, so the commas between the parts are placed here: one
    // after the label, one before file_name. An excerpt without audio has no file_name and leaves
    // that member out.
    std::string custom = "{";
    if (source.regions()) custom += "\"label\":" + json_string(e.region_type) + ",";
    custom += excerpt_json_members(source, e);
    if (!e.file_name.empty()) custom += ",\"file_name\":" + json_string(e.file_name);
    custom += "}";
    return "{\"id\":" + json_string(id) + ",\"recording_id\":" + json_string(recording_id) +
           ",\"start\":" + seconds(start, rate) + ",\"duration\":" + seconds(frames, rate) +
           ",\"channel\":" + channel_field(channels) + ",\"custom\":" + custom + "}\n";
}

// "train/x_seg0000": the excerpt's name under the corpus, without its extension.
std::string excerpt_id(const ExportExcerpt& e) {
    // Cuts "corpus/" from "corpus/train/x_seg0000.wav", then the extension. Needs a written
    // excerpt: on an empty file_name substr throws out_of_range.
    std::string id = e.file_name.substr(std::string(RunLayout::CORPUS).size() + 1);
    return id.substr(0, id.size() - file_extension(id).size());
}

}  // namespace

ExportWritten write_lhotse(const ExportSource& source, const ExportOptions&) {
    // Declared before the two streams, so that when something throws they are destroyed first and
    // their files are closed before the folder is removed.
    StagedFolder folder(export_dir(source), "lhotse");
    GzipFile recordings(folder.file(RECORDINGS_FILE));
    GzipFile supervisions(folder.file(SUPERVISIONS_FILE));
    for_each_excerpt(source, [&](const ExportExcerpt& e) {
        // Read from the excerpt file itself, so rate, channels and length are those of the audio
        // as written, not of its source.
        const AudioShape shape = audio_shape(path_join(source.run_dir, e.file_name));
        const std::string id = excerpt_id(e);
        recordings.write(recording_line(id, e.file_name, shape.sample_rate, shape.channels, shape.frames));
        // Both lines share one id, and the supervision spans the whole recording from 0.
        supervisions.write(supervision_line(source, e, id, id, 0, shape.frames, shape.sample_rate,
                                            shape.channels));
    });
    // Each close() writes the end of its gzip stream, so both must come before commit() gives the
    // folder its final name.
    recordings.close();
    supervisions.close();
    return {"lhotse", folder.commit(), source.excerpts};
}

ExportWritten write_lhotse_source(const ExportSource& source, const ExportOptions&) {
    StagedFolder folder(export_dir(source), "lhotse-source");
    GzipFile recordings(folder.file(RECORDINGS_FILE));
    GzipFile supervisions(folder.file(SUPERVISIONS_FILE));
    SourceShapes shapes;
    for_each_excerpt(source, [&](const ExportExcerpt& e) {
        // Compared before load() moves on to this source. As a source's rows stand together, it
        // gets one recording line, however many supervisions follow.
        const bool new_source = shapes.path != e.absolute;
        shapes.load(e.absolute);
        if (new_source)
            recordings.write(recording_line(e.source, e.absolute, shapes.sample_rate, shapes.channels,
                                            shapes.frames));
        // Both ends are converted and then subtracted, so excerpts that meet leave no gap or
        // overlap. At 44100 Hz, 9 to 10 ms runs from frame 396 to 441, which is 45 frames, while 1
        // ms converted alone would give 44.
        const std::uint64_t start = frame_at(e.start_ms, shapes.sample_rate);
        const std::uint64_t end = frame_at(e.end_ms, shapes.sample_rate);
        // The start time tells a source's excerpts apart: one at 1500 ms in a.wav gets the id
        // "a.wav-1500".
        supervisions.write(supervision_line(source, e, e.source + "-" + std::to_string(e.start_ms), e.source,
                                            start, end - start, shapes.sample_rate, shapes.channels));
    });
    recordings.close();
    supervisions.close();
    // The recordings point at the sources as they are, so a loader needs this to reproduce the
    // run's processing. Written before commit(), it appears together with the manifests.
    write_file_atomically(folder.file(PROCESSING_FILE), processing_json(source));
    return {"lhotse-source", folder.commit(), source.excerpts};
}

}  // namespace corvane::export_detail
