/*
 * Reads and writes single rows of the job store's tables through a caller's connection. None of
 * the functions begins or commits a transaction, so steps that must succeed together need one
 * opened by the caller. Selects return no value for an unknown id, and inserts map a record to its
 * row through row_of. The state and the times of a job are kept in columns beside its JSON
 * payload, so an update has to write both.
 */
#include "store_rows.hpp"

#include <sqlite3.h>

#include "schema.hpp"

namespace quvela::persistence::rows {

using namespace domain;

// Reports the rows touched by the connection's latest INSERT, UPDATE or DELETE, so it must be
// called before another such statement runs.
int changes(Connection& connection) { return sqlite3_changes(connection.handle()); }

std::string state_text(JobState state) { return std::string(to_text(state)); }

std::optional<LeasedJob> select_job(Connection& connection, const Uuid& job_id) {
    Statement statement = connection.prepare(
        "SELECT payload_json, lease_owner, lease_expires_at FROM jobs WHERE id = ?");
    statement.bind(1, job_id.str());
    if (!statement.step()) return std::nullopt;
    // The lease columns stay optional, so a job with NULL there comes back without owner or end.
    return LeasedJob{read_text<Job>(statement.text(0)), statement.optional_text(1),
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

// The payload is returned as the stored text, not parsed; a backend type that the enum does not
// know throws.
std::optional<ProfileRow> select_profile(Connection& connection, const Uuid& profile_id) {
    Statement statement =
        connection.prepare("SELECT backend_type, payload_json FROM compute_profiles WHERE id = ?");
    statement.bind(1, profile_id.str());
    if (!statement.step()) return std::nullopt;
    return ProfileRow{enum_from_text_or_throw<ComputeBackendType>(statement.text(0)),
                      statement.text(1)};
}

void insert_run_spec(Connection& connection, const RunSpec& run_spec) {
    insert_row(connection, row_of(run_spec));
}

void insert_job(Connection& connection, const Job& job) { insert_row(connection, row_of(job)); }

void insert_attempt(Connection& connection, const JobAttempt& attempt) {
    insert_row(connection, row_of(attempt));
}

void insert_event(Connection& connection, const JobEvent& event) {
    insert_row(connection, row_of(event));
}

// MAX over no rows is NULL, which COALESCE turns into 0, so the first event gets 1; after 1, 2 and
// 5 the next is 6. The caller should hold the write lock from here to the insert, or two writers
// could draw the same number.
std::int64_t next_event_sequence(Connection& connection, const Uuid& job_id) {
    Statement statement =
        connection.prepare("SELECT COALESCE(MAX(sequence), 0) FROM job_events WHERE job_id = ?");
    statement.bind(1, job_id.str());
    statement.step();
    return statement.int64(0) + 1;
}

// The WHERE clause compares the stored state with the one the caller read. If the job was read as
// queued but has since moved to running, no row matches, the count is 0 and the conflict is
// thrown. A missing job ends the same way.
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

// Unlike update_job_state this does not check the count, so an unknown id changes nothing and
// raises no error.
void update_attempt_payload(Connection& connection, const JobAttempt& attempt) {
    Statement statement = connection.prepare("UPDATE job_attempts SET payload_json = ? WHERE id = ?");
    statement.bind(1, payload(attempt)).bind(2, attempt.id.str());
    statement.run();
}

}  // namespace quvela::persistence::rows
