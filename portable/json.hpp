// The one JSON value of the system (the control plane and the programs that
// run on targets): immutable, cheap to copy, safe to share between threads. Objects keep insertion order; integers that fit in
// int64 stay int64, larger ones are kept exactly as big integers, and doubles
// are kept apart from both. Parsing is strict and writing is ours, with named
// formats that reproduce CPython's json.dumps byte for byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quvela {

class Json;

using JsonArray = std::vector<Json>;
using JsonMember = std::pair<std::string, Json>;
using JsonObject = std::vector<JsonMember>;  // insertion order, unique keys

class Json {
public:
    enum class Kind { null, boolean, integer, big_integer, number, string, array, object };

    Json() = default;
    Json(std::nullptr_t) {}
    Json(bool value) : value_(value) {}
    Json(int value) : value_(static_cast<std::int64_t>(value)) {}
    Json(long value) : value_(static_cast<std::int64_t>(value)) {}
    Json(long long value) : value_(static_cast<std::int64_t>(value)) {}
    Json(unsigned value) : value_(static_cast<std::int64_t>(value)) {}
    Json(unsigned long value);       // big integer beyond int64
    Json(unsigned long long value);  // big integer beyond int64
    Json(double value) : value_(value) {}
    Json(const char* text) : Json(std::string(text)) {}
    Json(std::string_view text) : Json(std::string(text)) {}
    Json(std::string text);
    Json(JsonArray items);
    // Later duplicate keys replace earlier ones at the first key's position.
    Json(JsonObject members);

    static Json array(std::initializer_list<Json> items = {}) { return Json(JsonArray(items)); }
    static Json object(std::initializer_list<JsonMember> members = {}) {
        return Json(JsonObject(members));
    }
    // An integer given as decimal text ("-" and digits, no leading zeros
    // needed); stored as int64 when it fits. Throws ValueError on bad text.
    static Json integer_from_text(std::string_view decimal);

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    bool is_bool() const { return kind() == Kind::boolean; }
    // Any integer: int64 or big.
    bool is_integer() const { return kind() == Kind::integer || kind() == Kind::big_integer; }
    bool is_int64() const { return kind() == Kind::integer; }
    bool is_big_integer() const { return kind() == Kind::big_integer; }
    bool is_double() const { return kind() == Kind::number; }
    // Integer or double (never a boolean).
    bool is_number() const { return is_integer() || is_double(); }
    bool is_string() const { return kind() == Kind::string; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_object() const { return kind() == Kind::object; }

    // Accessors throw quvela::ValueError when the kind differs.
    bool as_bool() const;
    std::int64_t as_int64() const;
    // Decimal text of any integer.
    std::string integer_text() const;
    // The value of an integer or a double as a double (may round).
    double as_double() const;
    const std::string& as_string() const;
    const JsonArray& as_array() const;
    const JsonObject& as_object() const;

    // Object member lookup; nullptr when absent or when this is not an object.
    const Json* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Throws quvela::LookupError when absent.
    const Json& at(std::string_view key) const;
    const Json& at(std::size_t index) const;
    std::size_t size() const;  // members or elements; 0 for scalars

    // A copy of this object with one member set (appended when new).
    Json with(std::string_view key, Json value) const;

    // JSON equality: numbers compare by exact value (10 == 10.0 == big 10),
    // booleans are not numbers, objects compare without regard to order.
    friend bool operator==(const Json& a, const Json& b);
    friend bool operator!=(const Json& a, const Json& b) { return !(a == b); }

    const char* kind_text() const;  // "null", "boolean", "integer", "number", "string", ...

private:
    struct BigInteger {
        std::string digits;  // canonical decimal, optional leading '-'
    };
    using Value = std::variant<std::monostate, bool, std::int64_t, std::shared_ptr<const BigInteger>,
                               double, std::shared_ptr<const std::string>,
                               std::shared_ptr<const JsonArray>, std::shared_ptr<const JsonObject>>;
    Value value_;
    friend struct JsonAccess;
};

// How write_json lays out text. The named formats below are the only ones
// the system uses; each equals a json.dumps call of CPython.
struct JsonFormat {
    bool sort_keys = false;   // by code point, as Python sorts str
    bool ensure_ascii = false;
    bool python_separators = false;  // ", " and ": " instead of "," and ":"
    int indent = -1;                 // >= 0: newline and that many spaces per level

    // json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    static JsonFormat canonical_utf8() { return {true, false, false, -1}; }
    // json.dumps(v, sort_keys=True, separators=(",", ":"))
    static JsonFormat canonical_ascii() { return {true, true, false, -1}; }
    // json.dumps(v, separators=(",", ":"), ensure_ascii=False)
    static JsonFormat compact_utf8() { return {false, false, false, -1}; }
    // json.dumps(v, separators=(",", ":"))
    static JsonFormat compact_ascii() { return {false, true, false, -1}; }
    // json.dumps(v)
    static JsonFormat python_default() { return {false, true, true, -1}; }
    // json.dumps(v, indent=2)
    static JsonFormat indent2() { return {false, true, false, 2}; }
    // json.dumps(v, indent=2, ensure_ascii=False)
    static JsonFormat indent2_utf8() { return {false, false, false, 2}; }
    // json.dumps(v, sort_keys=True, indent=2)
    static JsonFormat indent2_sorted() { return {true, true, false, 2}; }
};

std::string write_json(const Json& value, const JsonFormat& format = JsonFormat::canonical_utf8());
// As write_json, appended to `out`; and one string alone as write_json
// writes it, quotes and escapes included, without a value made for it (for
// writers that lay out a record's text from its fields).
void append_json(std::string& out, const Json& value, const JsonFormat& format);
void append_json_string(std::string& out, std::string_view text, const JsonFormat& format);

// Python repr() of a finite double ("0.1", "1e-05", "1e+16", "-0.0").
std::string python_float_repr(double value);

struct JsonParseOptions {
    std::size_t max_depth = 512;
    // Reads NaN, Infinity and -Infinity, and numbers beyond a double's range
    // as infinities, as Python's json.loads does (for what Python programs
    // wrote).
    bool python_constants = false;
};

// Strict parse of one JSON text: refuses NaN/Infinity, non-integral numbers
// that overflow a double (both unless the options allow Python's constants), lone surrogate escapes, invalid UTF-8, a byte order
// mark, NUL bytes, trailing garbage and nesting beyond max_depth. Integers of
// any size stay exact. Throws quvela::ValueError ("invalid JSON: ...").
Json parse_json(std::string_view text, const JsonParseOptions& options = {});

}  // namespace quvela
