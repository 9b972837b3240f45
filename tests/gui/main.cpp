// Widgets need one QApplication for the whole test program, made before any test runs.
#include <QApplication>
#include <gtest/gtest.h>

#include "audio/audio_clip.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    corvane::configure_ffmpeg();  // as the program does at start-up
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
