// The analysis workers' frames: every message survives the trip, and a stream that is not ours
// (cut short, left-over bytes, lists that disagree, an impossible length) is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include "analysis/protocol.h"

namespace corvane::analysis {
namespace {

// Sends the bytes through a real pipe and reads one frame back. Writing and reading happen in turn
// on one thread, so the bytes must fit in the pipe's buffer or the write would block. The write
// end is closed before the read, which turns a frame that is too short into an end of file instead
// of a hang.
Frame frame_of(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    Frame frame;
    EXPECT_TRUE(read_frame(fds[0], frame));
    ::close(fds[0]);
    return frame;
}

TEST(Protocol, EveryMessageComesBackAsItWent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    RegionReply region;
    region.total_windows = 7;
    region.lines = {"32  frames in a window", "audio len:  44100"};
    region.names = {"lowLevel.a.mean", "lowLevel.b.0"};
    // These times need all the digits of a double, and they are compared for equality below, so a
    // trip through rounded text would show.
    region.starts = {0.0, 1.486077097505669};
    region.ends = {1.486077097505669, 2.972154195011338};
    // Negative zero, the largest finite double and the smallest subnormal one: the values that a
    // conversion on the way is most likely to change.
    region.vectors = {{1.5, -0.0}, {1.7976931348623157e308, 4.9e-324}};
    const RegionReply r = decode<RegionReply>(frame_of(encode(region)));
    EXPECT_EQ(r.total_windows, 7u);
    EXPECT_EQ(r.lines, region.lines);
    EXPECT_EQ(r.names, region.names);
    EXPECT_EQ(r.starts, region.starts);
    EXPECT_EQ(r.ends, region.ends);
    EXPECT_EQ(r.vectors, region.vectors);
    // -0.0 compares equal to 0.0, so the comparison of the vectors cannot see a lost sign.
    EXPECT_TRUE(std::signbit(r.vectors[0][1]));
    // A range past the file's end: no windows at all, the count still unknown.
    RegionReply empty;
    empty.total_windows = UINT64_MAX;
    const RegionReply e = decode<RegionReply>(frame_of(encode(empty)));
    EXPECT_EQ(e.total_windows, UINT64_MAX);
    EXPECT_TRUE(e.vectors.empty() && e.starts.empty() && e.ends.empty());

    const FeatureReply f = decode<FeatureReply>(
        frame_of(encode(FeatureReply{{{"a", 0.1}, {"b", nan}, {"c", -INFINITY}}})));
    ASSERT_EQ(f.features.size(), 3u);
    EXPECT_EQ(f.features[0], (std::pair<std::string, double>{"a", 0.1}));
    // NaN is unequal even to itself, so this entry cannot be compared as a pair like the first
    // one.
    EXPECT_TRUE(std::isnan(f.features[1].second));
    EXPECT_EQ(f.features[2].second, -INFINITY);

    // Names are bytes: not UTF-8, a comma, an empty text all pass unchanged.
    const std::string odd = std::string("a\xff,b") + '\0' + "c";
    // The path has a zero byte before its last letter, so it survives only if texts travel with
    // their length and are not ended by a zero.
    const RegionRequest request = decode<RegionRequest>(frame_of(encode(RegionRequest{odd, 3, 300, "/tmp/s"})));
    EXPECT_EQ(request.path, odd);
    EXPECT_EQ(request.first_window, 3u);
    EXPECT_EQ(request.max_windows, 300u);
    EXPECT_EQ(request.signal_cache, "/tmp/s");
    EXPECT_EQ(decode<FeatureRequest>(frame_of(encode(FeatureRequest{odd}))).path, odd);
    EXPECT_EQ(decode<Hello>(frame_of(encode(Hello{""}))).error, "");
    EXPECT_EQ(decode<Hello>(frame_of(encode(Hello{"no venv"}))).error, "no venv");
    const Progress progress = decode<Progress>(frame_of(encode(Progress{42, 90})));
    EXPECT_EQ(progress.windows, 42u);
    EXPECT_EQ(progress.total_windows, 90u);
    const Failure failure = decode<Failure>(frame_of(encode(Failure{"EssentiaError", "bad file"})));
    EXPECT_EQ(failure.type, "EssentiaError");
    EXPECT_EQ(failure.text, "bad file");
    // The failure was built from its type and text alone, so these two values are the defaults: a
    // failure of the file, without a code.
    EXPECT_EQ(failure.failure_kind, FailureKind::file);
    EXPECT_EQ(failure.error_code, 0);
}

// The worker decides a failure's kind where it arises; the run throws what it stands for, so a
// failure of the machine stops the run whatever its words.
TEST(Protocol, AFailureKeepsItsKindAndCode) {
    struct Case {
        const char* name;
        Failure sent;
        // Which of the two handlers below must catch what throw_failure throws for this row.
        bool machine;
    };
    const Case cases[] = {
        {"the file's", {"EssentiaError", "bad file", FailureKind::file, 0}, false},
        {"the file's, with a code", {"std::system_error", "/in/a.wav: gone", FailureKind::file, ENOENT}, false},
        {"the machine's", {"corvane::MachineFailure", "kein Speicherplatz", FailureKind::machine, ENOSPC}, true},
        {"the machine's, without a code", {"corvane::MachineFailure", "x", FailureKind::machine, 0}, true},
    };
    for (const auto& c : cases) {
        const Failure got = decode<Failure>(frame_of(encode(c.sent)));
        EXPECT_EQ(got.failure_kind, c.sent.failure_kind) << c.name;
        EXPECT_EQ(got.error_code, c.sent.error_code) << c.name;
        // Handlers are tried in order, so the specific MachineFailure stands before the general
        // runtime_error. Each handler checks the row's flag, so a failure thrown as the wrong kind
        // is reported whichever one catches it.
        try {
            throw_failure(got);
        } catch (const MachineFailure& e) {
            EXPECT_TRUE(c.machine) << c.name;
            EXPECT_EQ(std::string(e.what()), c.sent.text) << c.name;
            EXPECT_EQ(e.code().value(), c.sent.error_code) << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.machine) << c.name;
            EXPECT_EQ(std::string(e.what()), c.sent.text) << c.name;
        }
    }
    Frame unknown = frame_of(encode(Failure{"t", "x", FailureKind::machine, 0}));
    // Counting from the end keeps the place independent of the lengths of the type and text in
    // front. 7 is neither kind used here, so decode has to check the number and not just cast it.
    unknown.payload[unknown.payload.size() - 16] = 7;  // the kind's low byte
    EXPECT_THROW(decode<Failure>(unknown), ProtocolError);
}

// Each case starts from a well-formed message and breaks it in one way, so the refusal can be
// traced to that one fault.
TEST(Protocol, FramesThatAreNotOursAreRefused) {
    const std::string progress = encode(Progress{1});
    Frame extra = frame_of(progress);
    extra.payload += 'x';
    Frame cut = frame_of(encode(Hello{"text"}));
    cut.payload.pop_back();
    RegionReply mismatched;
    mismatched.names = {"a"};
    mismatched.starts = {0.0};
    mismatched.ends = {1.0};
    mismatched.vectors = {{1.0, 2.0}};  // two values for one name
    // A copy with the vector put right, one value for one name, so that only the two starts
    // against one end and one vector are left to object to.
    RegionReply uneven = mismatched;
    uneven.vectors = {{1.0}};
    uneven.starts = {0.0, 1.0};
    Frame huge_count = frame_of(encode(FeatureRequest{"x"}));
    // Written over the first eight bytes of the payload, where the path's length stands. The
    // length must be checked against the bytes present before memory is reserved for it, or
    // another exception than ProtocolError would come out.
    const std::uint64_t n = 1ull << 60;
    std::memcpy(huge_count.payload.data(), &n, sizeof n);
    struct Case {
        const char* what;
        // Holding each decode in a function delays it until it runs inside EXPECT_THROW; run while
        // the table is built, it would end the test.
        std::function<void()> decode;
    };
    const Case cases[] = {
        {"another message", [&] { decode<Hello>(frame_of(progress)); }},
        {"bytes left over", [&] { decode<Progress>(extra); }},
        {"cut short", [&] { decode<Hello>(cut); }},
        {"a vector that does not match the names", [&] { decode<RegionReply>(frame_of(encode(mismatched))); }},
        {"times and vectors differ in number", [&] { decode<RegionReply>(frame_of(encode(uneven))); }},
        {"a text longer than the frame", [&] { decode<FeatureRequest>(huge_count); }},
    };
    for (const auto& c : cases) EXPECT_THROW(c.decode(), ProtocolError) << c.what;

    // On the stream: an end of file inside a frame, and a length no message has.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Three bytes are missing at the end, so the reader has begun a frame when the closed pipe
    // ends it.
    const std::string half = progress.substr(0, progress.size() - 3);
    ASSERT_EQ(::write(fds[1], half.data(), half.size()), static_cast<ssize_t>(half.size()));
    ::close(fds[1]);
    Frame frame;
    EXPECT_THROW(read_frame(fds[0], frame), ProtocolError);
    ::close(fds[0]);

    FrameReader reader;
    ASSERT_EQ(::pipe(fds), 0);
    // The write end stays open here, so the refusal must come from the bytes themselves and not
    // from an end of file. Only 5 bytes are sent, without the literal's closing zero.
    const char garbage[] = "\xff\xff\xff\xff\x01";
    ASSERT_EQ(::write(fds[1], garbage, 5), 5);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // Filling only gathers bytes and succeeds on any content; next() is what judges them.
    EXPECT_TRUE(reader.fill(fds[0]));
    EXPECT_THROW(reader.next(), ProtocolError);
    ::close(fds[0]);
    ::close(fds[1]);
}

// The pipe is non-blocking, so fill takes what has arrived and returns. Until a frame's last byte
// is in, next() gives nothing, and the bytes held so far must be kept for the following round.
TEST(Protocol, TheReaderGathersFramesThatArriveInPieces) {
    const std::string stream = encode(Progress{1}) + encode(FeatureRequest{"x.wav"}) + encode(Progress{2});
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    FrameReader reader;
    std::vector<Frame> got;
    for (char byte : stream) {  // one byte at a time
        ASSERT_EQ(::write(fds[1], &byte, 1), 1);
        ASSERT_TRUE(reader.fill(fds[0]));
        while (auto frame = reader.next()) got.push_back(*frame);
    }
    ::close(fds[1]);
    EXPECT_FALSE(reader.fill(fds[0]));  // end of file
    ::close(fds[0]);
    // Exactly three: no frame is lost or given twice when the end of one is followed by the start
    // of the next.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(decode<Progress>(got[0]).windows, 1u);
    EXPECT_EQ(decode<FeatureRequest>(got[1]).path, "x.wav");
    EXPECT_EQ(decode<Progress>(got[2]).windows, 2u);
}

}  // namespace
}  // namespace corvane::analysis
