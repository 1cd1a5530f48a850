// The argument codec of providers that take one command-line text (Azure
// Batch): the whole argument vector as unpadded base64url of its compact
// UTF-8 JSON array.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quvela::worker {

inline constexpr std::size_t ENCODED_ARGV_JSON_LIMIT = 65536;
// 65536 × 4 / 3 rounded down, plus 4.
inline constexpr std::size_t ENCODED_ARGV_TEXT_LIMIT = 87385;
inline constexpr std::size_t DECODED_ARGV_ITEM_LIMIT = 4096;

std::string encode_argv(const std::vector<std::string>& items);
std::vector<std::string> decode_argv(const std::string& payload);

}  // namespace quvela::worker
