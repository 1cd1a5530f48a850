// The request bodies of the HTTP routes and the small reply records they
// answer beside the domain records. Every request body is a RequestModel:
// a field it does not declare is a validation error (422).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/guards.hpp"
#include "core/uuid.hpp"
#include "domain/enums.hpp"
#include "domain/record.hpp"
#include "domain/records.hpp"
#include "portable/json.hpp"

namespace quvela::api {

using domain::field;
using domain::record;

// Every record of the mechanism reads with closed keys, so a request model
// is any record read from a body.
template <class R>
concept RequestModel = domain::Record<R>;

// The enumerators and the texts in enum_table below stand in the same order; a new format needs a
// place in both, and the table's size of 3 raised.
enum class MoleculeInputFormat { smiles, mol, sdf };
constexpr domain::EnumTable<MoleculeInputFormat, 3> enum_table(MoleculeInputFormat) {
    return {"MoleculeInputFormat", {"smiles", "mol", "sdf"}};
}

namespace request_checks {
// Gives the two-argument guard the one-argument shape that a field's .check takes. Name and
// description share the label "project text".
inline void project_text(std::string& value) { validate_nonsecret_text(value, "project text"); }
}  // namespace request_checks

// The body of a project creation. The name must be present and not empty, while the description
// may be left out and then stays empty.
struct ProjectCreate {
    std::string name;
    std::string description;

    bool operator==(const ProjectCreate&) const = default;
    // The schema ties each JSON key to a member. Since keys are closed, a member added without a
    // field() line here would be refused when a client sends it.
    static constexpr auto schema() {
        using R = ProjectCreate;
        return record<R>("ProjectCreate",
                         field("name", &R::name,
                               {.required = true, .min_length = 1, .max_length = 200,
                                .check = request_checks::project_text}),
                         field("description", &R::description,
                               {.max_length = 4000, .check = request_checks::project_text}));
    }
};

// A structure to analyse without saving it under a project: unlike MoleculeCreate it carries no
// project, name or source.
struct MoleculeAnalyzeRequest {
    // The initializer only gives the C++ object a definite value; the schema requires the key, so
    // a body without it is refused rather than read as SMILES.
    MoleculeInputFormat input_format = MoleculeInputFormat::smiles;
    std::string structure;
    bool generate_conformer = true;
    std::int64_t random_seed = 61453;

    bool operator==(const MoleculeAnalyzeRequest&) const = default;
    static constexpr auto schema() {
        using R = MoleculeAnalyzeRequest;
        // The structure has a limit of its own, 5,000,000, because a mol or sdf text is far longer
        // than a name. The seed is held in 64 bits but must lie from 0 to 2147483647, so
        // 2147483648 is a field error and not a wrapped number.
        return record<R>("MoleculeAnalyzeRequest", field("input_format", &R::input_format, {.required = true}),
                         field("structure", &R::structure,
                               {.required = true, .min_length = 1, .max_length = 5'000'000}),
                         field("generate_conformer", &R::generate_conformer),
                         field("random_seed", &R::random_seed, {.min = 0, .max = 2147483647}));
    }
};

// The first four fields and their limits repeat those of MoleculeAnalyzeRequest, so that a
// structure accepted for analysis is not refused for its size or seed when it is saved. Change
// both together.
struct MoleculeCreate {
    MoleculeInputFormat input_format = MoleculeInputFormat::smiles;
    std::string structure;
    bool generate_conformer = true;
    std::int64_t random_seed = 61453;
    Uuid project_id;
    std::string name;
    domain::MoleculeSourceKind source_kind = domain::MoleculeSourceKind::drawn;

    bool operator==(const MoleculeCreate&) const = default;
    static constexpr auto schema() {
        using R = MoleculeCreate;
        // The project id is checked here only for its form; whether such a project exists is a
        // question for the store.
        return record<R>("MoleculeCreate", field("input_format", &R::input_format, {.required = true}),
                         field("structure", &R::structure,
                               {.required = true, .min_length = 1, .max_length = 5'000'000}),
                         field("generate_conformer", &R::generate_conformer),
                         field("random_seed", &R::random_seed, {.min = 0, .max = 2147483647}),
                         field("project_id", &R::project_id, {.required = true}),
                         field("name", &R::name, {.required = true, .min_length = 1, .max_length = 200}),
                         field("source_kind", &R::source_kind, {.required = true}));
    }
};

// What a client may choose about a job. run_spec_from_request copies these fields into a RunSpec
// and adds the workflow's version itself, so a client cannot name a version.
struct JobCreate {
    Uuid project_id;
    std::string workflow_id;
    // The key is optional, so a body that leaves out the mode asks for a real run, not a demo.
    domain::ExecutionMode mode = domain::ExecutionMode::real;
    std::vector<domain::InputRef> inputs;
    Json parameters = Json::object();
    domain::ResourceRequest resources;
    domain::EnvironmentSpec environment;
    domain::CheckpointPolicy checkpoint_policy;
    // Left empty when the client gives no seed, which stays distinct from an explicit seed of 0.
    std::optional<std::int64_t> random_seed;

