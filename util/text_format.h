#pragma once
// Number-to-text forms shared by the manifest, the feature table, log lines and diagnostics.

#include <string>

namespace corvane {

// Shortest digits that read back as the same double, with at least one digit after the point;
// exponent form ("1e-05", "1.5e+16") below 1e-4 and from 1e16 on; "nan", "inf", "-inf".
// This is the form of log lines ("5.0", "1.25"), diagnostics and features.csv cells.
std::string format_real(double value);

// Fixed point with exactly `decimals` digits, correctly rounded from the exact binary value
// (ties to even): 2.675 -> "2.67", 0.125 -> "0.12", -0.004 -> "-0.00". Non-finite values give
// "nan", "inf", "-inf".
std::string format_fixed(double value, int decimals);

// Seconds to whole milliseconds, halves to the even neighbour (2.5 ms -> 2, 3.5 ms -> 4).
long long seconds_to_ms(double seconds);

}  // namespace corvane
