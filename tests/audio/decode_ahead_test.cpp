#include "audio/decode_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/process.h"

namespace corvane {
namespace {

// A decoder whose clip for "fN" has N + 1 frames, that fails for "bad" and counts its calls.
struct CountingDecoder {
    std::mutex mutex;
    std::map<std::string, int> calls;
    DecodeAhead::Decoder fn() {
        return [this](const std::string& path) {
            {
                std::lock_guard lock(mutex);
                ++calls[path];
            }
            if (path == "bad") throw std::runtime_error("cannot decode bad");
            std::size_t frames = std::stoul(path.substr(1)) + 1;
            return SpooledAudio::from_clip(AudioClip(std::vector<std::uint8_t>(frames * 2), 8000, 1, SampleFormat::S16));
        };
    }
};

TEST(DecodeAhead, HandsOverEachFileWithItsErrorInPlace) {
    CountingDecoder decoder;
    const std::vector<std::string> paths = {"f0", "f1", "bad", "f3", "f4"};
    {
        DecodeAhead ahead(paths, decoder.fn());
        EXPECT_EQ(ahead.take(0).frame_count(), 1u);
        EXPECT_EQ(ahead.take(1).frame_count(), 2u);
        EXPECT_THROW(
            {
                try {
                    ahead.take(2);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "cannot decode bad");
                    throw;
                }
            },
            std::runtime_error);
        EXPECT_EQ(ahead.take(3).frame_count(), 4u);
        // Going back (or skipping a file whose extraction failed before it asked) abandons the
        // decode made ahead and decodes the asked file on the spot.
        EXPECT_EQ(ahead.take(0).frame_count(), 1u);
    }
    // Each file decoded once, but f0 (asked for twice) and f1 (twice the file after the one
    // taken).
    std::lock_guard lock(decoder.mutex);
    EXPECT_EQ(decoder.calls, (std::map<std::string, int>{{"f0", 2}, {"f1", 2}, {"bad", 1}, {"f3", 1}, {"f4", 1}}));
}

// A run that stops must not wait for a long decode it no longer needs.
TEST(DecodeAhead, GoingAwayKillsTheDecodeUnderWay) {
    bool cancelled = false;
    auto started = std::chrono::steady_clock::now();
    {
        DecodeAhead ahead({"f0", "slow"}, [&](const std::string& path) {
            if (path == "slow") {
                try {
                    run_process({"/bin/sleep", "30"});
                } catch (const ProcessCancelled&) {
                    cancelled = true;
                    throw;
                }
            }
            return SpooledAudio::from_clip(AudioClip(std::vector<std::uint8_t>(2), 8000, 1, SampleFormat::S16));
        });
        ahead.take(0);
    }
    EXPECT_TRUE(cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace corvane
