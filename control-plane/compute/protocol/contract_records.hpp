// The records exchanged with a compute backend: requests, results, statuses
// and events, with their field rules. Apart from the protocol in
// compute/backend_protocol.hpp, so that code that only reads or writes these
// records does not compile the coroutine machinery.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/records.hpp"

namespace quvela::compute {

using domain::ComputeBackendType;
using domain::EnumTable;
using domain::JobState;

enum class IssueSeverity { error, warning, info };
constexpr EnumTable<IssueSeverity, 3> enum_table(IssueSeverity) {
    return {"IssueSeverity", {"error", "warning", "info"}};
}

enum class EstimateConfidence { unknown, low, medium, high };
constexpr EnumTable<EstimateConfidence, 4> enum_table(EstimateConfidence) {
    return {"EstimateConfidence", {"unknown", "low", "medium", "high"}};
}

// `stdout` and `stderr` are macros, hence the member names.
enum class BackendEventKind { state, stdout_text, stderr_text, warning, system };
constexpr EnumTable<BackendEventKind, 5> enum_table(BackendEventKind) {
    return {"BackendEventKind", {"state", "stdout", "stderr", "warning", "system"}};
}

namespace checks {
void command_executable(std::string& value);
void command_arguments(std::vector<std::string>& values);
void command_environment(Json& value);
void artifact_selection_names(std::vector<std::string>& values);
void redact_text(std::string& value);
void redact_json(Json& value);
}  // namespace checks

// One finding about a profile or a request.
struct ValidationIssue {
    IssueSeverity severity = IssueSeverity::error;
    std::string code;
    std::string message;
    std::optional<std::string> field;  // dotted location of the offending input

    bool operator==(const ValidationIssue&) const = default;
    static constexpr auto schema() {
        using R = ValidationIssue;
        // Qualified: the member `field` hides the function here.
        return domain::record<R>(
            "ValidationIssue", domain::field("severity", &R::severity, {.required = true}),
            domain::field("code", &R::code, {.required = true, .pattern = "^[a-z][a-z0-9_.-]{2,127}$"}),
            domain::field("message", &R::message, {.required = true, .min_length = 1, .max_length = 4000}),
            domain::field("field", &R::field, {.max_length = 512}));
    }
};

struct ValidationReport {
    std::vector<ValidationIssue> issues;

    // No issue of severity "error"; not part of the JSON form.
    bool ok() const;
    // Appends an issue of severity "error", its message cut to the 4000 code
    // points and its field to the 512 that the record allows.
    void add_error(std::string code, std::string_view message, std::string_view field);

    bool operator==(const ValidationReport&) const = default;
    static constexpr auto schema() {
        using R = ValidationReport;
        return domain::record<R>("ValidationReport", domain::field("issues", &R::issues));
    }
};

// A runtime and cost estimate.
struct Estimate {
    std::optional<std::int64_t> runtime_seconds_min;
    std::optional<std::int64_t> runtime_seconds_max;
    std::optional<double> cost_min;
    std::optional<double> cost_max;
    std::optional<std::string> currency;
    EstimateConfidence confidence = EstimateConfidence::unknown;
    std::vector<std::string> assumptions;

    bool operator==(const Estimate&) const = default;
    static constexpr auto schema() {
        using R = Estimate;
        using domain::field;
        return domain::record<R>("Estimate", field("runtime_seconds_min", &R::runtime_seconds_min, {.min = 0}),
                                 field("runtime_seconds_max", &R::runtime_seconds_max, {.min = 0}),
                                 field("cost_min", &R::cost_min, {.ge = 0.0}),
                                 field("cost_max", &R::cost_max, {.ge = 0.0}),
                                 field("currency", &R::currency, {.pattern = "^[A-Z]{3}$"}),
                                 field("confidence", &R::confidence), field("assumptions", &R::assumptions))
            .checks(
                +[](const R& r) {
                    if (r.runtime_seconds_min && r.runtime_seconds_max &&
                        *r.runtime_seconds_min > *r.runtime_seconds_max)
                        throw ValueError("runtime minimum cannot exceed maximum");
                },
                +[](const R& r) {
                    if (r.cost_min && r.cost_max && *r.cost_min > *r.cost_max)
                        throw ValueError("cost minimum cannot exceed maximum");
                },
                +[](const R& r) {
                    if ((r.cost_min || r.cost_max) && !r.currency)
                        throw ValueError("cost estimates require a currency");
                });
    }
};

// A program to start: executable, argument vector and extra environment;
// no shell ever parses it.
struct CommandSpec {
    std::string executable;
    std::vector<std::string> arguments;
    Json environment = Json::object();  // text to text, in order

