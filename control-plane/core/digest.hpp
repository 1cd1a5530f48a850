// SHA-256 (portable/sha256.hpp) of a file by path and of an open
// descriptor, streamed in chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "portable/sha256.hpp"

namespace quvela {

inline constexpr std::size_t SHA256_CHUNK_BYTES = 1048576;

// What a descriptor holds from `offset` to its end, read with pread so the
// descriptor's own offset stays where it was; `size` counts the bytes read.
struct DescriptorDigest {
    std::int64_t size = 0;
    std::string sha256;
};
// Throws FileError naming `path` (only used in the message) when a read fails.
DescriptorDigest sha256_descriptor(int fd, const std::filesystem::path& path = {},
                                   std::size_t chunk_bytes = SHA256_CHUNK_BYTES);

// The file's bytes, read in chunks of the given size (links are followed).
// Throws FileError when the file cannot be opened or read.
std::string sha256_file(const std::filesystem::path& path, std::size_t chunk_bytes = SHA256_CHUNK_BYTES);

}  // namespace quvela
