#include "worker/essentia_bridge.h"

// The only file that knows Essentia lives in an embedded Python interpreter.

// The interpreter lock is taken from threads Python did not create (Qt workers); pybind11's
// simple mode takes it the same way we do (PyGILState), so its own acquisitions never disagree.
#define PYBIND11_SIMPLE_GIL_MANAGEMENT
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/paths.h"

namespace py = pybind11;
namespace fs = std::filesystem;

// Essentia adds noise to silent frames (all of a zero-padded last window, digital silence) from a
// generator it seeds with time(NULL) ^ clock() whenever an Extractor builds its network, which it
// does on every call; the descriptors of such frames then differ from call to call and from
// process to process. While an Extractor runs on this thread both clocks read zero, so the seed is
// the same on every call and a window's vector depends on its samples alone. Frames that are not
// silent never see that noise, so their values are as they were. The program exports both
// symbols (worker/CMakeLists.txt), so the Essentia module calls these before the C library's.
namespace {
thread_local bool clocks_pinned = false;

template <typename F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" __attribute__((visibility("default"))) time_t time(time_t* out) noexcept {
    static const auto real = next_definition<time_t (*)(time_t*)>("time");
    time_t now = 0;
    if (!clocks_pinned) {
        if (real) return real(out);
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out) *out = now;
    return now;
}

extern "C" __attribute__((visibility("default"))) clock_t clock() noexcept {
    static const auto real = next_definition<clock_t (*)()>("clock");
    if (clocks_pinned) return 0;
    if (real) return real();
    timespec ts{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return static_cast<clock_t>(-1);
    return static_cast<clock_t>(ts.tv_sec * CLOCKS_PER_SEC + ts.tv_nsec / (1000000000 / CLOCKS_PER_SEC));
}

namespace corvane::ess {

struct Pool::Impl {
    py::object pool;
};

namespace {

std::string venv_path() {
    if (const char* env = std::getenv("CORVANE_VENV"); env && *env) return env;
    std::error_code ec;
    fs::path beside = fs::path(base_dir()) / ".venv";
    if (fs::exists(beside, ec)) return beside.string();
    return CORVANE_DEFAULT_VENV;
}

// The venv's site-packages for the Python version we are linked against.
std::string site_packages(const std::string& venv) {
    return (fs::path(venv) / "lib" /
            ("python" + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION)) /
            "site-packages")
        .string();
}

// Holds the interpreter lock for its lifetime, from any thread (Python makes a thread state for a
// thread it has not seen and keeps it for that thread).
class PythonLock {
public:
    PythonLock() : state_(PyGILState_Ensure()) {}
    ~PythonLock() { PyGILState_Release(state_); }
    PythonLock(const PythonLock&) = delete;
    PythonLock& operator=(const PythonLock&) = delete;

private:
    PyGILState_STATE state_;
};

struct Runtime {
    std::once_flag once;
    std::string error;  // empty when ready
    py::object* standard = nullptr;  // essentia.standard; never released
    py::object* numpy = nullptr;
};

Runtime& runtime() {
    static Runtime* rt = new Runtime;  // lives until the process ends, like the interpreter
    return *rt;
}

// Importing essentia.standard or essentia.streaming makes an instance of every one of Essentia's
// algorithms to read its documentation, which was most of a worker's start-up (0.7 s each, and a
// worker is replaced every few hundred windows). The bridge uses a handful, so only their classes
// are made: the module lists the algorithms through `lister` of essentia._essentia, which is
// narrowed to those for the import. The module's own list of names stays narrowed.
py::module_ import_only(const char* module, const char* lister, const std::vector<std::string>& classes) {
    py::module_ core = py::module_::import("essentia._essentia");
    py::object every = core.attr(lister);
    py::list kept;
    for (auto name : py::list(every()))
        if (std::find(classes.begin(), classes.end(), name.cast<std::string>()) != classes.end()) kept.append(name);
    // The list's own copy() stands in for the lister: a C++ callable here would be a function record
    // that lives as long as the interpreter (and reads as a leak to the leak checker).
    core.attr(lister) = kept.attr("copy");
    try {
        py::module_ out = py::module_::import(module);
        core.attr(lister) = every;
        return out;
    } catch (...) {
        core.attr(lister) = every;
        throw;
    }
}

std::string init_interpreter() {
    std::string venv = venv_path();
    std::string sp = site_packages(venv);
    std::error_code ec;
    if (!fs::is_directory(sp, ec))
        return "Essentia is not available: no Python environment at " + venv +
               " (expected " + sp + "). Run `make deps` to create it, or set CORVANE_VENV.";

    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;  // the application keeps its own signal handling
    config.site_import = 0;              // no system site-packages: only the venv's
    config.parse_argv = 0;
    // Never write byte code: an installed environment belongs to its package, which compiles it
    // when it is installed and removes what it compiled when it is removed.
    config.write_bytecode = 0;
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status))
        return std::string("Could not start the embedded Python interpreter: ") +
               (status.err_msg ? status.err_msg : "unknown error");

    std::string error;
    try {
        py::module_ sys = py::module_::import("sys");
        py::module_ site = py::module_::import("site");
        site.attr("addsitedir")(sp);
        py::list path = sys.attr("path");
        path.attr("remove")(sp);
        path.attr("insert")(0, sp);
        auto& rt = runtime();
        rt.numpy = new py::object(py::module_::import("numpy"));
        py::module_ essentia = py::module_::import("essentia");
        // Essentia prints its info and warning lines to standard output, where they would mix
        // into the diagnostics and the command line's run log.
        essentia.attr("log").attr("infoActive") = false;
        essentia.attr("log").attr("warningActive") = false;
        // FrameCutter for essentia.standard's FrameGenerator, which makes one as it is imported.
        rt.standard = new py::object(
            import_only("essentia.standard", "keys", {"Extractor", "PoolAggregator", "MonoLoader", "FrameCutter"}));
    } catch (py::error_already_set& e) {
        error = std::string("Could not load essentia from ") + venv + ": " + e.what() +
                ". Run `make deps` to install it.";
    }
    // Hand the interpreter lock back; every call takes it for its own duration.
    PyEval_SaveThread();
    return error;
}

