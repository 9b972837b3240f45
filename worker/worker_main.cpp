// corvane-analysis-worker: the only program of ours that loads Python and Essentia. A run starts
// it with its requests on standard input and its replies on standard output (analysis/protocol.h)
// and it answers one request at a time until its requests end. Anything Essentia or Python print
// goes to standard error or nowhere, never into the replies.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

#include "util/error_text.h"
#include "util/stop_signals.h"
#include "util/version.h"
#include "worker/audio_features.h"
#include "worker/essentia_bridge.h"
#include "worker/essentia_engine.h"
#include "analysis/protocol.h"

using namespace corvane;
using namespace corvane::analysis;

namespace {

int proto_in = -1;
int proto_out = -1;

// Ends the worker at once: no Python finalisation, which has crashed in Essentia's teardown.
[[noreturn]] void quit(int status) { ::_exit(status); }

void send(const std::string& frame) {
    try {
        write_frame(proto_out, frame);
    } catch (...) {
        quit(0);  // the run has gone
    }
}

Failure failure_of(std::exception_ptr error) {
    return {error_type(error), error_text(error), failure_kind(error), failure_code(error)};
}

// Tests only: once this many windows of a file are done, end abruptly as a crash inside Essentia
// would (EXIT), or stop answering as a hang would (HANG).
std::uint64_t test_switch(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : std::numeric_limits<std::uint64_t>::max();
}

// A file's signal is decoded once, by the worker asked for its first windows, and kept in the run's
// signal folder; the others read their range of it, while it is written or after. Decoding a
// day-long file takes many minutes, and waiting for a range may too: the run hears every second
// that the worker is alive, so it does not take it for hung.
SignalRange request_range(const RegionRequest& request) {
    auto last = std::chrono::steady_clock::now();
    const auto alive = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::seconds(1)) return;
        last = now;
        send(encode(Progress{0}));
    };
    if (request.first_window > 0 && !request.signal_cache.empty())
        if (auto shared = shared_signal_range(request.signal_cache, request.first_window, request.max_windows, alive))
            return std::move(*shared);
    return decode_signal_range(request.path, request.first_window, request.max_windows, request.signal_cache, alive);
}

void answer_regions(const RegionRequest& request, std::unique_ptr<EssentiaEngine>& engine) {
    const std::uint64_t crash_at = test_switch("CORVANE_WORKER_TEST_EXIT_AT_WINDOW");
    const std::uint64_t hang_at = test_switch("CORVANE_WORKER_TEST_HANG_AT_WINDOW");
    try {
        if (!engine) engine = std::make_unique<EssentiaEngine>(ANALYSIS_SAMPLE_RATE, ANALYSIS_FRAME_SIZE,
                                                               ANALYSIS_HOP_SIZE);
        std::uint64_t done = 0;
        const SignalRange range = request_range(request);
        WindowChunk chunk = analyse_range_windows(*engine, range, [&](std::size_t k) {
                if (k + 1 >= crash_at) quit(3);
                while (k + 1 >= hang_at) ::pause();
                send(encode(Progress{++done, range.total_windows()}));
            });
        RegionReply reply;
        reply.total_windows = chunk.total_windows;
        if (request.first_window == 0) reply.lines = analysis_diagnostic_lines(chunk.sample_count);
        for (std::size_t i = 0; i < chunk.windows.size(); ++i) {
            WindowVector& wv = chunk.windows[i];
            if (i == 0) reply.names = std::move(wv.names);
            const long long k = static_cast<long long>(request.first_window + i);
            reply.starts.push_back(window_time(k));
            reply.ends.push_back(window_time(k + 1));
            reply.vectors.push_back(std::move(wv.vector));
        }
        send(encode(reply));
    } catch (...) {
        send(encode(failure_of(std::current_exception())));
    }
}

void answer_features(const FeatureRequest& request) {
    try {
        send(encode(FeatureReply{extract_features(request.path)}));
    } catch (...) {
        send(encode(failure_of(std::current_exception())));
    }
}

// `--version`: our release and the Essentia release of the environment, for the programs'
// own --version, which never load Python themselves.
int print_version() {
    try {
        const std::string essentia = ess::essentia_release();
        std::printf("corvane-analysis-worker %s\nEssentia %s\n", std::string(corvane_version()).c_str(),
                    essentia.c_str());
        std::fflush(stdout);
        quit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        quit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--version") return print_version();
    // Die with the run, also when it is killed; the check covers a run that died before this.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (const char* parent = std::getenv("CORVANE_WORKER_PARENT");
        parent && std::to_string(::getppid()) != parent)
        quit(0);
    // A terminal's Ctrl-C reaches the whole process group; the run decides when we stop.
    // Ignoring them also drops any that came while we were being started (blocked till here).
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    // So do the user signals a batch system may send to every process of a job before its limit.
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    const sigset_t group = group_signals();
    ::sigprocmask(SIG_UNBLOCK, &group, nullptr);

    proto_in = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    proto_out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (proto_in < 0 || proto_out < 0 || null < 0) quit(1);
    ::dup2(null, 0);
    ::dup2(null, 1);

    std::string error;
    try {
        ess::ensure_ready();
    } catch (const std::exception& e) {
        error = e.what();
    }
    send(encode(Hello{error}));
    if (!error.empty()) quit(0);

    std::unique_ptr<EssentiaEngine> engine;
    Frame frame;
    try {
        while (read_frame(proto_in, frame)) {
            switch (frame.kind) {
                case Message::RegionRequest:
                    answer_regions(decode<RegionRequest>(frame), engine);
                    break;
                case Message::FeatureRequest:
                    answer_features(decode<FeatureRequest>(frame));
                    break;
                default:
                    quit(2);
            }
        }
    } catch (const ProtocolError&) {
        quit(2);
    }
    quit(0);
}
