// The definitions behind RecordIo. Include this only in the .cpp that
// instantiates a record (`template struct quvela::domain::RecordIo<X>;`), so
// that each record's reading and writing compiles once.
#pragma once

#include <cmath>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "domain/record.hpp"
#include "portable/json.hpp"

namespace quvela::domain::detail {

// Whole-text match of a field pattern, compiled once per pattern.
bool pattern_matches(std::string_view pattern, std::string_view value);
// "'a', 'b' or 'c'"
std::string describe_choices(const std::string_view* texts, std::size_t count);
// A bound as Python prints it: "0", "65536", "0.5".
std::string format_bound(double value);
// Integer bounds have their own overload because a double holds whole numbers exactly only up to
// 2^53.
std::string format_bound(std::int64_t value);

// These traits let decode, revalidate, apply_rules and encode pick a branch for a container from
// its type alone. The primary template answers false and the partial specialisation answers true
// for the exact standard template with default arguments.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_set : std::false_type {};
template <class T>
struct is_set<std::set<T>> : std::true_type {};
// Depends on a template parameter so that the static_assert in a final else branch fires when that
// branch is instantiated for a type, not as soon as the header is parsed.
template <class>
inline constexpr bool unsupported_field_type = false;

// Scope guard for one step of the error location: while it lives, errors reported through the
// context carry this part at the end of their path.
class LocPart {
public:
    LocPart(Context& ctx, std::string part) : ctx_(ctx) { ctx_.loc.push_back(std::move(part)); }
    // Popping in the destructor keeps the path balanced on each early return and when an exception
    // passes through. Guards must therefore end in reverse order of creation, which block scope
    // gives.
    ~LocPart() { ctx_.loc.pop_back(); }
    // A copy would pop a second time and remove a part that belongs to an enclosing guard.
    LocPart(const LocPart&) = delete;
    LocPart& operator=(const LocPart&) = delete;

private:
    // Held by reference, so the context has to outlive the guard.
    Context& ctx_;
};

// A check's failure becomes a field error at the current location; a
// nested validation error keeps its own locations below it.
template <class F>
bool run_check(Context& ctx, F&& check) {
    try {
        check();
        return true;
    } catch (const ValidationError& e) {
        // The inner errors are carried over one by one instead of becoming a single value_error,
        // so their own types and messages survive.
        for (const FieldError& inner : e.errors()) {
            FieldError error = inner;
            // The current path goes in front: at {"parts", "0"}, an inner location {"value"}
            // becomes {"parts", "0", "value"}.
            error.loc.insert(error.loc.begin(), ctx.loc.begin(), ctx.loc.end());
            ctx.errors.push_back(std::move(error));
        }
        return false;
    } catch (const Error& e) {
        // Any other Error gives one value_error whose message is the exception's text. Exceptions
        // outside these two handlers leave run_check and end the whole read or build.
        ctx.fail(e.what(), "value_error");
        return false;
    }
}

template <TextEnum E>
void fail_enum(Context& ctx) {
    // The choices are taken from the enum's own text table, so the message follows the enum when a
    // value is added.
    constexpr auto texts = enum_texts<E>();
    ctx.fail("Input should be " + describe_choices(texts.data(), texts.size()), "enum");
}

// ------------------------------------------------------------ JSON to value

template <class T>
bool decode(const Json& json, T& out, Context& ctx) {
    // The type of out selects exactly one branch at compile time. A false result comes with at
    // least one error recorded at ctx.loc or below it. The target may already have been changed by
    // then, for instance by a list that was partly filled, so callers decode into a temporary and
    // move it over on success. Rules are not looked at here; finish_field applies them afterwards.
    if constexpr (std::is_same_v<T, bool>) {
        if (!json.is_bool()) return ctx.fail("Input should be a valid boolean", "bool_type"), false;
        out = json.as_bool();
        return true;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (json.is_int64()) {
            out = json.as_int64();
            return true;
        }
        // An integer too large for int64 gets its own error type, apart from a value that is no
        // number at all.
        if (json.is_big_integer()) {
            ctx.fail("Input should be a valid integer, unable to parse value as an integer: "
                     "exceeded maximum size",
                     "int_parsing_size");
            return false;
        }
        if (json.is_double()) {
            double d = json.as_double();
            // A double without a fraction is taken as an integer, so 3.0 reads as 3 and 1.5 does
            // not. The lower limit, -2^63, is a valid int64 and is included; the upper one, 2^63,
            // is one past the largest int64 and is excluded. Without this range test the cast
            // below would be undefined behaviour. NaN fails the first comparison.
            if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
                out = static_cast<std::int64_t>(d);
                return true;
            }
            ctx.fail("Input should be a valid integer, got a number with a fractional part",
                     "int_from_float");
            return false;
        }
        ctx.fail("Input should be a valid integer", "int_type");
        return false;
    } else if constexpr (std::is_same_v<T, double>) {
        if (!json.is_number()) return ctx.fail("Input should be a valid number", "float_type"), false;
        out = json.as_double();
        // Checked after the conversion, so out already holds the refused value when this returns
        // false.
        if (!std::isfinite(out)) return ctx.fail("Input should be a finite number", "finite_number"), false;
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!json.is_string()) return ctx.fail("Input should be a valid string", "string_type"), false;
        out = json.as_string();
        return true;
    } else if constexpr (std::is_same_v<T, Uuid>) {
        if (!json.is_string()) return ctx.fail("UUID input should be a string", "uuid_type"), false;
        auto parsed = Uuid::parse(json.as_string());
        if (!parsed) return ctx.fail("Input should be a valid UUID", "uuid_parsing"), false;
        out = *parsed;
        return true;
    } else if constexpr (std::is_same_v<T, Time>) {
        if (json.is_string()) {
            try {
                out = Time::parse(json.as_string());
                // A parse failure is swallowed on purpose of the fall-through: text that is no
                // time and JSON that is no string both end in the single error below.
                return true;
            } catch (const Error&) {
            }
        }
        ctx.fail("Input should be a valid datetime", "datetime_parsing");
        return false;
    } else if constexpr (std::is_same_v<T, Nat>) {
        // Stricter than the int64 branch: a number written as 1.0 is refused here, because a Nat
        // is built from the integer's digits and not through a double.
        if (!json.is_integer()) return ctx.fail("Input should be a valid integer", "int_type"), false;
        // The sign is read from the text before conversion, so a negative number is reported as a
        // broken lower bound and never reaches Nat::from_json.
        if (json.integer_text().front() == '-')
            return ctx.fail("Input should be greater than or equal to 0", "greater_than_equal"), false;
        out = Nat::from_json(json);
        return true;
    } else if constexpr (std::is_same_v<T, Json>) {
        out = json;
        return true;
    } else if constexpr (TextEnum<T>) {
        // A value that is not a string and a string that names no choice give the same error,
        // which lists the choices.
        if (json.is_string())
            if (auto value = enum_from_text<T>(json.as_string())) {
                out = *value;
                return true;
            }
        fail_enum<T>(ctx);
        return false;
    } else if constexpr (Record<T>) {
        // The nested record shares this context, so its errors land below the current location, as
        // in part.value.
        return RecordIo<T>::read_into(out, json, ctx);
    } else if constexpr (is_optional<T>::value) {
        // Null means empty for an optional. For the other field types apart from Json it is a type
        // error of the inner decode.
        if (json.is_null()) {
            out.reset();
            return true;
        }
        // Decoding into a temporary leaves out untouched on failure. No location part is added, so
        // an error in an optional reads like one in the plain type.
        typename T::value_type value{};
        if (!decode(json, value, ctx)) return false;
        out = std::move(value);
        return true;
    } else if constexpr (is_vector<T>::value || is_set<T>::value) {
        if (!json.is_array()) {
            ctx.fail(is_set<T>::value ? "Input should be a valid set" : "Input should be a valid list",
                     is_set<T>::value ? "set_type" : "list_type");
            return false;
        }
        out.clear();
        // A bad element does not end the loop, so one pass reports each of them. The list as a
        // whole still fails.
        bool ok = true;
        const JsonArray& items = json.as_array();
        for (std::size_t i = 0; i < items.size(); ++i) {
            // The guard lives for one iteration, which gives the element its index: the second
            // entry of tags is reported at tags.1.
            LocPart at(ctx, std::to_string(i));
            typename T::value_type value{};
            if (!decode(items[i], value, ctx)) {
                ok = false;
                continue;
            }
            // Inserting into a set drops repeated elements without an error, so the length rules
            // applied later count distinct elements.
            if constexpr (is_vector<T>::value)
                out.push_back(std::move(value));
            else
                out.insert(std::move(value));
        }
        return ok;
    } else {
        static_assert(unsupported_field_type<T>, "unsupported record field type");
    }
}

