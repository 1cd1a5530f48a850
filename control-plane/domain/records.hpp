// The shared vocabulary of the control plane: the records of HTTP bodies,
// database payloads, bundle files and backend calls. A record is pure data;
// it checks its fields when it is built or read, so a record that exists is
// a valid one.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/enums.hpp"
#include "domain/record.hpp"
#include "core/guards.hpp"
#include "core/redaction.hpp"

namespace quvela::domain {

// Both the value a versioned record starts with and the only one checks::schema_version accepts.
// Changing it makes records stored with the old text fail that check, and the check's message
// spells '1.0' out on its own, so the two must change together.
inline constexpr std::string_view SCHEMA_VERSION = "1.0";

// The dotted path of the first credential-like key of a JSON value, or
// nothing; the start path names the field ("config", "environment").
std::optional<std::string> find_secret_key(const Json& value, std::string_view path = "config");

namespace checks {
// The reference is mutable because a field check may rewrite its value; this one only compares. It
// compares the whole text, so "1" and "1.00" are refused.
void schema_version(std::string& value);
// Throws "<field> must be timezone-aware" for a time without an offset.
void timezone_aware(const Time& value, std::string_view field);
// Every value of a JSON object is text.
void text_values(Json& value);
// Accepts either letter case and folds nothing, so one digest spelled "AB..." and "ab..." gives
// two records that compare unequal.
inline constexpr std::string_view ANY_CASE_HEX64 = "^[0-9a-fA-F]{64}$";
// Lower case only: a digest checked with this pattern has a single spelling and can be compared as
// text.
inline constexpr std::string_view LOWER_HEX64 = "^[0-9a-f]{64}$";
}  // namespace checks

// The "schema_version" field every versioned record starts with.
template <class R>
constexpr auto schema_version_field() {
    // A template because the member pointer belongs to each record type. The field is not marked
    // required: the record's own initializer already holds the accepted version.
    return field("schema_version", &R::schema_version, {.check = checks::schema_version});
}

// The table below pairs texts with enumerators by position. A new mode needs its text at the same
// index and a larger count; swapping two enumerators alone would silently change what stored texts
// mean.
enum class EnvironmentMode { native, modules_conda, container };
// The unnamed parameter carries no value; its type alone selects this overload among the
// enum_table functions.
constexpr EnumTable<EnvironmentMode, 3> enum_table(EnvironmentMode) {
    return {"EnvironmentMode", {"native", "modules_conda", "container"}};
}

enum class CheckpointMode { disabled, periodic };
constexpr EnumTable<CheckpointMode, 2> enum_table(CheckpointMode) {
    return {"CheckpointMode", {"disabled", "periodic"}};
}

// Records store the texts and not the numbers, so renaming a text in the table makes documents
// already saved with it unreadable, while renaming an enumerator does not.
enum class MoleculeSourceKind { drawn, smiles, mol, sdf, imported, generated };
constexpr EnumTable<MoleculeSourceKind, 6> enum_table(MoleculeSourceKind) {
    return {"MoleculeSourceKind", {"drawn", "smiles", "mol", "sdf", "imported", "generated"}};
}

// One named input of a run.
struct InputRef {
    // One lower-case letter and then up to 127 more characters, so 1 to 128 in all. A slash never
    // matches, and neither does a name starting with a dot or a digit.
    std::string logical_name;
    std::string uri;
    std::optional<std::string> sha256;
    // Null means the size is not stated, which differs from 0, a stated empty input that the lower
    // bound of 0 lets through.
    std::optional<std::int64_t> size_bytes;
    std::optional<std::string> media_type;

    bool operator==(const InputRef&) const = default;
    // A function and not a data member, because the class is complete inside a member function's
    // body and its members' types and addresses can be used there.
    static constexpr auto schema() {
        using R = InputRef;
        // Table order is text order. scan_record expects {"logical_name": first, then ,"uri": and
        // so on, with null written for an absent optional. Moving a field, or adding one, makes
        // texts already stored miss the one-pass read and go through the full read and write.
        return record<R>(
            "InputRef",
            field("logical_name", &R::logical_name, {.required = true, .pattern = "^[a-z][a-z0-9_.-]{0,127}$"}),
            field("uri", &R::uri,
                  {.required = true,
                   .min_length = 1,
                   .max_length = 4096,
                   .check = [](std::string& v) { validate_persistable_uri(v, "input URI"); }}),
            field("sha256", &R::sha256, {.pattern = checks::ANY_CASE_HEX64}),
            field("size_bytes", &R::size_bytes, {.min = 0}),
            field("media_type", &R::media_type, {.max_length = 255}));
    }
};

// The resources a run asks for.
struct ResourceRequest {
    std::int64_t cpus = 1;
    // Written in floating form: scan_written compares the token with python_float_repr, so "4.0"
    // passes as it stands, while "4" reads as the same number but is not the written form.
    double memory_gib = 4.0;
    std::int64_t gpus = 0;
    std::optional<std::string> gpu_type;
    // Whole minutes; the upper bound of 525600 is 365 days of 1440 minutes.
    std::int64_t walltime_minutes = 60;
    std::int64_t nodes = 1;

