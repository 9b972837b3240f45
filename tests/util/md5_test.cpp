/*
 * Checks MD5 hashing against fixed digests and then checks its different entry points against each
 * other. Literal digests pin down the one-shot function for short texts and for lengths around the
 * block edges. The piecewise hasher and the many-message function are then compared with that
 * one-shot result, so they lean on the first tests holding. The last test reads a digest as one
 * large number and takes remainders of it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/md5.h"

namespace corvane {
namespace {

// Bytes run 3, 10, 17 and so on, wrapping at 256: index 36 gives 255 and index 37 gives 6. The
// digests below depend on this exact sequence.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
    return bytes;
}

TEST(Md5, KnownDigests) {
    struct Case { std::string text; const char* hex; };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {"/data/a.wav", "e867e306fe38799a539fbd3fc9ede74b"},
    };
    for (const auto& c : cases) EXPECT_EQ(md5_hex(c.text), c.hex) << '"' << c.text << '"';
}

// Lengths around the padding boundary (55/56 bytes) and the block size.
TEST(Md5, PaddingEdges) {
    // Padding adds one marker byte and an eight-byte length, so 55 bytes still fit one 64-byte
    // block (55 + 1 + 8), while 56 spill into a second.
    struct Case { std::size_t size; const char* hex; };
    const Case cases[] = {
        {55, "52c0e574e1198de5fe3f8f11440dcb1b"},  {56, "46c9907fc908ee68b1e7b8e71286a518"},
        {57, "1c805dd236c35cab25fcb1bc73802c51"},  {63, "a62f6d59e837867693f042f5b8f5a236"},
        {64, "7160b8fb5e9e4023d549c3971fbaeead"},  {65, "70bd662e7aefbda85a0f7244167b7897"},
        {127, "acce2474d6cc8302120d09c818d17ef7"}, {128, "10b2da1a82f16d99a81a7203fe9f02cb"},
        {1000, "10046f077f2082ac19676b8079f1cb1a"},
    };
    for (const auto& c : cases) {
        auto bytes = pattern(c.size);
        EXPECT_EQ(md5_hex(bytes.data(), bytes.size()), c.hex) << c.size << " bytes";
    }
}

TEST(Md5, PiecewiseUpdatesMatchOneShot) {
    auto bytes = pattern(1000);
    const std::string whole = md5_hex(bytes.data(), bytes.size());
    // Sizes that don't divide 64 make updates straddle block edges, and 64 hits them exactly.
    for (std::size_t chunk : {1, 3, 55, 63, 64, 65, 200, 999}) {
        Md5 md5;
        // The last piece is cut to what is left: with 999 the updates are 999 bytes and then 1.
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            md5.update(bytes.data() + at, std::min(chunk, bytes.size() - at));
        auto digest = md5.finish();
        EXPECT_EQ(digest, md5_digest(bytes.data(), bytes.size())) << "chunk " << chunk;
    }
    // Ties the comparison to a known digest; otherwise both ways could agree on the same wrong
    // value.
    EXPECT_EQ(whole, "10046f077f2082ac19676b8079f1cb1a");
}

// Side by side, messages share their common whole blocks; each one's rest is hashed alone. Mixed
// lengths, batches of more and fewer than eight, and empty messages must all give the digests of
// one-at-a-time hashing.
TEST(Md5, ManyMessagesMatchOneAtATime) {
    // Ten equal messages make one group of eight and two over. The last batch mixes an empty
    // message with lengths just below, at and above whole blocks.
    const std::vector<std::vector<std::size_t>> batches = {
        {}, {130}, {128, 128}, {64, 64, 64, 64, 64, 64, 64, 64},
        {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
        {0, 640, 65, 1000, 63, 192, 5000, 129, 64},
    };
    for (const auto& sizes : batches) {
        std::vector<std::vector<std::uint8_t>> owned;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            owned.push_back(pattern(sizes[i]));
            // Without the shift, messages of equal length would be identical, and results returned
            // in the wrong order would go unnoticed.
            for (auto& b : owned.back()) b = static_cast<std::uint8_t>(b + i);  // distinct lanes
        }
        // The spans only point into `owned`, which has to stay alive and unchanged while they are
        // in use.
        std::vector<std::span<const std::uint8_t>> spans(owned.begin(), owned.end());
        const auto hex = md5_hex_many(spans);
        // Stops here on a wrong count, since the loop below indexes `hex` by message.
        ASSERT_EQ(hex.size(), sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i)
            EXPECT_EQ(hex[i], md5_hex(owned[i].data(), owned[i].size()))
                << "message " << i << " of " << sizes.size() << ", " << sizes[i] << " bytes";
    }
}

TEST(Md5, DigestAsNumberModulo) {
    // 0xe867...e74b mod 10000, and the same read through other moduli.
    EXPECT_EQ(md5_mod("/data/a.wav", 10000), 3291u);
    EXPECT_EQ(md5_mod("/data/d.wav", 10000), 7167u);
    EXPECT_EQ(md5_mod("/data/e.wav", 10000), 9005u);
    EXPECT_EQ(md5_mod("/data/a.wav", 16), 0xbu);      // last hex digit
    // The digest is read with its first byte as the highest, so modulo 65536 leaves its last four
    // hex digits.
    EXPECT_EQ(md5_mod("/data/a.wav", 65536), 0xe74bu);
}

}  // namespace
}  // namespace corvane
