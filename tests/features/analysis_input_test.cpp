// What Essentia's loader is handed, against the real Essentia and ffmpeg.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_clip.h"
#include "worker/analysis_input.h"
#include "worker/audio_features.h"
#include "worker/essentia_bridge.h"
#include "worker/essentia_engine.h"
#include "analysis/protocol.h"
#include "support/analysis_fixtures.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The signal as the streaming loader hands it over, joined; `pieces` counts the hand-overs.
std::vector<float> streamed(const std::string& path, double rate, int* pieces = nullptr) {
    std::vector<float> out;
    const std::uint64_t count = stream_mono_signal(path, rate, [&](const float* samples, std::size_t n) {
        out.insert(out.end(), samples, samples + n);
        if (pieces) ++*pieces;
    });
    EXPECT_EQ(count, out.size()) << path;
    return out;
}

// The error both loaders give for the file; they must give the same.
std::string error_of(const std::string& path) {
    std::string whole, piecewise;
    try {
        load_mono_signal(path, 22050);
    } catch (const std::exception& e) {
        whole = e.what();
    }
    try {
        streamed(path, 22050);
    } catch (const std::exception& e) {
        piecewise = e.what();
    }
    EXPECT_EQ(piecewise, whole) << path;
    return whole;
}

class AnalysisInput : public ::testing::Test {
protected:
    void SetUp() override { configure_ffmpeg(); }
    std::string at(const std::string& name) const { return dir.path() + "/" + name; }
    TempDir dir;
};

// The files the loader read before are still handed to it as they are: the signal, and so every
// window vector and feature computed from it, is the one of a plain MonoLoader.
TEST_F(AnalysisInput, FilesTheLoaderReadsGiveTheSameSignalAsBefore) {
    fixture::write_float_wav(at("float.wav"), fixture::float_tone(2.0, 44100, 2), 44100, 2);
    fixture::ffmpeg_tone(at("s16.wav"), {"-ac", "2"});
    fixture::ffmpeg_tone(at("x.flac"), {});
    fixture::ffmpeg_tone(at("x.mp3"), {"-c:a", "libmp3lame"});
    fixture::ffmpeg_tone(at("x.m4a"), {"-c:a", "aac"});
    for (const char* name : {"float.wav", "s16.wav", "x.flac", "x.mp3", "x.m4a"}) {
        EXPECT_TRUE(loader_reads_directly(at(name))) << name;
        for (double rate : {22050.0, 22500.0}) {
            const auto reference = ess::mono_loader(at(name), rate);
            EXPECT_EQ(load_mono_signal(at(name), rate), reference) << name;
            EXPECT_EQ(streamed(at(name), rate), reference) << name << " streamed";
        }
    }
    // WAV, FLAC and MP3 (the feature step's excerpts) are told from their first bytes, with no
    // ffprobe run; an ID3 tag in front of another format is not taken for an MP3.
    set_probe_program(at("no-such-ffprobe"));
    for (const char* name : {"float.wav", "s16.wav", "x.flac", "x.mp3"})
        EXPECT_TRUE(loader_reads_directly(at(name))) << name;
    fixture::ffmpeg_tone(at("x.ogg"), {"-c:a", "libopus"});
    {
        std::ofstream out(at("id3.ogg"), std::ios::binary);
        out.write("ID3\x04\0\0\0\0\0\0", 10);
        std::ifstream in(at("x.ogg"), std::ios::binary);
        out << in.rdbuf();
    }
    EXPECT_FALSE(loader_reads_directly(at("id3.ogg")));
    configure_ffmpeg();
    EXPECT_FALSE(loader_reads_directly(at("id3.ogg")));
    EXPECT_EQ(load_mono_signal(at("id3.ogg"), 22050).size(), load_mono_signal(at("x.ogg"), 22050).size());

    // An odd name reads the same bytes through its link.
    fs::copy_file(at("x.mp3"), at("odd\xff.mp3"));
    EXPECT_EQ(load_mono_signal(at("odd\xff.mp3"), 22050), ess::mono_loader(at("x.mp3"), 22050));
    EXPECT_EQ(streamed(at("odd\xff.mp3"), 22050), ess::mono_loader(at("x.mp3"), 22050));
}

