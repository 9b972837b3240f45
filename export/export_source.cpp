#include "export/export_source.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/manifest.h"
#include "core/run_layout.h"
#include "core/segment_record.h"
#include "runs/run_journal.h"
#include "runs/shards.h"
#include "util/file_names.h"
#include "util/path_text.h"
#include "util/text_format.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MANIFEST_COLUMNS = std::size(MANIFEST_HEADER);
constexpr const char* CONFIDENCE_COLUMN = "confidence";
constexpr std::size_t READ_CHUNK = 1 << 20;

// manifest.csv row by row, in the text form the run wrote (minimal quoting, CR LF).
class ManifestRows {
public:
    explicit ManifestRows(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "rb")) {
        if (!file_) throw std::system_error(errno, std::generic_category(), path);
        buffer_.resize(READ_CHUNK);
    }
    ~ManifestRows() { std::fclose(file_); }
    ManifestRows(const ManifestRows&) = delete;
    ManifestRows& operator=(const ManifestRows&) = delete;

    // The next row's fields; false at the end of the file.
    bool next(std::vector<std::string>& fields) {
        fields.clear();
        std::string field;
        bool quoted = false, any = false;
        for (;;) {
            const int c = get();
            if (c < 0) {
                if (quoted) throw std::runtime_error(path_ + ": a quoted field does not end");
                if (any) fields.push_back(std::move(field));
                return any;
            }
            any = true;
            if (quoted) {
                if (c != '"') field += static_cast<char>(c);
                else if (peek() == '"') { get(); field += '"'; }
                else quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == ',') {
                fields.push_back(std::move(field));
                field.clear();
            } else if (c == '\n' || c == '\r') {
                if (c == '\r' && peek() == '\n') get();
                fields.push_back(std::move(field));
                return true;
            } else {
                field += static_cast<char>(c);
            }
        }
    }

private:
    int get() {
        if (pos_ == end_ && !fill()) return -1;
        return static_cast<unsigned char>(buffer_[pos_++]);
    }
    int peek() {
        if (pos_ == end_ && !fill()) return -1;
        return static_cast<unsigned char>(buffer_[pos_]);
    }
    bool fill() {
        end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        pos_ = 0;
        if (end_ == 0 && std::ferror(file_)) throw std::runtime_error(path_ + ": read error");
        return end_ > 0;
    }
    std::string path_;
    std::FILE* file_;
    std::string buffer_;
    std::size_t pos_ = 0, end_ = 0;
};

std::string manifest_path(const std::string& run_dir) { return RunLayout(run_dir).manifest(); }

void check_header(const std::string& run_dir, const std::vector<std::string>& header,
                  bool& has_confidence) {
    bool ok = header.size() == MANIFEST_COLUMNS || header.size() == MANIFEST_COLUMNS + 1;
    for (std::size_t i = 0; ok && i < MANIFEST_COLUMNS; ++i) ok = header[i] == MANIFEST_HEADER[i];
    has_confidence = header.size() == MANIFEST_COLUMNS + 1;
    if (has_confidence && header.back() != CONFIDENCE_COLUMN) ok = false;
    if (!ok) throw ExportRefused(manifest_path(run_dir) + ": not a manifest of a run (its header differs)");
}

// Refuses a folder whose run is not done: a timestamped folder is finished once its manifest is
// there; a run folder of its own when every file is journaled and nothing runs in it; a sharded
// one once merged.
void check_finished(const std::string& run_dir) {
    std::error_code ec;
    if (!fs::is_directory(run_dir, ec)) throw ExportRefused(run_dir + ": no such folder");
    const bool own_folder = fs::exists(RunLayout(run_dir).settings(), ec);
    if (own_folder) {
        RunProgress progress;
        try {
            progress = run_progress(run_dir);
        } catch (const std::exception& e) {
            throw ExportRefused(run_dir + ": " + e.what());
        }
        // The run that has just finished here may still hold its folder: it is this process.
        const long self = static_cast<long>(::getpid());
        if (progress.merging == self) progress.merging.reset();
        for (ShardProgress& p : progress.parts)
            if (p.running == self) {
                p.running.reset();
                if (progress.shards == 0)
                    progress.merged = p.done == p.files && fs::exists(manifest_path(run_dir));
            }
        const std::string not_finished = run_dir + ": the run is not finished: ";
        if (progress.merging) throw ExportRefused(not_finished + "its merge is under way");
        if (progress.shards > 0 && !progress.merged)
            throw ExportRefused(not_finished + "its shards are not merged ('corvane-cli merge " + run_dir + "')");
        if (progress.shards == 0 && !progress.merged) {
            const ShardProgress& p = progress.parts.front();
            if (p.running) throw ExportRefused(not_finished + "it is running (process " + std::to_string(*p.running) + ")");
            throw ExportRefused(not_finished + std::to_string(p.done) + " of " + std::to_string(p.files) +
                                " files done");
        }
    }
    if (!fs::exists(manifest_path(run_dir), ec))
        throw ExportRefused(run_dir + ": the run is not finished: it has no manifest.csv yet");
}

