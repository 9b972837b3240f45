#include "analysis/protocol.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace corvane::workers {

static_assert(std::endian::native == std::endian::little,
              "frames carry little-endian numbers and raw doubles as they lie in memory");

namespace {

// No message comes near this; a larger length means the stream is not ours.
constexpr std::uint32_t MAX_PAYLOAD = 1u << 30;
constexpr std::size_t HEADER = 5;

class Out {
public:
    explicit Out(Message kind) { bytes_.assign(HEADER, '\0'); bytes_[4] = static_cast<char>(kind); }
    void u64(std::uint64_t v) { raw(&v, sizeof v); }
    void text(const std::string& s) {
        u64(s.size());
        bytes_ += s;
    }
    void doubles(const std::vector<double>& v) {
        u64(v.size());
        raw(v.data(), v.size() * sizeof(double));
    }
    void texts(const std::vector<std::string>& v) {
        u64(v.size());
        for (const auto& s : v) text(s);
    }
    std::string done() {
        const std::size_t payload = bytes_.size() - HEADER;
        if (payload > MAX_PAYLOAD) throw ProtocolError("message too large for one frame");
        const auto n = static_cast<std::uint32_t>(payload);
        std::memcpy(bytes_.data(), &n, sizeof n);
        return std::move(bytes_);
    }

private:
    void raw(const void* p, std::size_t n) { bytes_.append(static_cast<const char*>(p), n); }
    std::string bytes_;
};

class In {
public:
    In(const Frame& frame, Message kind) : data_(frame.payload) {
        if (frame.kind != kind)
            throw ProtocolError("expected message " + std::to_string(static_cast<int>(kind)) +
                                ", got " + std::to_string(static_cast<int>(frame.kind)));
    }
    std::uint64_t u64() {
        std::uint64_t v;
        raw(&v, sizeof v);
        return v;
    }
    std::string text() {
        const std::size_t n = count(1);
        std::string s(data_.substr(pos_, n));
        pos_ += n;
        return s;
    }
    std::vector<double> doubles() {
        std::vector<double> v(count(sizeof(double)));
        raw(v.data(), v.size() * sizeof(double));
        return v;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> v(count(8));
        for (auto& s : v) s = text();
        return v;
    }
    void end() const {
        if (pos_ != data_.size()) throw ProtocolError("bytes left over after a message");
    }

private:
    // A count of items of at least `item_size` bytes each, checked against what is left.
    std::size_t count(std::size_t item_size) {
        const std::uint64_t n = u64();
        if (n > (data_.size() - pos_) / item_size) throw ProtocolError("message cut short");
        return static_cast<std::size_t>(n);
    }
    void raw(void* p, std::size_t n) {
        if (n > data_.size() - pos_) throw ProtocolError("message cut short");
        std::memcpy(p, data_.data() + pos_, n);
        pos_ += n;
    }
    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string encode(const Hello& m) {
    Out out(m.kind);
    out.text(m.error);
    return out.done();
}

std::string encode(const RegionRequest& m) {
    Out out(m.kind);
    out.text(m.path);
    out.u64(m.first_window);
    out.u64(m.max_windows);
    out.text(m.signal_cache);
    return out.done();
}

std::string encode(const RegionReply& m) {
    Out out(m.kind);
    out.u64(m.total_windows);
    out.texts(m.lines);
    out.texts(m.names);
    out.doubles(m.starts);
    out.doubles(m.ends);
    out.u64(m.vectors.size());
    for (const auto& v : m.vectors) out.doubles(v);
    return out.done();
}

std::string encode(const FeatureRequest& m) {
    Out out(m.kind);
    out.text(m.path);
    return out.done();
}

std::string encode(const FeatureReply& m) {
    Out out(m.kind);
    std::vector<std::string> names;
    std::vector<double> values;
    names.reserve(m.features.size());
    values.reserve(m.features.size());
    for (const auto& [name, value] : m.features) {
        names.push_back(name);
        values.push_back(value);
    }
    out.texts(names);
    out.doubles(values);
    return out.done();
}

std::string encode(const Progress& m) {
    Out out(m.kind);
    out.u64(m.windows);
    return out.done();
}

std::string encode(const Failure& m) {
    Out out(m.kind);
    out.text(m.type);
    out.text(m.text);
    return out.done();
}

template <>
Hello decode<Hello>(const Frame& frame) {
    In in(frame, Hello::kind);
    Hello m;
    m.error = in.text();
    in.end();
    return m;
}

template <>
RegionRequest decode<RegionRequest>(const Frame& frame) {
    In in(frame, RegionRequest::kind);
    RegionRequest m;
    m.path = in.text();
    m.first_window = in.u64();
    m.max_windows = in.u64();
    m.signal_cache = in.text();
    in.end();
    return m;
}

template <>
RegionReply decode<RegionReply>(const Frame& frame) {
    In in(frame, RegionReply::kind);
    RegionReply m;
    m.total_windows = in.u64();
    m.lines = in.texts();
    m.names = in.texts();
    m.starts = in.doubles();
    m.ends = in.doubles();
    const std::uint64_t n = in.u64();
    if (n != m.starts.size() || n != m.ends.size())
        throw ProtocolError("region reply: window times and vectors differ in number");
    m.vectors.resize(n);
    for (auto& v : m.vectors) {
        v = in.doubles();
        if (v.size() != m.names.size())
            throw ProtocolError("region reply: a window vector does not match the names");
    }
    in.end();
    return m;
}

template <>
FeatureRequest decode<FeatureRequest>(const Frame& frame) {
    In in(frame, FeatureRequest::kind);
    FeatureRequest m;
    m.path = in.text();
    in.end();
    return m;
}

template <>
FeatureReply decode<FeatureReply>(const Frame& frame) {
    In in(frame, FeatureReply::kind);
    std::vector<std::string> names = in.texts();
    std::vector<double> values = in.doubles();
    in.end();
    if (names.size() != values.size())
        throw ProtocolError("feature reply: names and values differ in number");
    FeatureReply m;
    m.features.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) m.features.emplace_back(std::move(names[i]), values[i]);
    return m;
}

template <>
Progress decode<Progress>(const Frame& frame) {
    In in(frame, Progress::kind);
    Progress m;
    m.windows = in.u64();
    in.end();
    return m;
}

template <>
Failure decode<Failure>(const Frame& frame) {
    In in(frame, Failure::kind);
    Failure m;
    m.type = in.text();
    m.text = in.text();
    in.end();
    return m;
}

void write_frame(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "writing to the analysis worker");
        }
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
    if (n > MAX_PAYLOAD) throw ProtocolError("impossible frame length " + std::to_string(n));
    return n;
}

}  // namespace

bool read_frame(int fd, Frame& frame) {
    char header[HEADER];
    if (!read_exactly(fd, header, HEADER)) return false;
    const std::uint32_t n = payload_length(header);
    frame.kind = static_cast<Message>(static_cast<std::uint8_t>(header[4]));
    frame.payload.resize(n);
    if (n > 0 && !read_exactly(fd, frame.payload.data(), n)) throw ProtocolError("frame cut short");
    return true;
}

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

std::optional<Frame> FrameReader::next() {
    if (buffer_.size() < HEADER) return std::nullopt;
    const std::uint32_t n = payload_length(buffer_.data());
    if (buffer_.size() < HEADER + n) return std::nullopt;
    Frame frame;
    frame.kind = static_cast<Message>(static_cast<std::uint8_t>(buffer_[4]));
    frame.payload = buffer_.substr(HEADER, n);
    buffer_.erase(0, HEADER + n);
    return frame;
}

}  // namespace corvane::workers
