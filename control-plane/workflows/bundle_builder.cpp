/*
 * Turns a checked run spec into a directory on disk that holds everything the run needs, bound
 * together by a manifest of SHA-256 digests. A new bundle is filled under a partial directory,
 * synced, and only then renamed to the run's id, so the final name appears once the content is
 * complete. Inputs are staged before the configuration is written, because the configuration is
 * built from the paths that staging yields. If the run's id is already taken in the output root,
 * nothing is rebuilt: the entry is checked against the plan and its own manifest, and is either
 * returned or refused with an exception.
 */
#include "workflows/bundle_builder.hpp"
#include "workflows/input_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "compute/protocol/contract_records.hpp"
#include "domain/records.hpp"
#include "core/errors.hpp"
#include "core/file_uri.hpp"
#include "core/files.hpp"
#include "core/digest.hpp"
#include "core/fs_guards.hpp"
#include "core/guards.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "workflows/compiler.hpp"
#include "workflows/config_builders.hpp"
#include "workflows/entry_templates.hpp"
#include "workflows/registry.hpp"

namespace quvela::workflows {
namespace fs = std::filesystem;

namespace {


// --------------------------------------------------------------- digests, io

// A new file (never an existing one), written; synced with the bundle.
void write_new_file(const fs::path& path, std::string_view bytes, files::TreeSync& batch) {
    if (!files::write_exclusive(path, bytes, 0644, &batch)) {
        // A false return carries no errno of its own to rely on, so the reason is set by hand
        // before the error is built from it.
        errno = EEXIST;
        throw errno_error("cannot create", path, errno);
    }
}

// Every file written below `root` and every directory (root itself
// included) synced, so that the rename publishes a bundle whose entries are
// all on disk.
void sync_tree(const fs::path& root, files::TreeSync& batch) {
    // Files joined the batch when they were written, so the walk adds directories alone. The
    // iterator does not visit its own starting point, which is why the root is added separately
    // afterwards.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_directory() && !entry.is_symlink()) batch.add_directory(entry.path());
    batch.add_directory(root);
    batch.sync();
}

// The type of the entry itself, not of a link's target: a symbolic link gives false, and so does a
// missing or unreadable path, since the error code overload reports these through the type instead
// of throwing.
bool is_regular_nofollow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Used on digests before they are compared, so that one given in upper-case hex still matches.
std::string lower(std::string_view text) { return text::ascii_lower(text); }

// The one text form for everything written as JSON here. Reuse compares the stored run spec byte
// for byte with this output, so a change of format makes existing bundles fail that comparison.
std::string canonical(const Json& value) { return write_json(value, JsonFormat::canonical_utf8()); }

// The path is relative to the bundle, because reuse joins it to the bundle's root when it hashes
// the file again.
Json file_record(const std::string& path, std::int64_t size, const std::string& sha256) {
    return Json::object({{"path", path}, {"sha256", sha256}, {"size_bytes", size}});
}

// ------------------------------------------------------------- input staging

struct StagedInputs {
    // One record for each staged input, in the run spec's order; they become the manifest's
    // "inputs".
    JsonArray records;
    std::map<std::string, std::string> values;  // logical name -> configuration value
};

// The bare identifier of a pdb reference: the path, or the authority when the
// path is empty (pdb:6EQE and pdb://6EQE both give 6EQE).
std::string pdb_identifier(std::string_view uri) {
    // For pdb:6EQE#x the rest is "6EQE#x", there is no authority, and the cut at '#' leaves 6EQE.
    // Without a '?' or '#', find_first_of gives npos and substr keeps the whole rest.
    std::string_view rest = uri.substr(uri.find(':') + 1);
    const std::string_view authority = take_uri_authority(rest);
    const std::size_t end = rest.find_first_of("?#");
    const std::string_view path = rest.substr(0, end);
    return std::string(path.empty() ? authority : path);
}

// A missing member and an explicit null read the same, so callers need a single type test. The
// result points into `value` or at the static null, so `value` must outlive it.
const Json& member_or_null(const Json& value, std::string_view key) {
    static const Json null;
    const Json* found = value.find(key);
    return found ? *found : null;
}

// A fetched structure written into the bundle like a copied input, with the
// address it came from beside its digest.
void stage_fetched_structure(const Json& input, Json record, const std::string& identifier,
                             const StructureFetch& fetch, const fs::path& bundle, StagedInputs& staged,
                             files::TreeSync& batch) {
    const std::string& name = input.at("logical_name").as_string();
    const FetchedStructure fetched = fetch(identifier);
    // The name comes from the fetch and becomes a path component below, so it is checked before
    // anything is written. Refusing a leading dot also rules out "." and "..".
    if (fetched.file_name.empty() || fetched.file_name.front() == '.' ||
        fetched.file_name.find('/') != std::string::npos)
        throw ValueError("fetched structure file name is unsafe");
    if (!readable_structure(fetched.file_name, fetched.bytes))
        throw OrchestrationError("The file served for PDB entry " + identifier + " (" + fetched.source_url +
                                 ") is not a readable structure. Choose a local PDB/mmCIF structure instead.");
    const std::string digest = sha256_hex(fetched.bytes);
    // The declared digest is optional: without one the fetched bytes are accepted as served and
    // their own digest is recorded.
    const Json& declared_sha = member_or_null(input, "sha256");
    if (declared_sha.is_string() && lower(declared_sha.as_string()) != digest)
        throw OrchestrationError("The structure served for PDB entry " + identifier +
                                 " does not match the SHA-256 the run was given.");
    const fs::path folder = bundle / "inputs" / name;
    // Plain mkdir is deliberate in effect: "inputs" was made during assembly, and a second input
    // with the same logical name fails here with EEXIST instead of sharing the folder.
    if (::mkdir(folder.c_str(), 0755) != 0) throw errno_error("cannot create", folder, errno);
    write_new_file(folder / fetched.file_name, fetched.bytes, batch);
    const std::string bundle_path = "inputs/" + name + "/" + fetched.file_name;
    record = record.with("bundle_path", bundle_path)
                 .with("retrieved_from", fetched.source_url)
                 .with("sha256", digest)
                 .with("size_bytes", static_cast<std::int64_t>(fetched.bytes.size()));
    staged.values[name] = bundle_path;
    staged.records.push_back(record);
}

// An input takes one of three ways: a pdb reference is fetched when a fetcher is given, a
// reference with another scheme is passed on without a copy, and a file is copied in. Each way
// adds one record and one configuration value under the logical name.
void stage_input(const Json& input, const fs::path& bundle, StagedInputs& staged, files::TreeSync& batch,
                 const StructureFetch& fetch_structure) {
    const std::string& name = input.at("logical_name").as_string();
    const std::string& uri = input.at("uri").as_string();
    const Json& declared_sha = member_or_null(input, "sha256");
    // Starts from what the run spec declares. A null bundle_path marks an input that has no copy
    // in the bundle, and reuse then has no file to hash for it.
    Json record = Json::object({{"bundle_path", nullptr},
                                {"logical_name", name},
                                {"sha256", declared_sha},
                                {"size_bytes", member_or_null(input, "size_bytes")},
                                {"source_uri", uri}});
    const std::optional<std::string> scheme = uri_scheme(uri);
    if (scheme == "pdb" && fetch_structure) {
        stage_fetched_structure(input, record, pdb_identifier(uri), fetch_structure, bundle, staged, batch);
        return;
    }
    // A URI without a scheme also lands here, since an empty optional differs from "file". The
    // configuration gets the URI unchanged, or the bare identifier for a pdb reference that is not
    // fetched.
    if (scheme != "file") {
        staged.values[name] = scheme == "pdb" ? pdb_identifier(uri) : uri;
        staged.records.push_back(record);
        return;
    }
    const fs::path given = file_uri_to_path(uri);
    std::error_code ec;
    // Tested on the path as given, because the regular-file test below looks only at the resolved
    // path and would not show that the input itself was a link.
    if (fs::symlink_status(given, ec).type() == fs::file_type::symlink)
        throw WorkflowValidationError({"symbolic-link input is forbidden: " + name});
    const fs::path source = resolve_path(given);
    if (!is_regular_nofollow(source)) {
        // The user's own sentence for it, which the job's log may keep.
        const std::optional<std::string> problem = input_file_problem(name, uri);
        throw OrchestrationError(problem.value_or("Input \"" + name + "\" is not a regular file: " + source.string() + "."));
    }

    const fs::path folder = bundle / "inputs" / name;
    if (::mkdir(folder.c_str(), 0755) != 0) throw errno_error("cannot create", folder, errno);
    const std::string file_name = source.filename().string();
    // The name goes into the manifest and the configuration, which are UTF-8 JSON, while a Linux
    // file name may hold other bytes.
    text::require_utf8(file_name, "input file name");
    const fs::path copy = folder / file_name;
    // One pass: the digest is of the bytes as they were written to the copy
    // (each chunk hashed once write() took it whole, the copy synced before
    // the bundle is published). Hashing the copy again would read those same
    // bytes back from the page cache, not the disk, and only double the cost.
    const files::CopiedFile copied = files::copy_file_hashing(source, copy, 0644, &batch);
    // The copy already exists at this point, but the exception leaves assembly before the rename,
    // so no bundle appears under the run's id.
    if (declared_sha.is_string() && lower(declared_sha.as_string()) != copied.sha256)
        throw WorkflowValidationError({"input checksum mismatch: " + name});
    const std::string copy_sha = copied.sha256;

    const std::string bundle_path = "inputs/" + name + "/" + file_name;
    // The size and digest of the copied bytes replace the declared ones, so the manifest describes
    // the copy.
    record = record.with("bundle_path", bundle_path).with("size_bytes", copied.size).with("sha256", copy_sha);
    staged.values[name] = bundle_path;
    staged.records.push_back(record);
}

// ----------------------------------------------------------- runtime copying

Json copy_runtime_file(const fs::path& source_root, const fs::path& bundle, const std::string& resource,
                       files::TreeSync& batch) {
    const fs::path source = source_root / resource;
    resolved_within(source_root, source);
    if (!is_regular_nofollow(source))
        throw FileError("required workflow runtime file is unavailable: " + resource);
    // One resource is stored under a different path in the bundle. The returned record carries the
    // destination path, since that is where reuse looks for the file.
    const std::string destination_path =
        resource == PROVENANCE_RESOURCE ? std::string(PROVENANCE_BUNDLE_PATH) : resource;
    const fs::path destination = bundle / destination_path;
    resolved_within(bundle, destination);
    // Several runtime files may share a folder, so an existing one is fine here, unlike the folder
    // of an input.
    fs::create_directories(destination.parent_path());
    // The digest of the bytes written, as for inputs.
    const files::CopiedFile copied = files::copy_file_hashing(source, destination, 0644, &batch);
    return file_record(destination_path, copied.size, copied.sha256);
}

// Writes generated text and hashes it from memory; the record it returns has the same shape as
// that of a copied runtime file.
Json text_record(const fs::path& bundle, const std::string& path, std::string_view bytes, files::TreeSync& batch) {
    write_new_file(bundle / path, bytes, batch);
    return file_record(path, static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes));
}

// ------------------------------------------------------------------- reuse

[[noreturn]] void refuse(const std::string& message) { throw ValueError(message); }

// False when the file is missing, is not regular, or has no digest text to compare with; the
// callers turn that into their own refusal.
bool file_has_digest(const fs::path& bundle, const std::string& path, const Json& digest) {
    const fs::path resolved = resolved_within(bundle, bundle / path);
    if (!is_regular_nofollow(resolved) || !digest.is_string()) return false;
    return sha256_file(resolved) == lower(digest.as_string());
}

// A bundle holds nothing but what its manifest binds: a file slipped in
// beside them (a module that shadows one the entry script imports, a stale
// result) would run or be delivered unverified.
void refuse_unexpected_files(const fs::path& bundle, const Json& runtime, const Json& inputs) {
    // These two are not listed in the manifest's own records, so they are expected by name.
    std::set<std::string> expected{"manifest.json", "run-spec.json"};
    // Recorded paths are normalised to the form the directory walk yields:
    // "./workflow/config.json" becomes "workflow/config.json".
    for (const Json& record : runtime.as_array())
        expected.insert(fs::path(record.at("path").as_string()).lexically_normal().generic_string());
    for (const Json& record : inputs.as_array()) {
        const Json& path = member_or_null(record, "bundle_path");
        if (path.is_string()) expected.insert(fs::path(path.as_string()).lexically_normal().generic_string());
    }
    std::vector<std::string> unexpected;
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        // Directories are passed over, so the empty "outputs" and "environment" folders made
        // during assembly do not count as unexpected.
        if (entry.is_directory()) continue;
        const std::string relative = fs::relative(entry.path(), bundle).generic_string();
        if (!expected.count(relative)) unexpected.push_back(relative);
    }
    if (!unexpected.empty()) {
        // Directory order is unspecified; sorting makes the message name the same file each time.
        std::sort(unexpected.begin(), unexpected.end());
        refuse("existing bundle contains an unexpected file: " + unexpected.front());
    }
}

