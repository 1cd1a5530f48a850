// Record texts used as they stand: whether a stored text is already exactly
// what writing the record it reads as gives back (then it can be served
// without being read and written again, and its record is had in one pass
// over it, without a JSON tree), and the text of a view record made from the
// text of the record it extends and the values of its other fields.
// Both work from the field table alone, so a record and its view cannot
// drift apart from this code. Include it only where such texts are served:
// it brings the record definitions (record_impl.hpp) with it.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/text.hpp"
#include "domain/record_impl.hpp"
#include "portable/json.hpp"

namespace quvela::domain {

namespace detail {

// The field types whose written form is checked here: scalars, numbers,
// JSON values, nested records and lists of them; a record with any other
// (numbers of no fixed width, sets) is read and written whole.
template <class T>
inline constexpr bool written_form_scalar = std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                                            std::is_same_v<T, std::string> || std::is_same_v<T, Uuid> ||
                                            std::is_same_v<T, Time> || TextEnum<T>;
template <class T>
inline constexpr bool written_form_plain = written_form_scalar<T>;
template <class T>
inline constexpr bool written_form_plain<std::optional<T>> = written_form_scalar<T>;

template <class T>
constexpr bool written_form_type() {
    if constexpr (is_optional<T>::value || is_vector<T>::value)
        return written_form_type<typename T::value_type>();
    else if constexpr (Record<T>)
        return std::apply(
            [](const auto&... f) { return (written_form_type<typename std::decay_t<decltype(f)>::value_type>() && ...); },
            schema_v<T>.fields);
    else
        return written_form_scalar<T> || std::is_same_v<T, double> || std::is_same_v<T, Json>;
}

template <Record R>
constexpr bool has_written_form_check() {
    return written_form_type<R>();
}

// A JSON string at `at` that the compact UTF-8 writer writes as it stands
// (nothing escaped, valid UTF-8): its content, and `at` past its closing
// quote. Nothing for any other text, escaped forms included.
inline std::optional<std::string_view> unescaped_string(std::string_view text, std::size_t& at) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const std::size_t begin = at + 1;
    bool wide = false;
    for (std::size_t i = begin; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            const std::string_view content = text.substr(begin, i - begin);
            if (wide && !text::is_valid_utf8(content)) return std::nullopt;
            at = i + 1;
            return content;
        }
        if (c == '\\' || c < 0x20) return std::nullopt;
        if (c >= 0x80) wide = true;
    }
    return std::nullopt;
}

inline bool skip_literal(std::string_view text, std::size_t& at, std::string_view expected) {
    if (text.substr(at, expected.size()) != expected) return false;
    at += expected.size();
    return true;
}

// The end of the JSON value at `at` (strings, brackets and escapes followed,
// nothing else checked), or nothing when the text ends first.
inline std::optional<std::size_t> json_value_end(std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            else
                continue;
            if (depth == 0 && !in_string) return i + 1;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']' || c == ',') {
            if (depth == 0) return i == at ? std::nullopt : std::optional<std::size_t>(i);
            if (c != ',' && --depth == 0) return i + 1;
        }
    }
    return depth == 0 && !in_string && at < text.size() ? std::optional<std::size_t>(text.size()) : std::nullopt;
}

// Far below the parser's own cap, so that a value nested this deep inside a
// record nests no deeper than the whole text may.
inline constexpr std::size_t most_nested_value = 32;

template <Record R>
bool scan_record(std::string_view text, std::size_t& at, R& out, Context& ctx);

