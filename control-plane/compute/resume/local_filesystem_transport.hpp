// The one ArtifactTransport: a copy from one local root to another that
// replaces its target in one rename, and only after the copy's SHA-256
// matched. The copy runs on the worker pool.
#pragma once

#include <filesystem>

#include "compute/protocol/contract.hpp"

namespace quvela::compute {

class LocalFilesystemTransport : public ArtifactTransport {
public:
    struct Roots {
        std::filesystem::path source_root;
        std::filesystem::path destination_root;
    };
    // Both roots are made absolute and canonical here ("~" expanded, links
    // resolved), so a later change of a link does not move them.
    explicit LocalFilesystemTransport(const Roots& roots);

    const std::filesystem::path& source_root() const { return source_root_; }
    const std::filesystem::path& destination_root() const { return destination_root_; }

    // The source must be a regular file strictly below the source root, the
    // destination strictly below the destination root.
    asio::awaitable<SyncResult> copy_verified(std::filesystem::path source, std::filesystem::path destination,
                                              std::optional<std::string> expected_sha256 = std::nullopt) override;

private:
    std::filesystem::path source_root_;
    std::filesystem::path destination_root_;
};

}  // namespace quvela::compute
