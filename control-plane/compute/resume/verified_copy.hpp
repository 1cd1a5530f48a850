// The blocking half of the verified local copy: confine both paths to their
// roots, copy through an exclusive temporary sibling, check its SHA-256 and
// only then rename it over the destination and sync its directory. Run it on
// the worker pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quvela::compute {

struct VerifiedCopy {
    std::filesystem::path destination;  // resolved
    std::uint64_t bytes = 0;            // the destination's size after the rename
};

// `expected_sha256` in either case; empty or absent: the source's digest taken
// before the copy. Throws PathOutsideRootError, FileError (source missing or
// not a regular file) or ChecksumMismatchError; on any of these failures the
// destination is untouched and no temporary is left behind. A directory that
// cannot be synced after the rename is a FileError too, with the verified
// file already in place.
VerifiedCopy copy_verified_file(const std::filesystem::path& source_root,
                                const std::filesystem::path& destination_root,
                                const std::filesystem::path& source,
                                const std::filesystem::path& destination,
                                const std::optional<std::string>& expected_sha256);

}  // namespace quvela::compute
