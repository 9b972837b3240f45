/*
 * Writes JSON text, reads it into a tree of JsonValue, and converts bytes to and from base64.
 * json_parse runs a recursive descent parser with a single cursor over the text; it fills the
 * private fields of each value directly, and the first error ends it with an exception. Readers of
 * the tree need no kind checks, since the accessors answer a wrong kind or a missing key with a
 * fallback or a shared empty value. json_serialize walks the tree through those same accessors and
 * builds its text from the string, number and bool writers.
 */
#include "util/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>


namespace corvane {

namespace {

// Length of the valid UTF-8 sequence at p[0..n), or 0 when it is not one.
std::size_t utf8_length(const unsigned char* p, std::size_t n) {
    // Reads p[0] unchecked, so `n` must be at least 1.
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint32_t min;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        // `min` is the smallest code point that needs this length, and `cp` starts with the
        // payload bits of the lead byte.
        len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms, values past the end of Unicode and surrogates. The bytes C0 80 would
    // give 0, below the minimum of 0x80 for two bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Expects a code point up to 0x10FFFF that is no surrogate; it checks neither. 0xE9 takes two
// bytes: 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

const char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned value) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

}  // namespace

std::string json_string(std::string_view text, bool keep_raw_bytes) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': case '>': case '&': append_u_escape(out, c); break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        append_u_escape(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t len = utf8_length(p + i, n - i);
        // Only one byte is consumed, so reading picks up again at the very next one. A sequence
        // cut off after two of its three bytes thus gives two replacement characters, or both
        // bytes unchanged.
        if (len == 0) {
            if (keep_raw_bytes)
                out += static_cast<char>(c);
            else
                out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 end a line in older JavaScript.
        if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
            append_u_escape(out, p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
        } else {
            out.append(reinterpret_cast<const char*>(p + i), len);
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string json_number(double value) {
    if (!std::isfinite(value)) return "null";
    // The longest shortest-form double takes 24 characters, as in -1.7976931348623157e+308, so 32
    // are enough and the result needs no error check.
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);  // shortest round-trip digits
    return std::string(buf, res.ptr);
}

std::string json_bool(bool value) { return value ? "true" : "false"; }

namespace {

// The accessors return references, so a value of another kind needs an object that outlives the
// call to refer to.
const std::string EMPTY_STRING;
const std::vector<JsonValue> EMPTY_ITEMS;

}  // namespace

const std::string& JsonValue::string_or_empty() const {
    return is_string() ? string_ : EMPTY_STRING;
}

const std::vector<JsonValue>& JsonValue::items() const {
    return is_array() ? items_ : EMPTY_ITEMS;
}

const std::map<std::string, JsonValue>& JsonValue::members() const {
    static const std::map<std::string, JsonValue> no_members;
    return is_object() ? members_ : no_members;
}

// Recurses once per nesting level. Object members come out in the map's key order, not in the
// order of the text they were read from.
std::string json_serialize(const JsonValue& value) {
    switch (value.kind()) {
        case JsonValue::Kind::Null: return "null";
        case JsonValue::Kind::Bool: return json_bool(value.bool_or(false));
        case JsonValue::Kind::Number: return json_number(value.number_or(0));
        case JsonValue::Kind::String: return json_string(value.string_or_empty());
        case JsonValue::Kind::Array: {
            std::string out = "[";
            for (const auto& item : value.items()) {
                // Only the opening bracket is there before the first item, so a length above 1
                // means that a comma is due.
                if (out.size() > 1) out += ',';
                out += json_serialize(item);
            }
            return out + "]";
        }
        case JsonValue::Kind::Object: {
            std::string out = "{";
            for (const auto& [key, member] : value.members()) {
                if (out.size() > 1) out += ',';
                out += json_string(key) + ":" + json_serialize(member);
            }
            return out + "}";
        }
    }
    return "null";
}

const JsonValue& JsonValue::operator[](const std::string& key) const {
    // Since a miss yields a null value and indexing that yields null again, lookups can be
    // chained: value["a"]["b"] is null when "a" is absent. Nothing is inserted by looking.
    static const JsonValue null_value;
    if (!is_object()) return null_value;
    auto found = members_.find(key);
    return found == members_.end() ? null_value : found->second;
}

// Reads one document from a view, so the text must outlive the parser. `at_` is the next unread
// byte and never passes the end of the text; error messages report it.
class JsonParser {
public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    JsonValue parse_document() {
        JsonValue value = parse_value(0);
        skip_space();
        // Anything but white space after the value is an error, so "1 2" fails at byte 2.
        if (at_ != text_.size()) fail();
        return value;
    }

private:
    // Bounds the recursion of parse_value, so deeply nested text ends in an error rather than an
    // exhausted stack. The outermost value has depth 0.
    static constexpr int MAX_DEPTH = 200;

    [[noreturn]] void fail() const {
        throw std::runtime_error("invalid JSON at byte " + std::to_string(at_));
    }
    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
            ++at_;
    }
    // White space before `c` is skipped even when `c` is not there, so a failed take can still
    // move the cursor.
    bool take(char c) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) fail();
    }
    // Matches at the cursor without skipping space and does not look at what follows: in "truex"
    // the word is taken, and the caller then fails on the x.
    bool take_word(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    JsonValue parse_value(int depth) {
        if (depth > MAX_DEPTH) fail();
        skip_space();
        if (at_ >= text_.size()) fail();
        JsonValue v;
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            v.kind_ = JsonValue::Kind::Object;
            if (take('}')) return v;
            do {
                skip_space();
                std::string key = parse_string();
                expect(':');
                // A repeated key overwrites the earlier member, so the last one wins. After a
                // comma the loop demands another key, which makes a trailing comma an error.
                v.members_[std::move(key)] = parse_value(depth + 1);
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            ++at_;
            v.kind_ = JsonValue::Kind::Array;
            if (take(']')) return v;
            do {
                v.items_.push_back(parse_value(depth + 1));
            } while (take(','));
            expect(']');
        } else if (c == '"') {
            v.kind_ = JsonValue::Kind::String;
            v.string_ = parse_string();
        } else if (take_word("true")) {
            v.kind_ = JsonValue::Kind::Bool;
            v.bool_ = true;
        } else if (take_word("false")) {
            // `bool_` is already false by default, just as a new value is already Null for the
            // branch below.
            v.kind_ = JsonValue::Kind::Bool;
        } else if (take_word("null")) {
        } else {
            // Whatever is left must be a number; for any other character parse_number finds no
            // digits and fails.
            v.kind_ = JsonValue::Kind::Number;
            v.number_ = parse_number();
        }
        return v;
    }

    double parse_number() {
        const std::size_t begin = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        // Gathers every character a number could hold and leaves the judging to from_chars.
        // Letters such as those of "inf" and "nan", which from_chars would accept, never get that
        // far.
        while (at_ < text_.size() && std::string_view("0123456789.eE+-").find(text_[at_]) !=
                                         std::string_view::npos)
            ++at_;
        double value = 0;
        const char* first = text_.data() + begin;
        const char* last = text_.data() + at_;
        auto [end, ec] = std::from_chars(first, last, value);
        // from_chars must use up the whole run: "1-2" stops after the 1 and is refused, as is
        // 1e999, which is out of range. The cursor goes back so that the message names the
        // number's first byte.
        if (at_ == begin || ec != std::errc() || end != last) {
            at_ = begin;
            fail();
        }
        return value;
    }

    unsigned hex4() {
        if (at_ + 4 > text_.size()) fail();
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[at_++];
            value <<= 4;
            if (h >= '0' && h <= '9') value |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') value |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') value |= static_cast<unsigned>(h - 'A' + 10);
            else fail();
        }
        return value;
    }

    // Expects the cursor on the opening quote and leaves it after the closing one. Bytes from 0x80
    // up are copied without a UTF-8 check, so raw bytes kept by json_string come back unchanged.
    std::string parse_string() {
        if (at_ >= text_.size() || text_[at_] != '"') fail();
        ++at_;
        std::string out;
        for (;;) {
            // Plain characters in one piece: long strings (envelopes) are most of a sidecar.
            std::size_t plain = at_;
            while (plain < text_.size() && text_[plain] != '"' && text_[plain] != '\\' &&
                   static_cast<unsigned char>(text_[plain]) >= 0x20)
                ++plain;
            out.append(text_.data() + at_, plain - at_);
            at_ = plain;
            if (at_ >= text_.size()) fail();
            const char c = text_[at_++];
            if (c == '"') return out;
            // A raw control character, a line break included, must be escaped inside a JSON
            // string.
            if (static_cast<unsigned char>(c) < 0x20) fail();
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) fail();
            const char e = text_[at_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
                        const std::size_t back = at_;
                        at_ += 2;
                        const unsigned low = hex4();
                        if (low >= 0xDC00 && low <= 0xDFFF)
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        else
                            at_ = back;
                    }
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
                    append_utf8(out, cp);
                    break;
                }
                default: fail();
            }
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

