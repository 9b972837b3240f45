/*
 * Checks that check_sample_values takes float clips up to MAX_SAMPLE_MAGNITUDE in either
 * direction, throws for NaN, infinite and larger samples with a message that starts with the path,
 * and leaves integer clips alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "audio/audio_clip.h"
#include "audio/sample_values.h"

namespace corvane {
namespace {

AudioClip float_clip(const std::vector<float>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    // A plain byte copy keeps the exact bit patterns, so NaN and the infinities reach the clip
    // unchanged.
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return AudioClip(std::move(bytes), 8000, 1, SampleFormat::F32);
}

// Turns the outcome into text so that one table covers both results: the message of the exception,
// or "" when the check returns normally.
std::string failure(const AudioClip& clip) {
    try {
        check_sample_values(clip, "/in/x.wav");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(SampleValues, FloatClipsWithValuesThatAreNotAudioFail) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        const char* error;
    } cases[] = {
        {0.5f, ""},
        {-1.5f, ""},  // above full scale is still audio
        {MAX_SAMPLE_MAGNITUDE, ""},
        {-MAX_SAMPLE_MAGNITUDE, ""},
        {std::numeric_limits<float>::quiet_NaN(), "/in/x.wav: holds a NaN sample"},
        {inf, "/in/x.wav: holds an infinite sample"},
        {-inf, "/in/x.wav: holds an infinite sample"},
        {MAX_SAMPLE_MAGNITUDE * 2, "/in/x.wav: holds a sample beyond 2^24 (16777216) in magnitude"},
        {-3e38f, "/in/x.wav: holds a sample beyond 2^24 (16777216) in magnitude"},
    };
    for (const auto& c : cases) {
        // Past the first block of the scan.
        std::vector<float> samples(10000, 0.25f);
        // One odd value among 9999 ordinary ones must be enough to fail the clip.
        samples[9000] = c.value;
        EXPECT_EQ(failure(float_clip(samples)), c.error) << c.value;
    }
    // An integer clip cannot hold such values: not looked at.
    AudioClip s16(std::vector<std::uint8_t>(8, 0xff), 8000, 1, SampleFormat::S16);
    EXPECT_EQ(failure(s16), "");
}

}  // namespace
}  // namespace corvane