// The value at `at` when it is in the one form the writer gives it, read with
// every rule and check of its own that reading it whole would apply.
template <class T>
bool scan_written(std::string_view text, std::size_t& at, T& out, Context& ctx) {
    if constexpr (is_optional<T>::value) {
        if (skip_literal(text, at, "null")) {
            out.reset();
            return true;
        }
        typename T::value_type value{};
        if (!scan_written(text, at, value, ctx)) return false;
        out = std::move(value);
        return true;
    } else if constexpr (Record<T>) {
        return scan_record(text, at, out, ctx);
    } else if constexpr (is_vector<T>::value) {
        out.clear();
        if (!skip_literal(text, at, "[")) return false;
        if (skip_literal(text, at, "]")) return true;
        do {
            typename T::value_type value{};
            if (!scan_written(text, at, value, ctx)) return false;
            out.push_back(std::move(value));
        } while (skip_literal(text, at, ","));
        return skip_literal(text, at, "]");
    } else if constexpr (std::is_same_v<T, double>) {
        std::size_t end = at;
        while (end < text.size() && std::string_view("-+.0123456789eE").find(text[end]) != std::string_view::npos)
            ++end;
        const std::string_view token = text.substr(at, end - at);
        if (token.empty()) return false;
        auto [stop, error] = std::from_chars(token.data(), token.data() + token.size(), out);
        if (error != std::errc{} || stop != token.data() + token.size() || !std::isfinite(out)) return false;
        // An integer token reads as a double too, and is written otherwise.
        if (python_float_repr(out) != token) return false;
        at = end;
        return true;
    } else if constexpr (std::is_same_v<T, Json>) {
        const std::optional<std::size_t> end = json_value_end(text, at);
        if (!end) return false;
        const std::string_view token = text.substr(at, *end - at);
        try {
            out = parse_json(token, JsonParseOptions{.max_depth = most_nested_value});
        } catch (const Error&) {
            return false;
        }
        // Duplicate keys, escapes and numbers written otherwise all read,
        // and are written back otherwise.
        std::string again;
        again.reserve(token.size());
        append_json(again, out, JsonFormat::compact_utf8());
        if (again != token) return false;
        at = *end;
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (skip_literal(text, at, "true")) return out = true, true;
        if (skip_literal(text, at, "false")) return out = false, true;
        return false;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        const char* begin = text.data() + at;
        const char* end = text.data() + text.size();
        auto [stop, error] = std::from_chars(begin, end, out);
        if (error != std::errc{}) return false;
        const std::string_view digits(begin, static_cast<std::size_t>(stop - begin));
        // "-0" and leading zeros read as numbers that are written otherwise.
        const std::string_view magnitude = digits.front() == '-' ? digits.substr(1) : digits;
        if (magnitude.empty() || (magnitude.front() == '0' && (magnitude.size() > 1 || digits.size() > 1)))
            return false;
        at += digits.size();
        return true;
    } else {
        const std::optional<std::string_view> content = unescaped_string(text, at);
        if (!content) return false;
        if constexpr (std::is_same_v<T, std::string>) {
            out.assign(*content);
            return true;
        } else if constexpr (std::is_same_v<T, Uuid>) {
            auto parsed = Uuid::parse_canonical(*content);
            if (!parsed) return false;
            out = *parsed;
            return true;
        } else if constexpr (std::is_same_v<T, Time>) {
            try {
                out = Time::parse(*content);
            } catch (const Error&) {
                return false;
            }
            return out.isoformat() == *content;
        } else {
            auto value = enum_from_text<T>(*content);
            if (!value) return false;
            out = *value;
            return true;
        }
    }
}

// Whether a field check left the value as it was read (a Time by its text:
// its equality ignores the offset's value).
template <class T>
bool written_alike(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, Time>)
        return a.isoformat() == b.isoformat();
    else if constexpr (is_optional<T>::value)
        return a.has_value() == b.has_value() && (!a || written_alike(*a, *b));
    else
        return a == b;
}

// A field's value as the compact UTF-8 writer gives it.
template <class T>
void append_written(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        append_json_string(out, value, JsonFormat::compact_utf8());
    } else if constexpr (TextEnum<T>) {
        append_json_string(out, to_text(value), JsonFormat::compact_utf8());
    } else if constexpr (is_optional<T>::value) {
        if (value)
            append_written(out, *value);
        else
            out += "null";
    } else {
        append_json(out, encode(value), JsonFormat::compact_utf8());
    }
}