// Checks an existing bundle without changing it. The cheap comparisons of identity and metadata
// come first and the hashing of files later; the first mismatch throws, and the caller gets a
// result only when all checks pass.
BuiltBundle reuse_bundle(const fs::path& bundle, const BundlePlan& plan) {
    const Json& run_spec = plan.run_spec;
    const std::string& run_id = run_spec.at("id").as_string();
    reject_symlinks(bundle);
    const fs::path manifest_path = bundle / "manifest.json";
    if (!is_regular_nofollow(manifest_path)) refuse("existing bundle is incomplete: " + bundle.string());
    const std::string manifest_bytes = files::read_file_nofollow(manifest_path);
    const Json manifest = parse_json(manifest_bytes);
    const Json& m = manifest;

    if (member_or_null(m, "bundle_id") != Json(run_id) || member_or_null(m, "run_spec_id") != Json(run_id))
        refuse("existing bundle belongs to a different RunSpec");
    const fs::path run_spec_path = bundle / "run-spec.json";
    if (!is_regular_nofollow(run_spec_path)) throw FileError("existing bundle RunSpec not found: " + run_spec_path.string());
    const std::string run_spec_bytes = files::read_file_nofollow(run_spec_path);
    if (run_spec_bytes != canonical(run_spec)) refuse("existing bundle RunSpec content mismatch");
    // The bytes already equal this run's spec; this further check ties the manifest to those same
    // bytes.
    const Json& recorded_sha = member_or_null(m, "run_spec_sha256");
    if (!recorded_sha.is_string() || sha256_hex(run_spec_bytes) != recorded_sha.as_string())
        refuse("existing bundle RunSpec checksum mismatch");
    const Json& command = member_or_null(m, "command");
    // With read_command set, the recorded command is read into its typed record and written back
    // before the comparison. The JSON of that record must therefore have exactly the members that
    // bundle_command_json() gives.
    if ((plan.read_command ? plan.read_command(command) : command) != bundle_command_json())
        refuse("existing bundle command mismatch");
    const Json workflow = Json::object({{"id", run_spec.at("workflow_id")},
                                        {"version", run_spec.at("workflow_version")},
                                        {"mode", run_spec.at("mode")}});
    if (member_or_null(m, "workflow") != workflow) refuse("existing bundle workflow metadata mismatch");
    if (member_or_null(m, "quvela_version") != Json(plan.quvela_version))
        refuse("existing bundle Quvela version mismatch");
    if (member_or_null(m, "resources") != run_spec.at("resources")) refuse("existing bundle resource metadata mismatch");
    if (member_or_null(m, "environment") != run_spec.at("environment"))
        refuse("existing bundle environment metadata mismatch");
    if (member_or_null(m, "checkpoint_policy") != run_spec.at("checkpoint_policy"))
        refuse("existing bundle checkpoint policy mismatch");

    const Json& runtime = member_or_null(m, "runtime");
    // An empty list is refused too, because the loop below would then verify nothing. An assembled
    // bundle has at least its configuration and entry script here.
    if (!runtime.is_array() || runtime.size() == 0) refuse("existing bundle runtime manifest is missing");
    // Files are compared with the digests in the manifest, not with the source root, so this step
    // does not notice that a source file has since changed.
    for (const Json& record : runtime.as_array()) {
        if (!record.is_object()) refuse("existing bundle runtime manifest is invalid");
        const Json& path = member_or_null(record, "path");
        const Json& digest = member_or_null(record, "sha256");
        if (!path.is_string() || !digest.is_string()) refuse("existing bundle runtime record is invalid");
        if (!file_has_digest(bundle, path.as_string(), digest)) refuse("existing bundle runtime checksum mismatch");
    }
    if (member_or_null(m, "expected_outputs") != Json::array({"result-manifest.json"}))
        refuse("existing bundle output contract mismatch");

    const Json& inputs = member_or_null(m, "inputs");
    const Json& declared = run_spec.at("inputs");
    if (!inputs.is_array() || inputs.size() != declared.size()) refuse("existing bundle input manifest mismatch");
    for (const Json& record : inputs.as_array()) {
        const Json* ref = nullptr;
        const Json& name = member_or_null(record, "logical_name");
        // The record's own type is tested here, so a record that is not an object finds no match
        // and is refused as unknown.
        for (const Json& candidate : declared.as_array())
            if (record.is_object() && candidate.at("logical_name") == name) ref = &candidate;
        if (!ref) refuse("existing bundle contains an unknown input");
        if (member_or_null(record, "source_uri") != ref->at("uri")) refuse("existing bundle input source mismatch");
        const Json& bundle_path = member_or_null(record, "bundle_path");
        if (bundle_path.is_string() && !bundle_path.as_string().empty() &&
            !file_has_digest(bundle, bundle_path.as_string(), member_or_null(record, "sha256")))
            refuse("existing bundle input checksum mismatch");
    }
    // Runs last because it reads the record paths with at() and as_string(), which the loops above
    // have by now shown to be present and of the right type.
    refuse_unexpected_files(bundle, runtime, inputs);
    return {bundle, manifest_path, sha256_hex(manifest_bytes)};
}

