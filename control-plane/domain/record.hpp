// The one record mechanism: plain structs described by a constexpr field
// table, read from JSON with closed keys and every field error collected,
// checked when built in code, and written back as JSON in declaration order.
//
// Declaring a record:
//
//   struct ResourceRequest {
//       std::int64_t cpus = 1;                 // default member initialisers
//       std::optional<std::string> gpu_type;   // are the defaults
//       std::int64_t gpus = 0;
//
//       bool operator==(const ResourceRequest&) const = default;
//       static constexpr auto schema() {
//           using R = ResourceRequest;
//           return record<R>("ResourceRequest",
//                      field("cpus", &R::cpus, {.min = 1, .max = 4096}),
//                      field("gpu_type", &R::gpu_type, {.min_length = 1, .max_length = 128}),
//                      field("gpus", &R::gpus, {.min = 0, .max = 1024}))
//               .checks(+[](const R& r) {
//                   if (r.gpu_type && r.gpus == 0) throw ValueError("gpu_type requires ...");
//               });
//       }
//   };
//   extern template struct quvela::domain::RecordIo<ResourceRequest>;  // in the header
//
// and in the area's one instantiation file (domain/record_instances.cpp here),
// where the reading and writing of all its records compile together:
//
//   #include "domain/record_impl.hpp"
//   template struct quvela::domain::RecordIo<ResourceRequest>;
//
// (an explicit instantiation must sit at global scope or in an enclosing
// namespace of quvela::domain, so close your own namespace around it).
//
// Then: read<R>(json), read_text<R>(text), build(value), to_json(r),
// to_json_text(r). A copy with changes is a plain copy and assignment: no
// checks run until the next build or read.
//
// Field types: bool, std::int64_t, double, std::string, Uuid, Time, Nat,
// Json (an object unless `.any_json`), text enumerations (an `enum_table`
// found by ADL, see below), nested records, and std::optional, std::vector,
// std::set of those. Rules are given with designated initialisers in the
// order of the members of Rules below; `.required = true` marks a field
// without a default. Field checks receive the value (the inner value of an
// optional, only when present) and may normalise it in place; checks signal
// failure by throwing a quvela::Error, whose text becomes the field error's
// message. Record checks run in order once every field passed; the first
// failure ends the read or build.
//
// Declaring an enumeration: members in the order of their texts, and
//
//   enum class ExecutionMode { real, demo, dry_run, synthetic };
//   constexpr EnumTable<ExecutionMode, 4> enum_table(ExecutionMode) {
//       return {"ExecutionMode", {"real", "demo", "dry_run", "synthetic"}};
//   }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/nat.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "portable/json.hpp"

namespace quvela::domain {

// ---------------------------------------------------------------- enumerations

template <class E, std::size_t N>
struct EnumTable {
    std::string_view name;
    std::array<std::string_view, N> texts;
};

template <class E>
concept TextEnum = std::is_enum_v<E> && requires(E e) { enum_table(e); };

template <TextEnum E>
constexpr auto enum_texts() {
    return enum_table(E{}).texts;
}

template <TextEnum E>
constexpr std::string_view enum_name() {
    return enum_table(E{}).name;
}

template <TextEnum E>
constexpr std::size_t enum_count() {
    return enum_table(E{}).texts.size();
}

template <TextEnum E>
constexpr std::string_view to_text(E value) {
    return enum_table(value).texts[static_cast<std::size_t>(value)];
}

template <TextEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
    constexpr auto texts = enum_texts<E>();
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// Every member in declaration order.
template <TextEnum E>
constexpr auto enum_values() {
    std::array<E, enum_count<E>()> values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<E>(i);
    return values;
}

// Throws ValueError ("'x' is not a valid JobState").
template <TextEnum E>
E enum_from_text_or_throw(std::string_view text) {
    if (auto value = enum_from_text<E>(text)) return *value;
    throw ValueError("'" + std::string(text) + "' is not a valid " + std::string(enum_name<E>()));
}

// ---------------------------------------------------------------------- rules

template <class T>
struct Rules {
    bool required = false;
    // Text: length in code points; sequences and sets: number of items.
    std::size_t min_length = 0;
    std::size_t max_length = std::numeric_limits<std::size_t>::max();
    // Text: must match the whole text (PCRE2, UTF, no UCP).
    std::string_view pattern = {};
    // Integers and Nat.
    std::optional<std::int64_t> min = {};
    std::optional<std::int64_t> max = {};
    // Numbers (double).
    std::optional<double> gt = {};
    std::optional<double> ge = {};
    std::optional<double> lt = {};
    std::optional<double> le = {};
    // Json: accept any JSON value instead of only an object.
    bool any_json = false;
    // Text: max_length applies when built, not when read back (for fields
    // that a check lengthens, such as redacted messages).
    bool max_length_when_built_only = false;
    void (*check)(T&) = nullptr;
};

namespace detail {
template <class T>
struct optional_inner {
    using type = T;
};
template <class T>
struct optional_inner<std::optional<T>> {
    using type = T;
};
}  // namespace detail

// Rules of an optional field apply to its value when present.
template <class T>
using rule_value_t = typename detail::optional_inner<T>::type;

template <class R, class T>
struct Field {
    using record_type = R;
    using value_type = T;
    std::string_view name;
    T R::*member;
    Rules<rule_value_t<T>> rules;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member,
                            std::type_identity_t<Rules<rule_value_t<T>>> rules = {}) {
    return {name, member, rules};
}

template <class R>
using RecordCheck = void (*)(const R&);

template <class R, std::size_t NChecks, class... Fields>
struct Schema {
    std::string_view name;
    std::tuple<Fields...> fields;
    std::array<RecordCheck<R>, NChecks> record_checks;

