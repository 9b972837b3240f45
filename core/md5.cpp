/*
 * Computes MD5 digests, either piecewise through Md5 or in one call through the helper functions.
 * update sends whole 64-byte blocks to compress, which folds them into the four state words, and
 * keeps the remainder in a buffer for the next call. finish adds the padding and the message
 * length through update as well, then reads the digest out of the state. It therefore comes last,
 * once per object.
 */
#include "core/md5.h"

#include <algorithm>
#include <cstring>

namespace corvane {

namespace {

// One constant for each of the 64 steps, picked by the last argument of CORVANE_MD5_STEP.
constexpr std::uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// s must lie between 1 and 31, since a shift by 32 is undefined; the steps below use 4 to 23.
inline std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// MD5 reads its words with the low byte first, so big-endian machines swap. memcpy is used because
// the block may sit at any address in the caller's memory, where a direct 32-bit read could be
// misaligned.
inline std::uint32_t load_le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, 4);
}

}  // namespace

// These are the starting values that MD5 prescribes; another start would give digests that match
// no other MD5 program.
Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

// The four rounds written out in full: the compiler keeps every value in registers, which is what
// makes hashing every excerpt's PCM cheap next to decoding it.
void Md5::compress(const std::uint8_t* block, std::size_t blocks) {
    std::uint32_t a0 = state_[0], b0 = state_[1], c0 = state_[2], d0 = state_[3];
    for (; blocks > 0; --blocks, block += 64) {
        std::uint32_t m[16];
        for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
        // The steps change these copies, while a0 to d0 keep the values from before the block for
        // the additions at its end.
        std::uint32_t a = a0, b = b0, c = c0, d = d0;
// Updates only its first word argument. The calls rotate the order of a, b, c and d instead of
// moving values between them. It expands to two bare statements with their own semicolons, so it
// cannot be the body of an if without braces.
#define CORVANE_MD5_STEP(f, a, b, c, d, k, s, i) \
    a += f(b, c, d) + m[k] + K[i];               \
    a = rotl(a, s) + b;
// A bitwise choice: where x has a 1 the bit comes from y, elsewhere from z. This form needs three
// operations instead of the four of (x & y) | (~x & z).
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same choice with z as the selector: x where z has a 1, otherwise y.
#define G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))
        // Each round uses all 16 message words once, in its own order. For step i the word is i in
        // the first round, (5i + 1) mod 16 in the second, (3i + 5) mod 16 in the third and 7i mod
        // 16 in the fourth. Step 17, for example, takes word 86 mod 16 = 6.
        CORVANE_MD5_STEP(F, a, b, c, d, 0, 7, 0)
        CORVANE_MD5_STEP(F, d, a, b, c, 1, 12, 1)
        CORVANE_MD5_STEP(F, c, d, a, b, 2, 17, 2)
        CORVANE_MD5_STEP(F, b, c, d, a, 3, 22, 3)
        CORVANE_MD5_STEP(F, a, b, c, d, 4, 7, 4)
        CORVANE_MD5_STEP(F, d, a, b, c, 5, 12, 5)
        CORVANE_MD5_STEP(F, c, d, a, b, 6, 17, 6)
        CORVANE_MD5_STEP(F, b, c, d, a, 7, 22, 7)
        CORVANE_MD5_STEP(F, a, b, c, d, 8, 7, 8)
        CORVANE_MD5_STEP(F, d, a, b, c, 9, 12, 9)
        CORVANE_MD5_STEP(F, c, d, a, b, 10, 17, 10)
        CORVANE_MD5_STEP(F, b, c, d, a, 11, 22, 11)
        CORVANE_MD5_STEP(F, a, b, c, d, 12, 7, 12)
        CORVANE_MD5_STEP(F, d, a, b, c, 13, 12, 13)
        CORVANE_MD5_STEP(F, c, d, a, b, 14, 17, 14)
        CORVANE_MD5_STEP(F, b, c, d, a, 15, 22, 15)

        CORVANE_MD5_STEP(G, a, b, c, d, 1, 5, 16)
        CORVANE_MD5_STEP(G, d, a, b, c, 6, 9, 17)
        CORVANE_MD5_STEP(G, c, d, a, b, 11, 14, 18)
        CORVANE_MD5_STEP(G, b, c, d, a, 0, 20, 19)
        CORVANE_MD5_STEP(G, a, b, c, d, 5, 5, 20)
        CORVANE_MD5_STEP(G, d, a, b, c, 10, 9, 21)
        CORVANE_MD5_STEP(G, c, d, a, b, 15, 14, 22)
        CORVANE_MD5_STEP(G, b, c, d, a, 4, 20, 23)
        CORVANE_MD5_STEP(G, a, b, c, d, 9, 5, 24)
        CORVANE_MD5_STEP(G, d, a, b, c, 14, 9, 25)
        CORVANE_MD5_STEP(G, c, d, a, b, 3, 14, 26)
        CORVANE_MD5_STEP(G, b, c, d, a, 8, 20, 27)
        CORVANE_MD5_STEP(G, a, b, c, d, 13, 5, 28)
        CORVANE_MD5_STEP(G, d, a, b, c, 2, 9, 29)
        CORVANE_MD5_STEP(G, c, d, a, b, 7, 14, 30)
        CORVANE_MD5_STEP(G, b, c, d, a, 12, 20, 31)

        CORVANE_MD5_STEP(H, a, b, c, d, 5, 4, 32)
        CORVANE_MD5_STEP(H, d, a, b, c, 8, 11, 33)
        CORVANE_MD5_STEP(H, c, d, a, b, 11, 16, 34)
        CORVANE_MD5_STEP(H, b, c, d, a, 14, 23, 35)
        CORVANE_MD5_STEP(H, a, b, c, d, 1, 4, 36)
        CORVANE_MD5_STEP(H, d, a, b, c, 4, 11, 37)
        CORVANE_MD5_STEP(H, c, d, a, b, 7, 16, 38)
        CORVANE_MD5_STEP(H, b, c, d, a, 10, 23, 39)
        CORVANE_MD5_STEP(H, a, b, c, d, 13, 4, 40)
        CORVANE_MD5_STEP(H, d, a, b, c, 0, 11, 41)
        CORVANE_MD5_STEP(H, c, d, a, b, 3, 16, 42)
        CORVANE_MD5_STEP(H, b, c, d, a, 6, 23, 43)
        CORVANE_MD5_STEP(H, a, b, c, d, 9, 4, 44)
        CORVANE_MD5_STEP(H, d, a, b, c, 12, 11, 45)
        CORVANE_MD5_STEP(H, c, d, a, b, 15, 16, 46)
        CORVANE_MD5_STEP(H, b, c, d, a, 2, 23, 47)

        CORVANE_MD5_STEP(I, a, b, c, d, 0, 6, 48)
        CORVANE_MD5_STEP(I, d, a, b, c, 7, 10, 49)
        CORVANE_MD5_STEP(I, c, d, a, b, 14, 15, 50)
        CORVANE_MD5_STEP(I, b, c, d, a, 5, 21, 51)
        CORVANE_MD5_STEP(I, a, b, c, d, 12, 6, 52)
        CORVANE_MD5_STEP(I, d, a, b, c, 3, 10, 53)
        CORVANE_MD5_STEP(I, c, d, a, b, 10, 15, 54)
        CORVANE_MD5_STEP(I, b, c, d, a, 1, 21, 55)
        CORVANE_MD5_STEP(I, a, b, c, d, 8, 6, 56)
        CORVANE_MD5_STEP(I, d, a, b, c, 15, 10, 57)
        CORVANE_MD5_STEP(I, c, d, a, b, 6, 15, 58)
        CORVANE_MD5_STEP(I, b, c, d, a, 13, 21, 59)
        CORVANE_MD5_STEP(I, a, b, c, d, 4, 6, 60)
        CORVANE_MD5_STEP(I, d, a, b, c, 11, 10, 61)
        CORVANE_MD5_STEP(I, c, d, a, b, 2, 15, 62)
        CORVANE_MD5_STEP(I, b, c, d, a, 9, 21, 63)
#undef F
#undef G
#undef H
#undef I
#undef CORVANE_MD5_STEP
        a0 += a;
        // The block's result is added to the earlier values, not put in their place; unsigned
        // arithmetic wraps at 32 bits, as MD5 requires.
        b0 += b;
        c0 += c;
        d0 += d;
    }
    state_[0] = a0;
    state_[1] = b0;
    state_[2] = c0;
    state_[3] = d0;
}

