// What the transfer helper keeps on the volume besides the stages: the
// resumable upload state of each upload identity below ".quvela-upload"
// (the partial archive and its marker) and the marker that binds a stage
// directory to the archive it was unpacked from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "portable/json.hpp"

namespace quvela::transfer {

inline constexpr std::string_view STAGE_MARKER_NAME = ".quvela-stage.json";
inline constexpr std::string_view UPLOAD_STATE_DIRECTORY = ".quvela-upload";
inline constexpr std::string_view SCHEMA_VERSION = "1.0";

struct UploadStatePaths {
    std::filesystem::path state_root;
    std::filesystem::path partial;  // <key>.partial
    std::filesystem::path marker;   // <key>.json
    std::filesystem::path temporary;  // <key>.tmp
};

// The state of one upload identity (subpath, archive size, archive digest)
// below the resolved root; checks the size and the digest's form.
UploadStatePaths upload_state_paths(const std::filesystem::path& root, std::string_view subpath, std::int64_t archive_size,
                                    std::string_view archive_sha256);

// Canonical JSON (sorted keys, no blanks) of the markers.
std::string stage_marker(std::int64_t archive_size, std::string_view archive_sha256, std::string_view manifest_sha256);
std::string upload_marker(std::int64_t archive_size, std::string_view archive_sha256, std::string_view manifest_sha256,
                          std::string_view subpath);

// The parsed marker holds exactly the members of `expected` (a marker text
// made above) with equal values.
bool marker_matches(const Json& marker, const std::string& expected);

// The upload marker written once through <key>.tmp: 0600, synced, renamed.
void write_upload_marker(const UploadStatePaths& paths, std::string_view content);
// A new file in a tree about to be published, synced.
void write_new_file(const std::filesystem::path& path, std::string_view content);

}  // namespace quvela::transfer
