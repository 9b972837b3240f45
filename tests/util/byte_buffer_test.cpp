#include "util/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace corvane {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + (i >> 10) + salt);
    return v;
}

// Growth remaps, release hands the pages over, and a mapping given back serves the next buffer:
// through all of it every buffer must hold exactly its own bytes.
TEST(ByteBuffer, KeepsItsBytesThroughGrowthReleaseAndReuse) {
    const auto first = pattern(5 << 20, 1);
    std::shared_ptr<const std::uint8_t> kept;
    {
        ByteBuffer b;
        for (std::size_t at = 0; at < first.size(); at += 300'000)
            b.append(first.data() + at, std::min<std::size_t>(300'000, first.size() - at));
        ASSERT_EQ(b.size(), first.size());
        kept = b.release();
        EXPECT_TRUE(b.empty());
    }
    EXPECT_EQ(std::vector<std::uint8_t>(kept.get(), kept.get() + first.size()), first);
    kept.reset();  // the mapping goes back for reuse

    const auto second = pattern(7 << 20, 2);  // bigger than the mapping given back
    ByteBuffer c;
    std::uint8_t* room = c.room(second.size());
    std::copy(second.begin(), second.end(), room);
    c.commit(second.size());
    EXPECT_EQ(std::vector<std::uint8_t>(c.begin(), c.end()), second);

    ByteBuffer moved = std::move(c);
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(moved.size(), second.size());
    release_cached_pages();
}

}  // namespace
}  // namespace corvane
