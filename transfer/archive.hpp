// The deterministic archive of the volume transfer: gzip (level 9, time 0,
// no name) around a POSIX pax tar of regular files only, their names in
// code-point order, owners and times zeroed. The same files give the same
// bytes on every run of one build, so a repeated staging of a bundle
// reproduces the digest its stage marker records. Also the path rules that
// keep names inside the volume and the destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quvela::transfer {

inline constexpr std::size_t MAX_FILES = 100000;
inline constexpr std::int64_t MAX_ARCHIVE_BYTES = std::int64_t{1} << 40;
inline constexpr std::int64_t MAX_UNPACKED_BYTES = std::int64_t{1} << 41;
inline constexpr std::size_t CHUNK_BYTES = 49152;
inline constexpr std::size_t FILE_PIECE_BYTES = 1048576;
// Names of the helper's own files; no archive member may carry one.
inline constexpr std::string_view RESERVED_PREFIX = ".quvela-";

// Non-empty, relative, no NUL, no empty, "." or ".." component, no trailing
// "/": the value error "PVC transfer path must be normalized and relative"
// otherwise.
void check_safe_relative(std::string_view name);
// The name's "/"-separated components (the name has passed the rule).
std::vector<std::string> path_components(std::string_view name);

// `root` resolved joined with `subpath`: its parent resolves at or below the
// root and it is no symbolic link itself. Returned unresolved.
std::filesystem::path contained(const std::filesystem::path& root, std::string_view subpath);

struct ArchiveDigest {
    std::int64_t size = 0;
    std::string sha256;
};

// Writes the archive of `names` (relative to `root`) to `destination`.
ArchiveDigest create_archive(const std::filesystem::path& root, const std::vector<std::string>& names,
                             const std::filesystem::path& destination);

// Checks every member, then writes each one into `destination` through an
// exclusive temporary sibling and one rename. Returns the targets in
// archive order.
std::vector<std::filesystem::path> extract_archive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& destination);

// The size and SHA-256 of a file read whole.
ArchiveDigest file_digest(int fd);

}  // namespace quvela::transfer
