/*
 * Lays out doubles as text through std::to_chars, which ignores the locale, so the decimal mark
 * stays a point, and rounds seconds to whole milliseconds. The functions share no state.
 */
#include "util/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace corvane {

std::string format_real(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

    // Shortest round-trip digits in scientific form, e.g. "1.25e+00"; then lay them out.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // Taken from the text, not by comparing with zero, so negative zero comes out as "-0.0".
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    auto e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    int exponent = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    // P, the power for 0.d1d2... x 10^P, is exponent + 1; fixed form for -4 < P <= 16.
    int p = exponent + 1;
    if (p > -4 && p <= 16) {
        if (p <= 0) {
            // 0.00125 has digits 125 and p = -2, so two zeros go in front.
            out += "0." + std::string(-p, '0') + digits;
        } else if (static_cast<int>(digits.size()) <= p) {
            out += digits + std::string(p - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, p) + "." + digits.substr(p);
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += exponent < 0 ? "e-" : "e+";
        int mag = std::abs(exponent);
        if (mag < 10) out += "0";
        out += std::to_string(mag);
    }
    return out;
}

std::string format_fixed(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Room for the 309 integer digits of the largest double, a sign, the point and up to 201
    // decimals.
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, res.ptr);
}

long long seconds_to_ms(double seconds) {
    // nearbyint follows the current rounding mode, by default halves to even, where std::round
    // would take 2.5 to 3; the result must fit a long long.
    return static_cast<long long>(std::nearbyint(seconds * 1000.0));
}

}  // namespace corvane
