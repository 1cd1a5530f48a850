// The object-store stage of a managed-batch job as both sides read it: the
// control plane writes the stage and reads its outputs, the worker reads
// the stage and writes the outputs. Header-only, with no other dependency.
#pragma once

#include <cstddef>
#include <string_view>

namespace quvela::stage_layout {

// The metadata under which every staged object and every output carries its
// lower-case SHA-256 (S3's "x-amz-meta-" header, Cloud Storage's metadata).
inline constexpr std::string_view METADATA_SHA256_KEY = "quvela-sha256";
// The same on Blob storage: Blob metadata names must be C# identifiers, so
// the hyphen is an underscore there (the service refuses the hyphen as
// InvalidMetadata).
inline constexpr std::string_view AZURE_METADATA_SHA256_KEY = "quvela_sha256";

// The stage index `stage.json`: its schema, its largest size, and the most
// files it lists (a result manifest is held to the same count).
inline constexpr std::string_view STAGE_INDEX_SCHEMA_VERSION = "1.0";
inline constexpr std::size_t STAGE_INDEX_MAX_BYTES = 16777216;
inline constexpr std::size_t STAGE_INDEX_MAX_FILES = 100000;

}  // namespace quvela::stage_layout