// ---------------------------------------------------------------- assembly

BuiltBundle assemble_bundle(const fs::path& output_root, const fs::path& source_root, const BundlePlan& plan) {
    const Json& run_spec = plan.run_spec;
    const std::string& run_id = run_spec.at("id").as_string();
    const std::string& workflow_id = run_spec.at("workflow_id").as_string();
    // Locked while it lives: a sweep of abandoned partials leaves it alone.
    files::PartialDirectory partial(output_root, run_id);
    // A reference into `partial`, valid as a location only until publish() renames the directory;
    // the result is therefore built from `target`.
    const fs::path& bundle = partial.path();
    for (const char* folder : {"inputs", "workflow", "outputs", "environment"})
        if (::mkdir((bundle / folder).c_str(), 0755) != 0) throw errno_error("cannot create", bundle / folder, errno);

    // Synced together before the rename publishes the bundle.
    files::TreeSync batch;
    // Kept in a variable because the same bytes are written, hashed into the manifest, and later
    // compared on reuse.
    const std::string run_spec_bytes = canonical(run_spec);
    write_new_file(bundle / "run-spec.json", run_spec_bytes, batch);

    StagedInputs staged;
    for (const Json& input : run_spec.at("inputs").as_array())
        stage_input(input, bundle, staged, batch, plan.fetch_structure);

    JsonArray runtime;
    // Needs staged.values complete, so it must follow the loop over the inputs.
    runtime.push_back(text_record(bundle, "workflow/config.json", canonical(plan.configure(staged.values)), batch));
    runtime.push_back(text_record(bundle, "workflow/entrypoint.py",
                                  render_entry_script(workflow_id, run_spec.at("mode").as_string(), plan.workflow_script),
                                  batch));
    for (const std::string& resource : workflow_runtime_files(workflow_id))
        runtime.push_back(copy_runtime_file(source_root, bundle, resource, batch));

    // Reuse compares nearly every member of this object with the plan, so a change to a member's
    // name or shape here needs the matching change in reuse_bundle. The records are moved out, so
    // `staged.records` and `runtime` are spent afterwards.
    const Json manifest = Json::object({
        {"bundle_id", run_id},
        {"checkpoint_policy", run_spec.at("checkpoint_policy")},
        {"command", bundle_command_json()},
        {"environment", run_spec.at("environment")},
        {"expected_outputs", Json::array({"result-manifest.json"})},
        {"inputs", Json(std::move(staged.records))},
        {"quvela_version", plan.quvela_version},
        {"resources", run_spec.at("resources")},
        {"run_spec_id", run_id},
        {"run_spec_sha256", sha256_hex(run_spec_bytes)},
        {"runtime", Json(std::move(runtime))},
        {"schema_version", "1.0"},
        {"workflow", Json::object({{"id", workflow_id},
                                   {"mode", run_spec.at("mode")},
                                   {"version", run_spec.at("workflow_version")}})},
    });
    const std::string manifest_bytes = canonical(manifest);
    // Written after the files it describes, when their digests are known; it does not list itself.
    write_new_file(bundle / "manifest.json", manifest_bytes, batch);
    sync_tree(bundle, batch);

    const fs::path target = output_root / run_id;
    // The sync above must come first: a rename that reached the disk before the content could
    // leave an incomplete bundle under the final name after a crash.
    if (!partial.publish(target)) throw errno_error("cannot move bundle into place at", target, errno);
    return {target, target / "manifest.json", sha256_hex(manifest_bytes)};
}

}  // namespace