    bool operator==(const ResourceRequest&) const = default;
    static constexpr auto schema() {
        using R = ResourceRequest;
        // Integer fields take inclusive min and max. The double takes gt and le, so a memory of 0
        // is refused, a fraction such as 0.5 is accepted, and 65536 itself still passes.
        return record<R>("ResourceRequest", field("cpus", &R::cpus, {.min = 1, .max = 4096}),
                         field("memory_gib", &R::memory_gib, {.gt = 0, .le = 65536}),
                         field("gpus", &R::gpus, {.min = 0, .max = 1024}),
                         field("gpu_type", &R::gpu_type, {.min_length = 1, .max_length = 128}),
                         field("walltime_minutes", &R::walltime_minutes, {.min = 1, .max = 525600}),
                         field("nodes", &R::nodes, {.min = 1, .max = 100000}))
            .checks(+[](const R& r) {
                // Record checks run once all fields have been read, so gpus holds its final value
                // here. The rule goes one way: gpus = 2 with no type passes, while a type with
                // gpus = 0 throws.
                if (r.gpu_type && !r.gpu_type->empty() && r.gpus == 0)
                    throw ValueError("gpu_type requires at least one requested GPU");
            });
    }
};

// The software environment of a run.
struct EnvironmentSpec {
    // The default mode needs none of the other fields, so a default-built environment passes both
    // record checks below.
    EnvironmentMode mode = EnvironmentMode::native;
    // A vector, so the order of the names and any repeats are kept as given.
    std::vector<std::string> modules;
    std::optional<std::string> conda_environment;
    std::optional<std::string> container_image;
    std::optional<std::string> container_digest;

    bool operator==(const EnvironmentSpec&) const = default;
    static constexpr auto schema() {
        using R = EnvironmentSpec;
        // Captures nothing, so it can serve as a check inside this constant table. The two fields
        // below repeat the same call in their own lambdas because they add a test on the first
        // character.
        constexpr auto runtime_value = [](std::string& v) { validate_process_text(v, "environment runtime value"); };
        return record<R>(
                   "EnvironmentSpec", field("mode", &R::mode),
                   field("modules", &R::modules,
                         {.check =
                              [](std::vector<std::string>& v) {
                                  // The index in the message counts from zero: a refused third
                                  // entry is reported as "module name 2". An empty list passes
                                  // without a call.
                                  for (std::size_t i = 0; i < v.size(); ++i)
                                      validate_process_text(v[i], "module name " + std::to_string(i));
                              }}),
                   // Both are words of the job's command line after "conda run
                   // -n" and "apptainer exec": a leading "-" would be an option.
                   field("conda_environment", &R::conda_environment,
                         {.max_length = 255,
                          .check =
                              [](std::string& v) {
                                  // The general text check comes first, so its error wins over the
                                  // one about the dash. An empty text passes the dash test, as it
                                  // has no first character.
                                  validate_process_text(v, "environment runtime value");
                                  if (v.starts_with('-'))
                                      throw ValueError("conda_environment must not begin with '-'");
                              }}),
                   field("container_image", &R::container_image,
                         {.max_length = 2048,
                          .check =
                              [](std::string& v) {
                                  // The same two steps as for conda_environment. Nothing here
                                  // demands a nonempty text; that is left to the record checks,
                                  // which treat an empty image as a missing one.
                                  validate_process_text(v, "environment runtime value");
                                  if (v.starts_with('-')) throw ValueError("container_image must not begin with '-'");
                              }}),
                   field("container_digest", &R::container_digest, {.max_length = 255, .check = runtime_value}))
            .checks(
                +[](const R& r) {
                    // Null and "" both count as no image. Only container mode demands one; the
                    // other modes may carry an image without being refused.
                    if (r.mode == EnvironmentMode::container && (!r.container_image || r.container_image->empty()))
                        throw ValueError("container mode requires container_image");
                },
                +[](const R& r) {
                    // Does not depend on the mode: a native environment with a digest and no image
                    // is refused too. An empty digest counts as none and asks for nothing.
                    if (r.container_digest && !r.container_digest->empty() &&
                        (!r.container_image || r.container_image->empty()))
                        throw ValueError("container_digest requires container_image");
                });
    }
};

// Periodic engine checkpoints of a run.
struct CheckpointPolicy {
    CheckpointMode mode = CheckpointMode::disabled;
    // Set exactly when the mode is periodic. The two record checks below each cover one direction,
    // so code that switches the mode must set or clear this in the same step.
    std::optional<std::int64_t> interval_minutes;
    std::int64_t retain_latest = 2;

