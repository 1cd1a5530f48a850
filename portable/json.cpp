/*
 * Implements the JSON value, its writer and its parser. A value is a variant whose strings,
 * arrays, objects and big integers are shared constant nodes, so a change such as with() builds a
 * new node. Writer walks a value recursively and appends text laid out as Python's json module
 * does. Parsing feeds nlohmann's SAX events to Builder, which assembles containers on a stack of
 * frames; if that fails for a reason a second pass may mend, the text is rewritten with
 * placeholders and parsed again. Integers outside int64 are kept as canonical decimal text, and
 * equality relies on that split.
 */
#include "portable/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include <boost/multiprecision/cpp_int.hpp>
#include <nlohmann/json.hpp>

#include "portable/error_kinds.hpp"

namespace quvela {

// Reaches the node variant from this file: builds big integers whose text is
// already canonical (the parser), and reads nodes whose kind is known.
struct JsonAccess {
    // The digits are stored unchecked. The caller must pass canonical text of a value outside
    // int64, because numbers_equal compares big integers as text and takes them as unequal to
    // every int64.
    static Json big(std::string digits) {
        Json j;
        j.value_ = std::make_shared<const Json::BigInteger>(Json::BigInteger{std::move(digits)});
        return j;
    }
    // This and the readers below do not check the kind: std::get throws bad_variant_access on
    // another one. The references last as long as the node they point into.
    static const std::string& digits(const Json& j) {
        return std::get<std::shared_ptr<const Json::BigInteger>>(j.value_)->digits;
    }
    static bool boolean(const Json& j) { return std::get<bool>(j.value_); }
    static std::int64_t int64(const Json& j) { return std::get<std::int64_t>(j.value_); }
    static double number(const Json& j) { return std::get<double>(j.value_); }
    static const std::string& string(const Json& j) {
        return *std::get<std::shared_ptr<const std::string>>(j.value_);
    }
    static const JsonArray& array(const Json& j) {
        return *std::get<std::shared_ptr<const JsonArray>>(j.value_);
    }
    static const JsonObject& object(const Json& j) {
        return *std::get<std::shared_ptr<const JsonObject>>(j.value_);
    }
};

namespace {

// Marks an empty slot of the hash table in merge_duplicate_keys; the other values are indexes into
// the members.
constexpr std::uint32_t NO_SLOT = std::numeric_limits<std::uint32_t>::max();

// Keeps the first position of each key and the last value given for it, in
// linear time: big objects (and the parser feeds every object through here)
// must not cost a quadratic scan.
void merge_duplicate_keys(JsonObject& members) {
    // Members are compacted in place: those below `kept` are the distinct keys so far.
    // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
    const std::size_t n = members.size();
    if (n < 2) return;
    // Up to eight members a plain scan of the kept keys does, with no table to allocate.
    if (n <= 8) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t k = 0;
            while (k < kept && members[k].first != members[i].first) ++k;
            if (k < kept) {
                members[k].second = std::move(members[i].second);
            } else {
                // The test avoids moving a member onto itself, which could lose its contents.
                if (kept != i) members[kept] = std::move(members[i]);
                ++kept;
            }
        }
        members.resize(kept);
        return;
    }
    // A power of two at least twice n, so that `mask` can stand for a modulo and at least half the
    // slots stay empty. The probe below therefore always ends. Nine members get 32 slots.
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity <<= 1;
    std::vector<std::uint32_t> slots(capacity, NO_SLOT);
    const std::size_t mask = capacity - 1;
    std::hash<std::string_view> hash;
    std::size_t kept = 0;
    // Open addressing with linear probing. A slot holds the index of the member in its compacted
    // place, so keys are compared where they now stand and need no copy.
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t slot = hash(members[i].first) & mask;
        while (slots[slot] != NO_SLOT && members[slots[slot]].first != members[i].first)
            slot = (slot + 1) & mask;
        if (slots[slot] != NO_SLOT) {
            members[slots[slot]].second = std::move(members[i].second);
        } else {
            if (kept != i) members[kept] = std::move(members[i]);
            slots[slot] = static_cast<std::uint32_t>(kept);
            ++kept;
        }
    }
    members.resize(kept);
}

using boost::multiprecision::cpp_int;

// The exact integer value of an integral double whose magnitude is at least
// 2^53 (smaller ones fit in int64 and never meet a big integer).
cpp_int exact_integer(double value) {
    // frexp gives a fraction of magnitude 0.5 up to 1; times 2^53 it is a whole number, as a
    // double has 53 significant bits. For 2^64 the fraction is 0.5 and the exponent 65, so the
    // mantissa 2^52 is shifted left by 12.
    int exponent = 0;
    double fraction = std::frexp(value, &exponent);  // value = fraction * 2^exponent
    auto mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 53));
    cpp_int result = mantissa;
    if (exponent > 53)
        result <<= static_cast<unsigned>(exponent - 53);
    else
        result >>= static_cast<unsigned>(53 - exponent);  // not reached for |value| >= 2^53
    return result;
}

