/*
 * Turns a trained classifier, the two affect forests and the details of their origin into one
 * checked byte string, and turns such bytes back into models. The put_ functions for classifiers
 * and forests have get_ partners that read the same fields in the same order, so a pair must
 * change together. models_bytes settles the format and writes head, classifier, calibration and
 * forests; read_models_head verifies the head and the check, and load_models carries on with the
 * same reader from where it stopped. keep_run_models builds on both to fix one models file per run
 * folder, which later processes then reuse.
 */
#include "regions/model_file.h"

#include <bit>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "core/run_layout.h"
#include "util/binary_io.h"
#include "util/file_io.h"
#include "util/md5.h"
#include "util/text_format.h"
#include "util/paths.h"
#include "regions/model_parts.h"

namespace corvane {
namespace {

// Spelt as single characters so that there is no closing zero: sizeof MAGIC is exactly 8, the
// count used to append it, to compare it and to start the reader after it.
constexpr char MAGIC[8] = {'C', 'R', 'V', 'M', 'O', 'D', 'E', 'L'};

using binary::Reader;

// The binary layer, with the vector shapes of the models.
class Writer : public binary::Writer {
public:
    // Both helpers go through put_doubles, so an Eigen vector and a std::vector take the same form
    // in the file and r.doubles() reads either.
    void put_vector(const Eigen::VectorXd& v) { put_doubles(v.data(), static_cast<std::size_t>(v.size())); }
    void put_list(const std::vector<double>& v) { put_doubles(v.data(), v.size()); }
};

// The Map only views the local vector; converting it to the returned VectorXd copies the numbers
// out before that vector is destroyed.
Eigen::VectorXd get_vector(Reader& r) {
    const auto v = r.doubles();
    return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Shared by the plain and the compact layout. An optional depth takes a flag byte and then a
// number that is written even when there is no limit (as 0), so the fields after it keep their
// positions.
void put_forest_settings(Writer& w, const ml::RandomForestRegressor& f) {
    w.put<std::int32_t>(f.settings.n_estimators);
    w.put<std::uint8_t>(f.settings.max_depth.has_value());
    w.put<std::int32_t>(f.settings.max_depth.value_or(0));
    w.put<std::int32_t>(f.settings.min_samples_split);
    w.put<std::int32_t>(f.settings.min_samples_leaf);
    w.put<std::uint8_t>(f.settings.oob_score);
    w.put<std::int64_t>(f.n_features);
    w.put<double>(f.oob_score);
}

void get_forest_settings(Reader& r, ml::RandomForestRegressor& f) {
    f.settings.n_estimators = r.get<std::int32_t>();
    const bool has_depth = r.get<std::uint8_t>() != 0;
    // Read whether or not the flag is set, because the number is always in the file; skipping it
    // would shift every later field by four bytes.
    const auto depth = r.get<std::int32_t>();
    if (has_depth) f.settings.max_depth = depth;
    f.settings.min_samples_split = r.get<std::int32_t>();
    f.settings.min_samples_leaf = r.get<std::int32_t>();
    f.settings.oob_score = r.get<std::uint8_t>() != 0;
    f.n_features = r.get<std::int64_t>();
    f.oob_score = r.get<double>();
}

// Formats 1 and 2: every node as it lies in memory.
void put_forest(Writer& w, const ml::RandomForestRegressor& f) {
    put_forest_settings(w, f);
    w.put<std::uint64_t>(f.trees.size());
    for (const auto& t : f.trees) {
        w.put<std::uint64_t>(t.nodes.size());
        for (const auto& n : t.nodes) {
            // Written field by field, so struct padding never reaches the file: four 4-byte
            // integers and two 8-byte doubles make 32 bytes a node.
            w.put<std::int32_t>(n.feature);
            w.put<std::int32_t>(n.left);
            w.put<std::int32_t>(n.right);
            w.put<std::int32_t>(n.samples);
            w.put<double>(n.threshold);
            w.put<double>(n.value);
        }
    }
}

// Reads what put_forest wrote. Child indices are stored as they are here, so each split has to be
// checked against its own position and the size of its tree.
ml::RandomForestRegressor get_forest(Reader& r) {
    ml::RandomForestRegressor f;
    get_forest_settings(r, f);
    const auto trees = r.count();
    if (trees == 0) r.fail("a forest without trees");
    // Grown as read: a damaged count must not allocate more than the file holds.
    for (std::uint64_t k = 0; k < trees; ++k) {
        auto& t = f.trees.emplace_back();
        const auto count = r.count();
        if (count == 0) r.fail("a tree without nodes");
        // Checked before the cast below, since child links are 32-bit signed and a larger count
        // would not survive the conversion.
        if (count > INT32_MAX) r.fail("a tree node out of range");
        const auto size = static_cast<std::int32_t>(count);
        // A split needs both children after itself and inside the tree. With size 3, node 0 may
        // point to 1 and 2, but node 2 would need an index above 2 and below 3, so the last node
        // can only be a leaf.
        for (std::int32_t i = 0; i < size; ++i) {
            auto& n = t.nodes.emplace_back();
            n.feature = r.get<std::int32_t>();
            n.left = r.get<std::int32_t>();
            n.right = r.get<std::int32_t>();
            n.samples = r.get<std::int32_t>();
            n.threshold = r.get<double>();
            n.value = r.get<double>();
            // Prediction follows these without checks: a bad index must stop here. Children come
            // after their parent, as trees are grown, so no path comes back to a node.
            if (n.feature < -1 || n.feature >= f.n_features ||
                (n.feature >= 0 && (n.left <= i || n.left >= size || n.right <= i || n.right >= size)))
                r.fail("a tree node out of range");
        }
    }
    return f;
}

// Format 3 keeps only what prediction reads: each tree's nodes in preorder, so a split's left child
// is the node after it and its right child follows the left subtree. A node is a code, the feature
// plus one or 0 for a leaf, in the fewest bytes that hold every code of the forest, then the
// threshold of a split or the value of a leaf. Node sizes and the values of splits are not kept.
std::uint8_t code_bytes(std::int64_t n_features) {
    // Codes run from 0 to n_features inclusive, because a feature is stored plus one. So 255
    // features still fit one byte (highest code 255), while 256 features need code 256 and
    // therefore two.
    if (n_features <= 0xff) return 1;
    if (n_features <= 0xffff) return 2;
    return 4;
}

// Walks each tree from node 0 with an explicit stack and writes the nodes in the order visited.
// Child indices are not written; get_compact_forest works them out again from that order, so the
// order itself carries the structure.
void put_compact_forest(Writer& w, const ml::RandomForestRegressor& f) {
    // Keeps feature + 1 within 32 bits. The reader refuses the same range, so a forest that passes
    // here is not turned away there for its feature count.
    if (f.n_features < 0 || f.n_features >= INT32_MAX) throw std::logic_error("forest: feature count out of range");
    put_forest_settings(w, f);
    const std::uint8_t width = code_bytes(f.n_features);
    w.put<std::uint8_t>(width);
    w.put<std::uint64_t>(f.trees.size());
    std::vector<std::int32_t> order, pending;
    for (const auto& t : f.trees) {
        order.clear();
        pending.assign(1, 0);
        while (!pending.empty()) {
            const std::int32_t i = pending.back();
            pending.pop_back();
            order.push_back(i);
            const auto& n = t.nodes[static_cast<std::size_t>(i)];
            if (n.feature >= 0) {
                // The right child goes on first so that the left one is popped next, along with
                // its whole subtree. A root whose left child is node 2 and right child node 1,
                // both leaves, gives the order 0, 2, 1; on reading these become nodes 0, 1, 2.
                pending.push_back(n.right);
                pending.push_back(n.left);
            }
        }
        // The count is of the nodes reached from the root, not t.nodes.size(): it must equal the
        // number of records that follow.
        w.put<std::uint64_t>(order.size());
        for (const std::int32_t i : order) {
            const auto& n = t.nodes[static_cast<std::size_t>(i)];
            const auto code = static_cast<std::uint32_t>(n.feature + 1);
            // Appends the first `width` bytes of the code in memory, which on a little-endian
            // machine are its low ones, the order in which the reader puts them together. Feature
            // 4 is code 5, a single byte 05 at width 1.
            w.bytes().append(reinterpret_cast<const char*>(&code), width);
            // One double serves both sorts of node, as the code already tells them apart. At width
            // 1 a node takes 9 bytes.
            w.put<double>(n.feature >= 0 ? n.threshold : n.value);
        }
    }
}

// Rebuilds the child links from preorder alone. Codes 3, 0, 2, 0, 0 read as follows: node 0 splits
// on feature 2 with left child 1; node 1 is a leaf, so node 2 becomes the right child of 0; node 2
// splits on feature 1 with left child 3; node 3 is a leaf, so node 4 becomes the right child of 2.
// No split is left open, and the tree is complete.
ml::RandomForestRegressor get_compact_forest(Reader& r) {
    ml::RandomForestRegressor f;
    get_forest_settings(r, f);
    if (f.n_features < 0 || f.n_features >= INT32_MAX) r.fail("a forest's feature count out of range");
    // The width follows from the feature count, so the stored byte serves as a cross-check; a
    // wrong one would put every following node out of step.
    if (r.get<std::uint8_t>() != code_bytes(f.n_features)) r.fail("a forest's node codes of the wrong width");
    const std::uint8_t width = code_bytes(f.n_features);
    const auto trees = r.count();
    if (trees == 0) r.fail("a forest without trees");
    std::vector<std::int32_t> open;  // splits whose right child is still to come
    // Grown as read: a damaged count must not allocate more than the file holds.
    for (std::uint64_t k = 0; k < trees; ++k) {
        auto& t = f.trees.emplace_back();
        const auto count = r.count();
        if (count == 0) r.fail("a tree without nodes");
        if (count > INT32_MAX) r.fail("a tree node out of range");
        open.clear();
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto at = static_cast<std::int32_t>(i);
            // After a split nothing needs linking here: this node is its left child, and that link
            // was set when the split was read.
            if (i > 0 && t.nodes.back().feature < 0) {
                // After a leaf comes the right child of the nearest split still open.
                if (open.empty()) r.fail("a tree node out of range");
                // An empty stack at this point means that the tree was already complete while its
                // count promised more nodes. Otherwise the last split opened is the innermost one,
                // whose left subtree has just ended.
                t.nodes[static_cast<std::size_t>(open.back())].right = at;
                open.pop_back();
            }
            std::uint32_t code = 0;
            // Lowest byte first. At width 2 the bytes 2C 01 give 44 + 256 = 300, which is feature
            // 299.
            for (std::uint8_t b = 0; b < width; ++b) code |= std::uint32_t{r.get<std::uint8_t>()} << (8 * b);
            // A code equal to n_features is valid, being the last feature plus one: with 10
            // features, code 10 is feature 9 and code 11 is refused.
            if (code > f.n_features) r.fail("a tree node out of range");
            auto& n = t.nodes.emplace_back();
            n.feature = static_cast<std::int32_t>(code) - 1;
            const double v = r.get<double>();
            if (n.feature >= 0) {
                n.threshold = v;
                // Set before that node is known to exist. If the tree ends here, the split is
                // still on the stack and the test after the loop refuses the tree, so the link
                // never points past the end.
                n.left = at + 1;
                open.push_back(at);
            } else {
                n.value = v;
            }
        }
        // Whatever remains on the stack is a split whose right child never came. With this test
        // passed, each split of the tree has both links set.
        if (!open.empty()) r.fail("a tree cut short");
    }
    return f;
}


// Uses gmtime_r, which fills the caller's own tm instead of a shared one. The text for 0 is
// "1970-01-01 00:00:00 UTC", 23 characters, well within the buffer.
std::string utc_text(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}


// Format 2 names the classifier's kind before it.
constexpr std::uint8_t CLASSIFIER_RIDGE = 0;
// These numbers are stored in files, so changing either would make existing files load as the
// other kind or be refused.
constexpr std::uint8_t CLASSIFIER_BOOSTED = 1;

void put_ridge(Writer& w, const BFClassifier& classifier) {
    const auto& pipe = classifier.pipe();
    w.put_texts(classifier.header);
    w.put_vector(pipe.scaler.mean);
    w.put_vector(pipe.scaler.scale);
    w.put_list(pipe.ridge.alphas);
    w.put_list(pipe.ridge.classes);
    w.put<double>(pipe.ridge.alpha);
    w.put_list(pipe.ridge.loo_errors);
    // One row per class and one column per input. The loop writes row by row, which keeps the
    // order in the file independent of how Eigen lays the matrix out in memory.
    w.put<std::int64_t>(pipe.ridge.coef.rows());
    w.put<std::int64_t>(pipe.ridge.coef.cols());
    for (Eigen::Index i = 0; i < pipe.ridge.coef.rows(); ++i)
        for (Eigen::Index j = 0; j < pipe.ridge.coef.cols(); ++j) w.put<double>(pipe.ridge.coef(i, j));
    w.put_vector(pipe.ridge.intercept);
}

std::unique_ptr<BFClassifier> get_ridge(Reader& r) {
    auto header = r.texts();
    auto pipe = std::make_unique<BFClassifier::Pipeline>();
    pipe->scaler.mean = get_vector(r);
    pipe->scaler.scale = get_vector(r);
    pipe->ridge.alphas = r.doubles();
    pipe->ridge.classes = r.doubles();
    pipe->ridge.alpha = r.get<double>();
    pipe->ridge.loo_errors = r.doubles();
    const auto rows = r.get<std::int64_t>(), cols = r.get<std::int64_t>();
    // Ties the matrix to the vectors already read before it is sized, so a damaged row or column
    // count cannot ask for an allocation of its own. There is one row per class because predict
    // uses the row of the highest score as an index into classes.
    if (rows != static_cast<std::int64_t>(pipe->ridge.classes.size()) || rows < 1 ||
        cols != pipe->scaler.mean.size() || cols != pipe->scaler.scale.size())
        r.fail("classifier sizes disagree");
    pipe->ridge.coef.resize(rows, cols);
    for (Eigen::Index i = 0; i < rows; ++i)
        for (Eigen::Index j = 0; j < cols; ++j) pipe->ridge.coef(i, j) = r.get<double>();
    pipe->ridge.intercept = get_vector(r);
    if (pipe->ridge.intercept.size() != rows) r.fail("classifier sizes disagree");
    return std::make_unique<BFClassifier>(std::move(header), std::move(pipe));
}

void put_boosted(Writer& w, const BFClassifier& classifier) {
    const auto& trees = classifier.pipe().boosted;
    w.put_texts(classifier.header);
    w.put_list(trees.classes);
    // Stored beside the serialized model so that get_boosted can compare it with the count the
    // loaded model reports.
    w.put<std::int64_t>(trees.n_features());
    w.put<std::int32_t>(trees.settings.max_depth);
    w.put<double>(trees.settings.learning_rate);
    w.put<std::int32_t>(trees.settings.rounds);
    w.put<double>(trees.settings.colsample_bytree);
    w.put<std::int32_t>(trees.settings.threads);
    w.put<std::int32_t>(trees.settings.seed);
    w.put_text(trees.model_bytes());
}

std::unique_ptr<BFClassifier> get_boosted(Reader& r) {
    auto header = r.texts();
    auto pipe = std::make_unique<BFClassifier::Pipeline>();
    pipe->kind = ClassifierKind::boosted;
    auto& trees = pipe->boosted;
    std::vector<double> classes = r.doubles();
    const auto features = r.get<std::int64_t>();
    trees.settings.max_depth = r.get<std::int32_t>();
    trees.settings.learning_rate = r.get<double>();
    trees.settings.rounds = r.get<std::int32_t>();
    trees.settings.colsample_bytree = r.get<double>();
    trees.settings.threads = r.get<std::int32_t>();
    trees.settings.seed = r.get<std::int32_t>();
    const std::string model = r.text();
    // Tested before the call below, which moves the classes away and leaves nothing dependable to
    // measure.
    if (classes.size() != 3) r.fail("classifier sizes disagree");
    try {
        // A runtime_error from loading the model bytes goes through r.fail, so it is reported in
        // the same way as other damage to the file.
        trees.load_model_bytes(model, std::move(classes));
    } catch (const std::runtime_error& e) {
        r.fail(e.what());
    }
    if (trees.n_features() != features) r.fail("classifier sizes disagree");
    return std::make_unique<BFClassifier>(std::move(header), std::move(pipe));
}

}  // namespace

ModelsInfo shipped_tables_info() {
    return tables_info(data_path("datasets", "features_BF90.csv"), data_path("datasets", "arousal_data.csv"),
                       data_path("datasets", "valence_data.csv"));
}

ModelsInfo tables_info(const std::string& classifier_table, const std::string& arousal_table,
                       const std::string& valence_table) {
    ModelsInfo info;
    // The time is part of the bytes, so two files made from identical tables at different seconds
    // differ, and with them their checks.
    info.created_unix = static_cast<std::int64_t>(std::time(nullptr));
    info.classifier_table_md5 = file_md5(classifier_table);
    info.arousal_table_md5 = file_md5(arousal_table);
    info.valence_table_md5 = file_md5(valence_table);
    return info;
}

// Writes the fields in exactly the order in which read_models_head and load_models consume them.
// Each test on the format here has a matching test on the version there.
std::string models_bytes(const BFClassifier& classifier, const AffectPredict& affect,
                         const ModelsInfo& info, std::uint32_t format) {
    const bool boosted = classifier.kind() == ClassifierKind::boosted;
    // A calibration taken from the shipped tables does not count as the classifier's own: the
    // automatic choice of format leaves it out, and loading looks it up again.
    const bool own_calibration = classifier.calibration && !classifier.calibration_shipped;
    // A classifier's own calibration outranks its kind. A ridge without one becomes format 1, but
    // with one it becomes format 4, or 5 if the calibration has stumps; boosted trees go from 3 to
    // 4 or 5 in the same way.
    if (format == 0)
        format = own_calibration ? (classifier.calibration->stumps.empty() ? MODELS_FORMAT_CALIBRATED
                                                                            : MODELS_FORMAT_REGION_MODEL)
                 : boosted       ? MODELS_FORMAT_COMPACT_FORESTS
                                 : MODELS_FORMAT_RIDGE;
    // Format 1 has no byte for the kind and is read as a ridge, so boosted trees cannot be put in
    // it.
    if (format < MODELS_FORMAT_RIDGE || format > MODELS_FORMAT_VERSION || (boosted && format == MODELS_FORMAT_RIDGE))
        throw std::invalid_argument("models file format " + std::to_string(format) + " cannot hold this classifier");
    Writer w;
    w.bytes().append(MAGIC, sizeof MAGIC);
    w.put<std::uint32_t>(format);
    w.put<std::int64_t>(info.created_unix);
    w.put_text(info.classifier_table_md5);
    w.put_text(info.arousal_table_md5);
    w.put_text(info.valence_table_md5);
    if (format > MODELS_FORMAT_RIDGE) w.put<std::uint8_t>(boosted ? CLASSIFIER_BOOSTED : CLASSIFIER_RIDGE);
    if (boosted)
        put_boosted(w, classifier);
    else
        put_ridge(w, classifier);
    if (format >= MODELS_FORMAT_CALIBRATED) {
        // The fallback matters only when a caller names format 4 or 5 outright; the automatic
        // choice picks those just for a calibration that is present.
        const ConfidenceCalibration c = classifier.calibration.value_or(ConfidenceCalibration{});
        for (double v : c.slope) w.put<double>(v);
        for (double v : c.offset) w.put<double>(v);
        if (format >= MODELS_FORMAT_REGION_MODEL) {
            w.put<double>(c.bias);
            w.put<std::uint32_t>(static_cast<std::uint32_t>(c.stumps.size()));
            for (const ConfidenceStump& s : c.stumps) {
                // One byte and three doubles, 25 bytes in all. load_models divides by that number
                // to limit the count, so a new field here must change it too.
                w.put<std::uint8_t>(static_cast<std::uint8_t>(s.feature));
                w.put<double>(s.threshold);
                w.put<double>(s.below);
                w.put<double>(s.above);
            }
        }
    }

    w.put_texts(affect.arousal_header);
    w.put_texts(affect.valence_header);
    // Chosen once for both forests, as the file has no mark of its own to say which layout a
    // forest uses; the reader decides by the version alone.
    const auto put = format >= MODELS_FORMAT_COMPACT_FORESTS ? put_compact_forest : put_forest;
    put(w, affect.models().arousal_model);
    put(w, affect.models().valence_model);

    return w.finish();
}

void save_models(const std::string& path, const BFClassifier& classifier,
                 const AffectPredict& affect, const ModelsInfo& info) {
    // The bytes are complete before the file is touched, so a failure while building them leaves
    // anything already at the path as it was.
    write_file_atomically(path, models_bytes(classifier, affect, info));
}

namespace {

// A models file read up to its classifier's kind, its check verified.
struct ModelsHead {
    std::string bytes;
    // Empty until read_models_head has loaded the bytes and built the reader on them; load_models
    // then continues with it from just after the classifier's kind.
    std::optional<Reader> reader;
    std::uint32_t version = 0;
    ModelsInfo info;
    // The default is what a format 1 file means, since it has no byte to set this from.
    std::uint8_t kind = CLASSIFIER_RIDGE;
};

void read_models_head(const std::string& path, ModelsHead& head) {
    head.bytes = read_whole_file(path);
    const std::string& bytes = head.bytes;
    // The size is tested first so that memcmp never reads past the end of a short file.
    if (bytes.size() < sizeof MAGIC || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0)
        throw std::runtime_error(path + ": not a Corvane models file");
    Reader& r = head.reader.emplace(path, "models file", bytes, sizeof MAGIC);
    // The version is judged before the check, so a file of a newer format is reported as
    // unsupported rather than as damaged.
    const auto version = r.get<std::uint32_t>();
    if (version < MODELS_FORMAT_RIDGE || version > MODELS_FORMAT_VERSION)
        throw std::runtime_error(path + ": models file format " + std::to_string(version) +
                                 " is not supported (this program reads formats " +
                                 std::to_string(MODELS_FORMAT_RIDGE) + " to " +
                                 std::to_string(MODELS_FORMAT_VERSION) + ")");
    // Comes before the texts, counts and models are read, so accidental damage is caught here and
    // not as some odd value further on.
    if (!r.check_matches()) r.fail("its check does not match its contents");
    head.version = version;
    head.info.created_unix = r.get<std::int64_t>();
    head.info.classifier_table_md5 = r.text();
    head.info.arousal_table_md5 = r.text();
    head.info.valence_table_md5 = r.text();
    if (version >= 2) head.kind = r.get<std::uint8_t>();
    if (head.kind != CLASSIFIER_RIDGE && head.kind != CLASSIFIER_BOOSTED) r.fail("an unknown classifier");
}

}  // namespace

// Goes no further than the head: the models themselves are not decoded, so a file that passes here
// can still be refused by load_models.
ClassifierKind models_file_classifier(const std::string& path) {
    ModelsHead head;
    read_models_head(path, head);
    return head.kind == CLASSIFIER_BOOSTED ? ClassifierKind::boosted : ClassifierKind::ridge;
}

LoadedModels load_models(const std::string& path) {
    ModelsHead head;
    read_models_head(path, head);
    Reader& r = *head.reader;
    LoadedModels out;
    out.file_size = head.bytes.size();
    out.format = head.version;
    out.info = head.info;
    if (head.kind == CLASSIFIER_RIDGE)
        out.classifier = get_ridge(r);
    else
        out.classifier = get_boosted(r);
    if (head.version >= MODELS_FORMAT_CALIBRATED) {
        ConfidenceCalibration c;
        for (double& v : c.slope) v = r.get<double>();
        for (double& v : c.offset) v = r.get<double>();
        // Written as !(v > 0) so that NaN, for which each comparison is false, is refused along
        // with zero and negative slopes; isfinite then rules out infinity. Offsets may have either
        // sign and need only be finite.
        for (double v : c.slope)
            if (!(v > 0) || !std::isfinite(v)) r.fail("a calibration slope out of range");
        for (double v : c.offset)
            if (!std::isfinite(v)) r.fail("a calibration offset out of range");
        if (head.version >= MODELS_FORMAT_REGION_MODEL) {
            c.bias = r.get<double>();
            const auto count = r.get<std::uint32_t>();
            // Each stump takes 25 bytes: a count beyond the bytes left is a damaged file, not a reason to allocate.
            if (count > head.bytes.size() / 25) r.fail("a region model out of range");
            for (std::uint32_t k = 0; k < count; ++k) {
                ConfidenceStump s;
                // Read from an unsigned byte, so it cannot be negative and the test below needs
                // only the upper limit.
                s.feature = r.get<std::uint8_t>();
                s.threshold = r.get<double>();
                s.below = r.get<double>();
                s.above = r.get<double>();
                if (s.feature >= static_cast<int>(REGION_FEATURES) || !std::isfinite(s.threshold) ||
                    !std::isfinite(s.below) || !std::isfinite(s.above))
                    r.fail("a region model out of range");
                c.stumps.push_back(s);
            }
            if (!std::isfinite(c.bias)) r.fail("a region model out of range");
        }
        out.classifier->calibration = c;
    } else {
        // Formats 1 to 3 carry no calibration. It is looked up by the classifier's kind and the
        // digest of its training table, and may turn out to be absent.
        out.classifier->calibration = read_shipped_calibration(
            data_path("datasets", CALIBRATION_FILE), std::string(classifier_word(out.classifier->kind())),
            out.info.classifier_table_md5);
        // Set only when one was found. models_bytes depends on this flag: a format 1 ridge that is
        // loaded and saved again stays format 1 instead of becoming format 4.
        out.classifier->calibration_shipped = out.classifier->calibration.has_value();
    }

    auto arousal_header = r.texts();
    auto valence_header = r.texts();
    auto models = std::make_unique<AffectPredict::Models>();
    const auto get = head.version >= MODELS_FORMAT_COMPACT_FORESTS ? get_compact_forest : get_forest;
    models->arousal_model = get(r);
    models->valence_model = get(r);
    // The reader must have used up the contents exactly; bytes left over mean that the fields were
    // not what the version promised.
    if (!r.done()) r.fail("bytes after the last model");
    out.affect = std::make_unique<AffectPredict>(std::move(arousal_header), std::move(valence_header),
                                                 std::move(models));
    return out;
}

// Takes the kind rather than reading the file, so a caller that has already loaded the models,
// such as keep_run_models, need not do so again.
void check_classifier_kind(ClassifierKind held, const std::string& path, ClassifierKind wanted) {
    if (held != wanted)
        throw std::runtime_error(path + " holds a " + std::string(classifier_word(held)) +
                                 " classifier, not the " + std::string(classifier_word(wanted)) +
                                 " one this run asks for (--classifier " +
                                 std::string(classifier_word(held)) + " uses it).");
}

// Settles on one file for the folder: a copy of `given`, or newly trained models if there is none.
// Without `given`, a file already kept is returned as it stands and `kind` has no effect.
std::string keep_run_models(const std::string& run_dir, const std::optional<std::string>& given,
                            ClassifierKind kind) {
    const std::string kept = RunLayout(run_dir).models();
    std::string bytes;
    if (given) {
        // Refuse a damaged file, or one of another classifier, before it becomes the run's.
        check_classifier_kind(load_models(*given).classifier->kind(), *given, kind);
        // The file is kept byte for byte, not written anew from the loaded models, which is what
        // lets the comparison below be a plain one.
        bytes = read_whole_file(*given);
    }
    // This test only saves needless training and writing. Two processes may both find no file; the
    // exclusive write decides between them.
    if (!std::ifstream(kept)) {
        if (!given) {
            ModelsInfo info = shipped_tables_info();
            BFClassifier classifier(kind);
            AffectPredict affect;
            bytes = models_bytes(classifier, affect, info);
        }
        write_file_exclusively(kept, bytes);  // false: another process was first, and its count
    }
    if (given) {
        // Compares with what is on disk now, whichever process wrote it, so one that lost the race
        // with different models stops here. Equal models saved with another creation time count as
        // different too.
        if (read_whole_file(kept) != bytes)
            throw std::runtime_error("Run folder " + run_dir + " keeps other models than " + *given +
                                     "; leave out --models to use the run folder's own.");
    }
    return kept;
}

std::string describe_models(const LoadedModels& m) {
    const auto& pipe = m.classifier->pipe();
    const auto& a = m.affect->models().arousal_model;
    const auto& v = m.affect->models().valence_model;
    // Counts the nodes held in memory; for a forest read from the compact layout these are the
    // ones that were reachable from the roots when it was saved.
    auto nodes = [](const ml::RandomForestRegressor& f) {
        std::size_t n = 0;
        for (const auto& t : f.trees) n += t.nodes.size();
        return std::to_string(n);
    };
    auto forest = [&](const ml::RandomForestRegressor& f) {
        return std::to_string(f.trees.size()) + " trees, " + nodes(f) + " nodes, " +
               std::to_string(f.n_features) + " inputs, out-of-bag R^2 " + format_fixed(f.oob_score, 2);
    };
    std::string out;
    out += "format: " + std::to_string(m.format) + "\n";
    out += "size: " + std::to_string(m.file_size) + " bytes\n";
    out += "created: " + utc_text(m.info.created_unix) + "\n";
    if (pipe.kind == ClassifierKind::boosted) {
        const auto& t = pipe.boosted;
        out += "classifier: boosted trees (XGBoost), " + std::to_string(t.classes.size()) + " classes, " +
               std::to_string(t.n_features()) + " inputs, " + std::to_string(t.boosted_rounds()) +
               " rounds, depth " + std::to_string(t.settings.max_depth) + ", learning rate " +
               format_real(t.settings.learning_rate) + ", column share " +
               format_real(t.settings.colsample_bytree) + "\n";
    } else {
        out += "classifier: standardiser and ridge, " + std::to_string(pipe.ridge.classes.size()) +
               " classes, " + std::to_string(pipe.scaler.mean.size()) + " inputs, penalty " +
               format_real(pipe.ridge.alpha) + "\n";
    }
    const auto& cal = m.classifier->calibration;
    // Absence is tested first, since the shipped flag says something only about a calibration that
    // is there.
    out += std::string("calibration: ") +
           (!cal ? "none" : m.classifier->calibration_shipped ? "the shipped tables' calibration" : "its own") + "\n";
    out += "arousal: random forest, " + forest(a) + "\n";
    out += "valence: random forest, " + forest(v) + "\n";
    // The table names are fixed labels, while the digests come from the file, even if tables_info
    // was given tables at other paths.
    out += "table features_BF90.csv: md5 " + m.info.classifier_table_md5 + "\n";
    out += "table arousal_data.csv: md5 " + m.info.arousal_table_md5 + "\n";
    out += "table valence_data.csv: md5 " + m.info.valence_table_md5 + "\n";
    return out;
}

}  // namespace corvane
