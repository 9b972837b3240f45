#include "util/path_text.h"

namespace corvane {

namespace {

// Length of the well-formed UTF-8 sequence at text[at], or 0 when none starts there.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(at);
    if (b0 < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // First bytes C0 and C1 are refused because they would encode ASCII in two bytes. ED must be
    // tested before the E1 to EF range, which contains it.
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 == 0xE0) n = 3, lo = 0xA0;
    else if (b0 == 0xED) n = 3, hi = 0x9F;  // no surrogates
    else if (b0 >= 0xE1 && b0 <= 0xEF) n = 3;
    else if (b0 == 0xF0) n = 4, lo = 0x90;
    else if (b0 == 0xF4) n = 4, hi = 0x8F;  // nothing above U+10FFFF
    else if (b0 >= 0xF1 && b0 <= 0xF3) n = 4;
    else return 0;
    // Must come before the bytes are read, as a sequence cut off by the end of the text would be
    // read past it.
    if (at + n > text.size()) return 0;
    if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return n;
}

// Lower-case digits are refused since append_escape writes upper case; "%e9" is therefore plain
// text.
int upper_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes that a line field escapes although they are valid UTF-8.
bool line_breaking(int byte) { return byte == '\t' || byte == '\n' || byte == '\r'; }

// Bytes that a log line escapes although they are valid UTF-8: every control character, so that
// a name or a program's message can neither split a line nor steer a terminal.
bool control(int byte) { return (byte >= 0 && byte < 0x20) || byte == 0x7F; }

bool escaped_in_field(int byte, PathTextField field) {
    if (field == PathTextField::line_field) return line_breaking(byte);
    if (field == PathTextField::log_line) return control(byte);
    return false;
}

// "%25", or "%XX" with XX from 80 to FF (or a line-breaking byte, in a line field): what only
// an escaped text may hold.
bool holds_escape(std::string_view text, PathTextField field) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] != '%') continue;
        int hi = upper_hex_value(text[i + 1]), lo = upper_hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) continue;
        if (hi >= 8 || (hi == 2 && lo == 5)) return true;
        if (escaped_in_field(hi * 16 + lo, field)) return true;
    }
    return false;
}

bool must_escape(char c, PathTextField field) {
    return c == '%' || escaped_in_field(static_cast<unsigned char>(c), field);
}

void append_escape(std::string& out, unsigned char b) {
    static const char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 0xF];
}

}  // namespace

bool valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = sequence_length(text, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

std::string escape_path_text(std::string_view text, PathTextField field) {
    bool breaks_line = false;
    for (char c : text) breaks_line |= escaped_in_field(static_cast<unsigned char>(c), field);
    if (valid_utf8(text) && !breaks_line && !holds_escape(text, field)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = sequence_length(text, at);
        if (n == 0 || must_escape(text[at], field)) {
            append_escape(out, static_cast<unsigned char>(text[at]));
            ++at;
        } else {
            out.append(text.substr(at, n));
            at += n;
        }
    }
    return out;
}

std::string unescape_path_text(std::string_view text, PathTextField field) {
    if (!holds_escape(text, field)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '%' && at + 2 < text.size()) {
            int hi = upper_hex_value(text[at + 1]), lo = upper_hex_value(text[at + 2]);
            if (hi >= 0 && lo >= 0) {
                // Decodes any %XX, even those holds_escape ignores, because in escaped text a
                // literal '%' appears as "%25".
                out += static_cast<char>(hi * 16 + lo);
                // Skips the whole escape so that a decoded '%' is not read again: "%2541" gives
                // "%41", not "A".
                at += 3;
                continue;
            }
        }
        out += text[at++];
    }
    return out;
}

}  // namespace corvane
