// What the stage workspaces' tests and benches share: the record of a
// bundle directory (its manifest's digest in upper case, as bundles are
// handed over), a small bundle written for a test, and the fetches that a
// link on the way must stop.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "compute/cloud/stage.hpp"
#include "core/digest.hpp"
#include "support/error_text.hpp"
#include "support/file_text.hpp"
#include "support/run_loop.hpp"
#include "core/text.hpp"

namespace quvela::cloud::testing {

inline compute::JobBundle bundle_at(const std::filesystem::path& root) {
    compute::JobBundle b;
    b.root = root.string();
    b.manifest_path = (root / "manifest.json").string();
    b.manifest_sha256 = text::upper(sha256_file(root / "manifest.json"));
    return b;
}

// A manifest and `files` (relative name to bytes) below `root`.
inline compute::JobBundle write_bundle(const std::filesystem::path& root,
                                       const std::map<std::string, std::string>& files) {
    quvela::testing::write_file(root / "manifest.json", "{\"manifest\": 1}");
    for (const auto& [name, bytes] : files) quvela::testing::write_file(root / name, bytes);
    return bundle_at(root);
}

// A fetch into a directory below `scratch` where a link leads out, at the
// file's own place or at a directory on its way, is refused and makes
// nothing where the link points.
template <class Workspace>
void expect_linked_destinations_refused(Workspace& workspace, const compute::cloud::CloudStage& staged,
                                        const std::filesystem::path& scratch) {
    namespace fs = std::filesystem;
    const fs::path linked = scratch / "linked";
    fs::create_directories(linked);
    fs::create_directories(scratch / "outside");
    fs::create_symlink(scratch, linked / "result-manifest.json");
    fs::create_symlink(scratch / "outside", linked / "traj");
    for (const std::string name : {"result-manifest.json", "traj/sub/big.xtc"}) {
        SCOPED_TRACE(name);
        const compute::ArtifactSelection one{.logical_names = {name}};
        EXPECT_EQ(quvela::testing::failure<std::exception>(
                      [&] { quvela::testing::run(workspace.fetch_files(staged, one, linked)); }),
                  "artifact destination escapes the selected directory");
    }
    EXPECT_FALSE(fs::exists(scratch / "outside" / "sub"));
}

}  // namespace quvela::cloud::testing