// ------------------------------------------------- values built in code

template <class T>
bool revalidate(T& value, Context& ctx) {
    // Checks what decode would have guaranteed for a value that came from JSON: valid UTF-8,
    // finite doubles, enum values that exist. The parameter is not const because nested records
    // run their field checks, which may rewrite the value. Types without such a condition pass in
    // the last branch.
    if constexpr (std::is_same_v<T, std::string>) {
        if (!text::is_valid_utf8(value))
            return ctx.fail("Input should be a valid string, unable to parse raw data as a unicode string",
                            "string_unicode"),
                   false;
        return true;
    } else if constexpr (std::is_same_v<T, double>) {
        if (!std::isfinite(value)) return ctx.fail("Input should be a finite number", "finite_number"), false;
        return true;
    } else if constexpr (TextEnum<T>) {
        // An enum can hold a number outside its declared values after a cast. Converting to an
        // unsigned type lets one comparison catch negative values as well, since they turn into
        // very large ones.
        if (static_cast<std::size_t>(value) >= enum_count<T>()) return fail_enum<T>(ctx), false;
        return true;
    } else if constexpr (Record<T>) {
        return RecordIo<T>::validate(value, ctx);
    } else if constexpr (is_optional<T>::value) {
        return value ? revalidate(*value, ctx) : true;
    } else if constexpr (is_vector<T>::value) {
        bool ok = true;
        for (std::size_t i = 0; i < value.size(); ++i) {
            LocPart at(ctx, std::to_string(i));
            if (!revalidate(value[i], ctx)) ok = false;
        }
        return ok;
    } else if constexpr (is_set<T>::value) {
        bool ok = true;
        std::size_t i = 0;
        for (const auto& element : value) {
            LocPart at(ctx, std::to_string(i++));
            // Set elements are const, as changing one in place could break the set's order. A copy
            // is validated instead, and whatever a check changes in it is discarded.
            auto copy = element;
            if (!revalidate(copy, ctx)) ok = false;
        }
        return ok;
    } else {
        return true;
    }
}

