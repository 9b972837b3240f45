/*
 * Computes MD5 digests, either of one message fed in pieces or of many messages at once. An Md5
 * object carries the four state words, the byte count and a partly filled block; update() passes
 * full blocks to compress(), and finish() sends the padding through update() before it reads the
 * state. For many messages, Md5Lanes runs the blocks they have in common through the AVX2 rounds,
 * puts the resulting states into ordinary Md5 objects and lets those finish the rest. Scalar and
 * AVX2 code expand the same step table with their own macros, so a change to the table affects
 * both.
 */
#include "util/md5.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
// Means that the AVX2 code can be built, not that the CPU has it. The functions carry a target
// attribute, so the rest needs no AVX2 flag, and have_avx2() decides at run time.
#define CORVANE_MD5_AVX2 1
#endif

namespace corvane {

namespace {

// Indexed by the last argument of each STEP line. The scalar and the AVX2 rounds both read it.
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

// The 64 steps: round function, the four registers in turn, message word, shift, constant.
#define CORVANE_MD5_STEPS(STEP) \
    STEP(F, a, b, c, d, 0, 7, 0) \
    STEP(F, d, a, b, c, 1, 12, 1) \
    STEP(F, c, d, a, b, 2, 17, 2) \
    STEP(F, b, c, d, a, 3, 22, 3) \
    STEP(F, a, b, c, d, 4, 7, 4) \
    STEP(F, d, a, b, c, 5, 12, 5) \
    STEP(F, c, d, a, b, 6, 17, 6) \
    STEP(F, b, c, d, a, 7, 22, 7) \
    STEP(F, a, b, c, d, 8, 7, 8) \
    STEP(F, d, a, b, c, 9, 12, 9) \
    STEP(F, c, d, a, b, 10, 17, 10) \
    STEP(F, b, c, d, a, 11, 22, 11) \
    STEP(F, a, b, c, d, 12, 7, 12) \
    STEP(F, d, a, b, c, 13, 12, 13) \
    STEP(F, c, d, a, b, 14, 17, 14) \
    STEP(F, b, c, d, a, 15, 22, 15) \
    STEP(G, a, b, c, d, 1, 5, 16) \
    STEP(G, d, a, b, c, 6, 9, 17) \
    STEP(G, c, d, a, b, 11, 14, 18) \
    STEP(G, b, c, d, a, 0, 20, 19) \
    STEP(G, a, b, c, d, 5, 5, 20) \
    STEP(G, d, a, b, c, 10, 9, 21) \
    STEP(G, c, d, a, b, 15, 14, 22) \
    STEP(G, b, c, d, a, 4, 20, 23) \
    STEP(G, a, b, c, d, 9, 5, 24) \
    STEP(G, d, a, b, c, 14, 9, 25) \
    STEP(G, c, d, a, b, 3, 14, 26) \
    STEP(G, b, c, d, a, 8, 20, 27) \
    STEP(G, a, b, c, d, 13, 5, 28) \
    STEP(G, d, a, b, c, 2, 9, 29) \
    STEP(G, c, d, a, b, 7, 14, 30) \
    STEP(G, b, c, d, a, 12, 20, 31) \
    STEP(H, a, b, c, d, 5, 4, 32) \
    STEP(H, d, a, b, c, 8, 11, 33) \
    STEP(H, c, d, a, b, 11, 16, 34) \
    STEP(H, b, c, d, a, 14, 23, 35) \
    STEP(H, a, b, c, d, 1, 4, 36) \
    STEP(H, d, a, b, c, 4, 11, 37) \
    STEP(H, c, d, a, b, 7, 16, 38) \
    STEP(H, b, c, d, a, 10, 23, 39) \
    STEP(H, a, b, c, d, 13, 4, 40) \
    STEP(H, d, a, b, c, 0, 11, 41) \
    STEP(H, c, d, a, b, 3, 16, 42) \
    STEP(H, b, c, d, a, 6, 23, 43) \
    STEP(H, a, b, c, d, 9, 4, 44) \
    STEP(H, d, a, b, c, 12, 11, 45) \
    STEP(H, c, d, a, b, 15, 16, 46) \
    STEP(H, b, c, d, a, 2, 23, 47) \
    STEP(I, a, b, c, d, 0, 6, 48) \
    STEP(I, d, a, b, c, 7, 10, 49) \
    STEP(I, c, d, a, b, 14, 15, 50) \
    STEP(I, b, c, d, a, 5, 21, 51) \
    STEP(I, a, b, c, d, 12, 6, 52) \
    STEP(I, d, a, b, c, 3, 10, 53) \
    STEP(I, c, d, a, b, 10, 15, 54) \
    STEP(I, b, c, d, a, 1, 21, 55) \
    STEP(I, a, b, c, d, 8, 6, 56) \
    STEP(I, d, a, b, c, 15, 10, 57) \
    STEP(I, c, d, a, b, 6, 15, 58) \
    STEP(I, b, c, d, a, 13, 21, 59) \
    STEP(I, a, b, c, d, 4, 6, 60) \
    STEP(I, d, a, b, c, 11, 10, 61) \
    STEP(I, c, d, a, b, 2, 15, 62) \
    STEP(I, b, c, d, a, 9, 21, 63)

// The shift must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined. The step
// table uses 4 to 23.
inline std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Goes through memcpy because the block may lie at any address in the caller's memory, where a
// direct 32-bit read could be misaligned.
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

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

// The four rounds written out in full: the compiler keeps every value in registers, which is what
// makes hashing every excerpt's PCM cheap next to decoding it.
void Md5::compress(const std::uint8_t* block, std::size_t blocks) {
    std::uint32_t a0 = state_[0], b0 = state_[1], c0 = state_[2], d0 = state_[3];
    // Several blocks per call let the state stay in locals between them; it is written back once,
    // after the last block. With 0 blocks the state is unchanged.
    for (; blocks > 0; --blocks, block += 64) {
        std::uint32_t m[16];
        for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
        // The steps work on these copies, because the values from before the block must be added
        // back after step 64.
        std::uint32_t a = a0, b = b0, c = c0, d = d0;
// Picks bits of y where x is 1 and of z where x is 0, with three operations instead of four. G
// does the same with z choosing between x and y.
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))
// The message word and the constant do not depend on the previous step, so they come first.
#define STEP(f, a, b, c, d, k, s, i) \
    a += m[k] + K[i];                \
    a += f(b, c, d);                 \
    a = rotl(a, s) + b;
        // Each step changes only its first register, and the table rotates the names, so no values
        // need moving between steps. The macros are undefined afterwards because compress_x8
        // defines its own under the same names.
        CORVANE_MD5_STEPS(STEP)
#undef STEP
#undef F
#undef G
#undef H
#undef I
        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    state_[0] = a0;
    state_[1] = b0;
    state_[2] = c0;
    state_[3] = d0;
}

void Md5::update(const void* data, std::size_t size) {
    // An empty span may carry a null pointer, which memcpy must never see, even for 0 bytes.
    if (size == 0) return;
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Padding is counted here too, which is why finish() reads the length before it calls
    // update().
    length_ += size;
    if (buffered_ > 0) {
        // Tops up the block left over from earlier calls, as bytes must be hashed in order. With
        // 60 bytes held and 100 new ones, 4 complete the block, 64 are hashed in place and 32 are
        // kept.
        std::size_t take = std::min(size, sizeof buffer_ - buffered_);
        std::memcpy(buffer_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        size -= take;
        if (buffered_ < sizeof buffer_) return;
        compress(buffer_, 1);
        buffered_ = 0;
    }
    // Whole blocks straight from the caller's memory, without copying.
    std::size_t blocks = size / 64;
    if (blocks > 0) compress(p, blocks);
    p += blocks * 64;
    size -= blocks * 64;
    // The buffer is empty at this point and fewer than 64 bytes remain, so between calls buffered_
    // stays below 64.
    std::memcpy(buffer_, p, size);
    buffered_ = size;
}

std::array<std::uint8_t, 16> Md5::finish() {
    std::uint64_t bits = length_ * 8;
    std::uint8_t pad[72] = {0x80};
    // Brings the data to 56 bytes past a block boundary, leaving 8 for the length. With 55 bytes
    // held the padding is 1 byte; with 56 the length no longer fits, so it is 64 and runs into
    // another block. That longest case plus the length fills the 72 bytes of pad exactly.
    std::size_t pad_len = (buffered_ < 56 ? 56 : 120) - buffered_;
    for (int i = 0; i < 8; ++i) pad[pad_len + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    // The total is now a multiple of 64, so this call compresses everything and state_ holds the
    // final value.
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

namespace {

// The high half of each byte comes first, so 0x3f becomes "3f".
std::string to_hex(const std::array<std::uint8_t, 16>& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex(32, '0');
    for (int i = 0; i < 16; ++i) {
        hex[2 * i] = DIGITS[digest[i] >> 4];
        hex[2 * i + 1] = DIGITS[digest[i] & 0xf];
    }
    return hex;
}

}  // namespace

std::string md5_hex(const void* data, std::size_t size) { return to_hex(md5_digest(data, size)); }

namespace {
// One 256-bit register holds eight 32-bit words, one per message. It stands outside the AVX2
// section because md5_digest_many groups by it on every platform.
constexpr int LANES = 8;
}

#if CORVANE_MD5_AVX2

namespace {

// Rows r[0..7] (eight 32-bit words each) become columns: afterwards r[j] holds word j of every
// row.
__attribute__((target("avx2"))) inline void transpose8(__m256i r[8]) {
    __m256i t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        // After this loop u[0] holds word 0 of rows 0 to 3 in its low half and word 4 of them in
        // its high half; u[4] holds the same for rows 4 to 7.
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        // Joining the low halves of u[0] and u[4] gives word 0 of all eight rows, joining the high
        // halves gives word 4.
        r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}

// `blocks` 64-byte blocks from each of eight messages; state[w] holds word w of all eight.
__attribute__((target("avx2"))) void compress_x8(const std::uint8_t* const lane[LANES],
                                                 std::size_t blocks, __m256i state[4]) {
    __m256i a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3];
    const __m256i ones = _mm256_set1_epi32(-1);
    for (std::size_t block = 0; block < blocks; ++block) {
        __m256i m[16];
        // A lane's 64-byte block fills two registers. The first pass yields message words 0 to 7
        // and the second 8 to 15, each register then holding one word of all lanes. No byte swap
        // is needed, as x86 is little-endian.
        for (int half = 0; half < 2; ++half) {
            __m256i* r = m + 8 * half;
            for (int l = 0; l < LANES; ++l)
                r[l] = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(lane[l] + 64 * block + 32 * half));
            transpose8(r);
        }
        __m256i a = a0, b = b0, c = c0, d = d0;
#define F(x, y, z) _mm256_xor_si256(z, _mm256_and_si256(x, _mm256_xor_si256(y, z)))
#define G(x, y, z) _mm256_xor_si256(y, _mm256_and_si256(z, _mm256_xor_si256(x, y)))
#define H(x, y, z) _mm256_xor_si256(_mm256_xor_si256(x, y), z)
#define I(x, y, z) _mm256_xor_si256(y, _mm256_or_si256(x, _mm256_xor_si256(z, ones)))
// The rotation is built from two shifts and an OR because AVX2 has no 32-bit rotate.
#define STEP(f, a, b, c, d, k, s, i)                                                    \
    a = _mm256_add_epi32(a, _mm256_add_epi32(m[k], _mm256_set1_epi32(static_cast<int>(K[i])))); \
    a = _mm256_add_epi32(a, f(b, c, d));                                                \
    a = _mm256_add_epi32(                                                               \
        _mm256_or_si256(_mm256_slli_epi32(a, s), _mm256_srli_epi32(a, 32 - s)), b);
        CORVANE_MD5_STEPS(STEP)
#undef STEP
#undef F
#undef G
#undef H
#undef I
        a0 = _mm256_add_epi32(a0, a);
        b0 = _mm256_add_epi32(b0, b);
        c0 = _mm256_add_epi32(c0, c);
        d0 = _mm256_add_epi32(d0, d);
    }
    state[0] = a0;
    state[1] = b0;
    state[2] = c0;
    state[3] = d0;
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

}  // namespace

#endif  // CORVANE_MD5_AVX2

// Declared outside the unnamed namespace because Md5 names it as a friend; a struct inside would
// be a different type without access to state_ and length_.
struct Md5Lanes {
    // Up to eight messages: their common whole blocks side by side, then each one's rest alone.
    static void digest(const std::span<const std::uint8_t>* messages, int count,
                       std::array<std::uint8_t, 16>* out) {
        std::size_t common = SIZE_MAX;
        // The shortest message sets the limit: sizes 200, 130 and 640 hold 3, 2 and 10 whole
        // blocks, so 2 blocks run side by side and 72, 2 and 512 bytes are left for update().
        for (int l = 0; l < count; ++l) common = std::min(common, messages[l].size() / 64);
        Md5 md5[LANES];
#if CORVANE_MD5_AVX2
        if (count > 1 && common > 0 && have_avx2()) run_x8(messages, count, common, md5);
        else common = 0;
#else
        common = 0;
#endif
        for (int l = 0; l < count; ++l) {
            // run_x8 sets the state without going through update(), so the bytes it hashed are
            // recorded here; otherwise finish() would encode too short a length.
            md5[l].length_ = common * 64;
            md5[l].update(messages[l].data() + common * 64, messages[l].size() - common * 64);
            out[l] = md5[l].finish();
        }
    }

#if CORVANE_MD5_AVX2
    __attribute__((target("avx2"))) static void run_x8(const std::span<const std::uint8_t>* messages,
                                                       int count, std::size_t blocks, Md5* md5) {
        const std::uint8_t* lane[LANES];
        for (int l = 0; l < LANES; ++l) lane[l] = messages[l < count ? l : 0].data();  // idle lanes repeat lane 0
        __m256i state[4];
        // The objects are freshly constructed and share one starting state, so the first one's
        // words serve all lanes.
        for (int w = 0; w < 4; ++w) state[w] = _mm256_set1_epi32(static_cast<int>(md5[0].state_[w]));
        compress_x8(lane, blocks, state);
        // _mm256_store_si256 requires 32-byte alignment; each row is 32 bytes long, so aligning
        // the array aligns every row.
        alignas(32) std::uint32_t words[4][LANES];
        for (int w = 0; w < 4; ++w) _mm256_store_si256(reinterpret_cast<__m256i*>(words[w]), state[w]);
        for (int l = 0; l < count; ++l)
            for (int w = 0; w < 4; ++w) md5[l].state_[w] = words[w][l];
    }
#endif
};

std::vector<std::array<std::uint8_t, 16>> md5_digest_many(
    std::span<const std::span<const std::uint8_t>> messages) {
    std::vector<std::array<std::uint8_t, 16>> digests(messages.size());
    // 19 messages go as groups of 8, 8 and 3. One message shorter than 64 bytes makes its whole
    // group run one by one, so mixing very short and long messages loses the speed.
    for (std::size_t at = 0; at < messages.size(); at += LANES) {
        int count = static_cast<int>(std::min<std::size_t>(LANES, messages.size() - at));
        Md5Lanes::digest(messages.data() + at, count, digests.data() + at);
    }
    return digests;
}

std::vector<std::string> md5_hex_many(std::span<const std::span<const std::uint8_t>> messages) {
    std::vector<std::string> hex;
    hex.reserve(messages.size());
    for (const auto& digest : md5_digest_many(messages)) hex.push_back(to_hex(digest));
    return hex;
}

std::uint64_t md5_mod(std::string_view text, std::uint64_t modulus) {
    auto digest = md5_digest(text.data(), text.size());
    // Horner's rule over the bytes keeps every step below 256 * modulus.
    unsigned __int128 r = 0;
    // r stays below modulus, so r * 256 + byte needs at most 72 bits and fits the 128-bit type.
    // For the bytes 0x12, 0x34 and modulus 100, r goes 18, then 4660 % 100 = 60. The modulus must
    // not be 0.
    for (std::uint8_t byte : digest) r = (r * 256 + byte) % modulus;
    return static_cast<std::uint64_t>(r);
}

}  // namespace corvane