    bool operator==(const CommandSpec&) const = default;
    static constexpr auto schema() {
        using R = CommandSpec;
        using domain::field;
        return domain::record<R>(
            "CommandSpec",
            field("executable", &R::executable,
                  {.required = true, .min_length = 1, .max_length = 4096, .check = checks::command_executable}),
            field("arguments", &R::arguments, {.check = checks::command_arguments}),
            field("environment", &R::environment, {.check = checks::command_environment}));
    }
};

// The environment variable that carries a run's CPU cores (its resources'
// `cpus`) to a job on a host where nothing else grants them (this computer,
// an SSH workstation): the workflow scripts take it as their engines'
// thread count, held to the CPUs the job may run on.
inline constexpr std::string_view JOB_CPUS_VARIABLE = "QUVELA_CPUS";
// A command environment (text to text) with JOB_CPUS_VARIABLE set to
// `cpus`, last, in place of any value it held.
Json with_job_cpus(const Json& environment, std::int64_t cpus);

// A compiled, immutable job bundle on this computer.
struct JobBundle {
    Uuid id = Uuid::random_v4();
    Uuid run_spec_id;
    std::optional<Uuid> attempt_id;
    std::string root;
    std::string manifest_path;
    std::string manifest_sha256;
    CommandSpec command;
    domain::ResourceRequest resources;
    domain::EnvironmentSpec environment;

    bool operator==(const JobBundle&) const = default;
    static constexpr auto schema() {
        using R = JobBundle;
        using domain::field;
        return domain::record<R>(
            "JobBundle", field("id", &R::id), field("run_spec_id", &R::run_spec_id, {.required = true}),
            field("attempt_id", &R::attempt_id), field("root", &R::root, {.required = true}),
            field("manifest_path", &R::manifest_path, {.required = true}),
            field("manifest_sha256", &R::manifest_sha256,
                  {.required = true, .pattern = domain::checks::ANY_CASE_HEX64}),
            field("command", &R::command, {.required = true}), field("resources", &R::resources),
            field("environment", &R::environment));
    }
};

// A bundle staged on a target.
struct StagedJob {
    Uuid id = Uuid::random_v4();
    Uuid bundle_id;
    Uuid run_spec_id;
    std::string idempotency_key;
    std::string staged_root;
    CommandSpec command;
    domain::ResourceRequest resources;
    domain::EnvironmentSpec environment;

    bool operator==(const StagedJob&) const = default;
    static constexpr auto schema() {
        using R = StagedJob;
        using domain::field;
        return domain::record<R>(
            "StagedJob", field("id", &R::id), field("bundle_id", &R::bundle_id, {.required = true}),
            field("run_spec_id", &R::run_spec_id, {.required = true}),
            field("idempotency_key", &R::idempotency_key, {.required = true, .min_length = 16, .max_length = 255}),
            field("staged_root", &R::staged_root, {.required = true}),
            field("command", &R::command, {.required = true}),
            field("resources", &R::resources, {.required = true}), field("environment", &R::environment));
    }
};

// The provider's acceptance of a staged job. Its id is not persisted: a
// submission rebuilt after a restart gets a new one.
struct Submission {
    Uuid id = Uuid::random_v4();
    Uuid staged_job_id;
    std::string provider_job_id;
    Time submitted_at = utc_now();
    Json metadata = Json::object();  // everything a backend may rely on after a restart

    bool operator==(const Submission&) const = default;
    static constexpr auto schema() {
        using R = Submission;
        using domain::field;
        return domain::record<R>(
            "Submission", field("id", &R::id), field("staged_job_id", &R::staged_job_id, {.required = true}),
            field("provider_job_id", &R::provider_job_id, {.required = true, .min_length = 1, .max_length = 1024}),
            field("submitted_at", &R::submitted_at),
            field("metadata", &R::metadata, {.check = checks::redact_json}));
    }
};

// One observation of a provider job.
struct BackendStatus {
    std::string provider_job_id;
    JobState state = JobState::draft;
    std::string provider_state;
    Time observed_at = utc_now();
    std::optional<std::int64_t> exit_code;
    std::string message;

    bool operator==(const BackendStatus&) const = default;
    static constexpr auto schema() {
        using R = BackendStatus;
        using domain::field;
        return domain::record<R>(
            "BackendStatus", field("provider_job_id", &R::provider_job_id, {.required = true}),
            field("state", &R::state, {.required = true}),
            field("provider_state", &R::provider_state, {.required = true}),
            field("observed_at", &R::observed_at), field("exit_code", &R::exit_code),
            // Bounded before redaction, which may lengthen it.
            field("message", &R::message,
                  {.max_length = 4000, .max_length_when_built_only = true, .check = checks::redact_text}));
    }
};

// One event of a provider job. Sequences are provider positions of no fixed
// width (one cloud backend uses values from 2^128 and 2^256).
struct BackendEvent {
    Nat sequence{1};
    std::string provider_job_id;
    BackendEventKind kind = BackendEventKind::state;
    std::optional<JobState> state;
    std::string message;
    Time created_at = utc_now();

