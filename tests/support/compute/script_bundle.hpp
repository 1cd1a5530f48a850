// The smallest job bundle a backend can run, for tests of execution: a
// manifest naming the bundle and an entry script, run as "python3
// workflow/entrypoint.py" in the stage directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "compute/protocol/contract.hpp"
#include "core/digest.hpp"
#include "portable/json.hpp"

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

// A script bundle whose job writes each (relative name, content) of
// `outputs`, says so in a line, and lists them in its result manifest, as a
// cloud worker uploads them.
inline JobBundle writing_bundle(const std::filesystem::path& bundles,
                                const std::vector<std::pair<std::string, std::string>>& outputs) {
    std::string script = "import hashlib, json, os\nartifacts = []\n";
    for (const auto& [name, content] : outputs) {
        const std::string text = write_json(Json(content));
        script += "os.makedirs(os.path.dirname('" + name + "') or '.', exist_ok=True)\n";
        script += "open('" + name + "', 'w').write(" + text + ")\n";
        script += "artifacts.append({'path': '" + name + "', 'size_bytes': len(" + text +
                  ".encode()), 'sha256': hashlib.sha256(" + text + ".encode()).hexdigest()})\n";
    }
    script += "print('wrote', len(artifacts), 'artifacts', flush=True)\n"
              "json.dump({'schema_version': '1.0', 'status': 'succeeded', 'artifacts': artifacts}, "
              "open('result-manifest.json', 'w'))\n";
    return script_bundle(bundles, script);
}

// A script bundle whose job says it works and then sleeps for two minutes,
// until it is canceled.
inline JobBundle working_bundle(const std::filesystem::path& bundles) {
    return script_bundle(bundles, "import time\nprint('working', flush=True)\ntime.sleep(120)\n");
}

}  // namespace quvela::compute::testing