// ---------------------------------------------------------------- rules

template <class V>
bool apply_rules(V& value, const Rules<V>& rules, Context& ctx) {
    // Rules run in a fixed order and the first one broken ends the function, so a field yields at
    // most one rule error here, apart from a check that throws several at once.
    if constexpr (std::is_same_v<V, std::string>) {
        // Counting the characters walks the text, so it is skipped when neither limit is set. The
        // default maximum stands for no limit.
        if (rules.min_length > 0 || rules.max_length != std::numeric_limits<std::size_t>::max()) {
            std::size_t length = text::length(value);
            if (length < rules.min_length) {
                ctx.fail("String should have at least " + std::to_string(rules.min_length) +
                             (rules.min_length == 1 ? " character" : " characters"),
                         "string_too_short");
                return false;
            }
            // With max_length_when_built_only set, a text that is too long is still accepted while
            // reading JSON and refused when a record is built in code.
            if (length > rules.max_length && !(ctx.reading && rules.max_length_when_built_only)) {
                ctx.fail("String should have at most " + std::to_string(rules.max_length) +
                             (rules.max_length == 1 ? " character" : " characters"),
                         "string_too_long");
                return false;
            }
        }
        if (!rules.pattern.empty() && !pattern_matches(rules.pattern, value)) {
            ctx.fail("String should match pattern '" + std::string(rules.pattern) + "'",
                     "string_pattern_mismatch");
            return false;
        }
    } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, Nat>) {
        // A Nat cannot be negative, so it is never below a bound of 0 or less, and it is above
        // each negative bound. Testing the sign first also guards the cast: -1 as uint64 would
        // become 18446744073709551615 and turn the comparison around.
        auto below = [&](std::int64_t bound) {
            if constexpr (std::is_same_v<V, Nat>)
                return bound > 0 && value < Nat(static_cast<std::uint64_t>(bound));
            else
                return value < bound;
        };
        auto above = [&](std::int64_t bound) {
            if constexpr (std::is_same_v<V, Nat>)
                return bound < 0 || value > Nat(static_cast<std::uint64_t>(bound));
            else
                return value > bound;
        };
        if (rules.min && below(*rules.min)) {
            ctx.fail("Input should be greater than or equal to " + format_bound(*rules.min),
                     "greater_than_equal");
            return false;
        }
        if (rules.max && above(*rules.max)) {
            ctx.fail("Input should be less than or equal to " + format_bound(*rules.max),
                     "less_than_equal");
            return false;
        }
    } else if constexpr (std::is_same_v<V, double>) {
        // Written as a negated comparison so that NaN, for which each ordering is false, would
        // fail too. With gt = 0 the value 0 is refused, while ge = 0 would accept it.
        if (rules.gt && !(value > *rules.gt)) {
            ctx.fail("Input should be greater than " + format_bound(*rules.gt), "greater_than");
            return false;
        }
        if (rules.ge && !(value >= *rules.ge)) {
            ctx.fail("Input should be greater than or equal to " + format_bound(*rules.ge),
                     "greater_than_equal");
            return false;
        }
        if (rules.lt && !(value < *rules.lt)) {
            ctx.fail("Input should be less than " + format_bound(*rules.lt), "less_than");
            return false;
        }
        if (rules.le && !(value <= *rules.le)) {
            ctx.fail("Input should be less than or equal to " + format_bound(*rules.le),
                     "less_than_equal");
            return false;
        }
    } else if constexpr (std::is_same_v<V, Json>) {
        // A Json field must hold an object unless its rules opt out with any_json.
        if (!rules.any_json && !value.is_object()) {
            ctx.fail("Input should be a valid dictionary", "dict_type");
            return false;
        }
    } else if constexpr (is_vector<V>::value || is_set<V>::value) {
        // Both limits are inclusive: with max_length 2, two items pass and three fail.
        if (value.size() < rules.min_length) {
            ctx.fail("List should have at least " + std::to_string(rules.min_length) +
                         (rules.min_length == 1 ? " item" : " items"),
                     "too_short");
            return false;
        }
        if (value.size() > rules.max_length) {
            ctx.fail("List should have at most " + std::to_string(rules.max_length) +
                         (rules.max_length == 1 ? " item" : " items"),
                     "too_long");
            return false;
        }
    }
    // The check comes last, so it can rely on the rules above having passed. It receives the value
    // by reference and may normalise it, but its result is not held against the pattern or length
    // again.
    if (rules.check) return run_check(ctx, [&] { rules.check(value); });
    return true;
}

