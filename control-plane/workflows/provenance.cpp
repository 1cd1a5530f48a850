/*
 * Checks a result's provenance record against the RunSpec it claims to come from, and throws
 * ProvenanceValidationError at the first mismatch or malformed field. validate_result_provenance
 * drives the section checks in order; a normal return means they all passed, as nothing is
 * reported back or changed. Each check pulls fields through a lookup that turns a missing member
 * into JSON null, so absence is caught by the same type test as a wrong type. Identity rests on a
 * digest of the RunSpec's canonical JSON, while the other sections are compared with it field by
 * field or tested for shape. The engine name and GPU rules are also callable from outside.
 */
#include "workflows/provenance.hpp"

#include <array>
#include <map>
#include <optional>

#include "core/digest.hpp"
#include "core/text.hpp"
#include "workflows/registry.hpp"

namespace quvela::workflows {
namespace {

constexpr std::string_view CONFIG_PATH = "workflow/config.json";
constexpr std::string_view NOT_EXECUTED = "not-executed";

[[noreturn]] void fail(std::string message) { throw ProvenanceValidationError(std::move(message)); }

// The null is static because member() hands out references to it, which must outlive the call.
const Json& null_json() {
    static const Json null;
    return null;
}

// A member, or null when absent (or when `value` is not an object).
const Json& member(const Json& value, std::string_view key) {
    const Json* found = value.find(key);
    return found ? *found : null_json();
}

const Json& require_object(const Json& value, std::string_view label) {
    if (!value.is_object()) fail(std::string(label) + " must be an object");
    return value;
}

bool is_text(const Json& value) { return value.is_string() && !value.as_string().empty(); }

// Call this only on an integer. A value that is_int64() turns down is judged by the sign in its
// text, so 9223372036854775808 counts as non-negative although it does not fit.
bool is_negative_integer(const Json& value) {
    return value.is_int64() ? value.as_int64() < 0 : value.integer_text().front() == '-';
}

bool is_count(const Json& value) { return value.is_integer() && !is_negative_integer(value); }

// Zero fits in int64 and fails the > 0 test there, so an integer outside that range can be called
// positive just from the lack of a minus sign.
bool is_positive_count(const Json& value) {
    if (!value.is_integer()) return false;
    return value.is_int64() ? value.as_int64() > 0 : value.integer_text().front() != '-';
}

// Doubles are tested first because is_positive_count() accepts integers only: 0.5 and 2 pass,
// while 0, -1.5 and NaN fail.
bool is_positive_number(const Json& value) {
    if (value.is_double()) return value.as_double() > 0;
    return is_positive_count(value);
}

// Accepts either letter case, so two digests must be brought to one case before they are compared.
bool is_sha256(const Json& value) {
    if (!value.is_string() || value.as_string().size() != 64) return false;
    for (char c : value.as_string())
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Returns true for a path to reject: not a string, empty, starting at a root, or holding a ".."
// component. Backslashes are treated as separators, so "a\..\b" is rejected just like "a/../b",
// while "a..b" passes because only a whole component counts.
bool bad_relative_path(const Json& value) {
    if (!is_text(value)) return true;
    const std::string& path = value.as_string();
    if (path.front() == '/' || path.front() == '\\') return true;
    std::string parts = path;
    for (char& c : parts)
        if (c == '\\') c = '/';
    for (const std::string& part : text::split(parts, '/'))
        if (part == "..") return true;
    return false;
}

bool requests_gpus(const Json& run_spec) {
    return is_positive_count(member(member(run_spec, "resources"), "gpus"));
}

// Copies the engine record into a fixed set of six members, dropping any others. A missing
// platform becomes an explicit null, and an empty platform string is allowed. After this returns,
// the at() calls in check_engine find their keys with the expected types.
Json normalize_engine(const Json& engine) {
    if (!engine.is_object()) fail("engine provenance is incomplete");
    for (std::string_view key : {"name", "version", "executable", "accelerator"})
        if (!is_text(member(engine, key))) fail("engine provenance is incomplete");
    if (!member(engine, "executed").is_bool()) fail("engine provenance is incomplete");
    const Json& platform = member(engine, "platform");
    if (!platform.is_null() && !platform.is_string()) fail("engine provenance is incomplete");
    return Json::object({
        {"name", member(engine, "name")},
        {"version", member(engine, "version")},
        {"executable", member(engine, "executable")},
        {"platform", platform},
        {"accelerator", member(engine, "accelerator")},
        {"executed", member(engine, "executed")},
    });
}

// Each record names an engine or library with its version and, where known,
// the program's path or the package's folder; each name once.
void check_software(const Json& software) {
    if (!software.is_array() || software.size() == 0) fail("software provenance is incomplete");
    std::set<std::string> names;
    for (const Json& item : software.as_array()) {
        if (!item.is_object() || !is_text(member(item, "name")) || !is_text(member(item, "version")))
            fail("software provenance is incomplete");
        const Json& executable = member(item, "executable");
        // The path may be missing or null, but an empty string is refused.
        if (!executable.is_null() && !is_text(executable)) fail("software provenance is incomplete");
        if (!names.insert(member(item, "name").as_string()).second)
            fail("software provenance names one package twice");
    }
}

std::string lower_hex(const Json& digest) { return text::ascii_lower(digest.as_string()); }

// Ties the record to one exact RunSpec. The digest covers the canonical UTF-8 serialization, so
// whoever writes the record must hash the same form; a change to that format would make existing
// records fail.
void check_identity(const Json& record, const Json& run_spec) {
    const Json& identity = require_object(member(record, "run_spec"), "run_spec provenance");
    const Json& id = member(identity, "id");
    const Json& claimed = member(identity, "sha256");
    const std::string expected = sha256_hex(write_json(run_spec, JsonFormat::canonical_utf8()));
    // The string test on id comes first because two missing ids would both read as null and
    // compare equal. is_sha256() must also run before lower_hex(), which needs a string.
    if (!id.is_string() || id != member(run_spec, "id") || !is_sha256(claimed) || lower_hex(claimed) != expected)
        fail("result provenance RunSpec identity is invalid");
}

void check_workflow(const Json& record, const Json& run_spec) {
    const Json& workflow = require_object(member(record, "workflow"), "workflow provenance");
    const Json expected = Json::object({
        {"id", member(run_spec, "workflow_id")},
        {"version", member(run_spec, "workflow_version")},
        {"mode", member(run_spec, "mode")},
    });
    // Whole objects are compared, so an extra member in the recorded workflow fails as well as a
    // wrong value.
    if (workflow != expected) fail("result provenance workflow does not match RunSpec");
}

// Inputs are matched by logical name, not by position. Both sides must hold the same set of names
// before any source or checksum is compared.
void check_inputs(const Json& record, const Json& run_spec) {
    const Json& inputs = member(record, "inputs");
    if (!inputs.is_array()) fail("result provenance inputs must be a list");
    // Holds pointers into the caller's record, which stays alive and unchanged for the whole
    // check.
    std::map<std::string, const Json*> by_name;
    for (const Json& item : inputs.as_array()) {
        require_object(item, "input provenance");
        const Json& name = member(item, "logical_name");
        if (!name.is_string() || by_name.count(name.as_string())) fail("result provenance input identity is invalid");
        by_name.emplace(name.as_string(), &item);
    }
    const Json& declared = member(run_spec, "inputs");
    const JsonArray empty;
    // A RunSpec whose inputs are missing or not a list counts as declaring none, so the record
    // must then list none either.
    const JsonArray& refs = declared.is_array() ? declared.as_array() : empty;
    std::set<std::string> declared_names;
    bool names_are_text = true;
    for (const Json& ref : refs) {
        const Json& name = member(ref, "logical_name");
        if (name.is_string()) declared_names.insert(name.as_string());
        else names_are_text = false;
    }
    std::set<std::string> recorded_names;
    for (const auto& [name, item] : by_name) recorded_names.insert(name);
    if (!names_are_text || recorded_names != declared_names)
        fail("result provenance input inventory does not match RunSpec");
    for (const Json& ref : refs) {
        // at() cannot throw here: the name sets were found equal and every declared name is a
        // string.
        const Json& item = *by_name.at(member(ref, "logical_name").as_string());
        const Json& source = member(item, "source_uri");
        if (!source.is_string() || source != member(ref, "uri"))
            fail("result provenance input source does not match RunSpec");
        const Json& declared_digest = member(ref, "sha256");
        // A RunSpec may leave the checksum out, and then the recorded one is not compared. When it
        // is declared, letter case is ignored.
        if (!declared_digest.is_null()) {
            const Json& digest = member(item, "sha256");
            if (!digest.is_string() || !declared_digest.is_string() ||
                text::lower(digest.as_string()) != text::lower(declared_digest.as_string()))
                fail("result provenance input checksum does not match RunSpec");
        }
    }
}

void check_configuration(const Json& record, const Json& run_spec) {
    const Json& configuration = require_object(member(record, "configuration"), "configuration provenance");
    const Json& path = member(configuration, "path");
    if (!path.is_string() || path.as_string() != CONFIG_PATH || !is_count(member(configuration, "size_bytes")) ||
        !is_sha256(member(configuration, "sha256")))
        fail("result provenance configuration record is invalid");
    const Json& values = require_object(member(configuration, "values"), "compiled configuration");
    const Json& parameters = require_object(member(run_spec, "parameters"), "RunSpec parameters");
    // The compiled values must contain every RunSpec parameter unchanged, but may hold further
    // keys such as run_spec_id and execution_mode.
    for (const auto& [key, value] : parameters.as_object()) {
        const Json* given = values.find(key);
        if (!given || *given != value) fail("compiled configuration does not match RunSpec parameters");
    }
    if (member(values, "run_spec_id") != member(run_spec, "id") ||
        member(values, "execution_mode") != member(run_spec, "mode"))
        fail("compiled configuration identity does not match RunSpec");
    // Stays empty when the configuration has neither key, and the GPU comparison is then skipped.
    // "gpu" takes precedence, so "gpus" is not looked at when both exist. Only the yes or no is
    // compared: "gpus": 2 gives true, which agrees with any positive GPU count in the RunSpec's
    // resources.
    std::optional<bool> flag;
    if (const Json* gpu = values.find("gpu")) {
        if (!gpu->is_bool()) fail("compiled configuration GPU flag is invalid");
        flag = gpu->as_bool();
    } else if (const Json* gpus = values.find("gpus")) {
        if (!is_count(*gpus)) fail("compiled configuration GPU count is invalid");
        flag = is_positive_count(*gpus);
    }
    if (flag && *flag != requests_gpus(run_spec)) fail("compiled configuration identity does not match RunSpec");
}

void check_environment(const Json& record, const Json& run_spec) {
    const Json& environment = require_object(member(record, "environment"), "environment provenance");
    const Json& declared = require_object(member(environment, "declared"), "declared environment");
    // The declared part must equal the RunSpec's environment in full. The python and system parts
    // describe the runtime, have no counterpart to compare with, and only need non-empty text.
    if (declared != member(run_spec, "environment")) fail("declared environment provenance does not match RunSpec");
    const Json& python = require_object(member(environment, "python"), "Python environment provenance");
    const Json& system = require_object(member(environment, "system"), "system environment provenance");
    for (std::string_view key : {"implementation", "version"})
        if (!is_text(member(python, key))) fail("runtime environment provenance is incomplete");
    for (std::string_view key : {"name", "release", "machine"})
        if (!is_text(member(system, key))) fail("runtime environment provenance is incomplete");
}

// The mode decides which rules apply. Only the string "real" counts as real; any other mode must
// show executed as false, the version "not-executed" and no software list.
void check_engine(const Json& record, const Json& run_spec) {
    const Json engine = normalize_engine(require_object(member(record, "engine"), "engine provenance"));
    const Json& mode = member(run_spec, "mode");
    const bool real = mode.is_string() && mode.as_string() == "real";
    const std::set<std::string> accepted = accepted_engine_names(run_spec);
    // An empty accepted set makes this fail for every engine name.
    if (!accepted.count(engine.at("name").as_string()) || engine.at("executed").as_bool() != real)
        fail("engine provenance does not match RunSpec execution");
    const std::string& version = engine.at("version").as_string();
    if (real && version == NOT_EXECUTED) fail("scientific result lacks an executed engine version");
    if (!real && version != NOT_EXECUTED) fail("non-scientific result claims an executed engine version");
    if (real && requests_gpus(run_spec) && !gpu_evidence(engine.at("accelerator").as_string()))
        fail("GPU-requested result lacks GPU engine provenance");
    // A real result names every engine and library it was computed with; a
    // non-scientific one ran none.
    if (real) {
        check_software(member(record, "software"));
    } else if (record.find("software")) {
        fail("non-scientific result claims executed software");
    }
}

void check_code(const Json& record) {
    const Json& code = require_object(member(record, "code"), "code provenance");
    if (!is_text(member(code, "quvela_version")) || !is_sha256(member(code, "bundle_manifest_sha256")))
        fail("code provenance identity is incomplete");
    const Json& runtime = member(code, "runtime");
    if (!runtime.is_array() || runtime.size() == 0) fail("code provenance runtime inventory is missing");
    std::set<std::string> seen;
    for (const Json& item : runtime.as_array()) {
        require_object(item, "runtime provenance");
        const Json& path = member(item, "path");
        // The path test comes first because it proves the value is a string before as_string() is
        // called on it. Paths are compared as written when looking for duplicates.
        if (bad_relative_path(path) || seen.count(path.as_string()) || !is_count(member(item, "size_bytes")) ||
            !is_sha256(member(item, "sha256")))
            fail("code provenance runtime record is invalid");
        seen.insert(path.as_string());
    }
}

}  // namespace

// Short names must match the whole text, ignoring case: "CUDA" counts, but "chip" does not count
// for containing "hip". Only "gpu" is also searched for inside longer text, so "2 GPUs" passes.
bool gpu_evidence(std::string_view accelerator) {
    const std::string lowered = text::lower(accelerator);
    for (std::string_view name : {"provider-managed", "gpu", "hip", "cuda", "sycl", "opencl"})
        if (lowered == name) return true;
    return lowered.find("gpu") != std::string::npos;
}

// An engine named in the RunSpec's parameters is the sole accepted name and overrides the
// workflow's registered ones. Without it, the registry decides; a workflow the registry does not
// know accepts just its own id, and a missing workflow id accepts nothing.
std::set<std::string> accepted_engine_names(const Json& run_spec) {
    const Json& given = member(run_spec, "parameters");
    const Json& parameters = given.is_object() ? given : null_json();
    const Json& engine = member(parameters, "engine");
    if (is_text(engine)) return {engine.as_string()};
    const Json& workflow = member(run_spec, "workflow_id");
    if (!is_text(workflow)) return {};
    const std::string& id = workflow.as_string();
    const WorkflowBundleFacts* facts = find_bundle_facts(id);
    if (!facts) return {id};
    std::set<std::string> names(facts->engine_names.begin(), facts->engine_names.end());
    // A mutation scan that validates its mutants by MD also reports the MD
    // engine it ran.
    if (id == "protein.mutation_scan") {
        const Json* md_engine = parameters.find("md_engine");
        // The default applies only when md_engine is absent; an explicit null or empty string adds
        // no name. With validation_ns at 0.5 and no md_engine, "ColabFold/ESMFold+gromacs" is
        // accepted besides the registered names.
        const Json md = md_engine ? *md_engine : Json("gromacs");
        const Json& validation_ns = member(parameters, "validation_ns");
        if (is_positive_number(validation_ns) && is_text(md)) names.insert("ColabFold/ESMFold+" + md.as_string());
    }
    return names;
}

// The schema version is settled before any section is read. check_identity comes next and
// guarantees that the RunSpec's id is a string, so the later id comparison in check_configuration
// cannot succeed on two missing values.
void validate_result_provenance(const Json& provenance, const Json& run_spec) {
    const Json& record = require_object(provenance, "result provenance");
    const Json& schema = member(record, "schema_version");
    if (!schema.is_string() || schema.as_string() != "1.0") fail("result provenance schema is unsupported");
    check_identity(record, run_spec);
    check_workflow(record, run_spec);
    check_inputs(record, run_spec);
    check_configuration(record, run_spec);
    check_environment(record, run_spec);
    check_engine(record, run_spec);
    check_code(record);
}

}  // namespace quvela::workflows
