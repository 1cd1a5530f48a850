/*
 * Validates JSON values against a limited set of JSON Schema keywords. The constructor compiles
 * the schema into a tree of nodes and throws InvalidSchemaError on anything it does not support,
 * so validation never meets a malformed keyword. Validation walks that tree beside the instance:
 * check handles a node, check_keyword handles one keyword and calls check again for members and
 * items. A single path and a single error list are passed down the whole walk, and errors are
 * gathered instead of stopping at the first. Numbers are compared exactly, across integers of any
 * size and doubles.
 */
#include "json_schema.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

#include <boost/multiprecision/cpp_int.hpp>

#include "core/regex.hpp"
#include "core/text.hpp"

namespace quvela::workflows {

using boost::multiprecision::cpp_int;

// Orders paths by their first differing element, and puts a path before those that extend it, so
// an object's own errors come before those of its members. Positions compare as numbers: item 2
// sorts before item 10, which it would not do as text.
bool path_less(const JsonPath& a, const JsonPath& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        // Siblings are either all names or all positions; across kinds any
        // fixed order will do.
        if (a[i].index() != b[i].index()) return a[i].index() < b[i].index();
        // UTF-8 byte order is code point order.
        return a[i] < b[i];
    }
    return a.size() < b.size();
}

// Joins names and positions with dots, so the name of the first job reads "jobs.0.name". The root
// path gives an empty string.
std::string path_text(const JsonPath& path) {
    std::string out;
    for (const JsonPathElement& element : path) {
        if (!out.empty()) out += '.';
        if (const auto* name = std::get_if<std::string>(&element)) out += *name;
        else out += std::to_string(std::get<std::size_t>(element));
    }
    return out;
}

