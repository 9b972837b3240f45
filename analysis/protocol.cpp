/*
 * Turns each message into one length-prefixed frame and back, and moves frames over file
 * descriptors. Encoding reserves a header, appends the fields in a fixed order, then fills in the
 * length; decoding checks the kind, reads the fields in that same order and insists that nothing
 * is left over. An encode and its decode must therefore change together, or the two sides misread
 * each other. On input, write_frame and read_frame deal in whole frames and block, while
 * FrameReader collects bytes in fill and cuts complete frames from them in next.
 */
#include "analysis/protocol.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>

#include "util/binary_io.h"

namespace corvane::analysis {

namespace {

// No message comes near this; a larger length means the stream is not ours.
constexpr std::uint32_t MAX_PAYLOAD = 1u << 30;
// Four length bytes, then the kind at index 4; the length counts neither.
constexpr std::size_t HEADER = 5;

// A frame's header with the length left open; the payload follows as binary::Writer lays it out.
binary::Writer start_frame(Message kind) {
    binary::Writer out;
    out.put<std::uint32_t>(0);
    out.put(static_cast<std::uint8_t>(kind));
    return out;
}

std::string finish_frame(binary::Writer& out) {
    // Takes the bytes out of the writer, which is spent afterwards. They begin with the header
    // from start_frame, so the subtraction below cannot wrap.
    std::string bytes = std::move(out.bytes());
    const std::size_t payload = bytes.size() - HEADER;
    // Checked before the cast: anything up to the limit fits in 32 bits, so the stored length is
    // exact. A Progress has two 8-byte numbers, so it stores 16 and its frame is 21 bytes long.
    if (payload > MAX_PAYLOAD) throw ProtocolError("message too large for one frame");
    const auto n = static_cast<std::uint32_t>(payload);
    std::memcpy(bytes.data(), &n, sizeof n);
    return bytes;
}

// Handed to the Reader so that a payload it cannot read ends in a ProtocolError, like the other
// faults of a message.
[[noreturn]] void refuse(const std::string& reason) { throw ProtocolError("message " + reason); }

binary::Reader payload_of(const Frame& frame, Message kind) {
    if (frame.kind != kind)
        throw ProtocolError("expected message " + std::to_string(static_cast<int>(kind)) + ", got " +
                            std::to_string(static_cast<int>(frame.kind)));
    return binary::Reader(frame.payload, refuse);
}

void end(const binary::Reader& in) {
    if (!in.done()) throw ProtocolError("bytes left over after a message");
}

}  // namespace

std::string encode(const Hello& m) {
    binary::Writer out = start_frame(m.kind);
    out.put_text(m.error);
    return finish_frame(out);
}

std::string encode(const RegionRequest& m) {
    binary::Writer out = start_frame(m.kind);
    out.put_text(m.path);
    out.put<std::uint64_t>(m.first_window);
    out.put<std::uint64_t>(m.max_windows);
    out.put_text(m.signal_cache);
    return finish_frame(out);
}

std::string encode(const RegionReply& m) {
    binary::Writer out = start_frame(m.kind);
    out.put<std::uint64_t>(m.total_windows);
    out.put_texts(m.lines);
    out.put_texts(m.names);
    out.put_doubles(m.starts);
    out.put_doubles(m.ends);
    // The number of vectors goes first because each vector is a list with a length of its own;
    // decode needs it to know how many lists follow.
    out.put<std::uint64_t>(m.vectors.size());
    for (const auto& v : m.vectors) out.put_doubles(v);
    return finish_frame(out);
}

std::string encode(const FeatureRequest& m) {
    binary::Writer out = start_frame(m.kind);
    out.put_text(m.path);
    return finish_frame(out);
}

// Splits the pairs into two parallel lists: (a, 1), (b, 2) travels as the texts a, b and then the
// doubles 1, 2. Position alone ties a value to its name, so both lists must keep the same order.
std::string encode(const FeatureReply& m) {
    binary::Writer out = start_frame(m.kind);
    std::vector<std::string> names;
    std::vector<double> values;
    names.reserve(m.features.size());
    values.reserve(m.features.size());
    for (const auto& [name, value] : m.features) {
        names.push_back(name);
        values.push_back(value);
    }
    out.put_texts(names);
    out.put_doubles(values);
    return finish_frame(out);
}

std::string encode(const Progress& m) {
    binary::Writer out = start_frame(m.kind);
    out.put<std::uint64_t>(m.windows);
    out.put<std::uint64_t>(m.total_windows);
    return finish_frame(out);
}

std::string encode(const Failure& m) {
    binary::Writer out = start_frame(m.kind);
    out.put_text(m.type);
    out.put_text(m.text);
    out.put<std::uint64_t>(static_cast<std::uint64_t>(m.failure_kind));
    out.put<std::int64_t>(m.error_code);
    return finish_frame(out);
}

template <>
Hello decode<Hello>(const Frame& frame) {
    binary::Reader in = payload_of(frame, Hello::kind);
    Hello m;
    m.error = in.text();
    end(in);
    return m;
}

template <>
RegionRequest decode<RegionRequest>(const Frame& frame) {
    binary::Reader in = payload_of(frame, RegionRequest::kind);
    RegionRequest m;
    m.path = in.text();
    m.first_window = in.get<std::uint64_t>();
    m.max_windows = in.get<std::uint64_t>();
    m.signal_cache = in.text();
    end(in);
    return m;
}

template <>
RegionReply decode<RegionReply>(const Frame& frame) {
    binary::Reader in = payload_of(frame, RegionReply::kind);
    RegionReply m;
    m.total_windows = in.get<std::uint64_t>();
    m.lines = in.texts();
    m.names = in.texts();
    m.starts = in.doubles();
    m.ends = in.doubles();
    const std::uint64_t n = in.get<std::uint64_t>();
    // Compared before the resize, so a corrupt count is refused instead of deciding how much is
    // allocated. Three starts, three ends and a count of 4 is an error.
    if (n != m.starts.size() || n != m.ends.size())
        throw ProtocolError("region reply: window times and vectors differ in number");
    m.vectors.resize(n);
    for (auto& v : m.vectors) {
        v = in.doubles();
        // Entry i of a vector belongs to name i, so a vector of another length could not be
        // interpreted.
        if (v.size() != m.names.size())
            throw ProtocolError("region reply: a window vector does not match the names");
    }
    end(in);
    return m;
}

template <>
FeatureRequest decode<FeatureRequest>(const Frame& frame) {
    binary::Reader in = payload_of(frame, FeatureRequest::kind);
    FeatureRequest m;
    m.path = in.text();
    end(in);
    return m;
}

template <>
FeatureReply decode<FeatureReply>(const Frame& frame) {
    binary::Reader in = payload_of(frame, FeatureReply::kind);
    std::vector<std::string> names = in.texts();
    std::vector<double> values = in.doubles();
    end(in);
    if (names.size() != values.size())
        throw ProtocolError("feature reply: names and values differ in number");
    FeatureReply m;
    m.features.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) m.features.emplace_back(std::move(names[i]), values[i]);
    return m;
}

