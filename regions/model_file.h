#pragma once
// The trained region models in a file of our own: the window classifier (standardiser and ridge)
// and the two affect forests, so that every shard and every resumed run of a run folder, or a later
// run that must agree with an earlier one, predicts with the very same models.
//
// Layout (little-endian): the magic "CRVMODEL", a format version (u32), the creation time and the
// MD5 digests of the three training tables, the classifier, the two forests, and last the MD5 of
// every byte before it. Doubles are stored as their IEEE bits, so a loaded model predicts
// bit for bit as the one saved.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane {

class BFClassifier;
class AffectPredict;

inline constexpr std::uint32_t MODELS_FORMAT_VERSION = 1;

// Where the models came from.
struct ModelsInfo {
    std::int64_t created_unix = 0;  // seconds since 1970, UTC
    std::string classifier_table_md5;
    std::string arousal_table_md5;
    std::string valence_table_md5;
};

struct LoadedModels {
    std::unique_ptr<BFClassifier> classifier;
    std::unique_ptr<AffectPredict> affect;
    ModelsInfo info;
    std::uint64_t file_size = 0;
};

// The digests of the shipped tables (datasets/ under the base directory), stamped with now.
ModelsInfo shipped_tables_info();
// The same for tables given by their paths.
ModelsInfo tables_info(const std::string& classifier_table, const std::string& arousal_table,
                       const std::string& valence_table);

// The file's bytes.
std::string models_bytes(const BFClassifier& classifier, const AffectPredict& affect,
                         const ModelsInfo& info);

// Written to a temporary name in the same folder and renamed, so a reader never sees half a file.
void save_models(const std::string& path, const BFClassifier& classifier,
                 const AffectPredict& affect, const ModelsInfo& info);

// Throws std::runtime_error naming the file when it is not a models file, is of another format
// version, is cut short or fails its check; std::system_error when it cannot be read.
LoadedModels load_models(const std::string& path);

// The models of a run folder, {run_dir}/models.bin, which every shard and resumed run of it uses:
// made on first use from `given` (a saved models file, checked) or else by training, and written
// so that of several processes starting at once exactly one writes them. Throws
// std::runtime_error when the folder already keeps models other than those in `given`.
std::string keep_run_models(const std::string& run_dir, const std::optional<std::string>& given);

// What `corvane-cli models info` prints: one "name: value" line each.
std::string describe_models(const LoadedModels& models);

}  // namespace corvane