// A signal comes over in many pieces, and one that its taker refuses ends the stream with that
// error, without leaving the loader stuck for the next file.
TEST_F(AnalysisInput, TheStreamingLoaderHandsOverPiecesAndStopsOnARefusal) {
    fixture::write_float_wav(at("long.wav"), fixture::float_tone(20.0, 48000, 2), 48000, 2);
    int pieces = 0;
    EXPECT_EQ(streamed(at("long.wav"), 22050, &pieces), ess::mono_loader(at("long.wav"), 22050));
    EXPECT_GT(pieces, 2);
    int calls = 0;
    EXPECT_THROW(stream_mono_signal(at("long.wav"), 22050,
                                    [&](const float*, std::size_t) {
                                        if (++calls == 2) throw std::runtime_error("refused");
                                    }),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(streamed(at("long.wav"), 22050).size(), ess::mono_loader(at("long.wav"), 22050).size());
}

// Which WAVs the loader is handed as they are, told from the header alone (ffprobe is not there
// to ask): integer PCM of 8, 16, 24 or 32 bits and 32- or 64-bit float, plain or extensible, in a
// RIFF WAVE. Chunks are stepped over by their declared sizes up to the first fmt chunk.
TEST_F(AnalysisInput, WavHeadersTellWhetherTheLoaderReadsTheFile) {
    auto le = [](std::uint32_t v, int bytes) {
        std::string s;
        for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
        return s;
    };
    auto chunk = [&](const char* id, const std::string& body) {
        return id + le(static_cast<std::uint32_t>(body.size()), 4) + body + std::string(body.size() % 2, '\0');
    };
    auto fmt_body = [&](std::uint16_t tag, std::uint16_t bits) {
        return le(tag, 2) + le(1, 2) + le(22050, 4) + le(22050u * bits / 8, 4) + le(bits / 8, 2) + le(bits, 2);
    };
    const std::string guid_tail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    auto extensible = [&](std::uint16_t tag, std::uint16_t bits, const std::string& tail) {
        return chunk("fmt ", fmt_body(0xFFFE, bits) + le(22, 2) + le(bits, 2) + le(4, 4) + le(tag, 2) + tail);
    };
    auto fmt = [&](std::uint16_t tag, std::uint16_t bits) { return chunk("fmt ", fmt_body(tag, bits)); };
    const std::string data = chunk("data", std::string(64, '\0'));
    auto wave = [&](const std::string& chunks, const char* riff = "RIFF") {
        return riff + le(static_cast<std::uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks;
    };
    const std::string s16 = wave(fmt(1, 16) + data);
    std::string other_guid = guid_tail;
    other_guid[13] = 0x72;
    const struct Case {
        const char* what;
        std::string bytes;
        bool direct;
    } cases[] = {
        {"8-bit integer", wave(fmt(1, 8) + data), true},
        {"16-bit integer", s16, true},
        {"24-bit integer", wave(fmt(1, 24) + data), true},
        {"32-bit integer", wave(fmt(1, 32) + data), true},
        {"12-bit integer", wave(fmt(1, 12) + data), false},
        {"32-bit float", wave(fmt(3, 32) + data), true},
        {"64-bit float", wave(fmt(3, 64) + data), true},
        {"16-bit float", wave(fmt(3, 16) + data), false},
        {"extensible 24-bit integer", wave(extensible(1, 24, guid_tail) + data), true},
        {"extensible float", wave(extensible(3, 32, guid_tail) + data), true},
        {"extensible, its sub-format GUID not looked at", wave(extensible(1, 16, other_guid) + data), true},
        {"extensible with a 16-byte fmt chunk", wave(fmt(0xFFFE, 16) + data), false},
        {"MS ADPCM", wave(fmt(2, 4) + data), false},
        {"A-law", wave(fmt(6, 8) + data), false},
        {"fmt chunk shorter than 16 bytes", wave(chunk("fmt ", fmt_body(1, 16).substr(0, 14)) + data), false},
        {"file ends inside the fmt chunk", s16.substr(0, 12 + 8 + 10), false},
        {"file ends inside the extensible part", wave(extensible(1, 16, guid_tail)).substr(0, 12 + 8 + 30), false},
        {"file ends before any chunk", s16.substr(0, 12), false},
        {"fmt and no data chunk yet", wave(fmt(1, 16)), true},
        {"odd-sized chunk before fmt, padded", wave(chunk("junk", "abc") + fmt(1, 16) + data), true},
        {"odd-sized chunk before fmt, pad byte missing",
         wave("junk" + le(3, 4) + "abc" + fmt(1, 16) + data), false},
        {"empty data chunk before fmt", wave(chunk("data", "") + fmt(1, 16) + data), true},
        {"fmt beyond the first 16 KiB", wave(chunk("LIST", std::string(20000, 'x')) + fmt(1, 16) + data), false},
        {"RF64", wave(fmt(1, 16) + data, "RF64"), false},
        {"RIFF of another form", "RIFF" + le(4, 4) + "AVI " + fmt(1, 16) + data, false},
        {"not RIFF at all", "plain text, not audio", false},
        {"empty file", "", false},
    };
    set_probe_program(at("no-such-ffprobe"));
    for (const Case& c : cases) {
        const std::string path = at("case.wav");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(loader_reads_directly(path), c.direct) << c.what;
    }
    configure_ffmpeg();
}

// Opus and MS-ADPCM are refused by the loader (and a loader after that refusal crashes the
// process): they are decoded by ffmpeg first, then analysed like any other file.
TEST_F(AnalysisInput, CodecsTheLoaderRefusesAreDecodedFirst) {
    fixture::ffmpeg_tone(at("x.ogg"), {"-c:a", "libopus"});
    fixture::ffmpeg_tone(at("adpcm.wav"), {"-ac", "2", "-c:a", "adpcm_ms"});
    for (const char* name : {"x.ogg", "adpcm.wav"}) {
        EXPECT_FALSE(loader_reads_directly(at(name))) << name;
        const auto signal = load_mono_signal(at(name), 22050);
        EXPECT_NEAR(static_cast<double>(signal.size()), 6.0 * 22050, 2048) << name;
        EXPECT_EQ(streamed(at(name), 22050), signal) << name;
        EXPECT_FALSE(extract_features(at(name)).empty()) << name;
    }
    // And a file loaded afterwards still loads.
    fixture::ffmpeg_tone(at("after.wav"), {});
    EXPECT_FALSE(load_mono_signal(at("after.wav"), 22050).empty());
}

// Among 16-bit samples, a byte-swapped AC-3 frame (its sync word, a header and a CRC that checks)
// makes the loader refuse the whole file. Such a stretch turns up by chance in real recordings;
// the file is read as the PCM it is.
TEST_F(AnalysisInput, SamplesThatSpellACompressedFrameStillLoadAsPcm) {
    std::vector<std::int16_t> pcm(3 * 22050);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(std::lround(3000 * std::sin(2 * M_PI * 440.0 * i / 22050)));
    // 48 kHz at 56 kbit/s: 224 bytes, 3/2 channels. Zeros after the header, then the CRC
    // (polynomial 0x8005, over all but the sync word) that makes the frame check.
    std::vector<unsigned char> frame(224, 0);
    frame[0] = 0x0B, frame[1] = 0x77, frame[4] = 0x06, frame[5] = 8 << 3, frame[6] = 7 << 5;
    unsigned crc = 0;
    for (std::size_t i = 2; i + 2 < frame.size(); ++i) {
        crc ^= frame[i] << 8;
        for (int bit = 0; bit < 8; ++bit) crc = ((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0)) & 0xFFFF;
    }
    frame[222] = static_cast<unsigned char>(crc >> 8), frame[223] = static_cast<unsigned char>(crc);
    for (std::size_t k = 0; k < frame.size() / 2; ++k)
        pcm[4000 + k] = static_cast<std::int16_t>(frame[2 * k + 1] | (frame[2 * k] << 8));
    fixture::write_s16_wav(at("chance.wav"), pcm);
    std::vector<float> same(pcm.begin(), pcm.end());
    for (float& x : same) x /= 32768;
    fixture::write_float_wav(at("same.wav"), same);

    EXPECT_THROW(ess::mono_loader(at("chance.wav"), 22050), std::exception);
    EXPECT_EQ(load_mono_signal(at("chance.wav"), 22050), ess::mono_loader(at("same.wav"), 22050));
    EXPECT_EQ(streamed(at("chance.wav"), 22050), ess::mono_loader(at("same.wav"), 22050));
    EXPECT_FALSE(extract_features(at("chance.wav")).empty());
}

// The feature step's call and the region analysis's share the loader, so both fail such a file
// with its cause instead of running forever.
TEST_F(AnalysisInput, SamplesThatAreNotAudioFailTheFileNamingTheCause) {
    auto samples = fixture::float_tone(2.0);
    samples[1000] = std::numeric_limits<float>::quiet_NaN();
    fixture::write_float_wav(at("nan.wav"), samples);
    EXPECT_EQ(error_of(at("nan.wav")), at("nan.wav") + ": holds a NaN sample");
    try {
        extract_features(at("nan.wav"));
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("holds a NaN sample"), std::string::npos) << e.what();
    }
}

TEST_F(AnalysisInput, UnreadableFilesFailAloneAndLeaveNoTemporaryFiles) {
    const std::string scratch = at("tmp");
    fs::create_directories(scratch);
    const char* old = std::getenv("TMPDIR");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", scratch.c_str(), 1);

    fixture::ffmpeg_tone(at("x.ogg"), {"-c:a", "libopus"});
    std::ofstream(at("garbage.ogg")) << "not audio at all";
    auto samples = fixture::float_tone(1.0);
    samples[10] = std::numeric_limits<float>::infinity();
    fixture::write_float_wav(at("inf\xff.wav"), samples);  // reached through a link, then fails
    ASSERT_EQ(mkfifo(at("fifo.wav").c_str(), 0600), 0);

    EXPECT_EQ(error_of(at("x.ogg")), "");
    EXPECT_EQ(error_of(at("garbage.ogg")).rfind("ffmpeg could not decode " + at("garbage.ogg") + ": ", 0), 0u)
        << error_of(at("garbage.ogg"));
    EXPECT_EQ(error_of(at("inf\xff.wav")), at("inf\xff.wav") + ": holds an infinite sample");
    EXPECT_EQ(error_of(at("fifo.wav")), at("fifo.wav") + ": not a regular file (a named pipe)");
    EXPECT_EQ(error_of(at("missing.wav")), at("missing.wav") + ": No such file or directory");

    if (saved) setenv("TMPDIR", saved->c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(scratch));
}

// A worker analyses a range of a file's windows from a signal it decoded in pieces or one that an
// earlier worker kept; either way window k must hold the samples FrameGenerator gives the whole
// signal's window k, the last one padded with zeros.
TEST_F(AnalysisInput, SignalRangesHoldTheWindowsOfTheWholeSignal) {
    constexpr std::uint64_t W = ANALYSIS_WINDOW;
    for (std::uint64_t length : {std::uint64_t{1}, W - 1, W, W + 1, 3 * W - 5, 3 * W}) {
        std::vector<float> signal(length);
        for (std::uint64_t i = 0; i < length; ++i) signal[i] = static_cast<float>(i % 1000) + 1.0f;
        const auto frames = ess::frame_generator(signal, ANALYSIS_WINDOW, ANALYSIS_WINDOW, true, true);
        const std::string kept = at("kept.f32");
        std::ofstream(kept, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(signal.data()), static_cast<std::streamsize>(length * sizeof(float)));
        for (std::uint64_t first = 0; first <= 3; ++first)
            for (std::uint64_t max : {std::uint64_t{1}, std::uint64_t{2}, std::numeric_limits<std::uint64_t>::max()}) {
                const auto range = kept_signal_range(kept, first, max);
                ASSERT_TRUE(range.has_value());
                EXPECT_EQ(range->sample_count, length);
                EXPECT_EQ(range->total_windows(), frames.size()) << length;
                const std::uint64_t expected_count =
                    first >= frames.size() ? 0 : std::min<std::uint64_t>(max, frames.size() - first);
                EXPECT_EQ((range->samples.size() + W - 1) / W, expected_count) << length << " " << first << " " << max;
                std::vector<float> padded;
                for (std::uint64_t k = first; k < first + expected_count; ++k) {
                    const float* window = window_samples(*range, k, padded);
                    EXPECT_TRUE(std::equal(window, window + W, frames[k].begin()))
                        << "length " << length << ", window " << k << " from " << first;
                }
            }
    }
    std::ofstream(at("odd.f32"), std::ios::binary) << "abcde";
    std::ofstream(at("empty.f32"), std::ios::binary);
    for (const char* name : {"odd.f32", "empty.f32", "missing.f32"})
        EXPECT_FALSE(kept_signal_range(at(name), 0, 1).has_value()) << name;
}

// The first worker of a file decodes it once and keeps the whole signal, bit for bit the loader's,
// for the workers that take the rest.
TEST_F(AnalysisInput, ADecodedSignalIsKeptForTheOtherWorkers) {
    fixture::ffmpeg_tone(at("x.mp3"), {"-c:a", "libmp3lame"});
    const auto whole = ess::mono_loader(at("x.mp3"), ANALYSIS_SAMPLE_RATE);
    const std::uint64_t W = ANALYSIS_WINDOW;
    ASSERT_GT(whole.size(), 3 * W);

    const std::string kept = at("signal.f32");
    const SignalRange first = decode_signal_range(at("x.mp3"), 0, 1, kept);
    EXPECT_EQ(first.sample_count, whole.size());
    EXPECT_EQ(first.samples, std::vector<float>(whole.begin(), whole.begin() + W));
    const auto rest = kept_signal_range(kept, 2, 100);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->sample_count, whole.size());
    EXPECT_EQ(rest->samples, std::vector<float>(whole.begin() + 2 * W, whole.end()));
    EXPECT_EQ(decode_signal_range(at("x.mp3"), 2, 100).samples, rest->samples);
    EXPECT_FALSE(fs::exists(analysis::growing_signal(kept)));
}