    bool operator==(const JobCreate&) const = default;
    static constexpr auto schema() {
        using R = JobCreate;
        // The workflow id has no limits here, since an unknown one is answered with 404 when it is
        // looked up in the registry. The seed has a lower bound only, unlike the molecule seeds.
        return record<R>("JobCreate", field("project_id", &R::project_id, {.required = true}),
                         field("workflow_id", &R::workflow_id, {.required = true}), field("mode", &R::mode),
                         field("inputs", &R::inputs), field("parameters", &R::parameters),
                         field("resources", &R::resources), field("environment", &R::environment),
                         field("checkpoint_policy", &R::checkpoint_policy),
                         field("random_seed", &R::random_seed, {.min = 0}));
    }
};

// Names the FASTA input by its URI; the sequence text itself is not part of the body.
struct FastaInspectRequest {
    std::string uri;

    bool operator==(const FastaInspectRequest&) const = default;
    static constexpr auto schema() {
        using R = FastaInspectRequest;
        return record<R>("FastaInspectRequest",
                         field("uri", &R::uri, {.required = true, .min_length = 1, .max_length = 4096}));
    }
};

// The compute profile is named at submission, not at creation, which is why JobCreate has no such
// field.
struct JobSubmit {
    Uuid profile_id;

    bool operator==(const JobSubmit&) const = default;
    static constexpr auto schema() {
        using R = JobSubmit;
        return record<R>("JobSubmit", field("profile_id", &R::profile_id, {.required = true}));
    }
};

// Asks whether a profile could run a workflow before any job exists. The workflow is not among the
// fields, so it must come from elsewhere in the request.
struct WorkflowPreflightRequest {
    Uuid profile_id;
    Json parameters = Json::object();
    std::int64_t gpus = 0;  // the GPUs the run would ask for

    bool operator==(const WorkflowPreflightRequest&) const = default;
    static constexpr auto schema() {
        using R = WorkflowPreflightRequest;
        // Without a "gpus" key the question is about a run that asks for none. Both ends are
        // allowed: 0 and 1024 pass, -1 and 1025 do not.
        return record<R>("WorkflowPreflightRequest", field("profile_id", &R::profile_id, {.required = true}),
                         field("parameters", &R::parameters), field("gpus", &R::gpus, {.min = 0, .max = 1024}));
    }
};

// The profile is optional, so {} is a valid body. A body of no bytes is still refused when it is
// read through read_body.
struct JobRetry {
    std::optional<Uuid> profile_id;

    bool operator==(const JobRetry&) const = default;
    static constexpr auto schema() {
        using R = JobRetry;
        return record<R>("JobRetry", field("profile_id", &R::profile_id));
    }
};

// Pairs a whole job request with the profile it is meant for, because JobCreate itself names no
// profile. The nested job obeys the limits of its own schema.
struct CustomSubmissionReviewCreate {
    Uuid profile_id;
    JobCreate job;

    bool operator==(const CustomSubmissionReviewCreate&) const = default;
    static constexpr auto schema() {
        using R = CustomSubmissionReviewCreate;
        return record<R>("CustomSubmissionReviewCreate", field("profile_id", &R::profile_id, {.required = true}),
                         field("job", &R::job, {.required = true}));
    }
};

// A reply record, so its fields have no limits. The defaults describe an inspection that accepted
// nothing, and code that fills the view must set accepted itself.
struct FastaInspectionView {
    std::string filename;
    std::int64_t record_count = 0;
    std::int64_t total_residues = 0;
    std::int64_t first_record_residues = 0;
    bool accepted = false;
    std::string message;

    bool operator==(const FastaInspectionView&) const = default;
    static constexpr auto schema() {
        using R = FastaInspectionView;
        return record<R>("FastaInspectionView", field("filename", &R::filename),
                         field("record_count", &R::record_count), field("total_residues", &R::total_residues),
                         field("first_record_residues", &R::first_record_residues),
                         field("accepted", &R::accepted), field("message", &R::message));
    }
};

// Answers with both records at once: a Job refers to its run specification only by id, so the
// client would otherwise have to ask again.
struct CreatedJob {
    domain::Job job;
    domain::RunSpec run_spec;

    bool operator==(const CreatedJob&) const = default;
    static constexpr auto schema() {
        using R = CreatedJob;
        return record<R>("CreatedJob", field("job", &R::job, {.required = true}),
                         field("run_spec", &R::run_spec, {.required = true}));
    }
};

}  // namespace quvela::api

// These stop each including file from instantiating the record code itself; requests.cpp does it
// once. They stand outside quvela::api because an instantiation must be declared in a namespace
// that encloses the template's own, and quvela::api does not enclose quvela::domain.
extern template struct quvela::domain::RecordIo<quvela::api::ProjectCreate>;
extern template struct quvela::domain::RecordIo<quvela::api::MoleculeAnalyzeRequest>;
extern template struct quvela::domain::RecordIo<quvela::api::MoleculeCreate>;
extern template struct quvela::domain::RecordIo<quvela::api::JobCreate>;
extern template struct quvela::domain::RecordIo<quvela::api::FastaInspectRequest>;
extern template struct quvela::domain::RecordIo<quvela::api::JobSubmit>;
extern template struct quvela::domain::RecordIo<quvela::api::WorkflowPreflightRequest>;
extern template struct quvela::domain::RecordIo<quvela::api::JobRetry>;
extern template struct quvela::domain::RecordIo<quvela::api::CustomSubmissionReviewCreate>;
extern template struct quvela::domain::RecordIo<quvela::api::FastaInspectionView>;
extern template struct quvela::domain::RecordIo<quvela::api::CreatedJob>;