void start_runtime() {
    // The interpreter is started on a thread of its own that never ends, so no worker thread's
    // end can take the interpreter's main thread state with it.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string error;
    std::thread([&] {
        std::string e = init_interpreter();
        {
            std::lock_guard<std::mutex> lock(m);
            error = e;
            done = true;
        }
        cv.notify_one();
        std::mutex park;
        std::unique_lock<std::mutex> lock(park);
        std::condition_variable never;
        never.wait(lock, [] { return false; });
    }).detach();
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
    runtime().error = error;
}

const py::object& standard() {
    return *runtime().standard;
}

std::string python_message(py::error_already_set& e) {
    try {
        std::string text = py::str(e.value());
        if (!text.empty()) return text;
    } catch (...) {
    }
    return e.what();
}

// Runs `body` holding the interpreter lock, turning Python errors into EssentiaError.
template <typename F>
auto with_python(F&& body) {
    ensure_ready();
    PythonLock lock;
    try {
        return body();
    } catch (py::error_already_set& e) {
        throw EssentiaError(python_message(e));
    } catch (py::cast_error& e) {
        throw EssentiaError(e.what());
    }
}

// Arrays cross through the buffer protocol and numpy's Python API only: the numpy C API that
// pybind11 compiles against may not match the numpy in the environment.
py::object to_numpy(const float* samples, size_t count) {
    py::memoryview view = py::memoryview::from_memory(samples, static_cast<py::ssize_t>(count * sizeof(float)));
    return runtime().numpy->attr("frombuffer")(view, py::arg("dtype") = "float32").attr("copy")();
}

template <typename T>
std::vector<T> from_buffer(const py::handle& obj, const char* dtype) {
    py::object arr = runtime().numpy->attr("ascontiguousarray")(obj, py::arg("dtype") = dtype);
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(arr).request();
    if (info.itemsize != static_cast<py::ssize_t>(sizeof(T)))
        throw EssentiaError("unexpected array element size from essentia");
    const T* data = static_cast<const T*>(info.ptr);
    return std::vector<T>(data, data + info.size);
}

