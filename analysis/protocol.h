#pragma once
// Every message between a run and a corvane-analysis-worker, and the one place that frames and
// checks them. Nothing else reads or writes the worker's pipes.
//
// A frame is the payload's length (4 bytes, little-endian), one byte naming the message, then the
// payload. A payload is laid out by util/binary_io.h, without its check: whole numbers are 8
// bytes little-endian, a text is its length then its bytes, a list of doubles is its length then
// the raw IEEE doubles (little-endian), a list of texts is its length then each text. A frame that does not parse as its message is a
// ProtocolError: the worker is not trusted further and is replaced.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/error_text.h"

namespace corvane::analysis {

enum class Message : std::uint8_t {
    Hello = 1,           // worker -> run, once at start: ready, or why Essentia cannot load
    RegionRequest = 2,   // run -> worker: the window analysis of (part of) one file
    RegionReply = 3,     // worker -> run
    FeatureRequest = 4,  // run -> worker: the descriptor map of one excerpt
    FeatureReply = 5,    // worker -> run
    Progress = 6,        // worker -> run, after every analysed window: still alive
    Failure = 7,         // worker -> run: the request failed; the worker goes on
};

struct Hello {
    static constexpr Message kind = Message::Hello;
    std::string error;  // empty: ready for requests
};

// Windows [first_window, first_window + max_windows) of the file; a fresh worker can take up a
// long file where a retired one left it.
struct RegionRequest {
    static constexpr Message kind = Message::RegionRequest;
    std::string path;
    std::uint64_t first_window = 0;
    std::uint64_t max_windows = 0;
    // Where a worker that stops mid-file leaves the file's decoded signal, and where the next one
    // picks it up, so the rest of a long file is not decoded and resampled again. Empty: none.
    std::string signal_cache;
};

// The decoded signal under `signal_cache`: raw floats, complete under that name. The worker asked
// for a file's first windows decodes it and writes it, while it does so, under growing_signal(),
// where workers asked for later windows read their range as soon as it is there. The run marks a
// file whose first request failed with abandoned_signal(), so that nobody waits for it.
inline std::string growing_signal(const std::string& signal_cache) { return signal_cache + ".part"; }
inline std::string abandoned_signal(const std::string& signal_cache) { return signal_cache + ".abandoned"; }

struct RegionReply {
    static constexpr Message kind = Message::RegionReply;
    std::uint64_t total_windows = 0;  // of the whole file; UINT64_MAX while it is still decoded
    std::vector<std::string> lines;   // the analysis's diagnostics; with first_window 0 only
    std::vector<std::string> names;   // descriptor names, the same for every window
    std::vector<double> starts;       // per window of this reply, seconds
    std::vector<double> ends;
    std::vector<std::vector<double>> vectors;  // cleaned window feature vectors
};

struct FeatureRequest {
    static constexpr Message kind = Message::FeatureRequest;
    std::string path;
};

struct FeatureReply {
    static constexpr Message kind = Message::FeatureReply;
    std::vector<std::pair<std::string, double>> features;  // in descriptor order
};

struct Progress {
    static constexpr Message kind = Message::Progress;
    std::uint64_t windows = 0;  // analysed so far in this request
    // Of the whole file, for a progress bar; UINT64_MAX while not known (still decoded).
    std::uint64_t total_windows = UINT64_MAX;
};

// Payload: type, text, then failure_kind and error_code as whole numbers.
struct Failure {
    static constexpr Message kind = Message::Failure;
    std::string type;  // the error's type, for the details
    std::string text;  // the error's message, for the failure line
    FailureKind failure_kind = FailureKind::file;  // decided in the worker, where it arose
    std::int64_t error_code = 0;                   // errno, when there is one; else 0
};

// The exception a Failure stands for on the run's side: a MachineFailure (with its code) for the
// machine's, else a std::runtime_error with the text.
[[noreturn]] void throw_failure(const Failure& failure);

class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Frame {
    Message kind{};
    std::string payload;
};

// The whole frame of a message, ready to write.
std::string encode(const Hello& m);
std::string encode(const RegionRequest& m);
std::string encode(const RegionReply& m);
std::string encode(const FeatureRequest& m);
std::string encode(const FeatureReply& m);
std::string encode(const Progress& m);
std::string encode(const Failure& m);

// The message a frame holds; throws ProtocolError when the frame is of another kind, is cut
// short, has bytes left over or is inconsistent (lists of different lengths).
template <typename M>
M decode(const Frame& frame);

// Writes a whole frame, waiting as needed. Throws std::system_error (EPIPE when the other side
// has gone).
void write_frame(int fd, const std::string& bytes);

// Blocking read of one frame (the worker's side). False on end of file before a frame begins;
// ProtocolError on end of file within one or on an impossible length.
bool read_frame(int fd, Frame& frame);

// The run's side: frames gathered from a non-blocking descriptor, a piece at a time.
class FrameReader {
public:
    // Reads what is available. False on end of file; throws std::system_error on a read error.
    bool fill(int fd);
    // The next whole frame gathered so far, if any.
    std::optional<Frame> next();
    void clear() { buffer_.clear(); }

private:
    std::string buffer_;
};

}  // namespace corvane::analysis
