// UTF-8 as the control plane and the programs that run on targets read and
// write it: one decoder, one validity check, one encoder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quvela::utf8 {

struct Decoded {
    char32_t code_point;
    std::size_t size;  // bytes the sequence takes, 1 to 4
};

// The code point that starts at `at`, or nothing when the bytes there are not
// a whole valid sequence: overlong forms, surrogates, values beyond U+10FFFF
// and truncated sequences are invalid.
std::optional<Decoded> decode(std::string_view text, std::size_t at);

bool is_valid(std::string_view text);

// One code point as UTF-8; a surrogate or a value beyond U+10FFFF is written
// as U+FFFD.
void append(std::string& out, char32_t c);

}  // namespace quvela::utf8