    bool operator==(const CheckpointPolicy&) const = default;
    static constexpr auto schema() {
        using R = CheckpointPolicy;
        // The interval runs from 1 to 1440 minutes, the latter being one day. A value of 0 is
        // refused by the field rule, so the record checks need only ask whether an interval is
        // present.
        return record<R>("CheckpointPolicy", field("mode", &R::mode),
                         field("interval_minutes", &R::interval_minutes, {.min = 1, .max = 1440}),
                         field("retain_latest", &R::retain_latest,
                               {.check =
                                    [](std::int64_t& v) {
                                        // The field is a constant in practice: 2 is both the
                                        // default and the only accepted value. Supporting another
                                        // count means changing this check as well as the
                                        // initializer.
                                        if (v != 2) throw ValueError("Input should be 2");
                                    }}))
            .checks(
                +[](const R& r) {
                    // Periodic with null throws here; periodic with 30 passes.
                    if (r.mode == CheckpointMode::periodic && !r.interval_minutes)
                        throw ValueError("periodic checkpointing requires interval_minutes");
                },
                +[](const R& r) {
                    // The reverse direction: disabled with 30 throws, so an unused interval cannot
                    // linger in a stored record.
                    if (r.mode == CheckpointMode::disabled && r.interval_minutes)
                        throw ValueError("disabled checkpointing cannot set interval_minutes");
                });
    }
};

// The immutable request to run one workflow version in one execution mode.
struct RunSpec {
    // Braces are needed: the string constructor taking a string_view is explicit, so "=
    // SCHEMA_VERSION" would not compile.
    std::string schema_version{SCHEMA_VERSION};
    // Drawn afresh for each default-built object, so two otherwise equal specifications compare
    // unequal. read_written copies one blank record to avoid paying for this on each read.
    Uuid id = Uuid::random_v4();
    Uuid project_id;
    std::string workflow_id;
    std::string workflow_version;
    ExecutionMode mode = ExecutionMode::real;
    std::vector<InputRef> inputs;
    // Starts as an empty object and not as a JSON null, so a run without parameters is written
    // with {}.
    Json parameters = Json::object();
    ResourceRequest resources;
    EnvironmentSpec environment;
    CheckpointPolicy checkpoint_policy;
    // Null means no seed was chosen, which is distinct from seed 0. The upper bound in the table
    // is the largest 64-bit signed value, so in effect only the lower bound of 0 narrows the type.
    std::optional<std::int64_t> random_seed;
    Time created_at = utc_now();

    bool operator==(const RunSpec&) const = default;
    static constexpr auto schema() {
        using R = RunSpec;
        // Every field type here has a written-form check, nested records included, so a stored
        // RunSpec can be served through read_written. A field of another kind, such as a set,
        // would stop that at compile time. The workflow_id pattern needs at least three
        // characters: "md" fails and "md1" matches.
        return record<R>(
            "RunSpec", schema_version_field<R>(), field("id", &R::id),
            field("project_id", &R::project_id, {.required = true}),
            field("workflow_id", &R::workflow_id, {.required = true, .pattern = "^[a-z][a-z0-9_.-]{2,127}$"}),
            field("workflow_version", &R::workflow_version, {.required = true, .min_length = 1, .max_length = 64}),
            field("mode", &R::mode), field("inputs", &R::inputs),
            field("parameters", &R::parameters,
                  {.check =
                       [](Json& v) {
                           // The search starts its path at "parameters", and the message names
                           // where the key was found, not the value under it. The record is
                           // refused rather than altered, so a run never starts from parameters
                           // that differ from those submitted.
                           if (auto hit = find_sensitive_key(v, "parameters"))
                               throw ValueError("raw credential-like parameter is forbidden: " + *hit);
                       }}),
            field("resources", &R::resources), field("environment", &R::environment),
            field("checkpoint_policy", &R::checkpoint_policy),
            field("random_seed", &R::random_seed, {.min = 0, .max = 9223372036854775807}),
            field("created_at", &R::created_at,
                  {.check = [](Time& t) { checks::timezone_aware(t, "created_at"); }}));
    }
};

// One entry of the workflow catalogue.
struct WorkflowDefinition {
    std::string schema_version{SCHEMA_VERSION};
    // A text and not a UUID, with the same pattern as RunSpec::workflow_id; version shares its
    // bounds with workflow_version too. Loosening one side alone would allow catalogue entries
    // that no run could name.
    std::string id;
    std::string version;
    std::string name;
    std::string description;
    // The default alone does not make a valid entry: it is not planned, so the record checks also
    // demand an entrypoint. The table marks the field required, so a text has to state it.
    WorkflowReadiness readiness = WorkflowReadiness::production;
    std::optional<std::string> entrypoint;
    std::vector<std::string> required_engines;
    // A set drops repeats and keeps its members sorted, so the order given in a text is not
    // preserved. Set fields also keep this record out of read_written, whose static_assert refuses
    // them.
    std::set<std::string> checkpoint_engines;
    // Ordered by enumerator value, not by the text of the mode.
    std::set<ExecutionMode> supported_modes{ExecutionMode::real};
    Json input_schema = Json::object();
    Json parameter_schema = Json::object();
    std::vector<std::string> limitations;

    // Looks at readiness alone. That is enough for a checked record, because the checks below
    // guarantee a nonempty entrypoint for whatever is not planned.
    bool is_runnable() const { return readiness != WorkflowReadiness::planned; }