// Compares as integers, not as doubles: 2^53 + 1 converted to a double would round to 2^53 and
// seem equal to it. The checks come first because casting an infinity, a NaN or a value out of
// range is undefined.
bool integral_double_equals_int64(double d, std::int64_t i) {
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    // 2^63 is exactly representable; anything at or beyond it lies outside int64.
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return false;
    return static_cast<std::int64_t>(d) == i;
}

bool double_equals_big(double d, const std::string& digits) {
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    // A big integer lies outside int64, so a double of smaller magnitude cannot equal one. This
    // also keeps exact_integer within its precondition.
    if (std::fabs(d) < 9223372036854775808.0) return false;
    // No double reaches 310 digits; this also spares a costly conversion of
    // an enormous integer.
    if (digits.size() > 310) return false;
    return exact_integer(d) == cpp_int(digits);
}

// Compares by mathematical value across the three number kinds, without rounding either side.
bool numbers_equal(const Json& a, const Json& b) {
    using K = Json::Kind;
    K ka = a.kind(), kb = b.kind();
    if (ka == K::integer && kb == K::integer) return JsonAccess::int64(a) == JsonAccess::int64(b);
    // Equal text means equal value only because the digits are canonical: no leading zeros, no
    // plus sign.
    if (ka == K::big_integer && kb == K::big_integer)
        return JsonAccess::digits(a) == JsonAccess::digits(b);
    // Plain double comparison: NaN is unequal to itself, and 0.0 equals -0.0.
    if (ka == K::number && kb == K::number) return JsonAccess::number(a) == JsonAccess::number(b);
    // Big integers lie outside int64 by construction.
    if ((ka == K::integer && kb == K::big_integer) || (ka == K::big_integer && kb == K::integer))
        return false;
    // Swaps the sides so that the double is b. This recurses once at most, as two doubles were
    // dealt with above.
    if (ka == K::number) return numbers_equal(b, a);
    // a is an integer of some width, b a double.
    if (ka == K::integer) return integral_double_equals_int64(JsonAccess::number(b), JsonAccess::int64(a));
    return double_equals_big(JsonAccess::number(b), JsonAccess::digits(a));
}

// Member order does not count. Keys within an object are unique, so with equal sizes it is enough
// that each member of a has its equal in b.
bool objects_equal(const JsonObject& a, const JsonObject& b) {
    if (a.size() != b.size()) return false;
    if (a.size() <= 8) {
        for (const JsonMember& m : a) {
            auto it = std::find_if(b.begin(), b.end(), [&](const JsonMember& o) { return o.first == m.first; });
            if (it == b.end() || !(it->second == m.second)) return false;
        }
        return true;
    }
    // Larger objects are compared through sorted pointers, in n log n instead of quadratic key
    // comparisons, and the shared members are not moved.
    auto sorted = [](const JsonObject& o) {
        std::vector<const JsonMember*> v;
        v.reserve(o.size());
        for (const JsonMember& m : o) v.push_back(&m);
        std::sort(v.begin(), v.end(), [](auto* x, auto* y) { return x->first < y->first; });
        return v;
    };
    auto sa = sorted(a), sb = sorted(b);
    for (std::size_t i = 0; i < sa.size(); ++i)
        if (sa[i]->first != sb[i]->first || !(sa[i]->second == sb[i]->second)) return false;
    return true;
}

[[noreturn]] void kind_error(const Json& value, const char* wanted) {
    throw ValueError(std::string("expected a JSON ") + wanted + ", got " + value.kind_text());
}

// Decimal text: optional '-', digits only. Leading zeros are dropped.
std::string canonical_decimal(std::string_view text) {
    // "-007" gives "-7", and "-000" gives "0" without its sign. An empty text, a lone "-" and "+5"
    // are refused, and the error quotes at most 64 characters.
    bool negative = !text.empty() && text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw ValueError("invalid integer text: \"" + std::string(text.substr(0, 64)) + "\"");
    std::size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return "0";
    std::string result = negative ? "-" : "";
    result.append(digits.substr(first));
    return result;
}

}  // namespace

// ---- construction --------------------------------------------------------

Json::Json(unsigned long value) : Json(static_cast<unsigned long long>(value)) {}

