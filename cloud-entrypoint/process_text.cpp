/*
 * Decodes UTF-8 strictly and searches the decoded text for code points that may not reach a
 * process. One decoder, which moves the caller's index only on success, drives the validity check,
 * the search and the lenient conversion to code points, so they agree on what counts as valid. The
 * validity check has to come before the search, because the search ends without a finding at the
 * first malformed byte.
 */
#include "process_text.hpp"

#include <algorithm>
#include <cstdio>

#include "portable/errors.hpp"
#include "process_text_ranges.hpp"

namespace quvela::worker {

namespace {

// The next code point of valid UTF-8 at `at`, or nothing (shortest forms
// only, no surrogates, at most U+10FFFF).
std::optional<char32_t> next(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // Leads 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
        // C3 A9 gives 3 here, then 3 << 6 | 0x29 = U+00E9.
        length = 2, c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, c = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 assembles to 0, ED A0 80 to the
    // surrogate U+D800 and F4 90 80 80 to 0x110000.
    if ((length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (length == 4 && (c < 0x10000 || c > 0x10FFFF)))
        return std::nullopt;
    at += length;
    return c;
}

}  // namespace

bool is_unsafe_process_character(char32_t c) {
    const auto* end = std::end(UNSAFE_PROCESS_RANGES);
    // Finds the first range that does not end before c, which needs a sorted table without
    // overlaps; c is inside it only if the range also starts at or before c.
    const auto* found = std::lower_bound(std::begin(UNSAFE_PROCESS_RANGES), end, c,
                                         [](const CodePointRange& r, char32_t v) { return r.last < v; });
    return found != end && found->first <= c;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();)
        if (!next(text, at)) return false;
    return true;
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t at = 0; at < text.size();) {
        if (const auto c = next(text, at)) {
            out.push_back(*c);
        } else {
            // Bytes below 0x80 always decode, so the result starts at U+DC80. Only one byte is
            // consumed, and decoding resumes right after it.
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