    bool operator==(const WorkflowDefinition&) const = default;
    static constexpr auto schema() {
        using R = WorkflowDefinition;
        return record<R>("WorkflowDefinition", schema_version_field<R>(),
                         field("id", &R::id, {.required = true, .pattern = "^[a-z][a-z0-9_.-]{2,127}$"}),
                         field("version", &R::version, {.required = true, .min_length = 1, .max_length = 64}),
                         field("name", &R::name, {.required = true, .min_length = 1, .max_length = 160}),
                         field("description", &R::description, {.required = true, .min_length = 1, .max_length = 2000}),
                         field("readiness", &R::readiness, {.required = true}),
                         field("entrypoint", &R::entrypoint, {.max_length = 1024}),
                         field("required_engines", &R::required_engines),
                         field("checkpoint_engines", &R::checkpoint_engines),
                         field("supported_modes", &R::supported_modes), field("input_schema", &R::input_schema),
                         field("parameter_schema", &R::parameter_schema), field("limitations", &R::limitations))
            .checks(
                +[](const R& r) {
                    // Tests presence, not emptiness: a planned workflow must have null here, and
                    // even "" is refused.
                    if (r.readiness == WorkflowReadiness::planned && r.entrypoint)
                        throw ValueError("planned workflows cannot expose a runnable entrypoint");
                },
                +[](const R& r) {
                    // The counterpart for all other readiness values, where "" counts as missing.
                    // Between them, the two checks leave no case in which an empty entrypoint is
                    // accepted.
                    if (r.readiness != WorkflowReadiness::planned && (!r.entrypoint || r.entrypoint->empty()))
                        throw ValueError("runnable workflows require an entrypoint");
                });
    }
};

// A reference to a credential held elsewhere, never the credential itself.
struct CredentialRef {
    Uuid id = Uuid::random_v4();
    CredentialProvider provider = CredentialProvider::os_keychain;
    // Has its own check, apart from the label's: this text says where the credential is kept,
    // while the label is ordinary display text checked for secrets.
    std::string reference;
    std::string label;

    bool operator==(const CredentialRef&) const = default;
    static constexpr auto schema() {
        using R = CredentialRef;
        // The provider is required although the member has an initializer, so a text cannot fall
        // back silently to the keychain.
        return record<R>("CredentialRef", field("id", &R::id), field("provider", &R::provider, {.required = true}),
                         field("reference", &R::reference,
                               {.required = true,
                                .min_length = 1,
                                .max_length = 1024,
                                .check = [](std::string& v) { validate_credential_reference(v); }}),
                         field("label", &R::label,
                               {.required = true,
                                .min_length = 1,
                                .max_length = 160,
                                .check = [](std::string& v) { validate_nonsecret_text(v, "credential label"); }}));
    }
};

// Cost limits of a compute profile.
struct CostGuardrail {
    // Any three capital letters match; "usd" and "US" do not. The pattern tests the shape only and
    // knows no list of currencies.
    std::string currency = "USD";
    double confirmation_threshold = 0.0;
    // Null means no limit. Zero is refused by the field rule, so it cannot be used to mean "no
    // limit" or "spend nothing".
    std::optional<double> hard_limit;
    bool allow_spot = false;
    bool auto_shutdown = true;

    bool operator==(const CostGuardrail&) const = default;
    static constexpr auto schema() {
        using R = CostGuardrail;
        return record<R>("CostGuardrail", field("currency", &R::currency, {.pattern = "^[A-Z]{3}$"}),
                         field("confirmation_threshold", &R::confirmation_threshold, {.ge = 0}),
                         field("hard_limit", &R::hard_limit, {.gt = 0}), field("allow_spot", &R::allow_spot),
                         field("auto_shutdown", &R::auto_shutdown))
            .checks(+[](const R& r) {
                // Equal amounts pass: with a threshold of 50, a limit of 50 is accepted and one of
                // 49.99 throws. With the default threshold of 0, every limit the field rule
                // accepts passes.
                if (r.hard_limit && *r.hard_limit < r.confirmation_threshold)
                    throw ValueError("hard_limit cannot be below confirmation_threshold");
            });
    }
};

// A saved compute target.
struct ComputeProfile {
    std::string schema_version{SCHEMA_VERSION};
    Uuid id = Uuid::random_v4();
    std::string name;
    ComputeBackendType backend_type = ComputeBackendType::local;
    // Free-form settings of the backend. The table checks them only for credential-like keys, so
    // code that reads a setting has to test for its presence and type itself.
    Json config = Json::object();
    // Each element is a full CredentialRef and goes through that record's own table and checks;
    // secrets are named here and not held in config.
    std::vector<CredentialRef> credential_refs;
    CostGuardrail cost_guardrail;
    bool enabled = true;