    // Record checks, in the order they run.
    template <class... C>
    constexpr Schema<R, sizeof...(C), Fields...> checks(C... cs) const {
        return {name, fields, {static_cast<RecordCheck<R>>(cs)...}};
    }
};

// The fields a base struct declares once, for splicing into the field table
// of each record that derives from it (see splice below).
template <class... F>
struct FieldBlock {
    std::tuple<F...> fields;
};

namespace detail {
template <class F>
constexpr std::tuple<F> field_parts(F field) {
    return std::tuple<F>(field);
}
template <class... F>
constexpr std::tuple<F...> field_parts(FieldBlock<F...> block) {
    return block.fields;
}
template <class R, class... F>
constexpr Schema<R, 0, F...> schema_of(std::string_view name, std::tuple<F...> fields) {
    static_assert((std::is_same_v<typename F::record_type, R> && ...),
                  "every field must belong to the record");
    return {name, std::move(fields), {}};
}
template <class R, class B, class T>
constexpr Field<R, T> rebased(const Field<B, T>& f) {
    return {f.name, static_cast<T R::*>(f.member), f.rules};
}
}  // namespace detail

// A record's schema from its fields, in order; a spliced block stands where
// it is named, its fields in the order the block declares them.
template <class R, class... Parts>
constexpr auto record(std::string_view name, Parts... parts) {
    return detail::schema_of<R>(name, std::tuple_cat(detail::field_parts(parts)...));
}

// The fields of `Block` (a public base of R whose static `fields()` returns
// a FieldBlock of its own fields) as fields of R, with their names and rules:
// a field block that several records share is declared and ruled once.
//   struct Login { std::string host; static constexpr auto fields() {
//       return FieldBlock{std::tuple(field("host", &Login::host, {.required = true}))}; } };
//   struct Profile : Login { std::int64_t port = 22; static constexpr auto schema() {
//       return record<Profile>("Profile", splice<Profile, Login>(), field("port", &Profile::port)); } };
// A base that is a record itself is spliced with its field table (its record
// checks stay its own): a view that extends a record has its fields by
// construction.
template <class R, class Block>
constexpr auto splice() {
    static_assert(std::is_base_of_v<Block, R>, "a spliced block must be a base of the record");
    constexpr auto block_fields = [] {
        if constexpr (requires { Block::fields(); })
            return Block::fields().fields;
        else
            return Block::schema().fields;
    }();
    return std::apply([](const auto&... f) { return FieldBlock<decltype(detail::rebased<R>(f))...>{
                          std::tuple(detail::rebased<R>(f)...)}; },
                      block_fields);
}

// A spliced block with the check of its field `name` set to `check`: for a
// record that holds a field to a stricter rule than the block's other
// records do. A name the block lacks (or a check of another type) does not
// compile.
//   record<R>("R", with_field_check(splice<R, Login>(), "host", checks::host))
template <class T, class... F>
constexpr FieldBlock<F...> with_field_check(FieldBlock<F...> block, std::string_view name, void (*check)(T&)) {
    bool found = false;
    std::apply(
        [&](auto&... f) {
            auto set = [&](auto& one) {
                using Value = rule_value_t<typename std::remove_cvref_t<decltype(one)>::value_type>;
                if constexpr (std::is_same_v<Value, T>)
                    if (one.name == name) {
                        one.rules.check = check;
                        found = true;
                    }
            };
            (set(f), ...);
        },
        block.fields);
    if (!found) throw "with_field_check: the block has no such field";
    return block;
}

template <class T>
concept Record = requires { T::schema(); };

template <Record R>
inline constexpr auto schema_v = R::schema();

template <Record R>
constexpr std::size_t field_count() {
    return std::tuple_size_v<decltype(schema_v<R>.fields)>;
}

// The declared field names in declaration order.
template <Record R>
constexpr auto field_names() {
    return std::apply(
        [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
        schema_v<R>.fields);
}

template <Record R>
constexpr bool is_field_name(std::string_view name) {
    for (std::string_view n : field_names<R>())
        if (n == name) return true;
    return false;
}

namespace detail {
// Where a read or build is and what failed so far.
struct Context {
    std::vector<std::string> loc;
    std::vector<FieldError> errors;
    bool reading = false;
    void fail(std::string msg, std::string type) {
        errors.push_back(FieldError{loc, std::move(msg), std::move(type)});
    }
};
}  // namespace detail

// The reading, checking and writing of one record type. Its members are
// defined in record_impl.hpp and instantiated once per record in that
// record's own .cpp.
template <class R>
struct RecordIo {
    static R read(const Json& json);
    static Json to_json(const R& record);
    static R build(R record);
    // For nesting: read or check into `out`, adding errors to the context.
    static bool read_into(R& out, const Json& json, detail::Context& ctx);
    static bool validate(R& record, detail::Context& ctx);
};

// Reads a record from a JSON value: every check runs, every failing field is
// reported. Throws ValidationError.
template <Record R>
R read(const Json& json) {
    return RecordIo<R>::read(json);
}

// As read, from JSON text (a text that is not JSON throws ValueError).
template <Record R>
R read_text(std::string_view json_text) {
    return RecordIo<R>::read(parse_json(json_text));
}

// Checks a record made in code as read would, applying the fields'
// normalising checks (redaction of messages, for one). Throws ValidationError.
template <Record R>
R build(R value) {
    return RecordIo<R>::build(std::move(value));
}

// The JSON form: every field, in declaration order.
template <Record R>
Json to_json(const R& value) {
    return RecordIo<R>::to_json(value);
}

// The JSON form as compact UTF-8 text.
template <Record R>
std::string to_json_text(const R& value) {
    return write_json(RecordIo<R>::to_json(value), JsonFormat::compact_utf8());
}

}  // namespace quvela::domain
