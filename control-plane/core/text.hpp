// Unicode text in the control plane is UTF-8. Lengths and cuts count code
// points and never split a sequence; the character classes and case mappings
// follow CPython's str methods (ICU underneath) so that checks give the same
// answers here and in the Python that runs on compute targets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quvela::text {

bool is_valid_utf8(std::string_view text);
// Valid UTF-8 as it is; otherwise each bad byte replaced by U+FFFD (the
// bytes after it are read again, they may start a valid sequence): how
// bytes from a child, a file or a peer become text.
std::string to_valid_utf8(std::string_view bytes);
// Throws ValueError naming `what` when text is not valid UTF-8.
void require_utf8(std::string_view text, std::string_view what = "text");

// Code points of valid UTF-8 (behaviour on invalid input: each bad byte is
// taken as one code point U+FFFD).
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view code_points);
std::string encode(char32_t code_point);

std::size_t length(std::string_view text);  // in code points
// The first `count` code points (never inside a sequence).
std::string_view cut(std::string_view text, std::size_t count);

// Python str.isspace for one code point, and str.strip/lstrip/rstrip with no
// argument. Invalid bytes are never white space and are kept as they are.
bool is_space(char32_t c);
std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);
// Python str.isspace of a whole text (false for empty text).
bool is_space(std::string_view text);

// Python str.lower / upper / casefold (full mappings: "ß".upper() == "SS";
// root locale, so "I" lowers to "i" whatever the process locale). Bad bytes
// of invalid UTF-8 come out as U+FFFD.
std::string lower(std::string_view text);
std::string upper(std::string_view text);
std::string casefold(std::string_view text);

// Python str.isdigit / isalnum / isalpha / isdecimal / isnumeric (false for
// empty or invalid text). Digits are ICU numeric type decimal or digit;
// numeric is any numeric type; letters are categories Lu Ll Lt Lm Lo.
bool is_digit(std::string_view text);
bool is_alnum(std::string_view text);
bool is_alpha(std::string_view text);
bool is_decimal(std::string_view text);
bool is_numeric(std::string_view text);
bool is_digit(char32_t c);
bool is_alnum(char32_t c);
bool is_alpha(char32_t c);
bool is_decimal(char32_t c);
bool is_numeric(char32_t c);

// Unicode general category as its two-letter name ("Cc", "Cf", "Lu", ...).
std::string general_category(char32_t c);

// ASCII-only helpers for protocol text.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

std::vector<std::string> split(std::string_view text, char separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Constant-time comparison of two byte strings (length may leak).
bool constant_time_equal(std::string_view a, std::string_view b);

// Lower-case hexadecimal of bytes.
std::string hex_lower(std::string_view bytes);

}  // namespace quvela::text