// A quick test for atom coordinates, not a full parse: one fitting row is enough for true. The
// file name decides the format, with ".cif" in any case read as mmCIF and everything else as
// fixed-column PDB.
bool readable_structure(std::string_view file_name, std::string_view bytes) {
    const bool mmcif = file_name.size() >= 4 && lower(file_name.substr(file_name.size() - 4)) == ".cif";
    bool atom_site = false;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view line = bytes.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // For a last line without a newline, `end` is the size, so `start` passes it and the loop
        // ends.
        start = end + 1;
        const bool atom = line.starts_with("ATOM") || line.starts_with("HETATM");
        if (mmcif) {
            // Rows count only after an _atom_site. column name has been seen, so a line that
            // merely begins with ATOM earlier in the file is ignored.
            if (line.starts_with("_atom_site.")) atom_site = true;
            if (!atom_site || !atom) continue;
            // An atom_site row: the columns after the record name hold at
            // least its three Cartesian coordinates.
            std::size_t numbers = 0;
            std::size_t at = 0;
            while (at < line.size()) {
                while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
                std::size_t stop = at;
                while (stop < line.size() && line[stop] != ' ' && line[stop] != '\t') ++stop;
                const std::string_view token = line.substr(at, stop - at);
                if (!token.empty() && token.find('.') != std::string_view::npos &&
                    token.find_first_not_of("+-0123456789.") == std::string_view::npos)
                    ++numbers;
                at = stop;
            }
            if (numbers >= 3) return true;
        } else if (atom && line.size() >= 54) {
            std::size_t numbers = 0;
            // Zero-based starts of the x, y and z fields, each 8 wide. The last ends at column 53,
            // hence the minimum length of 54. A field "  27.340" loses its leading blanks and
            // counts as a number; a blank field ends the row's check, and all three must count.
            for (std::size_t column : {30, 38, 46}) {
                const std::string_view field = line.substr(column, 8);
                const std::size_t first = field.find_first_not_of(' ');
                if (first == std::string_view::npos) break;
                const std::string_view value = field.substr(first);
                if (value.find_first_not_of("+-0123456789.") == std::string_view::npos &&
                    value.find_first_of("0123456789") != std::string_view::npos)
                    ++numbers;
            }
            if (numbers == 3) return true;
        }
    }
    return false;
}