// Between calls buffered_ stays below 64, and the result does not depend on how the input is cut
// into calls. With 10 bytes buffered and 100 arriving, 54 complete the buffer, which is
// compressed, and the other 46 are kept for later.
void Md5::update(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    length_ += size;
    if (buffered_ > 0) {
        std::size_t take = std::min(size, sizeof buffer_ - buffered_);
        std::memcpy(buffer_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        size -= take;
        // The buffer is still not full, so the input is used up and must not reach the copy below,
        // which would overwrite the buffer from its start.
        if (buffered_ < sizeof buffer_) return;
        compress(buffer_, 1);
        buffered_ = 0;
    }
    // Whole blocks straight from the caller's memory, without copying.
    std::size_t blocks = size / 64;
    if (blocks > 0) compress(p, blocks);
    p += blocks * 64;
    size -= blocks * 64;
    std::memcpy(buffer_, p, size);
    buffered_ = size;
}

std::array<std::uint8_t, 16> Md5::finish() {
    // Taken before the padding goes through update, which adds to length_ too; the digest must
    // carry the length of the message alone.
    std::uint64_t bits = length_ * 8;
    std::uint8_t pad[72] = {0x80};
    // Fills up to 8 bytes short of a block end, leaving room for the length. With 3 bytes buffered
    // the padding is 53, and 3 + 53 + 8 = 64. With 56 buffered it is 64, giving two blocks; this
    // longest case needs the full 72 bytes of pad.
    std::size_t pad_len = (buffered_ < 56 ? 56 : 120) - buffered_;
    for (int i = 0; i < 8; ++i) pad[pad_len + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    update(pad, pad_len + 8);
    std::array<std::uint8_t, 16> out;
    for (int i = 0; i < 4; ++i) store_le32(out.data() + 4 * i, state_[i]);
    return out;
}

std::array<std::uint8_t, 16> md5_digest(const void* data, std::size_t size) {
    Md5 md5;
    md5.update(data, size);
    return md5.finish();
}

std::string md5_hex(const void* data, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    auto digest = md5_digest(data, size);
    std::string hex(32, '0');
    for (int i = 0; i < 16; ++i) {
        // The high half of the byte comes first, so 0x0f becomes "0f".
        hex[2 * i] = DIGITS[digest[i] >> 4];
        hex[2 * i + 1] = DIGITS[digest[i] & 0xf];
    }
    return hex;
}

std::uint64_t md5_mod(std::string_view text, std::uint64_t modulus) {
    auto digest = md5_digest(text.data(), text.size());
    // Horner's rule over the bytes keeps every step below 256 * modulus.
    unsigned __int128 r = 0;
    // Reads the digest as one number with its first byte highest; modulus must not be zero. With
    // modulus 10000 and first bytes 0x12, 0x34, 0x56, r goes 18, 4660, then 1193046 mod 10000 =
    // 3046. The 128-bit type is needed because r * 256 can exceed 64 bits for a large modulus.
    for (std::uint8_t byte : digest) r = (r * 256 + byte) % modulus;
    return static_cast<std::uint64_t>(r);
}

}  // namespace corvane
