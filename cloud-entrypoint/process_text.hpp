// The guard for text that reaches a process (an argument, an environment
// value): valid UTF-8 without NUL, format (Cf), surrogate, line or paragraph
// separator characters, judged by a table generated from ICU at build time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quvela::worker {

bool is_unsafe_process_character(char32_t c);
// The first unsafe character, scanning from the start; nothing for text that
// holds none. The text must be valid UTF-8.
std::optional<char32_t> unsafe_process_character(std::string_view text);
bool is_valid_utf8(std::string_view text);
// The text's code points; a byte that is not part of valid UTF-8 becomes
// U+DC80 to U+DCFF, as Python decodes the environment.
std::u32string code_points(std::string_view text);
// One code point as UTF-8 (the caller has checked it is a scalar value).
void append_utf8(std::string& out, char32_t c);

// "<label> is missing or invalid" for text that is not UTF-8, "<label>
// contains unsupported control character U+XXXX" for an unsafe character;
// both refusals (WorkerError of kind REFUSED).
void validate_process_text(std::string_view text, std::string_view label);

}  // namespace quvela::worker
