// The Hugging Face audiofolder: a metadata.csv beside the excerpts, in each split's folder when
// the run split (audiofolder reads a split's metadata only from inside that split's folder), and
// a dataset card whose YAML names the splits and their folders, so that `datasets` neither
// renames a split nor makes a label of the folder names.
#include <filesystem>
#include <map>
#include <memory>

#include "core/run_layout.h"
#include "export/export_files.h"
#include "export/format_writers.h"
#include "util/csv.h"
#include "util/file_io.h"
#include "util/file_names.h"

namespace corvane::export_detail {

namespace fs = std::filesystem;

namespace {

constexpr const char* METADATA_FILE = RunLayout::CORPUS_METADATA;
constexpr const char* CARD_FILE = RunLayout::CORPUS_CARD;

struct Column {
    const char* name;
    const char* dtype;  // as the card declares it
};

std::vector<Column> columns(const ExportSource& source) {
    std::vector<Column> out = {{"source", "string"},  {"split", "string"},
                               {"segment_index", "int64"}, {"start_sec", "float64"},
                               {"end_sec", "float64"}, {"dbfs", "float64"}};
    if (source.regions()) {
        out.push_back({"region_type", "string"});
        out.push_back({"arousal", "float64"});
        out.push_back({"valence", "float64"});
    }
    if (source.has_confidence) out.push_back({"confidence", "float64"});
    return out;
}

std::vector<std::string> row(const ExportSource& source, const ExportExcerpt& e) {
    std::vector<std::string> out = {base_name(e.file_name), e.source, e.split,
                                    std::to_string(e.segment_index), e.start_sec, e.end_sec, e.dbfs};
    if (source.regions()) {
        out.push_back(e.region_type);
        out.push_back(e.arousal);
        out.push_back(e.valence);
    }
    if (source.has_confidence) out.push_back(e.confidence);
    return out;
}

std::string extension_of(const ExportSource& source) {
    return source.setting("format").value_or("");
}

// What the card says of the run: its mode and the settings it kept.
std::string description(const ExportSource& source) {
    std::string out = source.regions()
                          ? "Excerpts of the regions that a foreground/background classifier found"
                          : "Fixed-length excerpts";
    out += " in " + std::to_string(source.sources) + " source recording(s): " +
           std::to_string(source.excerpts) + " excerpt(s), one row each, made by corvane.\n";
    if (!source.settings.empty()) {
        out += "\nSettings of the run:\n\n";
        for (const auto& [key, value] : source.settings) {
            // How the run was spread over processes does not change what it made.
            if (key == "input_files_md5" || key == "shards") continue;
            out += "- " + key + ": " + value + "\n";
        }
    }
    out += "\nColumns: `audio`, the excerpt; `source`, the recording it was cut from; `start_sec` and "
           "`end_sec`, its place there; `dbfs`, its level before any normalisation";
    if (source.regions())
        out += "; `region_type` (fore, back or backfore), `arousal` and `valence`, as the run predicted them";
    if (source.has_confidence) out += "; `confidence`, the classifier's confidence in the region's type";
    out += ".\n";
    return out;
}

std::string card(const ExportSource& source, const std::string& ext) {
    std::string y = "---\nconfigs:\n- config_name: default\n  drop_labels: true\n  data_files:\n";
    for (const auto& [split, count] : source.splits) {
        const std::string dir = split.empty() ? "" : split + "/";
        y += "  - split: " + (split.empty() ? std::string("train") : split) + "\n    path:\n";
        // Quoted: a bare leading '*' is a YAML alias.
        y += "    - \"" + dir + "*." + ext + "\"\n";
        y += "    - \"" + dir + METADATA_FILE + "\"\n";
    }
    y += "dataset_info:\n  features:\n  - name: audio\n    dtype: audio\n";
    for (const Column& c : columns(source))
        y += "  - name: " + std::string(c.name) + "\n    dtype: " + c.dtype + "\n";
    y += "  splits:\n";
    for (const auto& [split, count] : source.splits)
        y += "  - name: " + (split.empty() ? std::string("train") : split) +
             "\n    num_examples: " + std::to_string(count) + "\n";
    // No folder name in the card: the same run gives the same bytes wherever its folder lies.
    y += std::string("---\n\n# ") + (source.regions() ? "Region" : "Fixed-length") +
         " excerpts\n\n" + description(source);
    return y;
}

}  // namespace

ExportWritten write_audiofolder(const ExportSource& source, const ExportOptions&) {
    const std::string corpus = RunLayout(source.run_dir).corpus();
    std::string ext = extension_of(source);
    struct Open {
        std::unique_ptr<OutputFile> file;
        std::string partial, final;
    };
    std::map<std::string, Open> files;  // by split
    std::vector<std::string> header = {"file_name"};
    for (const Column& c : columns(source)) header.emplace_back(c.name);
    for (const auto& [split, count] : source.splits) {
        const std::string dir = split.empty() ? corpus : path_join(corpus, split);
        fs::create_directories(dir);
        Open& o = files[split];
        o.final = path_join(dir, METADATA_FILE);
        o.partial = path_join(dir, std::string(".") + METADATA_FILE + ".partial");
        o.file = std::make_unique<OutputFile>(o.partial);
        o.file->write(csv_row(header));
    }
    for_each_excerpt(source, [&](const ExportExcerpt& e) {
        if (ext.empty()) ext = file_extension(e.file_name).substr(1);
        files.at(e.split).file->write(csv_row(row(source, e)));
    });
    for (auto& [split, o] : files) {
        o.file->close();
        fs::rename(o.partial, o.final);
    }
    if (ext.empty()) ext = "wav";
    write_file_atomically(path_join(corpus, CARD_FILE), card(source, ext));
    return {"audiofolder", corpus, source.excerpts};
}

}  // namespace corvane::export_detail
