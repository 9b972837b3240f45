#pragma once
// The trained region models in a file of our own: the window classifier (standardiser and ridge)
// and the two affect forests, so that every shard and every resumed run of a run folder, or a later
// run that must agree with an earlier one, predicts with the very same models.
//
// Layout (little-endian): the magic "CRVMODEL", a format version (u32), the creation time and the
// MD5 digests of the three training tables, the classifier, the two forests, and last the MD5 of
// every byte before it. Doubles are stored as their IEEE bits, so a loaded model predicts
// bit for bit as the one saved. Format 1 holds a standardiser and ridge classifier and every
// forest node as it lies in memory (32 bytes). Format 2 names its classifier's kind first and can
// hold boosted trees, kept in XGBoost's own serialized form. Format 3 is format 2 with compact
// forests: each tree in preorder, so one child is implicit, and per node only a feature code of
// one, two or four bytes and one double (a split's threshold or a leaf's value); a forest read
// from it has no node sizes and no values on its splits, which prediction never reads. Boosted
// trees are written as format 3. A ridge classifier is still written as format 1, so its files
// keep their bytes and older programs read them. Format 4 is format 3 with the classifier's own
// confidence calibration after it (three slopes, three offsets), written only for a classifier
// that has one of its own; a file without one takes, when loaded, the calibration that the
// shipped tables' calibration file holds for its classifier and table digest. Format 5 is
// format 4 with the calibration's region model after the offsets (its bias, a u32 count of
// stumps, and per stump the feature as a u8, its threshold and its two values), written only
// when the own calibration has one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "regions/bf_classifier.h"

namespace corvane {

class AffectPredict;

inline constexpr std::uint32_t MODELS_FORMAT_VERSION = 5;  // the newest this program reads
inline constexpr std::uint32_t MODELS_FORMAT_RIDGE = 1;
inline constexpr std::uint32_t MODELS_FORMAT_COMPACT_FORESTS = 3;
inline constexpr std::uint32_t MODELS_FORMAT_CALIBRATED = 4;
inline constexpr std::uint32_t MODELS_FORMAT_REGION_MODEL = 5;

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
    std::uint32_t format = 0;
};

// The digests of the shipped tables (datasets/ under the base directory), stamped with now.
ModelsInfo shipped_tables_info();
// The same for tables given by their paths.
ModelsInfo tables_info(const std::string& classifier_table, const std::string& arousal_table,
                       const std::string& valence_table);

// The file's bytes, in `format` (0: a classifier with its own calibration as format 4, or 5 when
// that calibration has a region model, else ridge
// as format 1 and boosted trees as format 3; an older one only to test that files of older
// programs still load, and it leaves out what that format cannot hold). Throws
// std::invalid_argument for a format that cannot hold the classifier.
std::string models_bytes(const BFClassifier& classifier, const AffectPredict& affect,
                         const ModelsInfo& info, std::uint32_t format = 0);

// Written to a temporary name in the same folder and renamed, so a reader never sees half a file.
void save_models(const std::string& path, const BFClassifier& classifier,
                 const AffectPredict& affect, const ModelsInfo& info);

// Throws std::runtime_error naming the file when it is not a models file, is of another format
// version, is cut short or fails its check; std::system_error when it cannot be read.
// A file of an older format version loads as it always did.
LoadedModels load_models(const std::string& path);

// The kind of classifier a models file holds, read from its head (the whole file's check is
// verified): for refusing a file before a run starts. Throws as load_models does.
ClassifierKind models_file_classifier(const std::string& path);

// The models of a run folder, {run_dir}/models.bin, which every shard and resumed run of it uses:
// made on first use from `given` (a saved models file, checked) or else by training a classifier
// of `kind`, and written so that of several processes starting at once exactly one writes them.
// Throws std::runtime_error when the folder already keeps models other than those in `given`, or
// when `given` holds a classifier of another kind.
std::string keep_run_models(const std::string& run_dir, const std::optional<std::string>& given,
                            ClassifierKind kind = ClassifierKind::ridge);

// Throws std::runtime_error when the models file `path`, holding a classifier of kind `held`, is
// asked for one of another kind.
void check_classifier_kind(ClassifierKind held, const std::string& path, ClassifierKind wanted);

// What `corvane-cli models info` prints: one "name: value" line each.
std::string describe_models(const LoadedModels& models);

}  // namespace corvane
