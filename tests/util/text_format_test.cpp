/*
 * Pins the text and rounding of the number formatters with tables of exact results. Reals are
 * compared as text, so the sign of zero and nan, which equals nothing as a number, are checked
 * too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/text_format.h"

namespace corvane {
namespace {

TEST(FormatReal, ShortestRoundTripWithPointOrExponent) {
    struct Case { double value; const char* text; };
    // Widened to double, 0.1f is not the double nearest 0.1, so its shortest text needs 17 digits.
    const float f01 = 0.1f;
    const Case cases[] = {
        {5.0, "5.0"}, {1.25, "1.25"}, {0.5, "0.5"}, {3600.0, "3600.0"}, {2.0, "2.0"},
        {0.0, "0.0"}, {-0.0, "-0.0"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
        {1e16, "1e+16"}, {1.5e16, "1.5e+16"}, {1e100, "1e+100"},
        {9999999999999998.0, "9999999999999998.0"}, {0.046439909297052155, "0.046439909297052155"},
        {21.533203125, "21.533203125"}, {static_cast<double>(f01), "0.10000000149011612"},
        {-2.5, "-2.5"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::nan(""), "nan"}, {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_real(c.value), c.text) << c.text;
}

// 2.675 is stored slightly below its decimal form and gives 2.67; 0.125 is exact, a true tie, and
// gives 0.12.
TEST(FormatFixed, RoundsTheExactBinaryValueHalfToEven) {
    struct Case { double value; int decimals; const char* text; };
    const Case cases[] = {
        {2.675, 2, "2.67"}, {0.125, 2, "0.12"}, {-0.004, 2, "-0.00"}, {5.0, 3, "5.000"},
        {1.486077097505669, 3, "1.486"}, {-31.27, 2, "-31.27"}, {0.4125, 3, "0.412"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.text;
}

// 2.5 ms gives 2 and 3.5 ms gives 4; rounding halves up would give 3 for the first.
TEST(SecondsToMs, HalvesGoToEven) {
    EXPECT_EQ(seconds_to_ms(0.0025), 2);
    EXPECT_EQ(seconds_to_ms(0.0035), 4);
    EXPECT_EQ(seconds_to_ms(5.0), 5000);
    EXPECT_EQ(seconds_to_ms(4.458231292517007), 4458);
}

}  // namespace
}  // namespace corvane
