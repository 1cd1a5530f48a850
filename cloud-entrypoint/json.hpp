// The little JSON the worker reads and writes: the stage index, the result
// manifest and the argument list. Parsing follows Python's json.loads
// (strict strings, duplicate keys keep the last value at the first key's
// place); a failure is a WorkerError of kind BAD_JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quvela::worker {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

// An integer outside int64, kept as its digits: never a size that matches.
struct BigInteger {
    std::string digits;
};

struct JsonValue {
    std::variant<std::nullptr_t, bool, std::int64_t, BigInteger, double, std::string, JsonArray, JsonObject> value;

    bool is_object() const { return std::holds_alternative<JsonObject>(value); }
    bool is_array() const { return std::holds_alternative<JsonArray>(value); }
    bool is_string() const { return std::holds_alternative<std::string>(value); }
    // The member's value, or nullptr.
    const JsonValue* find(std::string_view key) const;
};

JsonValue parse_json(std::string_view utf8);

// A list of texts as json.dumps(items, separators=(",", ":"),
// ensure_ascii=False) writes it.
std::string write_text_array(const std::vector<std::string>& items);

// One code point as UTF-8 (the caller has checked it is a scalar value).
void append_utf8(std::string& out, char32_t c);

}  // namespace quvela::worker