    bool operator==(const ComputeProfile&) const = default;
    static constexpr auto schema() {
        using R = ComputeProfile;
        return record<R>(
            "ComputeProfile", schema_version_field<R>(), field("id", &R::id),
            field("name", &R::name,
                  {.required = true,
                   .min_length = 1,
                   .max_length = 160,
                   .check = [](std::string& v) { validate_nonsecret_text(v, "compute profile name"); }}),
            field("backend_type", &R::backend_type, {.required = true}),
            field("config", &R::config,
                  {.check =
                       [](Json& v) {
                           // The same search as for RunSpec parameters, reached through
                           // find_secret_key, with the path starting at "config". A hit throws;
                           // the key is not removed, so the caller has to take it out and submit
                           // again.
                           if (auto hit = find_secret_key(v, "config"))
                               throw ValueError("raw credential-like field is forbidden: " + *hit);
                       }}),
            field("credential_refs", &R::credential_refs), field("cost_guardrail", &R::cost_guardrail),
            field("enabled", &R::enabled));
    }
};

// What a compute target offers, as observed by its backend.
struct CapabilitySnapshot {
    std::string schema_version{SCHEMA_VERSION};
    Uuid profile_id;
    // Part of the defaulted equality, so two snapshots with the same findings taken at different
    // moments compare unequal. To detect a change in capabilities, compare the other fields.
    Time observed_at = utc_now();
    std::optional<std::string> operating_system;
    std::optional<std::string> scheduler;
    std::vector<std::string> queues;
    std::vector<std::string> accelerators;
    // checks::text_values refuses any member that is not a string, so an engine of unknown version
    // cannot be given as null. An empty object passes.
    Json engines = Json::object();  // engine or package name to its version, path or distribution
    // Sorted and without repeats, unlike the vectors around it, which keep the order they were
    // given in. As a set it also keeps snapshots out of read_written.
    std::set<std::string> features;
    std::vector<std::string> warnings;

    bool operator==(const CapabilitySnapshot&) const = default;
    static constexpr auto schema() {
        using R = CapabilitySnapshot;
        return record<R>("CapabilitySnapshot", schema_version_field<R>(),
                         field("profile_id", &R::profile_id, {.required = true}),
                         field("observed_at", &R::observed_at,
                               {.check = [](Time& t) { checks::timezone_aware(t, "observed_at"); }}),
                         field("operating_system", &R::operating_system, {.max_length = 255}),
                         field("scheduler", &R::scheduler, {.max_length = 255}), field("queues", &R::queues),
                         field("accelerators", &R::accelerators),
                         field("engines", &R::engines, {.check = checks::text_values}),
                         field("features", &R::features), field("warnings", &R::warnings));
    }
};

// A named workspace for molecules and runs.
struct Project {
    std::string schema_version{SCHEMA_VERSION};
    Uuid id = Uuid::random_v4();
    std::string name;
    std::string description;
    // Members are initialized in declaration order, and each reads the clock itself. A new
    // project's updated_at may therefore be slightly later than created_at; equality of the two is
    // no test for "never changed".
    Time created_at = utc_now();
    Time updated_at = utc_now();

    bool operator==(const Project&) const = default;
    static constexpr auto schema() {
        using R = Project;
        // Shared by name and description, so both are refused with the same "project text"
        // wording. The description has no minimum length and may stay empty.
        constexpr auto project_text = [](std::string& v) { validate_nonsecret_text(v, "project text"); };
        return record<R>("Project", schema_version_field<R>(), field("id", &R::id),
                         field("name", &R::name,
                               {.required = true, .min_length = 1, .max_length = 200, .check = project_text}),
                         field("description", &R::description, {.max_length = 4000, .check = project_text}),
                         field("created_at", &R::created_at), field("updated_at", &R::updated_at));
    }
};

// The descriptor values of one molecule as the chemistry service computes them.
struct MoleculeDescriptors {
    std::string formula;
    // The zeros here and below only keep the members from being uninitialized. A weight or exact
    // mass of 0 fails its gt rule, so a default-built object is not a valid record.
    double molecular_weight = 0;
    double exact_mass = 0;
    // Only required, with no range, because a partition coefficient's logarithm may well be
    // negative.
    double logp = 0;
    std::int64_t h_bond_donors = 0;
    std::int64_t h_bond_acceptors = 0;
    std::int64_t rotatable_bonds = 0;
    double tpsa = 0;
    double qed = 0;

    bool operator==(const MoleculeDescriptors&) const = default;
    static constexpr auto schema() {
        using R = MoleculeDescriptors;
        // Every field is required, so a descriptor missing from the text is an error and is not
        // read as zero. Both ends of the qed range are accepted, and tpsa may be 0.
        return record<R>(
            "MoleculeDescriptors",
            field("formula", &R::formula, {.required = true, .min_length = 1, .max_length = 255}),
            field("molecular_weight", &R::molecular_weight, {.required = true, .gt = 0, .le = 1000000}),
            field("exact_mass", &R::exact_mass, {.required = true, .gt = 0, .le = 1000000}),
            field("logp", &R::logp, {.required = true}),
            field("h_bond_donors", &R::h_bond_donors, {.required = true, .min = 0, .max = 100000}),
            field("h_bond_acceptors", &R::h_bond_acceptors, {.required = true, .min = 0, .max = 100000}),
            field("rotatable_bonds", &R::rotatable_bonds, {.required = true, .min = 0, .max = 100000}),
            field("tpsa", &R::tpsa, {.required = true, .ge = 0, .le = 1000000}),
            field("qed", &R::qed, {.required = true, .ge = 0, .le = 1}));
    }
};

// One saved version of a molecule in the library.
struct MoleculeDocument {
    std::string schema_version{SCHEMA_VERSION};
    Uuid id = Uuid::random_v4();
    // A fresh family by default, which suits a first revision. Code saving a later revision must
    // copy the family of its parent; no check here compares the two.
    Uuid family_id = Uuid::random_v4();
    Uuid project_id;
    std::optional<Uuid> parent_revision_id;
    // Tied to parent_revision_id: revision 1 has no parent, and each later one has. The defaults,
    // 1 and null, already agree.
    std::int64_t revision = 1;
    std::string name;
    MoleculeSourceKind source_kind = MoleculeSourceKind::drawn;
    std::string canonical_smiles;
    std::string isomeric_smiles;
    std::string molblock;
    std::optional<std::string> conformer_molblock;
    std::optional<std::string> inchi;
    std::optional<std::string> inchikey;
    std::int64_t formal_charge = 0;
    std::int64_t atom_count = 0;
    // May be 0 while atom_count may not, since molecular hydrogen has two atoms and neither is
    // heavy.
    std::int64_t heavy_atom_count = 0;
    MoleculeDescriptors descriptors;
    std::string structure_sha256;
    // The upper bound is 2 to the power 31 minus 1, so an accepted seed fits a signed 32-bit
    // integer although it is held in 64 bits.
    std::optional<std::int64_t> conformer_seed;
    std::vector<std::string> warnings;
    Time created_at = utc_now();