// Values up to 2^63 - 1 become int64 and only larger ones become text, so a given integer has just
// one representation.
Json::Json(unsigned long long value) {
    if (value <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
        value_ = static_cast<std::int64_t>(value);
    else
        value_ = std::make_shared<const BigInteger>(BigInteger{std::to_string(value)});
}

Json::Json(std::string text) : value_(std::make_shared<const std::string>(std::move(text))) {}

Json::Json(JsonArray items) : value_(std::make_shared<const JsonArray>(std::move(items))) {}

// Duplicates are merged before the node becomes constant. Lookup, equality and sorted writing all
// count on unique keys.
Json::Json(JsonObject members) {
    merge_duplicate_keys(members);
    value_ = std::make_shared<const JsonObject>(std::move(members));
}

// Tries int64 first and keeps text only when from_chars reports a value out of range: "0042"
// becomes the int64 42, "9223372036854775808" stays as digits.
Json Json::integer_from_text(std::string_view decimal) {
    std::string canonical = canonical_decimal(decimal);
    std::int64_t small = 0;
    auto [end, error] = std::from_chars(canonical.data(), canonical.data() + canonical.size(), small);
    if (error == std::errc() && end == canonical.data() + canonical.size()) return Json(small);
    return JsonAccess::big(std::move(canonical));
}

// ---- access --------------------------------------------------------------

bool Json::as_bool() const {
    if (!is_bool()) kind_error(*this, "boolean");
    return std::get<bool>(value_);
}

std::int64_t Json::as_int64() const {
    // Tested before the kind check, whose message would otherwise read "expected a JSON integer,
    // got integer".
    if (is_big_integer()) throw ValueError("integer " + integer_text() + " is outside the 64-bit range");
    if (!is_int64()) kind_error(*this, "integer");
    return std::get<std::int64_t>(value_);
}

std::string Json::integer_text() const {
    if (is_int64()) return std::to_string(std::get<std::int64_t>(value_));
    if (is_big_integer()) return JsonAccess::digits(*this);
    kind_error(*this, "integer");
}

double Json::as_double() const {
    switch (kind()) {
        case Kind::number: return std::get<double>(value_);
        // Beyond 2^53 this may round: 9007199254740993 gives 9007199254740992.
        case Kind::integer: return static_cast<double>(std::get<std::int64_t>(value_));
        case Kind::big_integer: {
            // strtod rounds correctly; beyond the double range it gives inf,
            // which Python refuses too.
            double d = std::strtod(JsonAccess::digits(*this).c_str(), nullptr);
            // Only overflow is refused; a big integer within range is rounded to the nearest
            // double without notice.
            if (std::isinf(d)) throw ValueError("integer too large to convert to a double");
            return d;
        }
        default: kind_error(*this, "number");
    }
}

const std::string& Json::as_string() const {
    if (!is_string()) kind_error(*this, "string");
    return JsonAccess::string(*this);
}

const JsonArray& Json::as_array() const {
    if (!is_array()) kind_error(*this, "array");
    return JsonAccess::array(*this);
}

const JsonObject& Json::as_object() const {
    if (!is_object()) kind_error(*this, "object");
    return JsonAccess::object(*this);
}

// Gives null both for a missing key and for a value that is not an object; at() tells the two
// apart. The scan is linear, and the pointer is good only while some Json still holds this object.
const Json* Json::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const JsonMember& m : JsonAccess::object(*this))
        if (m.first == key) return &m.second;
    return nullptr;
}

const Json& Json::at(std::string_view key) const {
    if (!is_object()) kind_error(*this, "object");
    if (const Json* found = find(key)) return *found;
    // A missing key is a LookupError, while a value of the wrong kind is a ValueError from
    // kind_error.
    throw LookupError("missing JSON member \"" + std::string(key) + "\"");
}

const Json& Json::at(std::size_t index) const {
    const JsonArray& items = as_array();
    if (index >= items.size())
        throw LookupError("JSON array index " + std::to_string(index) + " out of range (size " +
                          std::to_string(items.size()) + ")");
    return items[index];
}

// Scalars have size 0, and so do strings, whatever their length.
std::size_t Json::size() const {
    if (is_array()) return JsonAccess::array(*this).size();
    if (is_object()) return JsonAccess::object(*this).size();
    return 0;
}

// Copies the member list and leaves this value untouched. A replaced member keeps its position, a
// new one goes last.
Json Json::with(std::string_view key, Json value) const {
    JsonObject members = as_object();
    for (JsonMember& m : members) {
        if (m.first == key) {
            m.second = std::move(value);
            Json result;
            // Sets the node directly and skips the duplicate merge, which is sound because a key
            // is only replaced or, when absent, appended.
            result.value_ = std::make_shared<const JsonObject>(std::move(members));
            return result;
        }
    }
    members.emplace_back(std::string(key), std::move(value));
    Json result;
    result.value_ = std::make_shared<const JsonObject>(std::move(members));
    return result;
}

bool operator==(const Json& a, const Json& b) {
    // Numbers come before the kind check so that an integer can equal a double, as 1 equals 1.0.
    if (a.is_number() && b.is_number()) return numbers_equal(a, b);
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Json::Kind::null: return true;
        case Json::Kind::boolean: return JsonAccess::boolean(a) == JsonAccess::boolean(b);
        case Json::Kind::string: return JsonAccess::string(a) == JsonAccess::string(b);
        case Json::Kind::array: {
            const JsonArray& x = JsonAccess::array(a);
            const JsonArray& y = JsonAccess::array(b);
            // The same shared node on both sides is equal without a walk through its items.
            if (&x == &y) return true;
            return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
        }
        case Json::Kind::object: {
            const JsonObject& x = JsonAccess::object(a);
            const JsonObject& y = JsonAccess::object(b);
            return &x == &y || objects_equal(x, y);
        }
        default: return false;  // numbers handled above
    }
}