JsonValue json_parse(std::string_view text) { return JsonParser(text).parse_document(); }

namespace {

const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Each group of three bytes, the last one perhaps partial, becomes four characters: 4 bytes
    // need (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes: 1, 2, 3 give 0, 16, 8, 3, so
        // "AQID".
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += B64[v >> 18];
        out += B64[(v >> 12) & 63];
        out += B64[(v >> 6) & 63];
        out += B64[v & 63];
    }
    // One or two bytes remain; the absent ones count as zero bits and '=' stands for the
    // characters they would fill. The byte 1 alone gives "AQ==", 1 and 2 give "AQI=".
    if (i < bytes.size()) {
        std::uint32_t v = bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
        out += B64[v >> 18];
        out += B64[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? B64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::vector<std::uint8_t> base64_decode(std::string_view text) {
    // Built once from the encoder's alphabet, so both directions agree. Characters outside it, '='
    // among them, map to -1.
    static const auto DIGIT = [] {
        std::array<std::int8_t, 256> table;
        table.fill(-1);
        for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(B64[i])] = static_cast<std::int8_t>(i);
        return table;
    }();
    if (text.size() % 4 != 0) throw std::runtime_error("invalid base64 length");
    std::size_t pad = 0;
    // The length is a multiple of 4 here, so text that is not empty has at least four characters
    // and the second last exists.
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    // The exact output size, which the bounds checks below rely on: "AQ==" gives 4 / 4 * 3 - 2 = 1
    // byte.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 - pad);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int d[4];
        for (int k = 0; k < 4; ++k) {
            d[k] = DIGIT[p[i + k]];
            if (d[k] < 0) {
                // '=' only as the padding of the last group
                if (!(last && p[i + k] == '=' && k >= 4 - static_cast<int>(pad)))
                    throw std::runtime_error("invalid base64 character");
                d[k] = 0;
            }
        }
        const std::uint32_t v = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
        out[o++] = static_cast<std::uint8_t>(v >> 16);
        // Only a padded last group runs into these limits. Its first byte always fits, because
        // padding removes at most two of the three.
        if (o < out.size()) out[o++] = static_cast<std::uint8_t>(v >> 8);
        if (o < out.size()) out[o++] = static_cast<std::uint8_t>(v);
    }
    return out;
}

}  // namespace corvane
