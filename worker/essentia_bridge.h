#pragma once
// The Essentia bridge. Essentia runs in an embedded Python interpreter (the `essentia` wheel in
// the project's .venv); this header is all the rest of the program sees of it: C++ types and
// C++ exceptions. The interpreter starts on first use, from any thread, and lives until the
// process ends. Calls from several threads are safe; they run one at a time.
//
// The environment is found as: $CORVANE_VENV, else <base_dir>/.venv, else the source tree's
// .venv recorded at build time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::ess {

// An error raised by Essentia (its own message), or a missing/broken Python environment.
class EssentiaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Makes sure the interpreter and essentia are loaded; throws EssentiaError when they cannot be.
void ensure_ready();

// The release of the essentia distribution in the environment ("2.1b6.dev1389"), or its module's
// own version when the distribution has no metadata. Loads essentia as ensure_ready does.
std::string essentia_release();

// One descriptor value of a pool, as Essentia holds it (single precision, widened exactly).
struct PoolValue {
    enum class Kind { Scalar, Array, Text, Other };
    Kind kind = Kind::Other;
    double scalar = 0.0;          // Kind::Scalar
    std::vector<double> array;    // Kind::Array: one-dimensional
    std::string text;             // Kind::Text
    std::string type_name;        // Kind::Other: what it was, for error messages
};

struct Descriptor {
    std::string name;
    PoolValue value;
};

// An Essentia Pool.
class Pool {
public:
    Pool();  // an empty pool
    ~Pool();
    Pool(Pool&&) noexcept;
    Pool& operator=(Pool&&) noexcept;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Descriptor names in the order the pool lists them.
    std::vector<std::string> descriptor_names() const;
    // Names with their values, in the same order.
    std::vector<Descriptor> descriptors() const;
    // The same for the names that `keep` accepts; the other values are never fetched, which
    // saves converting what a caller would drop (kept_by_flattening drops a third of the time).
    std::vector<Descriptor> descriptors(const std::function<bool(const std::string&)>& keep) const;
    void clear();

    struct Impl;
    explicit Pool(std::unique_ptr<Impl> impl);
    Impl* impl() const { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

using ParameterValue = std::variant<int, double, bool, std::string>;
using Parameters = std::vector<std::pair<std::string, ParameterValue>>;

// essentia.standard.MonoLoader(filename=..., sampleRate=...)(): the decoded mono signal.
std::vector<float> mono_loader(const std::string& filename, double sample_rate);

// The same samples from essentia.streaming.MonoLoader, the network the standard loader runs, handed
// to `put` in pieces, in order, as the network makes them, so that no part of this process holds
// the whole signal. `put` runs on another thread; when it throws, the rest of the signal is read
// and dropped and its exception is rethrown here. Returns the number of samples.
std::uint64_t mono_loader_stream(const std::string& filename, double sample_rate,
                                 const std::function<void(const float* samples, std::size_t count)>& put);

// essentia.standard.FrameGenerator over the signal: every frame it yields, in order.
std::vector<std::vector<float>> frame_generator(const std::vector<float>& signal, int frame_size,
                                                int hop_size, bool start_from_zero,
                                                bool last_frame_to_end_of_file);

// essentia.standard.Extractor built once with the given parameters (others at their defaults).
// Running it is not reentrant; callers sharing one must take turns (the interpreter lock
// already makes calls take turns).
class Extractor {
public:
    explicit Extractor(const Parameters& parameters);
    ~Extractor();
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;

    Pool operator()(const std::vector<float>& signal) const;
    Pool operator()(const float* samples, size_t count) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// essentia.standard.PoolAggregator(defaultStats=...).
class PoolAggregator {
public:
    explicit PoolAggregator(const std::vector<std::string>& default_stats);
    ~PoolAggregator();
    PoolAggregator(const PoolAggregator&) = delete;
    PoolAggregator& operator=(const PoolAggregator&) = delete;

    Pool operator()(const Pool& pool) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether the flattened map keeps a descriptor name: not when it contains "tonal" or "rhythm".
bool kept_by_flattening(const std::string& name);

// The flattened descriptor map: pool order, names containing "tonal" or "rhythm" skipped, arrays
// expanded to "{name}.{index}", text skipped, scalars under their own name. A value of any
// other shape fails with EssentiaError naming the descriptor.
std::vector<std::pair<std::string, double>> flatten_descriptors(const std::vector<Descriptor>& items);

}  // namespace corvane::ess