template <>
Progress decode<Progress>(const Frame& frame) {
    binary::Reader in = payload_of(frame, Progress::kind);
    Progress m;
    m.windows = in.get<std::uint64_t>();
    m.total_windows = in.get<std::uint64_t>();
    end(in);
    return m;
}

template <>
Failure decode<Failure>(const Frame& frame) {
    binary::Reader in = payload_of(frame, Failure::kind);
    Failure m;
    m.type = in.text();
    m.text = in.text();
    const auto kind = in.get<std::uint64_t>();
    // Tested while still a plain number, before the cast. A kind numbered above machine is refused
    // here, so adding one means raising this bound.
    if (kind > static_cast<std::uint64_t>(FailureKind::machine))
        throw ProtocolError("a failure of unknown kind " + std::to_string(kind));
    m.failure_kind = static_cast<FailureKind>(kind);
    m.error_code = in.get<std::int64_t>();
    end(in);
    return m;
}

// The type is not carried into the exception; only the text is, plus the error code for a machine
// failure.
void throw_failure(const Failure& failure) {
    if (failure.failure_kind == FailureKind::machine)
        throw MachineFailure(failure.text, static_cast<int>(failure.error_code));
    throw std::runtime_error(failure.text);
}

// The descriptor should be blocking: EAGAIN is thrown like other errors, possibly with part of the
// frame already sent. A closed pipe shows up as EPIPE only if SIGPIPE does not end the process
// first.
void write_frame(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "writing to the analysis worker");
        }
        // A write may take only part: if 8 of 21 bytes go out, the next call starts at offset 8
        // with 13 left.
        done += static_cast<std::size_t>(w);
    }
}

namespace {

// False on end of file before any byte; ProtocolError on end of file after some.
bool read_exactly(int fd, char* into, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, into + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "reading a frame");
        }
        if (r == 0) {
            if (got == 0) return false;
            throw ProtocolError("frame cut short");
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

std::uint32_t payload_length(const char* header) {
    std::uint32_t n;
    std::memcpy(&n, header, sizeof n);
    // Refused before a caller allocates or waits for that many bytes.
    if (n > MAX_PAYLOAD) throw ProtocolError("impossible frame length " + std::to_string(n));
    return n;
}

}  // namespace

bool read_frame(int fd, Frame& frame) {
    char header[HEADER];
    if (!read_exactly(fd, header, HEADER)) return false;
    const std::uint32_t n = payload_length(header);
    // Any byte value is accepted as a kind here; payload_of does the comparison when the frame is
    // decoded.
    frame.kind = static_cast<Message>(static_cast<std::uint8_t>(header[4]));
    frame.payload.resize(n);
    // read_exactly counts from zero in each call, so end of file right after the header comes back
    // as false. Here that is a truncated frame, not a clean end.
    if (n > 0 && !read_exactly(fd, frame.payload.data(), n)) throw ProtocolError("frame cut short");
    return true;
}

// Reads until the descriptor has nothing more, so it must be non-blocking; a blocking one would
// hold the caller here until end of file. Bytes gathered before end of file stay in the buffer, so
// next can still deliver them after a false.
bool FrameReader::fill(int fd) {
    char chunk[1 << 16];
    for (;;) {
        ssize_t r = ::read(fd, chunk, sizeof chunk);
        if (r > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(r));
            continue;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        throw std::system_error(errno, std::generic_category(), "reading from the analysis worker");
    }
}

// Call repeatedly until it returns nothing, since one fill may gather several frames. An
// impossible length throws without consuming anything, so the same error recurs until clear is
// called.
std::optional<Frame> FrameReader::next() {
    if (buffer_.size() < HEADER) return std::nullopt;
    const std::uint32_t n = payload_length(buffer_.data());
    // For a 21-byte frame, 12 gathered bytes give nothing yet; with 30, the frame is returned and
    // 9 bytes remain as the start of the next.
    if (buffer_.size() < HEADER + n) return std::nullopt;
    Frame frame;
    frame.kind = static_cast<Message>(static_cast<std::uint8_t>(buffer_[4]));
    frame.payload = buffer_.substr(HEADER, n);
    buffer_.erase(0, HEADER + n);
    return frame;
}

}  // namespace corvane::analysis