const std::vector<std::string>& workflow_runtime_files(std::string_view workflow_id) {
    static const std::vector<std::string> none;
    // An unknown workflow gives the shared empty list, which build() takes to mean that no bundle
    // can be made for it.
    const WorkflowBundleFacts* facts = find_bundle_facts(workflow_id);
    return facts ? facts->runtime_files : none;
}

const std::vector<std::string>& all_runtime_files() {
    // Built once, on first use. Resources shared by several workflows appear once, at the place
    // where they were first met.
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        std::set<std::string> seen;
        for (const WorkflowBundleFacts& facts : builtin_bundle_facts())
            for (const auto& path : facts.runtime_files)
                if (seen.insert(path).second) out.push_back(path);
        return out;
    }();
    return files;
}

fs::path default_resource_root() {
    // An installed control plane carries its resource root beside itself
    // (lib/quvela-desktop/resources); a build tree's program uses the root
    // its build made.
    static const fs::path root = [] {
        // Found once per process. The "resources" folder is accepted only if it holds
        // scripts/workflows, so an unrelated folder of that name falls through to the built-in
        // root, as does a failure to read the link.
        std::error_code error;
        fs::path executable = fs::read_symlink("/proc/self/exe", error);
        if (!error) {
            fs::path beside = executable.parent_path() / "resources";
            if (fs::is_directory(beside / "scripts" / "workflows", error)) return beside;
        }
        return fs::path(QUVELA_DEFAULT_RESOURCE_ROOT);
    }();
    return root;
}

