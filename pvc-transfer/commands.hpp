// The sub-commands of quvela-pvc-transfer, the helper that places job bundles
// on a Kubernetes volume claim as immutable stage directories and streams
// results back, one short process per exec call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "transfer/line_stream.hpp"

namespace quvela::pvc {

// Where a receive works on the volume: "quvela-pvc-receive-", the stage id,
// "-" and six random characters, beside the stage directory.
inline constexpr std::string_view RECEIVE_PREFIX = "quvela-pvc-receive-";

struct ReceiveStatus {
    bool complete = false;
    std::int64_t offset = 0;
};

ReceiveStatus receive_status(const std::filesystem::path& root, const std::string& subpath,
                             const std::string& manifest_sha256, std::int64_t archive_size,
                             const std::string& archive_sha256);

// True when the stage already held this bundle (nothing was written).
bool receive(const std::filesystem::path& root, const std::string& subpath, const std::string& manifest_sha256,
             std::optional<std::int64_t> archive_size, const std::optional<std::string>& archive_sha256,
             transfer::LineReader& input);

void send(const std::filesystem::path& root, const std::string& subpath, const std::string& selection,
          transfer::LineWriter& output);

void cleanup(const std::filesystem::path& root, const std::string& subpath);

}  // namespace quvela::pvc