std::vector<float> from_numpy(const py::handle& obj) {
    return from_buffer<float>(obj, "float32");
}

py::dict kwargs_of(const Parameters& parameters) {
    py::dict kwargs;
    for (const auto& [name, value] : parameters) {
        std::visit([&](const auto& v) { kwargs[py::str(name)] = py::cast(v); }, value);
    }
    return kwargs;
}

PoolValue value_of(const py::handle& v) {
    PoolValue out;
    if (py::isinstance<py::float_>(v) || py::isinstance<py::int_>(v)) {
        out.kind = PoolValue::Kind::Scalar;
        out.scalar = v.cast<double>();
    } else if (py::isinstance<py::str>(v)) {
        out.kind = PoolValue::Kind::Text;
        out.text = v.cast<std::string>();
    } else if (py::hasattr(v, "ndim") && py::hasattr(v, "dtype")) {
        std::string kind = py::str(v.attr("dtype").attr("kind"));
        int ndim = v.attr("ndim").cast<int>();
        if (kind == "U" || kind == "S" || kind == "O") {
            out.kind = PoolValue::Kind::Text;
        } else if (ndim == 1) {
            out.kind = PoolValue::Kind::Array;
            out.array = from_buffer<double>(v, "float64");
        } else if (ndim == 0) {
            out.kind = PoolValue::Kind::Scalar;
            out.scalar = v.attr("item")().cast<double>();
        } else {
            out.kind = PoolValue::Kind::Other;
            out.type_name = std::to_string(ndim) + "-dimensional array";
        }
    } else if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
        // Lists of strings are text; anything else is not a plain number or vector.
        bool all_text = true;
        for (auto item : v) all_text = all_text && py::isinstance<py::str>(item);
        out.kind = all_text ? PoolValue::Kind::Text : PoolValue::Kind::Other;
        out.type_name = "list";
    } else {
        out.kind = PoolValue::Kind::Other;
        out.type_name = py::str(py::type::handle_of(v).attr("__name__"));
    }
    return out;
}

}  // namespace

void ensure_ready() {
    auto& rt = runtime();
    std::call_once(rt.once, start_runtime);
    if (!rt.error.empty()) throw EssentiaError(rt.error);
}

std::string essentia_release() {
    return with_python([] {
        try {
            return py::module_::import("importlib.metadata").attr("version")("essentia").cast<std::string>();
        } catch (py::error_already_set&) {
            return py::module_::import("essentia").attr("__version__").cast<std::string>();
        }
    });
}

// ---- Pool ----

Pool::Pool() {
    impl_ = with_python([] {
        auto impl = std::make_unique<Impl>();
        impl->pool = py::module_::import("essentia").attr("Pool")();
        return impl;
    });
}

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() {
    if (impl_) {
        PythonLock lock;
        impl_.reset();
    }
}

Pool::Pool(Pool&&) noexcept = default;
Pool& Pool::operator=(Pool&& other) noexcept {
    if (this != &other) {
        if (impl_) {
            PythonLock lock;
            impl_.reset();
        }
        impl_ = std::move(other.impl_);
    }
    return *this;
}

std::vector<std::string> Pool::descriptor_names() const {
    return with_python([&] {
        return impl_->pool.attr("descriptorNames")().cast<std::vector<std::string>>();
    });
}

std::vector<Descriptor> Pool::descriptors() const {
    return descriptors([](const std::string&) { return true; });
}