int split_rank(const std::string& split) {
    if (split == "train") return 0;
    if (split == "val") return 1;
    if (split == "test") return 2;
    return split.empty() ? -1 : 3;
}

long long ms_of(const std::string& seconds_text) {
    // The manifest's times are whole milliseconds with three decimals.
    return seconds_to_ms(std::stod(seconds_text));
}

struct Columns {
    bool has_confidence = false;
};

// The manifest's rows that an export carries, with their fields parsed.
template <typename Each>
void read_excerpts(const std::string& run_dir, const std::map<std::string, std::string>& absolute,
                   bool& has_confidence, const Each& each) {
    ManifestRows rows(manifest_path(run_dir));
    std::vector<std::string> f;
    if (!rows.next(f)) throw ExportRefused(manifest_path(run_dir) + ": empty");
    check_header(run_dir, f, has_confidence);
    const std::size_t width = has_confidence ? MANIFEST_COLUMNS + 1 : MANIFEST_COLUMNS;
    std::size_t line = 1;
    ExportExcerpt e;
    while (rows.next(f)) {
        ++line;
        if (f.size() != width)
            throw ExportRefused(manifest_path(run_dir) + ": line " + std::to_string(line) + " has " +
                                std::to_string(f.size()) + " fields, not " + std::to_string(width));
        if (f[6] != STATUS_WRITTEN && f[6] != STATUS_INDEXED) continue;
        try {
            e.source = unescape_path_text(f[0]);
            auto found = absolute.find(e.source);
            e.absolute = found != absolute.end() ? found->second : absolute_path_text(e.source);
            e.split = f[1];
            e.segment_index = std::stoll(f[2]);
            e.start_sec = f[3];
            e.end_sec = f[4];
            e.dbfs = f[5];
            e.start_ms = ms_of(f[3]);
            e.end_ms = ms_of(f[4]);
        } catch (const std::logic_error&) {
            throw ExportRefused(manifest_path(run_dir) + ": line " + std::to_string(line) +
                                " holds a number that does not read");
        }
        e.status = f[6];
        e.file_name.clear();
        if (e.status == STATUS_WRITTEN) {
            // Named from the run folder, whatever path the folder had when it ran.
            e.file_name = std::string(RunLayout::CORPUS) + "/";
            if (!e.split.empty()) e.file_name += e.split + "/";
            e.file_name += base_name(unescape_path_text(f[7]));
        }
        e.region_type = f[9];
        e.arousal = f[10];
        e.valence = f[11];
        e.confidence = has_confidence ? f[12] : "";
        each(e);
    }
}

std::map<std::string, std::string> absolute_paths(const std::string& run_dir, bool own_folder) {
    std::map<std::string, std::string> out;
    if (!own_folder) return out;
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
    std::size_t counts[4] = {0, 0, 0, 0}, unsplit = 0;
    std::string last_source;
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
        last_source = e.source;
    });
    out.mode = out.setting("mode").value_or(std::string(regions ? REGIONS_WORDS.name : FIXED_WORDS.name));
    out.audio = !indexed;
    if (unsplit > 0) out.splits.emplace_back("", unsplit);
    const char* names[3] = {"train", "val", "test"};
    for (int i = 0; i < 3; ++i)
        if (counts[i] > 0) out.splits.emplace_back(names[i], counts[i]);
    return out;
}

void for_each_excerpt(const ExportSource& source,
                      const std::function<void(const ExportExcerpt&)>& each) {
    const bool own_folder = !source.settings.empty();
    const auto absolute = absolute_paths(source.run_dir, own_folder);
    bool has_confidence = false;
    read_excerpts(source.run_dir, absolute, has_confidence, each);
}

}  // namespace corvane