// Goes into the manifest and is the value reuse compares with. bundle_command() gives the same
// command as a typed record for the caller, so the two must be changed together.
Json bundle_command_json() {
    return Json::object(
        {{"executable", "python3"}, {"arguments", Json::array({"workflow/entrypoint.py"})}, {"environment", Json::object()}});
}

BuiltBundle build_bundle_directory(const fs::path& output_root, const fs::path& source_root, const BundlePlan& plan) {
    const std::string& run_id = plan.run_spec.at("id").as_string();
    files::remove_abandoned_partials(output_root, run_id);
    const fs::path entry = output_root / run_id;
    std::error_code ec;
    // Only a definite "not found" leads to assembly. A dangling link, a plain file or a path whose
    // status cannot be read goes to reuse, whose checks then decide.
    if (fs::symlink_status(entry, ec).type() != fs::file_type::not_found) return reuse_bundle(entry, plan);
    return assemble_bundle(output_root, source_root, plan);
}

bool discard_bundle_directory(const fs::path& output_root, std::string_view run_spec_id) {
    // Returns false when there is nothing to discard, so a repeated call does no harm. The status
    // is that of the entry itself, so a link to a directory is refused and its target is left
    // alone.
    const fs::path entry = output_root / std::string(run_spec_id);
    resolved_within(output_root, entry);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (status.type() == fs::file_type::not_found) return false;
    if (status.type() != fs::file_type::directory) throw ValueError("review bundle path is not a regular directory");
    reject_symlinks(entry);
    fs::remove_all(entry);
    return true;
}