// A worker given later windows of a file reads them while the first worker still writes the
// signal, as soon as they are there; it waits (saying so) for those that are not, takes the whole
// signal once it is complete, decodes the file itself when there is nothing to wait for, and stops
// when the run has abandoned the file.
TEST_F(AnalysisInput, LaterWindowsAreReadWhileTheSignalIsWritten) {
    constexpr std::uint64_t W = ANALYSIS_WINDOW;
    std::vector<float> signal(3 * W + 100);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<float>(i % 977);
    const std::string kept = at("signal.f32"), growing = analysis::growing_signal(kept);
    const auto write = [&](const std::string& path, std::size_t from, std::size_t to) {
        std::ofstream(path, std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(signal.data() + from), static_cast<std::streamsize>((to - from) * sizeof(float)));
    };
    write(growing, 0, 2 * W);
    int waits = 0;
    const auto counted = [&] { ++waits; };

    auto range = shared_signal_range(kept, 1, 1, counted);
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(range->sample_count, SignalRange::UNKNOWN);
    EXPECT_EQ(range->samples, std::vector<float>(signal.begin() + W, signal.begin() + 2 * W));

    // The last range is past what is written: it waits until the signal is complete.
    range = shared_signal_range(kept, 2, 5, [&] {
        if (++waits == 3) {
            write(growing, 2 * W, signal.size());
            fs::rename(growing, kept);
        }
    });
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(range->sample_count, signal.size());
    EXPECT_EQ(range->total_windows(), 4u);
    EXPECT_EQ(range->samples, std::vector<float>(signal.begin() + 2 * W, signal.end()));

    fs::remove(kept);
    EXPECT_FALSE(shared_signal_range(kept, 1, 1, counted).has_value());
    write(growing, 0, W);
    std::ofstream(analysis::abandoned_signal(kept)).flush();
    EXPECT_THROW(shared_signal_range(kept, 1, 1, counted), std::runtime_error);
}

}  // namespace
}  // namespace corvane