template <std::size_t A, std::size_t B>
constexpr std::array<std::string_view, A + B> joined(const std::array<std::string_view, A>& a,
                                                     const std::array<std::string_view, B>& b) {
    std::array<std::string_view, A + B> out{};
    for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
    for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
    return out;
}

template <Record R>
bool scan_record(std::string_view text, std::size_t& at, R& out, Context& ctx) {
    bool ok = true;
    bool first = true;
    for_each_field<R>([&](const auto& f) {
        if (!ok) return;
        using T = typename std::decay_t<decltype(f)>::value_type;
        ok = skip_literal(text, at, first ? "{\"" : ",\"") && skip_literal(text, at, f.name) &&
             skip_literal(text, at, "\":");
        first = false;
        if (!ok) return;
        const std::size_t start = at;
        T value{};
        if (!scan_written(text, at, value, ctx)) {
            ok = false;
            return;
        }
        if (f.rules.check) {
            if constexpr (written_form_plain<T>) {
                const T read = value;
                ok = finish_field(value, f.rules, ctx) && written_alike(read, value);
            } else {
                // A check that changed the value changed its text.
                ok = finish_field(value, f.rules, ctx);
                if (ok) {
                    std::string again;
                    append_written(again, value);
                    ok = again == text.substr(start, at - start);
                }
            }
        } else {
            ok = finish_field(value, f.rules, ctx);
        }
        if (ok) out.*(f.member) = std::move(value);
    });
    if (!ok || !skip_literal(text, at, first ? "{}" : "}")) return false;
    return run_record_checks(out, ctx);
}

}  // namespace detail

// Whether `text` is exactly to_json_text(read_text<R>(text)) of a text that
// reads with every check passing (compact UTF-8, every field present in
// declaration order, each value in the one form it is written in, and no
// field check that would change it), and then the record it reads as.
// Nothing says only that the text must be read and written whole (an escaped
// string, say, may still be written so).
template <Record R>
std::optional<R> read_written(std::string_view text) {
    static_assert(detail::has_written_form_check<R>(),
                  "the written form is checked for records of text, number, UUID, time, enumeration and JSON "
                  "fields, nested records and lists of them");
    detail::Context ctx;
    ctx.reading = true;
    // Every field is read over; a copy of one made once spares each read the
    // defaults' own cost (fresh identifiers, the clock).
    static const R blank{};
    std::optional<R> out(blank);
    std::size_t at = 0;
    if (!detail::scan_record(text, at, *out, ctx) || at != text.size()) return std::nullopt;
    return out;
}

template <Record R>
bool in_written_form(std::string_view text) {
    return read_written<R>(text).has_value();
}

// Appends to_json_text of a view record `View` that extends `Base` with the
// fields of `Extra` (struct View : Base, Extra, its table the two spliced in
// that order), written from `base_text`, a text of Base in its written form
// (see in_written_form), and the values of `extra`.
template <Record View, Record Base, Record Extra>
void append_view_json(std::string& out, std::string_view base_text, const Extra& extra) {
    static_assert(std::is_base_of_v<Base, View> && std::is_base_of_v<Extra, View>);
    static_assert(field_names<View>() == detail::joined(field_names<Base>(), field_names<Extra>()),
                  "a view's fields are its base's, then the others, in their declaration order");
    static_assert(field_count<Base>() > 0);
    if (base_text.size() < 2 || base_text.back() != '}') throw ArgumentError("not a record's written form");
    out.append(base_text.substr(0, base_text.size() - 1));
    detail::for_each_field<Extra>([&](const auto& f) {
        out += ",\"";
        out += f.name;
        out += "\":";
        detail::append_written(out, extra.*(f.member));
    });
    out += '}';
}

}  // namespace quvela::domain