namespace {

// expand_user runs first, because fs::absolute would otherwise put the working directory in front
// of the unexpanded path.
fs::path absolute_resolved(const fs::path& path) { return resolve_path(fs::absolute(expand_user(path))); }

compute::CommandSpec bundle_command() {
    compute::CommandSpec command;
    command.executable = "python3";
    command.arguments = {"workflow/entrypoint.py"};
    return command;
}

}  // namespace

BundleBuilder::BundleBuilder(fs::path output_root, WorkflowCompiler compiler, fs::path source_root,
                             StructureFetch fetch_structure)
    : compiler_(std::move(compiler)), fetch_structure_(std::move(fetch_structure)) {
    // The output root is created first and resolved again once it exists; the stored path is the
    // second result.
    fs::create_directories(absolute_resolved(output_root));
    output_root_ = absolute_resolved(output_root);
    source_root_ = absolute_resolved(source_root);
}

compute::JobBundle BundleBuilder::build(const domain::RunSpec& run_spec) const {
    compiler_.validate(run_spec);
    // Checked before any directory is touched, so an unsupported workflow leaves nothing behind.
    if (workflow_runtime_files(run_spec.workflow_id).empty())
        throw WorkflowValidationError(
            {"no bundle compiler is implemented for workflow '" + run_spec.workflow_id + "'"});
    BundlePlan plan;
    plan.run_spec = domain::to_json(run_spec);
    plan.workflow_script = compiler_.registry().get(run_spec.workflow_id).entrypoint.value_or("");
    plan.quvela_version = std::string(APP_VERSION);
    // Holds `run_spec` by reference, which is sound because the plan does not outlive this call.
    // It runs only when a bundle is assembled; on reuse the stored configuration is verified by
    // its digest.
    plan.configure = [&run_spec](const std::map<std::string, std::string>& staged) {
        return compile_workflow_config(run_spec, staged);
    };
    plan.read_command = [](const Json& command) {
        return domain::to_json(domain::read<compute::CommandSpec>(command));
    };
    // In other modes the fetcher stays empty, and stage_input then passes a pdb reference on as
    // its bare identifier without fetching.
    if (run_spec.mode == domain::ExecutionMode::real) plan.fetch_structure = fetch_structure_;
    const BuiltBundle built = build_bundle_directory(output_root_, source_root_, plan);

    // Filled the same way for a new and a reused bundle. The manifest digest is that of the bytes
    // just written or just read, which lets a later step tell whether the manifest is still the
    // same.
    compute::JobBundle bundle;
    bundle.id = run_spec.id;
    bundle.run_spec_id = run_spec.id;
    bundle.root = built.root.string();
    bundle.manifest_path = built.manifest_path.string();
    bundle.manifest_sha256 = built.manifest_sha256;
    bundle.command = bundle_command();
    bundle.resources = run_spec.resources;
    bundle.environment = run_spec.environment;
    return bundle;
}

bool BundleBuilder::discard(const Uuid& run_spec_id) const {
    return discard_bundle_directory(output_root_, run_spec_id.str());
}

}  // namespace quvela::workflows
