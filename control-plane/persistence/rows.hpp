// How domain records map to rows: the whole record as its JSON form in
// `payload_json`, plus copies of the fields that keys, constraints, indexes,
// ordering and conditional updates need, all taken from the same record.
// Reads rebuild the record from `payload_json` alone, with full validation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/records.hpp"
#include "sqlite.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quvela::persistence {

// Canonical lower-case hyphenated form, as every id column holds it.
std::string id_text(const Uuid& id);
// As above from any text a lookup is given; throws ValueError when it is no
// UUID.
std::string id_text(std::string_view id);

struct RunSpecRow {
    static constexpr std::string_view table = "run_specs";
    static constexpr std::array<std::string_view, 5> columns{"id", "project_id", "workflow_id",
                                                             "payload_json", "created_at"};
    std::string id, project_id, workflow_id, payload_json, created_at;
    void bind(Statement& statement) const;
};

struct JobRow {
    static constexpr std::string_view table = "jobs";
    static constexpr std::array<std::string_view, 7> columns{
        "id", "project_id", "run_spec_id", "state", "payload_json", "created_at", "updated_at"};
    std::string id, project_id, run_spec_id, state, payload_json, created_at, updated_at;
    void bind(Statement& statement) const;
};

struct AttemptRow {
    static constexpr std::string_view table = "job_attempts";
    static constexpr std::array<std::string_view, 6> columns{
        "id", "job_id", "attempt_number", "idempotency_key", "payload_json", "created_at"};
    std::string id, job_id;
    std::int64_t attempt_number = 0;
    std::string idempotency_key, payload_json, created_at;
    void bind(Statement& statement) const;
};

struct EventRow {
    static constexpr std::string_view table = "job_events";
    static constexpr std::array<std::string_view, 6> columns{
        "id", "job_id", "attempt_id", "sequence", "payload_json", "created_at"};
    std::string id, job_id;
    std::optional<std::string> attempt_id;
    std::int64_t sequence = 0;
    std::string payload_json, created_at;
    void bind(Statement& statement) const;
};

struct ArtifactRow {
    static constexpr std::string_view table = "artifacts";
    static constexpr std::array<std::string_view, 6> columns{
        "id", "job_id", "attempt_id", "logical_name", "payload_json", "created_at"};
    std::string id, job_id, attempt_id, logical_name, payload_json, created_at;
    void bind(Statement& statement) const;
};

struct ProjectRow {
    static constexpr std::string_view table = "projects";
    static constexpr std::array<std::string_view, 5> columns{"id", "name", "payload_json",
                                                             "created_at", "updated_at"};
    std::string id, name, payload_json, created_at, updated_at;
    void bind(Statement& statement) const;
};

struct ComputeProfileRow {
    static constexpr std::string_view table = "compute_profiles";
    static constexpr std::array<std::string_view, 5> columns{"id", "name", "backend_type",
                                                             "payload_json", "created_at"};
    std::string id, name, backend_type, payload_json, created_at;
    void bind(Statement& statement) const;
};

struct MoleculeRow {
    static constexpr std::string_view table = "molecules";
    static constexpr std::array<std::string_view, 10> columns{
        "id",   "family_id",        "project_id",       "parent_revision_id", "revision",
        "name", "canonical_smiles", "structure_sha256", "payload_json",       "created_at"};
    std::string id, family_id, project_id;
    std::optional<std::string> parent_revision_id;
    std::int64_t revision = 0;
    std::string name, canonical_smiles, structure_sha256, payload_json, created_at;
    void bind(Statement& statement) const;
};

// Every mapping refuses a time without a zone before anything is written
// (ArgumentError "persisted timestamps must be timezone-aware").
RunSpecRow row_of(const domain::RunSpec& spec);
JobRow row_of(const domain::Job& job);
AttemptRow row_of(const domain::JobAttempt& attempt);
EventRow row_of(const domain::JobEvent& event);
ProjectRow row_of(const domain::Project& project);
MoleculeRow row_of(const domain::MoleculeDocument& molecule);
// These records carry no time of their own: the row keeps when it was first
// written.
ArtifactRow row_of(const domain::Artifact& artifact, const Time& saved_at);
ComputeProfileRow row_of(const domain::ComputeProfile& profile, const Time& saved_at);

// "INSERT INTO <table> (<columns>) VALUES (?, ...)" in the row's column order.
template <class Row>
std::string insert_sql() {
    std::string names, marks;
    for (std::size_t i = 0; i < Row::columns.size(); ++i) {
        names += (i ? ", " : "") + std::string(Row::columns[i]);
        marks += i ? ", ?" : "?";
    }
    return "INSERT INTO " + std::string(Row::table) + " (" + names + ") VALUES (" + marks + ")";
}

// The record stored in a row's payload, rebuilt with its full validation; a
// payload that no longer validates raises the record's ValidationError.
template <class R>
R record_from_payload(std::string_view payload_json) {
    return domain::read_text<R>(payload_json);
}

}  // namespace quvela::persistence