const char* Json::kind_text() const {
    switch (kind()) {
        case Kind::null: return "null";
        case Kind::boolean: return "boolean";
        case Kind::integer:
        case Kind::big_integer: return "integer";
        case Kind::number: return "number";
        case Kind::string: return "string";
        case Kind::array: return "array";
        case Kind::object: return "object";
    }
    return "unknown";
}

// ---- writing -------------------------------------------------------------

namespace {

// Appends Python's repr() of a finite double without building temporaries:
// the writer calls this for every float it meets.
void append_python_float(std::string& out, double value) {
    // Shortest round-trip digits, then Python's layout: positional when the
    // decimal exponent lies in -4..15, otherwise d.ddde+XX.
    char buffer[48];
    // Gives text such as "1.25e+01": one digit, perhaps a point and more digits, then "e", a sign
    // and the exponent. The code below takes it apart in that order.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const char* p = buffer;
    const char* end = result.ptr;
    // The sign is copied by itself, so negative zero comes out as "-0.0".
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[24];
    int n = 0;
    // Collects the significant digits without the point. The shortest round-trip form has at most
    // 17, which fits the array.
    digits[n++] = *p++;
    if (*p == '.')
        for (++p; *p != 'e'; ++p) digits[n++] = *p;
    ++p;  // 'e'
    // The sign is read by hand because from_chars does not accept a leading "+".
    bool negative_exponent = *p == '-';
    ++p;  // sign
    int exponent = 0;
    std::from_chars(p, end, exponent);
    if (negative_exponent) exponent = -exponent;

    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            // 0.00012 has digits "12" and exponent -4: "0.", three zeros, then "12".
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, static_cast<std::size_t>(n));
        } else if (n <= exponent + 1) {
            // 1500 has digits "15" and exponent 3: two zeros fill up the whole part, and ".0"
            // marks it as a float, so that reading it back does not give an integer.
            out.append(digits, static_cast<std::size_t>(n));
            out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
            out += ".0";
        } else {
            // 12.5 has digits "125" and exponent 1: two digits stand before the point and one
            // after.
            out.append(digits, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out.append(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
        }
        return;
    }
    // Outside that range the exponent is written out: 1e16 gives "1e+16" and 1.5e-7 gives
    // "1.5e-07".
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += negative_exponent ? "e-" : "e+";
    int magnitude = negative_exponent ? -exponent : exponent;
    // Python writes at least two exponent digits.
    if (magnitude < 10) out += '0';
    char exponent_text[8];
    auto written = std::to_chars(exponent_text, exponent_text + sizeof exponent_text, magnitude);
    out.append(exponent_text, written.ptr);
}

}  // namespace

std::string python_float_repr(double value) {
    // NaN and the infinities are named here because their text has no exponent for
    // append_python_float to take apart.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::string out;
    append_python_float(out, value);
    return out;
}

namespace {

// 0: copied as is; 1: escaped in every profile; 2: first byte of a UTF-8
// sequence or a stray byte; 3: DEL, escaped only when ensure_ascii.
constexpr std::array<std::uint8_t, 256> BYTE_CLASSES = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    t[0x7f] = 3;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
}();

const char hex_digits[] = "0123456789abcdef";

