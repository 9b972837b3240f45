/*
 * Writes real files in a fresh temporary folder for each test, so the tests share no state and can
 * run in any order. Contents go through the atomic writer and come back through both readers and
 * the digest. The other tests pin down how a missing path, a folder and an existing file are told
 * apart.
 */
#include "util/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/temp_dir.h"
#include "util/md5.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Sizes around the read pieces (64 KiB for reading, 1 MiB for the digest).
TEST(FileIo, WhatIsWrittenIsReadBackWithItsDigest) {
    TempDir dir;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537},
                             std::size_t{(1 << 20) + 3}}) {
        std::string bytes(size, '\0');
        // 31 is odd, so every 256 bytes in a row hold each value once, NUL and newline included;
        // the first are 7, 38, 69.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 256);
        const std::string path = dir.path() + "/f" + std::to_string(size);
        write_file_atomically(path, bytes);
        EXPECT_EQ(read_whole_file(path), bytes) << size;
        // At size 0 this demands an empty string, since nullopt would mean no file.
        EXPECT_EQ(read_file_if_present(path), bytes) << size;
        EXPECT_EQ(file_md5(path), md5_hex(bytes)) << size;
    }
    // Nothing is left beside the files.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 5);
}

TEST(FileIo, AMissingFileIsAnErrorWithItsCodeOrNothing) {
    TempDir dir;
    const std::string missing = dir.path() + "/none";
    // The unary plus turns both lambdas into the same function pointer type, which the braced list
    // needs.
    for (auto read : {+[](const std::string& p) { return read_whole_file(p); },
                      +[](const std::string& p) { return file_md5(p); }}) {
        try {
            read(missing);
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ENOENT);
            EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(read_file_if_present(missing), std::nullopt);
    // A folder opens but cannot be read: that is an error, not an absent file.
    EXPECT_THROW(read_file_if_present(dir.path()), std::system_error);
}

TEST(FileIo, ExclusiveWriteLeavesTheFirstFile) {
    TempDir dir;
    const std::string path = dir.path() + "/once";
    EXPECT_TRUE(write_file_exclusively(path, "first"));
    // An existing file is reported by false, not by an exception.
    EXPECT_FALSE(write_file_exclusively(path, "second"));
    EXPECT_EQ(read_whole_file(path), "first");
}

}  // namespace
}  // namespace corvane
