// The bundle builder: compiles one validated RunSpec into an immutable job
// bundle (run specification, copied inputs, workflow configuration, generated
// entry script, runtime files and a manifest binding them by size and
// SHA-256), assembled in a hidden ".partial" sibling and renamed into place
// once. Building the same run again re-verifies and returns the existing
// bundle, so every caller sees the same bytes and the same manifest digest.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"
#include "portable/json.hpp"
#include "workflows/compiler.hpp"

namespace quvela::compute {
struct JobBundle;
}

namespace quvela::workflows {

// The resource paths a workflow's bundle carries, in copy order, as the
// catalogue lists them (empty for a workflow without a bundle compiler). The provenance module's resource path
// is PROVENANCE_RESOURCE; it lands in the bundle as PROVENANCE_BUNDLE_PATH.
const std::vector<std::string>& workflow_runtime_files(std::string_view workflow_id);
inline constexpr std::string_view PROVENANCE_RESOURCE = "quvela/workflows/provenance.py";
inline constexpr std::string_view PROVENANCE_BUNDLE_PATH = "workflow/provenance.py";

// Every resource path that any workflow copies, first occurrences kept: the
// resources the control plane must carry.
const std::vector<std::string>& all_runtime_files();

// The resource root: the one installed beside the running program, else the
// one this build made from the source tree's resources/.
std::filesystem::path default_resource_root();

// The bundle command every backend starts in the bundle root.
Json bundle_command_json();

// The structure file of a PDB identifier as the structure service served it.
struct FetchedStructure {
    std::string file_name;   // "6EQE.cif" or "6EQE.pdb"
    std::string bytes;
    std::string source_url;  // where it came from, kept in the manifest
};
// Fetches the structure of a PDB identifier; throws OrchestrationError with
// a sentence that names the identifier when it cannot.
using StructureFetch = std::function<FetchedStructure(const std::string& identifier)>;

// Whether `bytes` read as a coordinate file of the format that `file_name`
// ends with (".cif": mmCIF with an atom_site table, else PDB): at least one
// ATOM or HETATM record with three coordinates.
bool readable_structure(std::string_view file_name, std::string_view bytes);

// What the record-free core needs to build one bundle.
struct BundlePlan {
    Json run_spec;                // the validated RunSpec's JSON form
    std::string workflow_script;  // the catalogue's entry script of the workflow
    std::string quvela_version;
    // Compiles workflow/config.json from logical name -> staged value.
    std::function<Json(const std::map<std::string, std::string>&)> configure;
    // Reads an existing manifest's command as a command record and returns
    // its JSON form (its validation error fails the reuse); none: as is.
    std::function<Json(const Json&)> read_command;
    // Set for a real run: each "pdb:" input is fetched into the bundle, so
    // that the workflow reads a file bound by its digest like any other.
    // Other modes run no science and pass the identifier as it is.
    StructureFetch fetch_structure;
};

struct BuiltBundle {
    std::filesystem::path root;
    std::filesystem::path manifest_path;
    std::string manifest_sha256;  // lower-case hex of the manifest.json bytes
};

// Builds, or re-verifies and reuses, the bundle of plan.run_spec under
// output_root (both roots already absolute and resolved). Also removes
// ".partial" directories of the same run that a dead build left behind.
BuiltBundle build_bundle_directory(const std::filesystem::path& output_root,
                                   const std::filesystem::path& source_root, const BundlePlan& plan);

// Removes the bundle named `run_spec_id`; false when there is none.
bool discard_bundle_directory(const std::filesystem::path& output_root, std::string_view run_spec_id);

class BundleBuilder {
public:
    // Both roots are made absolute with "~" expanded and links resolved; the
    // output root (the data directory's bundles folder) is created when
    // missing. The source root holds quvela/, scripts/ and execution/.
    // Without `fetch_structure`, "pdb:" inputs pass as bare identifiers in
    // every mode.
    explicit BundleBuilder(std::filesystem::path output_root, WorkflowCompiler compiler = WorkflowCompiler(),
                           std::filesystem::path source_root = default_resource_root(),
                           StructureFetch fetch_structure = {});

    // Validates, then builds or re-verifies the bundle keyed by the run's id.
    // Blocking (hashing and copying): callers run it on the worker pool.
    compute::JobBundle build(const domain::RunSpec& run_spec) const;

    // Removes an unconsumed bundle: true when one was removed.
    bool discard(const Uuid& run_spec_id) const;

    static const std::vector<std::string>& runtime_files() { return all_runtime_files(); }

    const std::filesystem::path& output_root() const { return output_root_; }
    const std::filesystem::path& source_root() const { return source_root_; }

private:
    std::filesystem::path output_root_;
    WorkflowCompiler compiler_;
    std::filesystem::path source_root_;
    StructureFetch fetch_structure_;
};

}  // namespace quvela::workflows