// Writes the low 16 bits only. A code point above U+FFFF must be split into two surrogates by the
// caller.
void append_u_escape(std::string& out, unsigned unit) {
    char e[6] = {'\\', 'u', hex_digits[(unit >> 12) & 0xf], hex_digits[(unit >> 8) & 0xf],
                 hex_digits[(unit >> 4) & 0xf], hex_digits[unit & 0xf]};
    out.append(e, 6);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when ill-formed.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    std::size_t left = s.size() - i;
    auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
    // Lead bytes 0xC0 and 0xC1 are left out, as they could only spell ASCII in an overlong form.
    // For C3 A9, 0x03 shifted by 6 and 0x29 give U+00E9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2 || !cont(i + 1)) return 0;
        cp = ((b0 & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        cp = ((b0 & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
        // Refuses overlong forms such as E0 80 80 and the surrogates, which UTF-8 may not carry.
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        cp = ((b0 & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
             (byte(i + 3) & 0x3Fu);
        // Refuses overlong forms again, and F4 followed by 0x90 or more, which would pass
        // U+10FFFF.
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
        return 4;
    }
    return 0;
}

// Appends one value to a string it does not own. It keeps references to both the output and the
// format, so it must not outlive either, and each entry point below uses it within a single
// expression.
class Writer {
public:
    Writer(std::string& out, const JsonFormat& format)
        : out_(out),
          format_(format),
          item_separator_(format.python_separators ? ", " : ","),
          key_separator_(format.python_separators || format.indent >= 0 ? ": " : ":") {}

    // `depth` counts the containers around the value and serves only the indentation. The
    // recursion goes as deep as the value nests.
    void value(const Json& v, int depth) {
        switch (v.kind()) {
            case Json::Kind::null: out_ += "null"; break;
            case Json::Kind::boolean: out_ += JsonAccess::boolean(v) ? "true" : "false"; break;
            case Json::Kind::integer: {
                char buffer[24];
                auto r = std::to_chars(buffer, buffer + sizeof buffer, JsonAccess::int64(v));
                out_.append(buffer, r.ptr);
                break;
            }
            case Json::Kind::big_integer: out_ += JsonAccess::digits(v); break;
            case Json::Kind::number: {
                double d = JsonAccess::number(v);
                // JSON has no spelling for these. The parser can produce them when Python's
                // constants are allowed, so a value that was read may still be refused here.
                if (!std::isfinite(d))
                    throw ValueError("Out of range float values are not JSON compliant: " + python_float_repr(d));
                append_python_float(out_, d);
                break;
            }
            case Json::Kind::string: string(JsonAccess::string(v)); break;
            case Json::Kind::array: array(JsonAccess::array(v), depth); break;
            case Json::Kind::object: object(JsonAccess::object(v), depth); break;
        }
    }

    // Bytes that need no change are not copied one by one: they gather in a run from `run` to `i`,
    // which is flushed before an escape and at the end.
    void string(std::string_view s) {
        out_ += '"';
        std::size_t run = 0;  // start of the bytes not yet copied
        std::size_t i = 0;
        const bool ascii = format_.ensure_ascii;
        while (i < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            std::uint8_t cls = BYTE_CLASSES[c];
            if (cls == 0 || (cls == 3 && !ascii)) {
                ++i;
                continue;
            }
            if (cls == 2) {
                std::uint32_t cp = 0;
                std::size_t length = decode_utf8(s, i, cp);
                if (length == 0) throw ValueError("JSON string is not valid UTF-8");
                // Without ensure_ascii a valid sequence simply joins the run. It is decoded all
                // the same, so ill-formed text is refused in both modes.
                if (!ascii) {
                    i += length;
                    continue;
                }
                out_.append(s.data() + run, i - run);
                if (cp >= 0x10000) {
                    std::uint32_t v = cp - 0x10000;
                    append_u_escape(out_, 0xD800 + (v >> 10));
                    append_u_escape(out_, 0xDC00 + (v & 0x3FF));
                } else {
                    append_u_escape(out_, cp);
                }
                i += length;
                run = i;
                continue;
            }
            out_.append(s.data() + run, i - run);
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                default: append_u_escape(out_, c); break;
            }
            ++i;
            run = i;
        }
        out_.append(s.data() + run, s.size() - run);
        out_ += '"';
    }

private:
    // Called only when indent is 0 or more; a negative one would turn into a huge count in the
    // cast.
    void newline(int depth) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(format_.indent) * static_cast<std::size_t>(depth), ' ');
    }

    // Runs before each item, the first included, so the first gets its line break but no comma.
    void separator(bool first, int depth) {
        if (!first) out_ += item_separator_;
        if (format_.indent >= 0) newline(depth);
    }

    void array(const JsonArray& items, int depth) {
        // An empty container stays on one line even when the output is indented.
        if (items.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const Json& item : items) {
            separator(first, depth + 1);
            first = false;
            value(item, depth + 1);
        }
        if (format_.indent >= 0) newline(depth);
        out_ += ']';
    }

    void member(const JsonMember& m, bool first, int depth) {
        separator(first, depth + 1);
        string(m.first);
        out_ += key_separator_;
        value(m.second, depth + 1);
    }

    void object(const JsonObject& members, int depth) {
        if (members.empty()) {
            out_ += "{}";
            return;
        }
        out_ += '{';
        // std::string compares bytes as unsigned char, and UTF-8 byte order
        // is code-point order: Python's sort of str.
        auto by_key = [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; };
        // Members already in order skip the sort, at the cost of one linear pass.
        if (format_.sort_keys && !std::is_sorted(members.begin(), members.end(), by_key)) {
            // Up to 16 members are ordered through pointers on the stack, more through a vector.
            // The members themselves sit in a shared constant node and cannot be rearranged.
            const JsonMember* small[16];
            std::vector<const JsonMember*> large;
            const JsonMember** order = small;
            if (members.size() > std::size(small)) {
                large.resize(members.size());
                order = large.data();
            }
            for (std::size_t i = 0; i < members.size(); ++i) order[i] = &members[i];
            // The sort is not stable, but keys are unique, so there is only one possible order.
            std::sort(order, order + members.size(), [&](auto* a, auto* b) { return by_key(*a, *b); });
            for (std::size_t i = 0; i < members.size(); ++i) member(*order[i], i == 0, depth);
        } else {
            bool first = true;
            for (const JsonMember& m : members) {
                member(m, first, depth);
                first = false;
            }
        }
        if (format_.indent >= 0) newline(depth);
        out_ += '}';
    }


    std::string& out_;
    const JsonFormat& format_;
    std::string_view item_separator_;
    std::string_view key_separator_;
};

}  // namespace

std::string write_json(const Json& value, const JsonFormat& format) {
    std::string out;
    Writer(out, format).value(value, 0);
    return out;
}

// Appends to what `out` already holds. When a value is refused midway, the text written up to that
// point stays in `out`.
void append_json(std::string& out, const Json& value, const JsonFormat& format) { Writer(out, format).value(value, 0); }

void append_json_string(std::string& out, std::string_view text, const JsonFormat& format) {
    Writer(out, format).string(text);
}

// ---- parsing -------------------------------------------------------------

namespace {

// "-0" and "12" pass; "-", "01" and "1.0" do not.
bool is_integer_token(std::string_view token) {
    if (!token.empty() && token.front() == '-') token.remove_prefix(1);
    if (token.empty() || (token.front() == '0' && token.size() > 1)) return false;
    return std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number token as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_token(std::string_view token) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
        // False when not one digit was read, which is how "1." and "1e" fail.
        return i > start;
    };
    if (i < token.size() && token[i] == '-') ++i;
    if (i < token.size() && token[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        if (!digits()) return false;
    }
    // The whole token has to be used up: in "1-2" the scan stops after the 1, and the token is
    // refused.
    return i == token.size();
}

// nlohmann reads an integer beyond 64 bits as a double and refuses it when
// it overflows even that (about 1e308), before any callback sees its digits;
// and it knows neither Python's NaN and infinities nor a float beyond a
// double's range, which json.loads reads as an infinity. For such texts the
// parse runs again over a copy in which every integer token of 20 digits or
// more (and, when Python's constants are allowed, each of those tokens) is
// replaced by "0"; the builder puts the value back by the token's number in
// document order. Replacing one valid number token by another leaves the
// text exactly as valid as it was, and a constant is replaced only where a
// number could stand as a whole token.
struct LongIntegers {
    std::string text;
    // The index counts every number of the text from 0, replaced or not, and must match Builder's
    // own count.
    std::vector<std::pair<std::size_t, Json>> values;  // number index, value
    // One entry for each replacement, in rising order, with a running total, so the last entry at
    // or before a position gives all that is missing there.
    std::vector<std::pair<std::size_t, std::size_t>> shifts;  // end of placeholder, bytes removed so far

    // Turns a position in the rewritten text into one in the input, for error messages. "[NaN,x"
    // becomes "[0,x" with the entry (2, 2), so position 2 there is position 4 in the input.
    std::size_t original_position(std::size_t position) const {
        std::size_t removed = 0;
        for (const auto& [end, total] : shifts) {
            if (end > position) break;
            removed = total;
        }
        return position + removed;
    }
};

LongIntegers replace_long_integers(std::string_view text, bool python_constants) {
    LongIntegers result;
    result.text.reserve(text.size());
    // `copied` is where the input not yet carried over begins, `numbers` the index of the number
    // being read, and `removed` the bytes dropped so far.
    std::size_t copied = 0, numbers = 0, removed = 0;
    bool in_string = false;
    auto is_number_char = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    auto is_word_char = [&](char c) { return is_number_char(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // Carries over the text since the last replacement and puts "0" for the token. The index is
    // taken before the caller increments `numbers`, so it is that of this very token.
    auto replace = [&](std::size_t start, std::size_t end, Json value) {
        result.text.append(text.substr(copied, start - copied));
        result.text += '0';
        removed += end - start - 1;
        result.shifts.emplace_back(result.text.size(), removed);
        result.values.emplace_back(numbers, std::move(value));
        copied = end;
    };
    // NaN, Infinity or -Infinity at `i`, standing alone: its length, or 0.
    auto constant_at = [&](std::size_t i, double& value) -> std::size_t {
        // A letter or number character on either side means the word is part of something longer,
        // such as "xNaN" or "NaNs". It then stays in the text, for the parser to refuse.
        if (!python_constants || (i > 0 && is_word_char(text[i - 1]))) return 0;
        for (const auto& [word, meaning] :
             {std::pair{std::string_view("NaN"), std::numeric_limits<double>::quiet_NaN()},
              std::pair{std::string_view("Infinity"), std::numeric_limits<double>::infinity()},
              std::pair{std::string_view("-Infinity"), -std::numeric_limits<double>::infinity()}}) {
            if (text.substr(i, word.size()) != word) continue;
            if (i + word.size() < text.size() && is_word_char(text[i + word.size()])) return 0;
            value = meaning;
            return word.size();
        }
        return 0;
    };
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (in_string) {
            // Skips the escaped character too, so that \" does not end the string. The step may
            // pass the end of the text, which the loop condition allows for.
            if (c == '\\') {
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++i;
            continue;
        }
        double constant = 0;
        // Tried before the number scan, which would otherwise take the "-" of "-Infinity" as a
        // token of its own and upset the count.
        if (const std::size_t length = constant_at(i, constant)) {
            replace(i, i + length, Json(constant));
            i += length;
            ++numbers;
            continue;
        }
        if (c != '-' && !(c >= '0' && c <= '9')) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && is_number_char(text[i])) ++i;
        std::string_view token = text.substr(start, i - start);
        std::size_t digits = token.size() - (token.front() == '-' ? 1 : 0);
        // The least integer of 20 digits, 10^19, is already above 2^63 - 1, about 9.22 * 10^18, so
        // the token meets the precondition of JsonAccess::big. Shorter integers are left for the
        // parser to read as usual.
        if (digits >= 20 && is_integer_token(token)) {
            replace(start, i, JsonAccess::big(std::string(token)));
        } else if (python_constants && !is_integer_token(token) && is_number_token(token) &&
                   (i == text.size() || !is_word_char(text[i]))) {
            // Only a token that overflows is replaced: 1e400 becomes an infinity, while 1.5 stays
            // and is read by the parser.
            const double value = std::strtod(std::string(token).c_str(), nullptr);
            if (std::isinf(value)) replace(start, i, Json(value));
        }
        // Counts tokens that stayed as well; missing one would put later values back at the wrong
        // number.
        ++numbers;
    }
    result.text.append(text.substr(copied));
    return result;
}

// The SAX handler that turns events into a Json. Open containers lie on a stack of frames, and a
// finished value goes to the innermost one or, with none open, becomes the root. A callback that
// returns false stops the parse, with the reason kept in error(). Given the replaced values, it
// also counts numbers and puts each value back where its placeholder stands.
class Builder {
public:
    using json = nlohmann::json;

    Builder(std::string_view text, std::size_t max_depth, const LongIntegers* long_integers = nullptr)
        : text_(text), max_depth_(max_depth), long_integers_(long_integers) {}

    bool null() { return add(Json()); }
    bool boolean(bool v) { return add(Json(v)); }
    bool number_integer(json::number_integer_t v) {
        if (long_integers_ && take_long_integer()) return true;
        ++numbers_;
        return add(Json(static_cast<std::int64_t>(v)));
    }
    // nlohmann reports integers without a minus sign here, the placeholder "0" among them. Values
    // above 2^63 - 1 become big integers in the Json constructor.
    bool number_unsigned(json::number_unsigned_t v) {
        if (long_integers_ && take_long_integer()) return true;
        ++numbers_;
        return add(Json(static_cast<unsigned long long>(v)));
    }
    // 18446744073709551616 has neither point nor exponent, so its digits are kept; 1e3 is stored
    // as the double 1000.
    bool number_float(json::number_float_t v, const json::string_t& raw) {
        if (long_integers_ && take_long_integer()) return true;
        ++numbers_;
        // nlohmann hands integers that overflow 64 bits over as doubles; the
        // raw token keeps them exact.
        if (raw.find_first_of(".eE") == std::string::npos) return add(JsonAccess::big(raw));
        return add(Json(static_cast<double>(v)));
    }
    bool string(json::string_t& v) { return add(Json(std::move(v))); }
    bool binary(json::binary_t&) { return fail("invalid JSON: binary value"); }
    bool start_object(std::size_t) { return enter(true); }
    bool key(json::string_t& k) {
        // The null holds the place until the value arrives; add() then overwrites the last member.
        // A repeated key is simply appended and merged when the object closes.
        top().members.emplace_back(std::move(k), Json());
        return true;
    }
    // The value is built from the frame before leave() clears it and pops the level.
    bool end_object() { return leave(Json(std::move(top().members))); }
    bool start_array(std::size_t) { return enter(false); }
    bool end_array() { return leave(Json(std::move(top().items))); }
    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& e) {
        std::string detail = e.what();
        if (auto close = detail.find("] "); detail.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
            detail.erase(0, close + 2);
        // 406 is nlohmann's out-of-range error for a number. When the token is an integer, the
        // flag tells parse_json that a second pass can save the text; in that second pass it is
        // not set again.
        if (e.id == 406) {
            if (!long_integers_ && is_integer_token(last_token)) integer_overflow_ = true;
            detail = "number out of range";
        } else if (detail.rfind("parse error", 0) == 0) {
            if (auto colon = detail.find(": "); colon != std::string::npos) detail.erase(0, colon + 2);
            // The last token read may hold raw input bytes, invalid UTF-8
            // included; an error text must stay clean.
            if (auto last = detail.find("; last read: '"); last != std::string::npos) {
                // Searched from the end, since the quoted token may itself contain this phrase.
                // The cut takes the token with its quotes and leaves "; expected" and what
                // follows.
                auto expected = detail.rfind("'; expected ");
                if (expected != std::string::npos && expected > last)
                    detail.erase(last, expected + 1 - last);
                else
                    detail.erase(last);
            }
        }
        return fail(location_message(detail, position));
    }

    bool fail(std::string message) {
        // The first reason is the one kept.
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    std::string location_message(const std::string& detail, std::size_t position) const {
        // In the second pass the parser counts in the rewritten text, while text_ is the caller's
        // input.
        if (long_integers_) position = long_integers_->original_position(position);
        // Keeps a position reported past the end of the input within the text.
        position = std::min(position, text_.size());
        std::size_t line = 1, column = 0;
        for (std::size_t i = 0; i < position; ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return "invalid JSON: " + detail + " at line " + std::to_string(line) + ", column " +
               std::to_string(column);
    }

    const std::string& error() const { return error_; }
    bool integer_overflow() const { return integer_overflow_; }
    Json take_root() { return std::move(root_); }

private:
    struct Frame {
        bool is_object = false;
        JsonArray items;
        JsonObject members;
    };

    // Valid only while a container is open; at depth 0 the index would wrap.
    Frame& top() { return frames_[depth_ - 1]; }

    // Takes the next replaced value if it belongs to the number now being read. Values are in
    // document order, so one cursor is enough. When it returns false nothing is counted, and the
    // caller counts the number itself.
    bool take_long_integer() {
        const auto& values = long_integers_->values;
        if (next_long_ >= values.size() || values[next_long_].first != numbers_) return false;
        ++numbers_;
        add(values[next_long_++].second);
        return true;
    }

    // The SAX interface does not say where a container starts, so the depth
    // error names no position.
    bool enter(bool is_object) {
        // With a limit of 2, "[[1]]" passes and a third "[" fails. Scalars do not count as a
        // level.
        if (depth_ >= max_depth_)
            return fail("invalid JSON: nesting deeper than " + std::to_string(max_depth_) + " levels");
        ++depth_;
        // Frames are not removed when a container closes, so a later one at the same depth can
        // reuse the room of its vectors.
        if (frames_.size() < depth_) frames_.emplace_back();
        top().is_object = is_object;
        return true;
    }

    bool leave(Json value) {
        Frame& f = top();
        // The vectors were moved from or are unused; clearing them makes the frame empty for its
        // next use. The depth must drop before add(), so that the value lands in the parent.
        f.items.clear();
        f.members.clear();
        --depth_;
        return add(std::move(value));
    }

    bool add(Json value) {
        // No open container means that this is the whole document.
        if (depth_ == 0) {
            root_ = std::move(value);
            return true;
        }
        Frame& f = frames_[depth_ - 1];
        if (f.is_object)
            f.members.back().second = std::move(value);
        else
            f.items.push_back(std::move(value));
        return true;
    }

    std::string_view text_;
    std::size_t max_depth_;
    // Number of open containers. It may be less than the size of frames_, as closed frames stay
    // for reuse.
    std::size_t depth_ = 0;
    std::vector<Frame> frames_;
    Json root_;
    std::string error_;
    // Null in the first pass; otherwise not owned, and it must outlive the builder.
    const LongIntegers* long_integers_;
    std::size_t numbers_ = 0;
    std::size_t next_long_ = 0;
    bool integer_overflow_ = false;
};

}  // namespace

// Most texts need one pass. A failed one is repeated over the rewritten copy only when an integer
// overflowed or Python's constants are allowed; every other failure is reported at once as a
// ValueError.
Json parse_json(std::string_view text, const JsonParseOptions& options) {
    // nlohmann skips a byte order mark silently; Python's json.loads refuses
    // one in text, and so do we.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        throw ValueError("invalid JSON: unexpected UTF-8 byte order mark at line 1, column 0");
    Builder builder(text, options.max_depth);
    // nlohmann takes a NUL byte for the end of the input, which would let
    // anything after it pass unread. No JSON text holds a raw NUL.
    if (const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size()))
        throw ValueError(builder.location_message(
            "NUL byte", static_cast<std::size_t>(static_cast<const char*>(nul) - text.data())));
    // An empty view may hold a null pointer, so a valid empty range is passed instead.
    const char* begin = text.empty() ? "" : text.data();
    if (nlohmann::json::sax_parse(begin, begin + text.size(), &builder)) return builder.take_root();
    // With Python's constants allowed any failure leads here, as a NaN looks to nlohmann like any
    // other syntax error. Text that is really invalid fails again, and its error is given at the
    // position in the input.
    if (builder.integer_overflow() || options.python_constants) {
        LongIntegers long_integers = replace_long_integers(text, options.python_constants);
        // A fresh builder, since the first one still holds half-built frames and its error.
        Builder again(text, options.max_depth, &long_integers);
        const char* replaced = long_integers.text.data();
        if (nlohmann::json::sax_parse(replaced, replaced + long_integers.text.size(), &again))
            return again.take_root();
        throw ValueError(again.error().empty() ? "invalid JSON: parse failed" : again.error());
    }
    throw ValueError(builder.error().empty() ? "invalid JSON: parse failed" : builder.error());
}

}  // namespace quvela
