// The smallest job bundle a backend can run, for tests of execution: a
// manifest naming the bundle and an entry script, run as "python3
// workflow/entrypoint.py" in the stage directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "compute/contract.hpp"
#include "digest.hpp"

namespace quvela::compute::testing {

// Written into a new folder below `bundles`; a fresh attempt id each time.
inline JobBundle script_bundle(const std::filesystem::path& bundles, const std::string& script) {
    JobBundle b;
    b.run_spec_id = Uuid::random_v4();
    b.id = b.run_spec_id;
    b.attempt_id = Uuid::random_v4();
    const std::filesystem::path root = bundles / b.id.str();
    std::filesystem::create_directories(root / "workflow");
    std::ofstream(root / "manifest.json") << "{\"bundle\":\"" << b.id.str() << "\"}";
    std::ofstream(root / "workflow/entrypoint.py") << script;
    b.root = root.string();
    b.manifest_path = (root / "manifest.json").string();
    b.manifest_sha256 = sha256_file(root / "manifest.json");
    b.command.executable = "python3";
    b.command.arguments = {"workflow/entrypoint.py"};
    return domain::build(b);
}

}  // namespace quvela::compute::testing
