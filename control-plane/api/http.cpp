/*
 * Reads typed values out of a request and builds JSON answers. Query parameters are searched for
 * in the still encoded query on each call and decoded there, while path parameters come already
 * decoded from the context. The typed readers sit on these lookups and share one way to fail,
 * which throws a RequestValidationError naming the part of the request and the parameter. An
 * absent query parameter gives the caller's fallback, which is not checked against the bounds.
 */
#include "api/http.hpp"

#include <charconv>
#include <stdexcept>

#include "core/text.hpp"

namespace quvela::api {

namespace {

// Gives -1 for a character that is no hex digit, so callers test the sign before they use the
// value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void invalid(std::string where, std::string_view name, std::string msg, std::string type) {
    throw RequestValidationError({FieldError{{std::move(where), std::string(name)}, std::move(msg),
                                             std::move(type)}});
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (text::equals_ignore_ascii_case(key, name)) return std::string_view(value);
    return std::nullopt;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text: "%41" passes with 2 < 3, while a cut-off "%4"
        // fails and is copied as it stands.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        // An escaped plus never gets here, so "%2B" stays '+' even where a bare '+' becomes a
        // space.
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
    // The loop does not stop at a match, so that a later one replaces it.
    std::optional<std::string> found;
    std::string_view rest = query;
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string key = percent_decode(pair.substr(0, eq), true);
        if (key != name) continue;
        // A name without '=' gives an empty string, which callers can tell from the nullopt of an
        // absent parameter.
        found = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    }
    return found;
}

void HttpResponse::set_header(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const auto& h) { return text::equals_ignore_ascii_case(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

HttpResponse HttpResponse::json(int status, const Json& value) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = write_json(value, JsonFormat::compact_utf8());
    return response;
}

HttpResponse HttpResponse::detail(int status, const Json& detail) {
    return json(status, Json::object({{"detail", detail}}));
}

const std::string& RequestContext::path_param(std::string_view name) const {
    for (const auto& [key, value] : path_params)
        if (key == name) return value;
    throw std::out_of_range("no path parameter " + std::string(name));
}

Uuid path_uuid(const RequestContext& context, std::string_view name) {
    const std::string& text = context.path_param(name);
    // Hyphenated or 32 hex digits, as a request parameter is accepted; the
    // braces and "urn:" forms that Uuid::parse also takes are not.
    bool plain = text.size() == 32 || (text.size() == 36 && text[8] == '-' && text[13] == '-' &&
                                       text[18] == '-' && text[23] == '-');
    if (plain) {
        // The length test fixed only four hyphen positions; here the remaining characters are
        // checked before Uuid::parse sees the text.
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] != '-' && hex_value(text[i]) < 0) plain = false;
        if (text.size() == 32 && text.find('-') != std::string::npos) plain = false;
    }
    if (plain)
        if (auto id = Uuid::parse(text)) return *id;
    invalid("path", name, "Input should be a valid UUID", "uuid_parsing");
}

std::int64_t query_integer(const HttpRequest& request, std::string_view name, std::int64_t fallback,
                           std::int64_t min, std::int64_t max) {
    std::optional<std::string> raw = request.query_param(name);
    if (!raw) return fallback;
    std::string text = text::strip(*raw);
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // std::from_chars accepts a minus sign but no plus sign, so a leading '+' is stepped over
    // first.
    if (!text.empty() && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // Parsing must use up the whole text, so "12abc" fails with ptr short of end. A number too
    // large for 64 bits sets ec and gets the same message.
    if (text.empty() || ec != std::errc() || ptr != end)
        invalid("query", name, "Input should be a valid integer, unable to parse string as an integer",
                "int_parsing");
    if (value < min)
        invalid("query", name, "Input should be greater than or equal to " + std::to_string(min),
                "greater_than_equal");
    if (value > max)
        invalid("query", name, "Input should be less than or equal to " + std::to_string(max),
                "less_than_equal");
    return value;
}

// The value is lowercased but not stripped. A parameter that is present but empty matches neither
// list and is an error, not the fallback.
bool query_flag(const HttpRequest& request, std::string_view name, bool fallback) {
    std::optional<std::string> raw = request.query_param(name);
    if (!raw) return fallback;
    std::string text = text::ascii_lower(*raw);
    for (std::string_view yes : {"1", "true", "t", "yes", "y", "on"})
        if (text == yes) return true;
    for (std::string_view no : {"0", "false", "f", "no", "n", "off"})
        if (text == no) return false;
    invalid("query", name, "Input should be a valid boolean, unable to interpret input", "bool_parsing");
}

}  // namespace quvela::api