template <class T>
bool finish_field(T& value, const Rules<rule_value_t<T>>& rules, Context& ctx) {
    // Rules describe the type inside an optional. An empty optional passes without them, so a
    // field check is not run for null.
    if constexpr (is_optional<T>::value)
        return value ? apply_rules(*value, rules, ctx) : true;
    else
        return apply_rules(value, rules, ctx);
}

// ------------------------------------------------------------ value to JSON

template <class T>
Json encode(const T& value) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                  std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
        return Json(value);
    } else if constexpr (std::is_same_v<T, Uuid>) {
        return Json(value.str());
    } else if constexpr (std::is_same_v<T, Time>) {
        return Json(value.isoformat());
    } else if constexpr (std::is_same_v<T, Nat>) {
        return value.to_json();
    } else if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (TextEnum<T>) {
        return Json(std::string(to_text(value)));
    } else if constexpr (Record<T>) {
        return RecordIo<T>::to_json(value);
    } else if constexpr (is_optional<T>::value) {
        // An empty optional is written as null instead of being left out, which keeps each
        // declared key in the output.
        return value ? encode(*value) : Json();
    } else if constexpr (is_vector<T>::value || is_set<T>::value) {
        JsonArray items;
        items.reserve(value.size());
        // A set is written in its sorted order, so equal sets give equal JSON.
        for (const auto& element : value) items.push_back(encode(element));
        return Json(std::move(items));
    } else {
        static_assert(unsupported_field_type<T>, "unsupported record field type");
    }
}

// ------------------------------------------------------------ per record

template <class F, class Tuple, std::size_t... I>
void for_each_in(const Tuple& fields, F& f, std::index_sequence<I...>) {
    (f(std::get<I>(fields)), ...);
}