    bool operator==(const MoleculeDocument&) const = default;
    static constexpr auto schema() {
        using R = MoleculeDocument;
        // No set or unbounded number among the fields, so a stored document can be served as it
        // stands. That matters here, as the structure texts may run to millions of characters. A
        // molblock holds line breaks, though, and an escaped string sends the whole text to the
        // full read.
        return record<R>(
                   "MoleculeDocument", schema_version_field<R>(), field("id", &R::id),
                   field("family_id", &R::family_id), field("project_id", &R::project_id, {.required = true}),
                   field("parent_revision_id", &R::parent_revision_id),
                   field("revision", &R::revision, {.min = 1, .max = 1000000}),
                   field("name", &R::name, {.required = true, .min_length = 1, .max_length = 200}),
                   field("source_kind", &R::source_kind, {.required = true}),
                   field("canonical_smiles", &R::canonical_smiles,
                         {.required = true, .min_length = 1, .max_length = 1000000}),
                   field("isomeric_smiles", &R::isomeric_smiles,
                         {.required = true, .min_length = 1, .max_length = 1000000}),
                   field("molblock", &R::molblock, {.required = true, .min_length = 1, .max_length = 5000000}),
                   field("conformer_molblock", &R::conformer_molblock, {.max_length = 10000000}),
                   field("inchi", &R::inchi, {.max_length = 1000000}),
                   field("inchikey", &R::inchikey, {.max_length = 255}),
                   field("formal_charge", &R::formal_charge, {.required = true, .min = -100000, .max = 100000}),
                   field("atom_count", &R::atom_count, {.required = true, .min = 1, .max = 1000000}),
                   field("heavy_atom_count", &R::heavy_atom_count, {.required = true, .min = 0, .max = 1000000}),
                   field("descriptors", &R::descriptors, {.required = true}),
                   field("structure_sha256", &R::structure_sha256, {.required = true, .pattern = checks::LOWER_HEX64}),
                   field("conformer_seed", &R::conformer_seed, {.min = 0, .max = 2147483647}),
                   field("warnings", &R::warnings), field("created_at", &R::created_at))
            .checks(
                +[](const R& r) {
                    // Presence is what counts, so revision 1 with any parent at all throws.
                    if (r.revision == 1 && r.parent_revision_id)
                        throw ValueError("first molecule revision cannot have a parent");
                },
                +[](const R& r) {
                    // Revision 2 with a null parent throws. The field rule keeps revision at 1 or
                    // more, so this check and the one above cover every value.
                    if (r.revision > 1 && !r.parent_revision_id)
                        throw ValueError("later molecule revisions require a parent");
                },
                +[](const R& r) {
                    // One way only: a conformer without a seed is accepted, for coordinates that
                    // did not come from a seeded generation.
                    if (r.conformer_seed && !r.conformer_molblock)
                        throw ValueError("conformer_seed requires a generated conformer");
                },
                +[](const R& r) { checks::timezone_aware(r.created_at, "created_at"); });
    }
};

// The logical job that one or more attempts execute. Its state changes only
// through the job state machine and the store's conditional transitions.
struct Job {
    std::string schema_version{SCHEMA_VERSION};
    Uuid id = Uuid::random_v4();
    Uuid project_id;
    Uuid run_spec_id;
    // Optional, so a job can exist before a compute profile is chosen for it.
    std::optional<Uuid> target_profile_id;
    JobState state = JobState::draft;
    Time created_at = utc_now();
    Time updated_at = utc_now();

    bool operator==(const Job&) const = default;
    static constexpr auto schema() {
        using R = Job;
        // There are no record checks, so any state is accepted with any combination of the other
        // fields. Whether a change of state is allowed cannot be learned from a valid Job; it has
        // to be decided before the record is written.
        return record<R>("Job", schema_version_field<R>(), field("id", &R::id),
                         field("project_id", &R::project_id, {.required = true}),
                         field("run_spec_id", &R::run_spec_id, {.required = true}),
                         field("target_profile_id", &R::target_profile_id), field("state", &R::state),
                         field("created_at", &R::created_at), field("updated_at", &R::updated_at));
    }
};

// What a job's listing shows of its run specification.
struct RunSpecSummary {
    // The three members have the same names and types as in RunSpec, so they can be copied
    // straight across.
    ExecutionMode mode = ExecutionMode::real;
    std::string workflow_id;
    std::string workflow_version;