namespace {

cpp_int integer_value(const Json& value) {
    // The short way for values that fit; larger integers go through their decimal text, which
    // loses no digits.
    if (value.is_int64()) return cpp_int(value.as_int64());
    return cpp_int(value.integer_text());
}

// The exact value of an integral, finite double.
cpp_int integral_double(double value) {
    // The limit lies just below 2^63, so the cast cannot overflow. Larger magnitudes are built
    // from mantissa and exponent below.
    if (std::fabs(value) < 9.2e18) return cpp_int(static_cast<std::int64_t>(value));
    int exponent = 0;
    const double mantissa = std::frexp(value, &exponent);  // value = mantissa * 2^exponent
    // A double has 53 significant bits, so scaling the mantissa by 2^53 gives a whole number
    // without rounding. For 2^63, frexp gives 0.5 and 64; the scaled mantissa is 2^52, and the
    // shift by 11 restores 2^63.
    cpp_int result(static_cast<std::int64_t>(std::ldexp(mantissa, 53)));
    // |value| >= 2^63 here, so exponent > 53.
    return result << (exponent - 53);
}

int sign_of(const cpp_int& a, const cpp_int& b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Compares with the floor first, so that only whole numbers meet. If they are equal, a fraction
// left in d makes the integer the smaller one: 2 against 2.5 gives -1. For -2 against -2.5 the
// floor is -3, and the first comparison already gives 1.
int compare_integer_double(const Json& integer, double d) {
    const double floor = std::floor(d);
    const int c = sign_of(integer_value(integer), integral_double(floor));
    if (c != 0) return c;
    return d > floor ? -1 : 0;
}

// By value and not by spelling: 3.0 is integral. The finite test is needed because an infinity
// equals its own floor.
bool is_integral(const Json& value) {
    if (value.is_integer()) return true;
    if (!value.is_double()) return false;
    const double d = value.as_double();
    return std::isfinite(d) && std::floor(d) == d;
}

}  // namespace

// Returns -1, 0 or 1. Both arguments must be numbers, which callers check first. Mixed pairs are
// not converted to double, since that would round: 9007199254740993 and 9007199254740992.0 would
// then look equal, while here the integer is greater.
int compare_numbers(const Json& a, const Json& b) {
    if (a.is_double() && b.is_double()) {
        const double x = a.as_double(), y = b.as_double();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.is_integer() && b.is_integer()) {
        if (a.is_int64() && b.is_int64()) {
            const auto x = a.as_int64(), y = b.as_int64();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        return sign_of(integer_value(a), integer_value(b));
    }
    if (a.is_integer()) return compare_integer_double(a, b.as_double());
    // The helper takes the integer first, so the operands are swapped and the sign is turned back.
    return -compare_integer_double(b, a.as_double());
}

namespace {

// A hash that agrees with JSON equality (10 and 10.0 hash alike; object
// member order does not matter), so that uniqueItems needs no quadratic scan.
std::size_t json_hash(const Json& value) {
    const auto mix = [](std::size_t seed, std::size_t h) {
        return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    };
    const std::hash<std::string> text_hash;
    switch (value.kind()) {
        case Json::Kind::null: return 0x51;
        case Json::Kind::boolean: return value.as_bool() ? 0x71 : 0x70;
        case Json::Kind::integer:
        // Integers and integral doubles share the seed 0x11 and hash their decimal text; a change
        // to one branch must be made in the other too.
        case Json::Kind::big_integer: return mix(0x11, text_hash(value.integer_text()));
        case Json::Kind::number: {
            const double d = value.as_double();
            if (is_integral(value)) {
                cpp_int exact = integral_double(d);
                return mix(0x11, text_hash(exact.str()));
            }
            return mix(0x12, std::hash<double>{}(d));
        }
        case Json::Kind::string: return mix(0x13, text_hash(value.as_string()));
        case Json::Kind::array: {
            std::size_t h = 0x14;
            // Each step mixes in the hash so far, so the order of items counts, as it does for
            // array equality.
            for (const Json& item : value.as_array()) h = mix(h, json_hash(item));
            return h;
        }
        case Json::Kind::object: {
            // A sum does not depend on the order of its terms, which is what makes member order
            // irrelevant. Key and value are mixed before adding, so that swapping the values of
            // two keys normally changes the hash.
            std::size_t sum = 0;
            for (const auto& [key, member] : value.as_object())
                sum += mix(text_hash(key), json_hash(member));
            return mix(0x15, sum);
        }
    }
    return 0;
}

// Only items with the same hash are compared in full, and equality has the last word, so a hash
// collision cannot report a false duplicate. The map stores pointers into items, which must stay
// unchanged during the scan.
bool has_duplicates(const JsonArray& items) {
    std::unordered_multimap<std::size_t, const Json*> seen;
    seen.reserve(items.size());
    for (const Json& item : items) {
        const std::size_t h = json_hash(item);
        auto [first, last] = seen.equal_range(h);
        for (auto it = first; it != last; ++it)
            if (*it->second == item) return true;
        seen.emplace(h, &item);
    }
    return false;
}

// Instance values inside messages: compact JSON, cut so that a long input
// cannot make a long message.
std::string show(const Json& value) {
    constexpr std::size_t MAX_SHOWN = 80;
    const std::string written = write_json(value, JsonFormat::compact_utf8());
    if (text::length(written) <= MAX_SHOWN) return written;
    // The dots come on top of the limit, and they mark the text as cut, so it may no longer be
    // complete JSON.
    return std::string(text::cut(written, MAX_SHOWN)) + "...";
}

// Limits from the schema are written in full, since a number cut short would state a different
// limit.
std::string show_number(const Json& value) { return write_json(value, JsonFormat::compact_utf8()); }

// Distinct powers of two, so a set of types fits in one unsigned: "integer" with "null" is 64 | 1
// = 65.
enum TypeBit : unsigned {
    kNull = 1, kBoolean = 2, kObject = 4, kArray = 8, kNumber = 16, kString = 32, kInteger = 64
};

struct TypeName {
    const char* name;
    unsigned bit;
};
constexpr TypeName TYPE_NAMES[] = {{"null", kNull},     {"boolean", kBoolean}, {"object", kObject},
                                   {"array", kArray},   {"number", kNumber},   {"string", kString},
                                   {"integer", kInteger}};

bool has_type(const Json& value, unsigned bit) {
    switch (bit) {
        case kNull: return value.is_null();
        case kBoolean: return value.is_bool();
        case kObject: return value.is_object();
        case kArray: return value.is_array();
        case kNumber: return value.is_number();
        case kString: return value.is_string();
        // Accepts 1.0 as well as 1, since the test looks at the value.
        case kInteger: return is_integral(value);
    }
    return false;
}

}  // namespace

struct JsonSchema::Node {
    enum class Op {
        type, properties, required, additional_properties, enumeration, constant, minimum, maximum,
        exclusive_minimum, min_length, max_length, pattern, items, min_items, max_items, unique_items
    };
    // One compiled keyword. The op decides which of the other fields are filled: types and
    // type_names for type, names for required, schema for items and additionalProperties, count
    // for the length and size limits, and value for enum, const, the numeric limits and pattern. A
    // new op needs a branch in compile and one in check_keyword.
    struct Keyword {
        Op op;
        unsigned types = 0;
        std::vector<std::string> type_names;
        std::vector<std::pair<std::string, std::shared_ptr<const Node>>> properties;
        std::vector<std::string> names;
        std::shared_ptr<const Node> schema;
        Json value;
        std::size_t count = 0;
        std::shared_ptr<const Regex> regex;
    };

    // Unset for an object schema. When it is set, keywords stays empty and the value alone
    // decides.
    std::optional<bool> constant_result;  // boolean schemas
    std::vector<Keyword> keywords;
    // Member names of "properties", for additionalProperties.
    std::vector<std::string> declared;
};

namespace {

using Node = JsonSchema::Node;

[[noreturn]] void invalid(const std::string& where, const std::string& why) {
    throw InvalidSchemaError("invalid schema at " + (where.empty() ? std::string("root") : where) +
                             ": " + why);
}

// Accepts any integral spelling, so 3.0 counts as 3. A value above the int64 range becomes the
// largest size_t instead of an error: with 1e300 as maxLength nothing is too long, and as minItems
// no array is long enough.
std::size_t non_negative_count(const Json& value, const std::string& where) {
    if (!is_integral(value)) invalid(where, "must be a non-negative integer");
    const Json zero(0);
    if (compare_numbers(value, zero) < 0) invalid(where, "must be a non-negative integer");
    const Json cap(static_cast<long long>(std::numeric_limits<std::int64_t>::max()));
    if (compare_numbers(value, cap) > 0) return std::numeric_limits<std::size_t>::max();
    // The range checks above leave 0 to the int64 maximum, so neither conversion can overflow.
    return static_cast<std::size_t>(value.is_double() ? static_cast<std::int64_t>(value.as_double())
                                                      : value.as_int64());
}

// Builds the node for one schema and calls itself for nested ones. The where argument grows along
// the way and places an error: a bad type name "int" for the property age is reported at
// "properties/age/type". The first fault throws, so a partly built tree is never returned.
std::shared_ptr<const Node> compile(const Json& schema, const std::string& where) {
    auto node = std::make_shared<Node>();
    if (schema.is_bool()) {
        node->constant_result = schema.as_bool();
        return node;
    }
    if (!schema.is_object()) invalid(where, "a schema must be an object or a boolean");
    const auto at = [&](const std::string& key) { return where.empty() ? key : where + "/" + key; };

    for (const auto& [key, value] : schema.as_object()) {
        Node::Keyword k{};
        if (key == "$schema") {
            if (!value.is_string() || value.as_string() != DRAFT_202012)
                invalid(at(key), std::string("only the dialect ") + DRAFT_202012 + " is supported");
            // Only checked, not stored: the dialect plays no part in validation.
            continue;
        } else if (key == "type") {
            k.op = Node::Op::type;
            std::vector<Json> names;
            if (value.is_string()) names.push_back(value);
            else if (value.is_array() && value.size() > 0) names = value.as_array();
            else invalid(at(key), "must be a type name or a non-empty array of them");
            for (const Json& name : names) {
                const TypeName* found = nullptr;
                if (name.is_string())
                    for (const TypeName& t : TYPE_NAMES)
                        if (name.as_string() == t.name) found = &t;
                if (!found) invalid(at(key), "unknown type " + write_json(name, JsonFormat::compact_utf8()));
                // The bit is already set if the name came before, so ["string", "string"] is
                // rejected. "number" and "integer" have bits of their own and may stand together.
                if (k.types & found->bit) invalid(at(key), "type names must be unique");
                k.types |= found->bit;
                // Kept beside the bits so that messages list the types in the order of the schema.
                k.type_names.push_back(found->name);
            }
        } else if (key == "properties") {
            k.op = Node::Op::properties;
            if (!value.is_object()) invalid(at(key), "must be an object");
            for (const auto& [name, sub] : value.as_object()) {
                k.properties.emplace_back(name, compile(sub, at(key) + "/" + name));
                // Collected on the node because additionalProperties is a separate keyword and
                // needs these names. It reads them only during validation, so either keyword may
                // come first in the schema.
                node->declared.push_back(name);
            }
        } else if (key == "required") {
            k.op = Node::Op::required;
            if (!value.is_array()) invalid(at(key), "must be an array of strings");
            for (const Json& name : value.as_array()) {
                if (!name.is_string()) invalid(at(key), "must be an array of strings");
                if (std::find(k.names.begin(), k.names.end(), name.as_string()) != k.names.end())
                    invalid(at(key), "names must be unique");
                k.names.push_back(name.as_string());
            }
        } else if (key == "additionalProperties" || key == "items") {
            k.op = key == "items" ? Node::Op::items : Node::Op::additional_properties;
            k.schema = compile(value, at(key));
        } else if (key == "enum") {
            k.op = Node::Op::enumeration;
            // An empty array is accepted here and then matches no instance.
            if (!value.is_array()) invalid(at(key), "must be an array");
            k.value = value;
        } else if (key == "const") {
            k.op = Node::Op::constant;
            k.value = value;
        } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum") {
            k.op = key == "minimum"   ? Node::Op::minimum
                   : key == "maximum" ? Node::Op::maximum
                                      : Node::Op::exclusive_minimum;
            if (!value.is_number()) invalid(at(key), "must be a number");
            k.value = value;
        } else if (key == "minLength" || key == "maxLength" || key == "minItems" || key == "maxItems") {
            k.op = key == "minLength"   ? Node::Op::min_length
                   : key == "maxLength" ? Node::Op::max_length
                   : key == "minItems"  ? Node::Op::min_items
                                        : Node::Op::max_items;
            k.count = non_negative_count(value, at(key));
        } else if (key == "pattern") {
            k.op = Node::Op::pattern;
            if (!value.is_string()) invalid(at(key), "must be a string");
            // ECMA-262 patterns search the text; "$" must not accept a final
            // "\n" that the schema's author never allowed.
            try {
                k.regex = std::make_shared<const Regex>(
                    value.as_string(), RegexOptions{.search = true, .dollar_endonly = true});
            } catch (const ArgumentError& e) {
                invalid(at(key), e.what());
            }
            k.value = value;
        } else if (key == "uniqueItems") {
            k.op = Node::Op::unique_items;
            if (!value.is_bool()) invalid(at(key), "must be a boolean");
            // False asks for nothing, so no keyword is stored and has_duplicates is never run for
            // it.
            if (!value.as_bool()) continue;
        } else {
            // Unknown keywords are refused instead of ignored; otherwise a schema could state a
            // limit that is silently not applied.
            invalid(at(key), "keyword is not supported by this validator");
        }
        node->keywords.push_back(std::move(k));
    }
    return node;
}

void check(const Node& node, const Json& instance, JsonPath& path, std::vector<SchemaError>& out);

void fail(std::vector<SchemaError>& out, const JsonPath& path, std::string message) {
    // Stores a copy of the path, since the caller's one goes on changing during the walk.
    out.push_back({path, std::move(message)});
}

// Keywords that concern one kind of value pass any other kind: minLength says nothing about a
// number. To demand the kind itself, a schema needs type. Every element added to path is removed
// after the nested check, so path is the same on return as on entry.
void check_keyword(const Node& node, const Node::Keyword& k, const Json& instance, JsonPath& path,
                   std::vector<SchemaError>& out) {
    using Op = Node::Op;
    switch (k.op) {
        case Op::type: {
            bool ok = false;
            for (const TypeName& t : TYPE_NAMES)
                if ((k.types & t.bit) && has_type(instance, t.bit)) ok = true;
            if (!ok) {
                std::string names;
                for (const std::string& n : k.type_names) names += (names.empty() ? "" : ", ") + ("\"" + n + "\"");
                fail(out, path, show(instance) + " is not of type " + names);
            }
            break;
        }
        case Op::properties:
            if (!instance.is_object()) break;
            for (const auto& [name, sub] : k.properties) {
                // An absent member is no error here; only required reports it.
                if (const Json* member = instance.find(name)) {
                    path.emplace_back(name);
                    check(*sub, *member, path, out);
                    path.pop_back();
                }
            }
            break;
        case Op::required:
            if (!instance.is_object()) break;
            for (const std::string& name : k.names)
                if (!instance.contains(name))
                    fail(out, path, write_json(Json(name), JsonFormat::compact_utf8()) + " is a required property");
            break;
        case Op::additional_properties: {
            if (!instance.is_object()) break;
            std::vector<std::string> extra;
            for (const auto& [name, member] : instance.as_object()) {
                if (std::find(node.declared.begin(), node.declared.end(), name) != node.declared.end()) continue;
                // True only for the boolean schema false. An object schema leaves constant_result
                // unset, which does not equal false, and takes the other branch, as the schema
                // true does.
                if (k.schema->constant_result == false) {
                    extra.push_back(name);
                } else {
                    path.emplace_back(name);
                    check(*k.schema, member, path, out);
                    path.pop_back();
                }
            }
            if (!extra.empty()) {
                std::string names;
                for (const std::string& n : extra)
                    names += (names.empty() ? "" : ", ") + write_json(Json(n), JsonFormat::compact_utf8());
                // All refused names share one error at the object's path, such as: ("a", "b" were
                // unexpected).
                fail(out, path, "Additional properties are not allowed (" + names +
                                    (extra.size() == 1 ? " was" : " were") + " unexpected)");
            }
            break;
        }
        case Op::enumeration: {
            const JsonArray& options = k.value.as_array();
            if (std::find(options.begin(), options.end(), instance) == options.end())
                fail(out, path, show(instance) + " is not one of " + show(k.value));
            break;
        }
        case Op::constant:
            // Applies to instances of every kind, as enum does, so a differing type fails too.
            if (instance != k.value) fail(out, path, show(k.value) + " was expected");
            break;
        case Op::minimum:
            if (instance.is_number() && compare_numbers(instance, k.value) < 0)
                fail(out, path, show(instance) + " is less than the minimum of " + show_number(k.value));
            break;
        case Op::maximum:
            if (instance.is_number() && compare_numbers(instance, k.value) > 0)
                fail(out, path, show(instance) + " is greater than the maximum of " + show_number(k.value));
            break;
        case Op::exclusive_minimum:
            // Equality fails as well: with a limit of 0, both 0 and 0.0 are rejected.
            if (instance.is_number() && compare_numbers(instance, k.value) <= 0)
                fail(out, path,
                     show(instance) + " is less than or equal to the minimum of " + show_number(k.value));
            break;
        case Op::min_length:
            if (instance.is_string() && text::length(instance.as_string()) < k.count)
                fail(out, path, show(instance) + " is shorter than " + std::to_string(k.count) +
                                    (k.count == 1 ? " character" : " characters"));
            break;
        case Op::max_length:
            if (instance.is_string() && text::length(instance.as_string()) > k.count)
                fail(out, path, show(instance) + " is longer than " + std::to_string(k.count) +
                                    (k.count == 1 ? " character" : " characters"));
            break;
        case Op::pattern:
            if (instance.is_string() && !k.regex->matches(instance.as_string()))
                fail(out, path, show(instance) + " does not match " + show(k.value));
            break;
        case Op::items:
            if (!instance.is_array()) break;
            for (std::size_t i = 0; i < instance.size(); ++i) {
                path.emplace_back(i);
                check(*k.schema, instance.at(i), path, out);
                path.pop_back();
            }
            break;
        case Op::min_items:
            if (instance.is_array() && instance.size() < k.count)
                fail(out, path, show(instance) + " has fewer than " + std::to_string(k.count) +
                                    (k.count == 1 ? " item" : " items"));
            break;
        case Op::max_items:
            if (instance.is_array() && instance.size() > k.count)
                fail(out, path, show(instance) + " has more than " + std::to_string(k.count) +
                                    (k.count == 1 ? " item" : " items"));
            break;
        case Op::unique_items:
            if (instance.is_array() && has_duplicates(instance.as_array()))
                fail(out, path, show(instance) + " has non-unique elements");
            break;
    }
}

// A boolean schema decides at once. Otherwise every keyword is run, even after a failure, so one
// instance can yield several errors for the same path.
void check(const Node& node, const Json& instance, JsonPath& path, std::vector<SchemaError>& out) {
    if (node.constant_result) {
        if (!*node.constant_result) fail(out, path, "False schema does not allow " + show(instance));
        return;
    }
    for (const Node::Keyword& k : node.keywords) check_keyword(node, k, instance, path, out);
}

}  // namespace

JsonSchema::JsonSchema(const Json& schema) : root_(compile(schema, "")) {}

// Returns errors in the order of the walk, unsorted; path_less gives an order by path. An empty
// list means the instance is valid. Path and list are local to the call, and the compiled tree is
// only read.
std::vector<SchemaError> JsonSchema::validate(const Json& instance) const {
    std::vector<SchemaError> errors;
    JsonPath path;
    check(*root_, instance, path, errors);
    return errors;
}

// Performs the full validation, messages included, so a caller that also needs the errors should
// call validate once instead of both.
bool JsonSchema::is_valid(const Json& instance) const { return validate(instance).empty(); }

}  // namespace quvela::workflows
