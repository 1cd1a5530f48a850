/*
 * Turns domain records into the rows SQLite stores and hands their values to a prepared insert. A
 * row_of overload converts the record's times, then copies out its key fields and the whole record
 * as JSON text; the row's bind later fills the placeholders that insert_sql made from the same
 * row's column list. The database is not touched before bind, so a refused time, or an event
 * sequence out of range, throws while there is still no row to write.
 */
#include "rows.hpp"

#include <limits>

#include "domain/record.hpp"
#include "core/errors.hpp"
#include "schema.hpp"

namespace quvela::persistence {

namespace {

std::string payload(const auto& record) { return domain::to_json_text(record); }

// An absent id stays nullopt rather than an empty string, which a foreign key such as
// job_events.attempt_id would treat as a value to look up.
std::optional<std::string> optional_id(const std::optional<Uuid>& id) {
    if (!id) return std::nullopt;
    return id_text(*id);
}

// SQLite integers are signed 64-bit, so a Nat passes only up to 9223372036854775807. The next
// number, 9223372036854775808, still fits a uint64 but would turn negative in the cast, so it is
// refused with "event sequence is too large to store" when what is "event sequence".
std::int64_t column_integer(const Nat& value, std::string_view what) {
    const std::optional<std::uint64_t> small = value.to_uint64();
    if (!small || *small > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw ArgumentError(std::string(what) + " is too large to store");
    return static_cast<std::int64_t>(*small);
}

// The comma fold runs left to right, so the first value goes to parameter 1 and the next to 2.
// Callers must pass the fields in the order of the row's columns array; the compiler does not
// notice two swapped strings.
template <class Row, class... Values>
void bind_all(Statement& statement, const Values&... values) {
    int index = 1;
    (statement.bind(index++, values), ...);
}

}  // namespace

std::string id_text(const Uuid& id) { return id.str(); }

// Parsing and printing again brings upper-case or braced input to the one spelling the id columns
// hold, so a text comparison in SQL finds the row.
std::string id_text(std::string_view id) { return Uuid::parse_or_throw(id).str(); }

void RunSpecRow::bind(Statement& s) const {
    bind_all<RunSpecRow>(s, id, project_id, workflow_id, payload_json, created_at);
}
void JobRow::bind(Statement& s) const {
    bind_all<JobRow>(s, id, project_id, run_spec_id, state, payload_json, created_at, updated_at);
}
void AttemptRow::bind(Statement& s) const {
    bind_all<AttemptRow>(s, id, job_id, attempt_number, idempotency_key, payload_json, created_at);
}
void EventRow::bind(Statement& s) const {
    bind_all<EventRow>(s, id, job_id, attempt_id, sequence, payload_json, created_at);
}
void ArtifactRow::bind(Statement& s) const {
    bind_all<ArtifactRow>(s, id, job_id, attempt_id, logical_name, payload_json, created_at);
}
void ProjectRow::bind(Statement& s) const {
    bind_all<ProjectRow>(s, id, name, payload_json, created_at, updated_at);
}
void ComputeProfileRow::bind(Statement& s) const {
    bind_all<ComputeProfileRow>(s, id, name, backend_type, payload_json, created_at);
}
void MoleculeRow::bind(Statement& s) const {
    bind_all<MoleculeRow>(s, id, family_id, project_id, parent_revision_id, revision, name,
                          canonical_smiles, structure_sha256, payload_json, created_at);
}

RunSpecRow row_of(const domain::RunSpec& spec) {
    // The time is converted before the rest, so one without a zone throws from iso_text before the
    // ids and the JSON text are produced.
    std::string created_at = iso_text(spec.created_at);
    return RunSpecRow{id_text(spec.id), id_text(spec.project_id), spec.workflow_id, payload(spec),
                      std::move(created_at)};
}

JobRow row_of(const domain::Job& job) {
    std::string created_at = iso_text(job.created_at);
    std::string updated_at = iso_text(job.updated_at);
    return JobRow{id_text(job.id),
                  id_text(job.project_id),
                  id_text(job.run_spec_id),
                  std::string(domain::to_text(job.state)),
                  payload(job),
                  std::move(created_at),
                  std::move(updated_at)};
}

AttemptRow row_of(const domain::JobAttempt& attempt) {
    std::string created_at = iso_text(attempt.created_at);
    // Only the check matters here: the text is dropped because the row has no column for it, but a
    // submitted_at without a zone makes iso_text throw and the attempt is refused.
    if (attempt.submitted_at) iso_text(*attempt.submitted_at);
    return AttemptRow{id_text(attempt.id),       id_text(attempt.job_id), attempt.attempt_number,
                      attempt.idempotency_key,   payload(attempt),        std::move(created_at)};
}

EventRow row_of(const domain::JobEvent& event) {
    std::string created_at = iso_text(event.created_at);
    return EventRow{id_text(event.id),
                    id_text(event.job_id),
                    optional_id(event.attempt_id),
                    column_integer(event.sequence, "event sequence"),
                    payload(event),
                    std::move(created_at)};
}

ArtifactRow row_of(const domain::Artifact& artifact, const Time& saved_at) {
    std::string created_at = iso_text(saved_at);
    return ArtifactRow{id_text(artifact.id),  id_text(artifact.job_id), id_text(artifact.attempt_id),
                       artifact.logical_name, payload(artifact),        std::move(created_at)};
}

ProjectRow row_of(const domain::Project& project) {
    std::string created_at = iso_text(project.created_at);
    std::string updated_at = iso_text(project.updated_at);
    return ProjectRow{id_text(project.id), project.name, payload(project), std::move(created_at),
                      std::move(updated_at)};
}

ComputeProfileRow row_of(const domain::ComputeProfile& profile, const Time& saved_at) {
    std::string created_at = iso_text(saved_at);
    return ComputeProfileRow{id_text(profile.id), profile.name,
                             std::string(domain::to_text(profile.backend_type)), payload(profile),
                             std::move(created_at)};
}

MoleculeRow row_of(const domain::MoleculeDocument& molecule) {
    std::string created_at = iso_text(molecule.created_at);
    return MoleculeRow{id_text(molecule.id),
                       id_text(molecule.family_id),
                       id_text(molecule.project_id),
                       optional_id(molecule.parent_revision_id),
                       molecule.revision,
                       molecule.name,
                       molecule.canonical_smiles,
                       molecule.structure_sha256,
                       payload(molecule),
                       std::move(created_at)};
}

}  // namespace quvela::persistence
