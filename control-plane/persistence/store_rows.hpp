// How the store's records map to rows: the payload text that is the source of
// truth, the columns copied from the same record in the same statement, and
// the reads that rebuild a record with its full validation. Internal to the
// repository's operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.hpp"
#include "rows.hpp"
#include "sqlite.hpp"
#include "store_records.hpp"

namespace quvela::persistence::rows {

// Rows changed by the last statement of the connection.
int changes(Connection& connection);

// Inserts a record's row as the shared mapping lays it out.
template <class Row>
void insert_row(Connection& connection, const Row& row) {
    Statement statement = connection.prepare(insert_sql<Row>());
    row.bind(statement);
    statement.run();
}

template <class R>
std::string payload(const R& record) {
    return domain::to_json_text(record);
}

// Reads the first column of every row as a record's payload.
template <class R>
std::vector<R> read_all(Statement& statement) {
    std::vector<R> records;
    while (statement.step()) records.push_back(domain::read_text<R>(statement.text(0)));
    return records;
}

template <class R>
std::optional<R> read_one(Statement& statement) {
    if (!statement.step()) return std::nullopt;
    return domain::read_text<R>(statement.text(0));
}

std::string state_text(domain::JobState state);

// A job as stored with its lease.
struct LeasedJob {
    domain::Job job;
    std::optional<std::string> lease_owner;
    std::optional<std::string> lease_expires_at;
};

std::optional<LeasedJob> select_job(Connection& connection, const Uuid& job_id);
std::optional<domain::JobAttempt> select_attempt(Connection& connection, const Uuid& attempt_id);
bool profile_exists(Connection& connection, const Uuid& profile_id);

struct ProfileRow {
    domain::ComputeBackendType backend_type;
    std::string payload_json;
};
std::optional<ProfileRow> select_profile(Connection& connection, const Uuid& profile_id);

void insert_run_spec(Connection& connection, const domain::RunSpec& run_spec);
// Without a lease.
void insert_job(Connection& connection, const domain::Job& job);
void insert_attempt(Connection& connection, const domain::JobAttempt& attempt);
void insert_event(Connection& connection, const domain::JobEvent& event);

// The job's highest event sequence plus 1, read inside the caller's
// transaction.
std::int64_t next_event_sequence(Connection& connection, const Uuid& job_id);

// Writes the job's new state, payload and update time where the row still
// holds `read_state`; StateConflictError "concurrent state update for job "
// otherwise.
void update_job_state(Connection& connection, const domain::Job& updated, domain::JobState read_state);

void update_attempt_payload(Connection& connection, const domain::JobAttempt& attempt);

}  // namespace quvela::persistence::rows