    bool operator==(const RunSpecSummary&) const = default;
    static constexpr auto schema() {
        using R = RunSpecSummary;
        // No patterns or lengths are repeated here, and no schema_version is written: the bounds
        // on these values are RunSpec's.
        return record<R>("RunSpecSummary", field("mode", &R::mode, {.required = true}),
                         field("workflow_id", &R::workflow_id, {.required = true}),
                         field("workflow_version", &R::workflow_version, {.required = true}));
    }
};

// One execution of a job on one compute profile.
struct JobAttempt {
    std::string schema_version{SCHEMA_VERSION};
    Uuid id = Uuid::random_v4();
    Uuid job_id;
    std::int64_t attempt_number = 1;
    Uuid profile_id;
    ComputeBackendType backend_type = ComputeBackendType::local;
    // Between 16 and 255 characters. The lower bound rules out short keys such as plain counters,
    // which could easily collide.
    std::string idempotency_key;
    std::optional<Uuid> parent_attempt_id;
    // Set together with checkpoint_sha256 or not at all, and only on an attempt that has a parent;
    // the record checks below hold all three fields to this.
    std::optional<Uuid> checkpoint_artifact_id;
    std::optional<std::string> checkpoint_sha256;
    std::optional<Uuid> staged_job_id;
    std::optional<std::string> provider_job_id;
    std::optional<std::string> provider_state;
    // Its check rewrites the value instead of refusing it. In scan_record the redacted value is
    // written again and compared with the text read, so a text that redaction would still change
    // is not taken as being in written form.
    Json provider_metadata = Json::object();
    // A number of no fixed width, so it is not cut off at 64 bits. The price is that attempts
    // cannot go through read_written, which has no check for this type.
    Nat provider_event_cursor;
    std::optional<Time> submitted_at;
    Time created_at = utc_now();

    bool operator==(const JobAttempt&) const = default;
    static constexpr auto schema() {
        using R = JobAttempt;
        return record<R>(
                   "JobAttempt", schema_version_field<R>(), field("id", &R::id),
                   field("job_id", &R::job_id, {.required = true}),
                   field("attempt_number", &R::attempt_number, {.required = true, .min = 1}),
                   field("profile_id", &R::profile_id, {.required = true}),
                   field("backend_type", &R::backend_type, {.required = true}),
                   field("idempotency_key", &R::idempotency_key,
                         {.required = true, .min_length = 16, .max_length = 255}),
                   field("parent_attempt_id", &R::parent_attempt_id),
                   field("checkpoint_artifact_id", &R::checkpoint_artifact_id),
                   field("checkpoint_sha256", &R::checkpoint_sha256, {.pattern = checks::ANY_CASE_HEX64}),
                   field("staged_job_id", &R::staged_job_id),
                   field("provider_job_id", &R::provider_job_id, {.max_length = 1024}),
                   field("provider_state", &R::provider_state, {.max_length = 255}),
                   field("provider_metadata", &R::provider_metadata,
                         {.check = [](Json& v) { v = redact_sensitive_value(v); }}),
                   field("provider_event_cursor", &R::provider_event_cursor, {.min = 0}),
                   field("submitted_at", &R::submitted_at,
                         {.check = [](Time& t) { checks::timezone_aware(t, "submitted_at"); }}),
                   field("created_at", &R::created_at))
            .checks(
                +[](const R& r) {
                    // Compares presence on both sides: an id without a digest gives true against
                    // false and throws, as does the reverse. Both set or both null pass.
                    if (r.checkpoint_artifact_id.has_value() != r.checkpoint_sha256.has_value())
                        throw ValueError("checkpoint_artifact_id and checkpoint_sha256 must be set together");
                },
                +[](const R& r) {
                    // With the pairing rule above, this covers the digest as well. The reverse is
                    // not demanded: an attempt may have a parent and start without a checkpoint.
                    if (r.checkpoint_artifact_id && !r.parent_attempt_id)
                        throw ValueError("checkpoint lineage requires a parent attempt");
                });
    }
};

// One entry of a job's append-only event log.
struct JobEvent {
    std::string schema_version{SCHEMA_VERSION};
    Uuid id = Uuid::random_v4();
    Uuid job_id;
    std::optional<Uuid> attempt_id;
    // Counts from 1, and the table refuses 0. Being of the same unbounded type as the cursor
    // above, it also keeps events out of read_written.
    Nat sequence{1};
    std::string kind;
    std::optional<JobState> state;
    // The bound of 10000 applies when an event is built, not when it is read. A message of 9990
    // characters that redaction lengthens to 10020 is stored so and still loads; with the bound
    // applied on reading too, that event would be lost to its readers.
    std::string message;
    Json provider_payload = Json::object();
    Time created_at = utc_now();