std::vector<Descriptor> Pool::descriptors(const std::function<bool(const std::string&)>& keep) const {
    return with_python([&] {
        std::vector<Descriptor> out;
        py::list names = impl_->pool.attr("descriptorNames")();
        out.reserve(names.size());
        // essentia.Pool's item lookup first makes the list of every name to check that the name is
        // there, which made fetching a window's pool take as long as aggregating it. Its wrapped
        // pool gives the same value without that check, for names from its own list.
        const bool wrapped = py::hasattr(impl_->pool, "cppPool");
        py::object inner = wrapped ? impl_->pool.attr("cppPool") : py::object();
        py::object value = wrapped ? inner.attr("__value__") : impl_->pool.attr("__getitem__");
        py::object key_type = wrapped ? inner.attr("__keyType__") : py::object();
        for (auto name : names) {
            std::string text = name.cast<std::string>();
            if (!keep(text)) continue;
            out.push_back({std::move(text), value_of(wrapped ? value(name, key_type(name)) : value(name))});
        }
        return out;
    });
}

void Pool::clear() {
    with_python([&] {
        impl_->pool.attr("clear")();
        return 0;
    });
}

// ---- Loader and frames ----

std::vector<float> mono_loader(const std::string& filename, double sample_rate) {
    return with_python([&] {
        py::object loader = standard().attr("MonoLoader")(py::arg("filename") = filename,
                                                         py::arg("sampleRate") = sample_rate);
        return from_numpy(loader());
    });
}

namespace {

// Reads raw floats from a pipe on a thread of its own until the writer closes it, and hands them
// on in pieces of whole samples. A piece that fails is kept as the error; the rest is still read,
// so the writer never blocks on a full pipe.
class SampleReader {
public:
    SampleReader(int fd, const std::function<void(const float*, std::size_t)>& put)
        : fd_(fd), put_(put), thread_([this] { run(); }) {}
    ~SampleReader() {
        if (thread_.joinable()) thread_.join();
    }
    SampleReader(const SampleReader&) = delete;
    SampleReader& operator=(const SampleReader&) = delete;

    // Waits for the end of the stream: the samples read, or the first error.
    std::uint64_t finish(std::exception_ptr& error) {
        thread_.join();
        error = error_;
        return count_;
    }

private:
    void run() {
        std::vector<float> buffer(1 << 16);
        char* bytes = reinterpret_cast<char*>(buffer.data());
        const std::size_t capacity = buffer.size() * sizeof(float);
        std::size_t held = 0;
        for (;;) {
            const ssize_t got = ::read(fd_, bytes + held, capacity - held);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                if (!error_) error_ = std::make_exception_ptr(std::system_error(errno, std::generic_category(), "reading the loader's samples"));
                return;
            }
            if (got == 0) break;
            held += static_cast<std::size_t>(got);
            const std::size_t whole = held / sizeof(float);
            if (!error_) {
                try {
                    put_(buffer.data(), whole);
                } catch (...) {
                    error_ = std::current_exception();
                }
            }
            count_ += whole;
            held -= whole * sizeof(float);
            std::memmove(bytes, bytes + whole * sizeof(float), held);
        }
        if (held && !error_) error_ = std::make_exception_ptr(EssentiaError("the loader's samples ended in the middle of one"));
    }

