/*
 * Turns UTF-8 into code points and refuses text that is ill-formed or holds a NUL or a character
 * from UNSAFE_PROCESS_RANGES. validate_process_text checks the encoding first, because
 * unsafe_process_character also returns nothing when it meets an ill-formed byte.
 */
#include "portable/process_text.hpp"

#include <algorithm>
#include <cstdio>

#include "portable/errors.hpp"
#include "portable/process_text_ranges.hpp"
#include "portable/utf8.hpp"

namespace quvela::worker {

namespace {

// The next code point of valid UTF-8 at `at`, or nothing (shortest forms
// only, no surrogates, at most U+10FFFF).
std::optional<char32_t> next(std::string_view text, std::size_t& at) {
    const auto decoded = utf8::decode(text, at);
    if (!decoded) return std::nullopt;
    at += decoded->size;
    return decoded->code_point;
}

}  // namespace

// The binary search finds the first range whose last is not below c, so the ranges must be sorted
// and disjoint. With 10-20 and 30-40, 25 lands on the second and fails because 30 is above it.
bool is_unsafe_process_character(char32_t c) {
    const auto* end = std::end(UNSAFE_PROCESS_RANGES);
    const auto* found = std::lower_bound(std::begin(UNSAFE_PROCESS_RANGES), end, c,
                                         [](const CodePointRange& r, char32_t v) { return r.last < v; });
    return found != end && found->first <= c;
}

bool is_valid_utf8(std::string_view text) { return utf8::is_valid(text); }

std::u32string code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t at = 0; at < text.size();) {
        if (const auto c = next(text, at)) {
            out.push_back(*c);
        } else {
            // An ill-formed byte becomes a lone surrogate, 0xFF giving U+DCFF. Valid text decodes
            // to no surrogates, so the two cannot be confused.
            out.push_back(0xDC00 + static_cast<unsigned char>(text[at]));
            ++at;
        }
    }
    return out;
}

std::optional<char32_t> unsafe_process_character(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto c = next(text, at);
        if (!c) return std::nullopt;
        if (*c == 0 || is_unsafe_process_character(*c)) return c;
    }
    return std::nullopt;
}

void validate_process_text(std::string_view text, std::string_view label) {
    if (!is_valid_utf8(text)) refuse(std::string(label) + " is missing or invalid");
    if (const auto c = unsafe_process_character(text)) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(*c));
        refuse(std::string(label) + " contains unsupported control character " + code);
    }
}

void append_utf8(std::string& out, char32_t c) { utf8::append(out, c); }

}  // namespace quvela::worker
