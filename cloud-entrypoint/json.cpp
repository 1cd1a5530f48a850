/*
 * Turns JSON text into a JsonValue tree and writes lists of strings back as JSON. parse_json runs
 * one recursive-descent pass: a single cursor moves forward through the text, the first character
 * of each value picks the routine that reads it, and objects and arrays recurse for their
 * contents. Bad syntax at any depth throws, so a caller gets a whole tree or none. Writing is
 * separate and shares no state with parsing.
 */
#include "json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "portable/errors.hpp"

namespace quvela::worker {

namespace {

// Bounds recursion so that deeply nested input ends in BAD_JSON before it can exhaust the stack.
// The outermost value has depth 0 and depth 512 is still accepted, so 513 levels can nest.
constexpr int MAX_DEPTH = 512;

// Each parsing routine starts with at_ on the first character of its construct and leaves it just
// past the last one. Whitespace is skipped by the callers, not by parse itself.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    JsonValue document() {
        skip_space();
        JsonValue value = parse(0);
        skip_space();
        // Anything left after the single top-level value is an error, as in "1 2".
        if (at_ != text_.size()) fail();
        return value;
    }

private:
    [[noreturn]] void fail() const { throw WorkerError(BAD_JSON, "invalid JSON"); }
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    // Moves the cursor only on a full match, so a failed take can be followed by another attempt.
    // It doesn't check where a word ends: "nullx" yields null here, and the caller then fails on
    // the x.
    bool take(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    JsonValue parse(int depth) {
        if (depth > MAX_DEPTH || at_ >= text_.size()) fail();
        const char c = text_[at_];
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        if (c == '"') return JsonValue{string()};
        if (take("null")) return JsonValue{nullptr};
        if (take("true")) return JsonValue{true};
        if (take("false")) return JsonValue{false};
        if (take("NaN")) return JsonValue{std::numeric_limits<double>::quiet_NaN()};
        if (take("Infinity")) return JsonValue{std::numeric_limits<double>::infinity()};
        // Must be tried before number(), which would take the minus sign and then fail on the I.
        if (take("-Infinity")) return JsonValue{-std::numeric_limits<double>::infinity()};
        return number();
    }

    JsonValue object(int depth) {
        ++at_;
        JsonObject members;
        skip_space();
        // The empty object is accepted only here, before the loop. After a comma the loop insists
        // on a quote, so {"a":1,} is refused.
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            return JsonValue{std::move(members)};
        }
        for (;;) {
            skip_space();
            if (at_ >= text_.size() || text_[at_] != '"') fail();
            std::string key = string();
            skip_space();
            if (!take(":")) fail();
            skip_space();
            JsonValue value = parse(depth + 1);
            bool replaced = false;
            // A linear search keeps keys unique and in first-seen order: {"a":1,"b":2,"a":3}
            // becomes a=3, b=2.
            for (auto& [k, v] : members)
                if (k == key) {
                    v = std::move(value);
                    replaced = true;
                    break;
                }
            if (!replaced) members.emplace_back(std::move(key), std::move(value));
            skip_space();
            if (take("}")) return JsonValue{std::move(members)};
            if (!take(",")) fail();
        }
    }

    JsonValue array(int depth) {
        ++at_;
        JsonArray items;
        skip_space();
        if (take("]")) return JsonValue{std::move(items)};
        for (;;) {
            skip_space();
            // After a comma a value must follow: in [1,] the bracket reaches number(), which
            // fails.
            items.push_back(parse(depth + 1));
            skip_space();
            if (take("]")) return JsonValue{std::move(items)};
            if (!take(",")) fail();
        }
    }

    // Reads exactly four hex digits of either case, most significant first, so "00e9" gives 0xE9.
    // The length is checked up front, which lets the loop index without further tests.
    unsigned hex4() {
        if (at_ + 4 > text_.size()) fail();
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else fail();
        }
        return v;
    }


    // Starts on the opening quote and returns the decoded text without quotes. Bytes of 0x80 and
    // above are copied unchanged; only escapes are converted.
    std::string string() {
        ++at_;
        std::string out;
        for (;;) {
            if (at_ >= text_.size()) fail();
            const char c = text_[at_++];
            if (c == '"') return out;
            // Python's strict strings refuse raw control characters.
            if (static_cast<unsigned char>(c) < 0x20) fail();
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_ >= text_.size()) fail();
            switch (text_[at_++]) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    char32_t code = hex4();
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        // A lone surrogate has no UTF-8 form: refused.
                        if (!take("\\u")) fail();
                        const unsigned low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) fail();
                        // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10)
                        // + 0x200 = 0x1F600.
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code <= 0xDFFF) {
                        fail();
                    }
                    append_utf8(out, code);
                    break;
                }
                default:
                    fail();
            }
        }
    }

    JsonValue number() {
        const std::size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        if (at_ >= text_.size()) fail();
        // A leading zero ends the integer part. For "01" the token is just "0", and the caller
        // fails on the 1 that remains.
        if (text_[at_] == '0') {
            ++at_;
        } else if (text_[at_] >= '1' && text_[at_] <= '9') {
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        } else {
            fail();
        }
        bool integral = true;
        // A fraction or exponent makes the value a double even when it is whole: 1.0 and 1e2 are
        // never stored as int64. Both need at least one digit, so "1." and "1e" fail.
        if (at_ < text_.size() && text_[at_] == '.') {
            integral = false;
            ++at_;
            const std::size_t digits = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
            if (at_ == digits) fail();
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            integral = false;
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            const std::size_t digits = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
            if (at_ == digits) fail();
        }
        // The C conversion functions need a terminated string, which a view into the text doesn't
        // provide.
        const std::string token(text_.substr(start, at_ - start));
        if (integral) {
            // strtoll leaves errno alone on success, so an old ERANGE would otherwise turn a small
            // number into a BigInteger. 9223372036854775807 still fits; one more keeps its digits
            // instead.
            errno = 0;
            char* end = nullptr;
            const long long v = std::strtoll(token.c_str(), &end, 10);
            if (errno == ERANGE) return JsonValue{BigInteger{token}};
            return JsonValue{static_cast<std::int64_t>(v)};
        }
        // Overflow is not an error here: 1e400 becomes infinity.
        return JsonValue{std::strtod(token.c_str(), nullptr)};
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

// Returns nullptr both for a missing key and for a value that isn't an object. A member that is
// JSON null gives a non-null pointer. The pointer refers into this object's storage, so it lasts
// only while the object is alive and unchanged.
const JsonValue* JsonValue::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& [k, v] : std::get<JsonObject>(value))
        if (k == key) return &v;
    return nullptr;
}

JsonValue parse_json(std::string_view utf8) { return Parser(utf8).document(); }

std::string write_text_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.push_back('"');
        for (const char c : items[i]) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    // The cast matters where char is signed: bytes of a multi-byte UTF-8 character
                    // would be negative and wrongly count as control characters. The escape takes
                    // six characters plus the terminator, which fits the buffer.
                    if (static_cast<unsigned char>(c) < 0x20) {
                        char escaped[8];
                        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                        out += escaped;
                    } else {
                        out.push_back(c);
                    }
            }
        }
        out.push_back('"');
    }
    out.push_back(']');
    return out;
}

// The ranges choose one to four bytes. The lead byte holds the top bits and each following byte
// six more: 0x20AC takes three bytes, E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace quvela::worker
