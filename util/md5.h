#pragma once
// MD5 digests: the content hash of excerpts (dedup registry), the split bucket and the seed of the
// one-per-file pick. Every excerpt's PCM goes through it, so it is written for speed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class Md5 {
public:
    Md5();
    void update(const void* data, std::size_t size);
    void update(std::string_view text) { update(text.data(), text.size()); }
    // The 16 bytes of the digest; the object must not be updated afterwards.
    std::array<std::uint8_t, 16> finish();

private:
    friend struct Md5Lanes;
    void compress(const std::uint8_t* block, std::size_t blocks);
    std::uint32_t state_[4];
    std::uint64_t length_ = 0;  // bytes fed so far
    std::uint8_t buffer_[64];
    std::size_t buffered_ = 0;
};

std::array<std::uint8_t, 16> md5_digest(const void* data, std::size_t size);
// 32 lower-case hexadecimal digits.
std::string md5_hex(const void* data, std::size_t size);
inline std::string md5_hex(std::string_view text) { return md5_hex(text.data(), text.size()); }
inline std::string md5_hex(std::span<const std::uint8_t> bytes) {
    return md5_hex(bytes.data(), bytes.size());
}

// The digests of several messages, in their order. With AVX2, eight messages go through the
// rounds side by side, several times faster than one after another; the results are the same.
std::vector<std::array<std::uint8_t, 16>> md5_digest_many(
    std::span<const std::span<const std::uint8_t>> messages);
std::vector<std::string> md5_hex_many(std::span<const std::span<const std::uint8_t>> messages);

// The digest read as one unsigned 128-bit number, most significant byte first, mod `modulus`.
std::uint64_t md5_mod(std::string_view text, std::uint64_t modulus);

}  // namespace corvane
