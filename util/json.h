#pragma once
// A small JSON reader and the text forms for writing JSON: the report's sidecar files and the
// data embedded in report.html.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// A quoted JSON string. Every control character is escaped, and so are '<', '>', '&', U+2028
// and U+2029, so the text can stand inside an HTML <script> element. Bytes that are not UTF-8
// are kept as they are when `keep_raw_bytes` (sidecars read back by json_parse, where a file
// name must come back byte for byte), else replaced by U+FFFD (text for a browser).
std::string json_string(std::string_view text, bool keep_raw_bytes = false);
// Shortest round-trip digits ("5", "1.486", "1e-05"); null for NaN and infinities, which
// JSON cannot hold.
std::string json_number(double value);
std::string json_bool(bool value);

class JsonValue {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_number() const { return kind_ == Kind::Number; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    // The value, or `fallback` when it is of another kind.
    double number_or(double fallback) const { return is_number() ? number_ : fallback; }
    bool bool_or(bool fallback) const { return kind_ == Kind::Bool ? bool_ : fallback; }
    const std::string& string_or_empty() const;
    // The array's items (empty for any other kind).
    const std::vector<JsonValue>& items() const;
    // The member `key` of an object; a null value when absent or not an object.
    const JsonValue& operator[](const std::string& key) const;
    // The object's members by key (empty for any other kind).
    const std::map<std::string, JsonValue>& members() const;

private:
    friend class JsonParser;
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    double number_ = 0.0;
    std::string string_;
    std::vector<JsonValue> items_;
    std::map<std::string, JsonValue> members_;
};

// The value as JSON text, strings in json_string's browser form.
std::string json_serialize(const JsonValue& value);

// Throws std::runtime_error "invalid JSON at byte {n}" for text that is not one JSON value.
JsonValue json_parse(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Throws std::runtime_error for text that is not base64.
std::vector<std::uint8_t> base64_decode(std::string_view text);

}  // namespace corvane
