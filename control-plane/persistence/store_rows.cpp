#include "store_rows.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include "schema.hpp"

namespace quvela::persistence::rows {

using namespace domain;

int changes(Connection& connection) { return sqlite3_changes(connection.handle()); }

std::string state_text(JobState state) { return std::string(to_text(state)); }

std::optional<JobRow> select_job(Connection& connection, const Uuid& job_id) {
    Statement statement = connection.prepare(
        "SELECT payload_json, lease_owner, lease_expires_at FROM jobs WHERE id = ?");
    statement.bind(1, job_id.str());
    if (!statement.step()) return std::nullopt;
    return JobRow{read_text<Job>(statement.text(0)), statement.optional_text(1),
                  statement.optional_text(2)};
}

std::optional<JobAttempt> select_attempt(Connection& connection, const Uuid& attempt_id) {
    Statement statement = connection.prepare("SELECT payload_json FROM job_attempts WHERE id = ?");
    statement.bind(1, attempt_id.str());
    return read_one<JobAttempt>(statement);
}

bool profile_exists(Connection& connection, const Uuid& profile_id) {
    Statement statement = connection.prepare("SELECT 1 FROM compute_profiles WHERE id = ?");
    statement.bind(1, profile_id.str());
    return statement.step();
}

std::optional<ProfileRow> select_profile(Connection& connection, const Uuid& profile_id) {
    Statement statement =
        connection.prepare("SELECT backend_type, payload_json FROM compute_profiles WHERE id = ?");
    statement.bind(1, profile_id.str());
    if (!statement.step()) return std::nullopt;
    return ProfileRow{enum_from_text_or_throw<ComputeBackendType>(statement.text(0)),
                      statement.text(1)};
}

void insert_run_spec(Connection& connection, const RunSpec& run_spec) {
    const std::string created_at = iso_text(run_spec.created_at);
    Statement statement = connection.prepare(
        "INSERT INTO run_specs (id, project_id, workflow_id, payload_json, created_at) "
        "VALUES (?, ?, ?, ?, ?)");
    statement.bind(1, run_spec.id.str())
        .bind(2, run_spec.project_id.str())
        .bind(3, run_spec.workflow_id)
        .bind(4, payload(run_spec))
        .bind(5, created_at);
    statement.run();
}

void insert_job(Connection& connection, const Job& job) {
    const std::string created_at = iso_text(job.created_at);
    const std::string updated_at = iso_text(job.updated_at);
    Statement statement = connection.prepare(
        "INSERT INTO jobs (id, project_id, run_spec_id, state, payload_json, created_at, "
        "updated_at, lease_owner, lease_expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, NULL)");
    statement.bind(1, job.id.str())
        .bind(2, job.project_id.str())
        .bind(3, job.run_spec_id.str())
        .bind(4, state_text(job.state))
        .bind(5, payload(job))
        .bind(6, created_at)
        .bind(7, updated_at);
    statement.run();
}

void insert_attempt(Connection& connection, const JobAttempt& attempt) {
    const std::string created_at = iso_text(attempt.created_at);
    Statement statement = connection.prepare(
        "INSERT INTO job_attempts (id, job_id, attempt_number, idempotency_key, payload_json, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?)");
    statement.bind(1, attempt.id.str())
        .bind(2, attempt.job_id.str())
        .bind(3, attempt.attempt_number)
        .bind(4, attempt.idempotency_key)
        .bind(5, payload(attempt))
        .bind(6, created_at);
    statement.run();
}

void insert_event(Connection& connection, const JobEvent& event) {
    const std::string created_at = iso_text(event.created_at);
    if (event.sequence > Nat(static_cast<std::uint64_t>(INT64_MAX)))
        throw ArgumentError("event sequence must fit a SQLite integer");
    Statement statement = connection.prepare(
        "INSERT INTO job_events (id, job_id, attempt_id, sequence, payload_json, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    statement.bind(1, event.id.str()).bind(2, event.job_id.str());
    if (event.attempt_id)
        statement.bind(3, event.attempt_id->str());
    else
        statement.bind(3, nullptr);
    statement.bind(4, static_cast<std::int64_t>(event.sequence.value()))
        .bind(5, payload(event))
        .bind(6, created_at);
    statement.run();
}

std::int64_t next_event_sequence(Connection& connection, const Uuid& job_id) {
    Statement statement =
        connection.prepare("SELECT COALESCE(MAX(sequence), 0) FROM job_events WHERE job_id = ?");
    statement.bind(1, job_id.str());
    statement.step();
    return statement.int64(0) + 1;
}

void update_job_state(Connection& connection, const Job& updated, JobState read_state) {
    const std::string updated_at = iso_text(updated.updated_at);
    Statement statement = connection.prepare(
        "UPDATE jobs SET state = ?, payload_json = ?, updated_at = ? WHERE id = ? AND state = ?");
    statement.bind(1, state_text(updated.state))
        .bind(2, payload(updated))
        .bind(3, updated_at)
        .bind(4, updated.id.str())
        .bind(5, state_text(read_state));
    statement.run();
    if (changes(connection) != 1)
        throw StateConflictError("concurrent state update for job " + updated.id.str());
}

void update_attempt_payload(Connection& connection, const JobAttempt& attempt) {
    Statement statement = connection.prepare("UPDATE job_attempts SET payload_json = ? WHERE id = ?");
    statement.bind(1, payload(attempt)).bind(2, attempt.id.str());
    statement.run();
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw RuntimeError("SHA-256 is not available");
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}

}  // namespace quvela::persistence::rows