template <class R, class F>
void for_each_field(F&& f) {
    // The tuple's size drives the index sequence, and the comma fold calls f from left to right.
    // Fields are therefore visited in declaration order, on which the order of errors and of
    // written keys depends. The return value of f is ignored, so a caller has to record failure
    // itself.
    constexpr auto& fields = schema_v<R>.fields;
    for_each_in(fields, f, std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(fields)>>>{});
}

template <class R, class T>
bool read_field(R& out, const Field<R, T>& f, const Json& object, Context& ctx) {
    LocPart at(ctx, std::string(f.name));
    const Json* given = object.find(f.name);
    if (!given) {
        // An absent field that is not required keeps the default already in out, and neither rules
        // nor check run on that default.
        if (!f.rules.required) return true;
        ctx.fail("Field required", "missing");
        return false;
    }
    // The value starts from its type's own defaults, not from what out holds. The member is
    // assigned after decoding and rules have both passed.
    T value{};
    if (!decode(*given, value, ctx)) return false;
    if (!finish_field(value, f.rules, ctx)) return false;
    out.*(f.member) = std::move(value);
    return true;
}

template <class R, class T>
bool validate_field(R& record, const Field<R, T>& f, Context& ctx) {
    LocPart at(ctx, std::string(f.name));
    // A reference to the member itself, so a check that normalises changes the record that build
    // returns.
    T& value = record.*(f.member);
    if (!revalidate(value, ctx)) return false;
    return finish_field(value, f.rules, ctx);
}

template <class R>
bool run_record_checks(const R& record, Context& ctx) {
    for (RecordCheck<R> check : schema_v<R>.record_checks)
        if (!run_check(ctx, [&] { check(record); })) return false;
    return true;
}

}  // namespace quvela::domain::detail

namespace quvela::domain {

template <class R>
bool RecordIo<R>::read_into(R& out, const Json& json, detail::Context& ctx) {
    if (!json.is_object()) {
        ctx.fail("Input should be a valid dictionary or instance of " + std::string(schema_v<R>.name),
                 "model_type");
        return false;
    }
    // Failures are collected in a flag instead of returning early, so one call reports the errors
    // of all fields.
    bool ok = true;
    detail::for_each_field<R>([&](const auto& f) {
        if (!detail::read_field(out, f, json, ctx)) ok = false;
    });
    // Undeclared keys are looked for after the declared fields, so their errors come last whatever
    // their place in the JSON.
    for (const JsonMember& member : json.as_object()) {
        if (is_field_name<R>(member.first)) continue;
        detail::LocPart at(ctx, member.first);
        ctx.fail("Extra inputs are not permitted", "extra_forbidden");
        ok = false;
    }
    // The short circuit keeps record checks away from a record in which a field has failed and
    // still holds its default.
    return ok && detail::run_record_checks(out, ctx);
}

template <class R>
bool RecordIo<R>::validate(R& record, detail::Context& ctx) {
    bool ok = true;
    detail::for_each_field<R>([&](const auto& f) {
        if (!detail::validate_field(record, f, ctx)) ok = false;
    });
    // Record checks see the values after the field checks have normalised them.
    return ok && detail::run_record_checks(record, ctx);
}

template <class R>
R RecordIo<R>::read(const Json& json) {
    R out{};
    detail::Context ctx;
    // Tells apply_rules that the value comes from JSON, which lifts limits marked as applying to
    // built records.
    ctx.reading = true;
    if (!read_into(out, json, ctx)) throw ValidationError(std::move(ctx.errors));
    return out;
}

// Takes the record by value, so normalising leaves the caller's own object as it was and the
// checked copy is returned.
template <class R>
R RecordIo<R>::build(R record) {
    detail::Context ctx;
    if (!validate(record, ctx)) throw ValidationError(std::move(ctx.errors));
    return record;
}

template <class R>
Json RecordIo<R>::to_json(const R& record) {
    // Nothing is validated on the way out: a record changed by hand after build is written as it
    // stands.
    JsonObject members;
    members.reserve(field_count<R>());
    detail::for_each_field<R>([&](const auto& f) {
        members.emplace_back(std::string(f.name), detail::encode(record.*(f.member)));
    });
    return Json(std::move(members));
}

}  // namespace quvela::domain
