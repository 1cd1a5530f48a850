// Base64 (RFC 4648) in its standard and URL alphabets, decoded strictly: the
// text is a whole number of four-character groups of the alphabet, "="
// only as the padding of the last group, and the unused bits of a padded
// group zero, so that one text stands for one byte string. Nothing else is
// skipped or accepted, unlike OpenSSL's decoder; only where a format folds
// its data into lines (a kubeconfig's certificate data) may line breaks
// stand between the characters. Also the unpadded URL form that JWTs and
// the worker's encoded argument vector carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quvela {

enum class Base64Alphabet { standard, url };
// Whether CR and LF may stand anywhere in the text (they are skipped).
enum class Base64LineBreaks { refused, skipped };

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard);
// Appends the decoded bytes to `out`; false (with `out` as it was) when the
// text is not strict base64.
bool base64_decode_append(std::string_view text, std::string& out,
                          Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64LineBreaks line_breaks = Base64LineBreaks::refused);
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
                                         Base64LineBreaks line_breaks = Base64LineBreaks::refused);

// The URL alphabet without the padding, and its inverse: strict once padded
// (text that holds "=" or a lone character of a group is refused).
std::string base64url_unpadded(std::string_view bytes);
std::optional<std::string> base64url_unpadded_decode(std::string_view text);

}  // namespace quvela
