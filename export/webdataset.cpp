// WebDataset shards: per split, tars of at most a size and a count, each sample's audio and JSON
// side by side under one key. The reader takes a member's key up to the first dot of its base
// name and groups adjacent members by key, so keys hold no dot and a sample's members follow
// each other.
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "export/export_files.h"
#include "export/format_writers.h"
#include "util/file_names.h"
#include "util/json.h"

namespace corvane::export_detail {

namespace fs = std::filesystem;

namespace {

// A key within the 100 bytes of a ustar name, with room for the extension.
constexpr std::size_t KEY_STEM_BYTES = 80;

// "{ordinal:07d}_{stem}": the ordinal keeps keys unique and in order; the stem, with every byte
// but letters, digits, '-' and '_' made '_', keeps them readable.
std::string sample_key(std::size_t ordinal, const std::string& file_name) {
    char number[16];
    std::snprintf(number, sizeof number, "%07zu_", ordinal);
    std::string key = number;
    const std::string stem = file_stem(file_name);
    for (std::size_t i = 0; i < stem.size() && i < KEY_STEM_BYTES; ++i) {
        const char c = stem[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_';
        key += plain ? c : '_';
    }
    return key;
}

class ShardSeries {
public:
    ShardSeries(const StagedFolder& folder, std::string prefix, const ExportOptions& options)
        : folder_(folder), prefix_(std::move(prefix)), options_(options) {}

    void add(const std::string& key, const std::string& ext, const std::string& audio_path,
             std::uint64_t audio_size, const std::string& json) {
        const std::uint64_t bytes = TarFile::member_bytes(audio_size) + TarFile::member_bytes(json.size());
        if (tar_ && (count_ >= options_.tar_max_count || tar_->size() + bytes + 1024 > options_.tar_max_size))
            close();
        if (!tar_) {
            char name[32];
            std::snprintf(name, sizeof name, "-%06zu.tar", shards_++);
            tar_ = std::make_unique<TarFile>(folder_.file(prefix_ + name));
            count_ = 0;
        }
        tar_->add_file(key + "." + ext, audio_path, audio_size);
        tar_->add_bytes(key + ".json", json);
        ++count_;
    }
    void close() {
        if (tar_) tar_->close();
        tar_.reset();
    }
    std::size_t shards() const { return shards_; }

private:
    const StagedFolder& folder_;
    std::string prefix_;
    const ExportOptions& options_;
    std::unique_ptr<TarFile> tar_;
    std::uint64_t count_ = 0;
    std::size_t shards_ = 0;
};

}  // namespace

ExportWritten write_webdataset(const ExportSource& source, const ExportOptions& options) {
    StagedFolder folder(export_dir(source), "webdataset");
    std::map<std::string, std::unique_ptr<ShardSeries>> series;
    std::map<std::string, std::size_t> ordinals;
    for (const auto& [split, count] : source.splits)
        series[split] = std::make_unique<ShardSeries>(folder, split.empty() ? "data" : split, options);
    for_each_excerpt(source, [&](const ExportExcerpt& e) {
        const std::string path = path_join(source.run_dir, e.file_name);
        const std::uint64_t size = fs::file_size(path);
        const std::string json = "{\"file_name\":" + json_string(e.file_name) + "," +
                                 excerpt_json_members(source, e) + "}";
        const std::string key = sample_key(ordinals[e.split]++, e.file_name);
        series.at(e.split)->add(key, file_extension(e.file_name).substr(1), path, size, json);
    });
    for (auto& [split, s] : series) s->close();
    return {"webdataset", folder.commit(), source.excerpts};
}

}  // namespace corvane::export_detail
