#include "core/guards.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/errors.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"

namespace quvela {

namespace {

using text::is_ascii_digit;
using text::is_ascii_alnum;
using text::is_ascii_letter;

bool is_scheme(std::string_view s) {
    if (s.empty() || !is_ascii_letter(s[0])) return false;
    for (char c : s)
        if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

struct UriParts {
    std::string scheme;
    std::optional<std::string> authority;  // present when the URI has "//"
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Splits as a generic URI: scheme up to the first ":", the authority after
// "//" up to the next "/", "?" or "#", then the path, "?" query, "#" fragment.
UriParts split_uri(std::string_view uri) {
    UriParts parts;
    std::string_view rest = uri;
    if (std::size_t colon = rest.find(':'); colon != std::string_view::npos && is_scheme(rest.substr(0, colon))) {
        parts.scheme = std::string(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    if (rest.substr(0, 2) == "//") {
        std::size_t end = rest.find_first_of("/?#", 2);
        if (end == std::string_view::npos) end = rest.size();
        parts.authority = std::string(rest.substr(2, end - 2));
        rest.remove_prefix(end);
    }
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    parts.path = std::string(rest);
    return parts;
}

// What a URL parser would see: leading and trailing C0 controls and spaces
// dropped, tabs and line breaks removed anywhere.
std::string url_parser_view(std::string_view uri) {
    std::size_t begin = 0, end = uri.size();
    while (begin < end && static_cast<unsigned char>(uri[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(uri[end - 1]) <= 0x20) --end;
    std::string out;
    for (char c : uri.substr(begin, end - begin))
        if (c != '\t' && c != '\r' && c != '\n') out += c;
    return out;
}

std::string code_point_text(char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
    return buffer;
}

bool is_portable_component(std::string_view c) {
    if (c.empty() || c.size() > 128 || !is_ascii_alnum(c[0])) return false;
    for (char ch : c)
        if (!is_ascii_alnum(ch) && ch != '.' && ch != '_' && ch != '-') return false;
    return true;
}

}  // namespace

std::string validate_persistable_uri(std::string_view uri, std::string_view field_name) {
    const UriParts parts = split_uri(url_parser_view(uri));
    const std::string field(field_name);
    if (parts.authority) {
        const std::string& authority = *parts.authority;
        bool open = authority.find('[') != std::string::npos;
        bool close = authority.find(']') != std::string::npos;
        if (open != close) throw ValueError(field + " is not a valid URI");
        if (authority.find('@') != std::string::npos)
            throw ValueError(field + " must not contain user information");
    }
    if ((parts.query && !parts.query->empty()) || (parts.fragment && !parts.fragment->empty()))
        throw ValueError(field + " must not contain query or fragment data");
    return std::string(uri);
}

std::string validate_credential_reference(std::string_view reference) {
    auto provider_locator = [&] {
        std::size_t colon = reference.find(':');
        if (colon == std::string_view::npos || colon < 2 || colon > 32) return false;
        std::string_view word = reference.substr(0, colon);
        if (!(word[0] >= 'a' && word[0] <= 'z')) return false;
        for (char c : word)
            if (!((c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '_' || c == '.' || c == '-')) return false;
        std::string_view value = reference.substr(colon + 1);
        if (value.empty()) return false;
        for (char32_t c : text::decode(value))
            if (text::is_space(c) || c == '/' || c == '?' || c == '#' || c == '@') return false;
        return true;
    };
    auto scoped_name = [&] { return is_portable_component(reference); };
    if (!text::is_valid_utf8(reference) || text::length(reference) > 1024 ||
        !(provider_locator() || scoped_name()))
        throw ValueError("credential reference must be an opaque provider locator");
    if (redact_sensitive_text(reference) != reference)
        throw ValueError("credential reference must not contain credential material");
    return std::string(reference);
}

std::string validate_nonsecret_text(std::string_view text, std::string_view field_name) {
    if (redact_sensitive_text(text) != text)
        throw ValueError(std::string(field_name) + " must not contain credential material");
    return std::string(text);
}

std::optional<char32_t> unsafe_process_character(std::string_view value) {
    for (char32_t c : text::decode(value)) {
        if (c == 0) return c;
        const std::string category = text::general_category(c);
        if (category == "Cf" || category == "Cs" || category == "Zl" || category == "Zp") return c;
    }
    return std::nullopt;
}

std::string validate_process_text(std::string_view value, std::string_view label, bool allow_empty) {
    if ((!allow_empty && value.empty()) || !text::is_valid_utf8(value))
        throw ValueError(std::string(label) + " is missing or invalid");
    if (auto c = unsafe_process_character(value))
        throw ValueError(std::string(label) + " contains unsupported control character " + code_point_text(*c));
    return std::string(value);
}

std::string validate_process_json(const Json& value, std::string_view label, bool allow_empty) {
    if (!value.is_string()) throw ValueError(std::string(label) + " is missing or invalid");
    return validate_process_text(std::string_view(value.as_string()), label, allow_empty);
}

std::string validate_portable_relative_path(std::string_view value, std::string_view label) {
    const ValueError refused(std::string(label) + " must be a normalized portable relative path");
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = value.find('/', start);
        components.push_back(value.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                   : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (components.size() > 32) throw refused;
    for (std::string_view c : components)
        if (!is_portable_component(c)) throw refused;
    return std::string(value);
}

}  // namespace quvela