    bool operator==(const BackendEvent&) const = default;
    static constexpr auto schema() {
        using R = BackendEvent;
        using domain::field;
        return domain::record<R>(
            "BackendEvent", field("sequence", &R::sequence, {.required = true, .min = 1}),
            field("provider_job_id", &R::provider_job_id, {.required = true}),
            field("kind", &R::kind, {.required = true}), field("state", &R::state),
            field("message", &R::message,
                  {.max_length = 10000, .max_length_when_built_only = true, .check = checks::redact_text}),
            field("created_at", &R::created_at));
    }
};

struct CancelResult {
    bool accepted = false;
    bool confirmed = false;
    BackendStatus status;

    bool operator==(const CancelResult&) const = default;
    static constexpr auto schema() {
        using R = CancelResult;
        using domain::field;
        return domain::record<R>("CancelResult", field("accepted", &R::accepted, {.required = true}),
                                 field("confirmed", &R::confirmed, {.required = true}),
                                 field("status", &R::status, {.required = true}));
    }
};

inline constexpr std::size_t MAX_ARTIFACT_SELECTION_NAMES = 10000;

// Which result files to fetch: named ones, or all.
struct ArtifactSelection {
    std::vector<std::string> logical_names;
    bool include_all = false;

    bool operator==(const ArtifactSelection&) const = default;
    static constexpr auto schema() {
        using R = ArtifactSelection;
        using domain::field;
        return domain::record<R>("ArtifactSelection",
                                 field("logical_names", &R::logical_names, {.check = checks::artifact_selection_names}),
                                 field("include_all", &R::include_all))
            .checks(
                +[](const R& r) {
                    if (r.logical_names.empty() && !r.include_all) throw ValueError("artifact selection is empty");
                },
                +[](const R& r) {
                    if (!r.logical_names.empty() && r.include_all)
                        throw ValueError("artifact selection cannot combine include_all with names");
                });
    }
};

struct SyncResult {
    std::vector<std::string> transferred;  // local paths written
    std::vector<std::string> skipped;
    bool verified = true;
    std::int64_t bytes_transferred = 0;

    bool operator==(const SyncResult&) const = default;
    static constexpr auto schema() {
        using R = SyncResult;
        using domain::field;
        return domain::record<R>("SyncResult", field("transferred", &R::transferred), field("skipped", &R::skipped),
                                 field("verified", &R::verified),
                                 field("bytes_transferred", &R::bytes_transferred, {.min = 0}));
    }
};

struct CleanupResult {
    bool removed = false;
    std::optional<std::string> path;
    std::string message;

    bool operator==(const CleanupResult&) const = default;
    static constexpr auto schema() {
        using R = CleanupResult;
        using domain::field;
        return domain::record<R>("CleanupResult", field("removed", &R::removed, {.required = true}),
                                 field("path", &R::path), field("message", &R::message));
    }
};

// The cursor a monitor resumes from: events at or below it were recorded.
// A negative cursor fails with ValueError ("event cursor cannot be negative").
Nat require_event_cursor(const Integer& cursor);

}  // namespace quvela::compute

extern template struct quvela::domain::RecordIo<quvela::compute::ValidationIssue>;
extern template struct quvela::domain::RecordIo<quvela::compute::ValidationReport>;
extern template struct quvela::domain::RecordIo<quvela::compute::Estimate>;
extern template struct quvela::domain::RecordIo<quvela::compute::CommandSpec>;
extern template struct quvela::domain::RecordIo<quvela::compute::JobBundle>;
extern template struct quvela::domain::RecordIo<quvela::compute::StagedJob>;
extern template struct quvela::domain::RecordIo<quvela::compute::Submission>;
extern template struct quvela::domain::RecordIo<quvela::compute::BackendStatus>;
extern template struct quvela::domain::RecordIo<quvela::compute::BackendEvent>;
extern template struct quvela::domain::RecordIo<quvela::compute::CancelResult>;
extern template struct quvela::domain::RecordIo<quvela::compute::ArtifactSelection>;
extern template struct quvela::domain::RecordIo<quvela::compute::SyncResult>;
extern template struct quvela::domain::RecordIo<quvela::compute::CleanupResult>;