    int fd_;
    const std::function<void(const float*, std::size_t)>& put_;
    std::uint64_t count_ = 0;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace

std::uint64_t mono_loader_stream(const std::string& filename, double sample_rate,
                                 const std::function<void(const float*, std::size_t)>& put) {
    ensure_ready();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    std::string failure;
    std::exception_ptr put_error;
    std::uint64_t count = 0;
    {
        SampleReader reader(fds[0], put);
        {
            PythonLock lock;
            try {
                py::module_ streaming = import_only("essentia.streaming", "skeys", {"MonoLoader", "FileOutput"});
                py::object loader = streaming.attr("MonoLoader")(py::arg("filename") = filename,
                                                                py::arg("sampleRate") = sample_rate);
                // Essentia's own sink writes each sample's bytes as they come, here into our pipe.
                py::object out = streaming.attr("FileOutput")(
                    py::arg("filename") = "/proc/self/fd/" + std::to_string(fds[1]), py::arg("mode") = "binary");
                loader.attr("audio").attr("__rshift__")(out);
                py::module_::import("essentia").attr("run")(loader);
            } catch (py::error_already_set& e) {
                failure = python_message(e);  // the error and its traceback go with `e`
            } catch (py::cast_error& e) {
                failure = e.what();
            }
            // The sink writes its last samples and lets go of the pipe only when it is destroyed,
            // and the network holds it in reference cycles.
            try {
                py::module_::import("gc").attr("collect")();
            } catch (py::error_already_set&) {
            }
        }
        ::close(fds[1]);
        count = reader.finish(put_error);
    }
    ::close(fds[0]);
    if (!failure.empty()) throw EssentiaError(failure);
    if (put_error) std::rethrow_exception(put_error);
    return count;
}

std::vector<std::vector<float>> frame_generator(const std::vector<float>& signal, int frame_size,
                                                int hop_size, bool start_from_zero,
                                                bool last_frame_to_end_of_file) {
    return with_python([&] {
        std::vector<std::vector<float>> frames;
        py::object gen = standard().attr("FrameGenerator")(
            to_numpy(signal.data(), signal.size()), py::arg("frameSize") = frame_size,
            py::arg("hopSize") = hop_size, py::arg("startFromZero") = start_from_zero,
            py::arg("lastFrameToEndOfFile") = last_frame_to_end_of_file);
        for (auto frame : gen) frames.push_back(from_numpy(frame));
        return frames;
    });
}

// ---- Extractor ----

struct Extractor::Impl {
    py::object algo;
};

Extractor::Extractor(const Parameters& parameters) {
    impl_ = with_python([&] {
        auto impl = std::make_unique<Impl>();
        impl->algo = standard().attr("Extractor")(**kwargs_of(parameters));
        return impl;
    });
}

Extractor::~Extractor() {
    if (impl_) {
        PythonLock lock;
        impl_.reset();
    }
}

Pool Extractor::operator()(const std::vector<float>& signal) const {
    return (*this)(signal.data(), signal.size());
}

Pool Extractor::operator()(const float* samples, size_t count) const {
    return with_python([&] {
        auto impl = std::make_unique<Pool::Impl>();
        py::object signal = to_numpy(samples, count);
        struct Pin {
            Pin() { clocks_pinned = true; }
            ~Pin() { clocks_pinned = false; }
        } pin;
        impl->pool = impl_->algo(signal);
        return Pool(std::move(impl));
    });
}

// ---- PoolAggregator ----

struct PoolAggregator::Impl {
    py::object algo;
};

PoolAggregator::PoolAggregator(const std::vector<std::string>& default_stats) {
    impl_ = with_python([&] {
        auto impl = std::make_unique<Impl>();
        impl->algo = standard().attr("PoolAggregator")(py::arg("defaultStats") = default_stats);
        return impl;
    });
}

PoolAggregator::~PoolAggregator() {
    if (impl_) {
        PythonLock lock;
        impl_.reset();
    }
}

Pool PoolAggregator::operator()(const Pool& pool) const {
    return with_python([&] {
        auto impl = std::make_unique<Pool::Impl>();
        impl->pool = impl_->algo(pool.impl()->pool);
        return Pool(std::move(impl));
    });
}

// ---- Flattening ----

bool kept_by_flattening(const std::string& name) {
    return name.find("tonal") == std::string::npos && name.find("rhythm") == std::string::npos;
}

std::vector<std::pair<std::string, double>> flatten_descriptors(const std::vector<Descriptor>& items) {
    std::vector<std::pair<std::string, double>> out;
    out.reserve(items.size() * 2);
    for (const auto& d : items) {
        if (!kept_by_flattening(d.name)) continue;
        switch (d.value.kind) {
        case PoolValue::Kind::Scalar:
            out.emplace_back(d.name, d.value.scalar);
            break;
        case PoolValue::Kind::Array:
            for (size_t i = 0; i < d.value.array.size(); ++i)
                out.emplace_back(d.name + "." + std::to_string(i), d.value.array[i]);
            break;
        case PoolValue::Kind::Text:
            break;
        case PoolValue::Kind::Other:
            throw EssentiaError("descriptor " + d.name + " is a " + d.value.type_name +
                                ", not a number or a list of numbers");
        }
    }
    return out;
}

}  // namespace corvane::ess