    bool operator==(const JobEvent&) const = default;
    static constexpr auto schema() {
        using R = JobEvent;
        // Both message and provider_payload are replaced by their redacted forms inside the
        // checks, so code that builds an event should not expect to read back exactly what it
        // passed in.
        return record<R>(
            "JobEvent", schema_version_field<R>(), field("id", &R::id),
            field("job_id", &R::job_id, {.required = true}), field("attempt_id", &R::attempt_id),
            field("sequence", &R::sequence, {.required = true, .min = 1}),
            field("kind", &R::kind, {.required = true, .min_length = 1, .max_length = 128}),
            field("state", &R::state),
            // Bounded before redaction, which may lengthen it: a stored
            // message longer than the bound still reads back.
            field("message", &R::message,
                  {.max_length = 10000,
                   .max_length_when_built_only = true,
                   .check = [](std::string& v) { v = redact_sensitive_text(v); }}),
            field("provider_payload", &R::provider_payload,
                  {.check = [](Json& v) { v = redact_sensitive_value(v); }}),
            field("created_at", &R::created_at));
    }
};

// A stored result file bound to its size and digest.
struct Artifact {
    std::string schema_version{SCHEMA_VERSION};
    Uuid id = Uuid::random_v4();
    Uuid job_id;
    Uuid attempt_id;
    // Checked as a portable relative path, so a name may have directories in it and is not merely
    // a label.
    std::string logical_name;
    std::string artifact_type;
    std::optional<std::string> media_type;
    // Required, although the member starts at 0: an empty file is valid and has to be stated as
    // such, not left out.
    std::int64_t size_bytes = 0;
    std::string sha256;
    // Either place may be missing, but not both. While a file is in one place only, the other
    // field stays null.
    std::optional<std::string> local_uri;
    std::optional<std::string> remote_uri;
    ArtifactSyncState sync_state = ArtifactSyncState::not_started;

    bool operator==(const Artifact&) const = default;
    static constexpr auto schema() {
        using R = Artifact;
        // One check for both places, so its message says "artifact URI" without telling which of
        // the two was refused.
        constexpr auto artifact_uri = [](std::string& v) { validate_persistable_uri(v, "artifact URI"); };
        return record<R>(
                   "Artifact", schema_version_field<R>(), field("id", &R::id),
                   field("job_id", &R::job_id, {.required = true}),
                   field("attempt_id", &R::attempt_id, {.required = true}),
                   field("logical_name", &R::logical_name,
                         {.required = true,
                          .min_length = 1,
                          .max_length = 255,
                          .check = [](std::string& v) { validate_portable_relative_path(v, "artifact logical_name"); }}),
                   field("artifact_type", &R::artifact_type, {.required = true, .min_length = 1, .max_length = 128}),
                   field("media_type", &R::media_type, {.max_length = 255}),
                   field("size_bytes", &R::size_bytes, {.required = true, .min = 0}),
                   field("sha256", &R::sha256, {.required = true, .pattern = checks::ANY_CASE_HEX64}),
                   field("local_uri", &R::local_uri, {.max_length = 4096, .check = artifact_uri}),
                   field("remote_uri", &R::remote_uri, {.max_length = 4096, .check = artifact_uri}),
                   field("sync_state", &R::sync_state))
            .checks(+[](const R& r) {
                // Null and "" both count as missing. A null local_uri with an empty remote_uri
                // throws, while an empty local_uri with a remote one passes.
                if ((!r.local_uri || r.local_uri->empty()) && (!r.remote_uri || r.remote_uri->empty()))
                    throw ValueError("artifact requires a local or remote URI");
            });
    }
};

}  // namespace quvela::domain

// These declarations stop each including source from instantiating the reading and writing code of
// the records again, which keeps builds short. Each needs exactly one matching "template struct"
// definition in some source file, or linking fails. A new record works without a line here, but is
// then instantiated wherever it is used.
extern template struct quvela::domain::RecordIo<quvela::domain::InputRef>;
extern template struct quvela::domain::RecordIo<quvela::domain::ResourceRequest>;
extern template struct quvela::domain::RecordIo<quvela::domain::EnvironmentSpec>;
extern template struct quvela::domain::RecordIo<quvela::domain::CheckpointPolicy>;
extern template struct quvela::domain::RecordIo<quvela::domain::RunSpec>;
extern template struct quvela::domain::RecordIo<quvela::domain::WorkflowDefinition>;
extern template struct quvela::domain::RecordIo<quvela::domain::CredentialRef>;
extern template struct quvela::domain::RecordIo<quvela::domain::CostGuardrail>;
extern template struct quvela::domain::RecordIo<quvela::domain::ComputeProfile>;
extern template struct quvela::domain::RecordIo<quvela::domain::CapabilitySnapshot>;
extern template struct quvela::domain::RecordIo<quvela::domain::Project>;
extern template struct quvela::domain::RecordIo<quvela::domain::MoleculeDescriptors>;
extern template struct quvela::domain::RecordIo<quvela::domain::MoleculeDocument>;
extern template struct quvela::domain::RecordIo<quvela::domain::Job>;
extern template struct quvela::domain::RecordIo<quvela::domain::JobAttempt>;
extern template struct quvela::domain::RecordIo<quvela::domain::JobEvent>;
extern template struct quvela::domain::RecordIo<quvela::domain::Artifact>;
