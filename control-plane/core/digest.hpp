// SHA-256, the one digest the system stores and checks: of bytes in memory,
// of a file by path, and of an open descriptor, streamed in chunks; digests
// are written as 64 lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quvela {

inline constexpr std::size_t SHA256_CHUNK_BYTES = 1048576;

// A running SHA-256 over bytes fed in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest of everything fed so far; the object is spent afterwards.
    std::string hex();

private:
    void* context_;
};

std::string sha256_hex(std::string_view bytes);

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
