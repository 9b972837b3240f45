// What Essentia's loader is handed, against the real Essentia and ffmpeg.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/audio_clip.h"
#include "features/analysis_input.h"
#include "features/audio_features.h"
#include "features/essentia_bridge.h"
#include "support/analysis_fixtures.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string error_of(const std::string& path) {
    try {
        load_mono_signal(path, 22050);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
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
        for (double rate : {22050.0, 22500.0})
            EXPECT_EQ(load_mono_signal(at(name), rate), ess::mono_loader(at(name), rate)) << name;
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
        EXPECT_FALSE(extract_features(at(name)).empty()) << name;
    }
    // And a file loaded afterwards still loads.
    fixture::ffmpeg_tone(at("after.wav"), {});
    EXPECT_FALSE(load_mono_signal(at("after.wav"), 22050).empty());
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

}  // namespace
}  // namespace corvane
