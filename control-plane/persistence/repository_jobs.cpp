// The job log: jobs and their conditional state changes, leases, attempts
// with their provider identities, the per-job event log and artifacts. Each
// read-check-write operation holds SQLite's write lock from its first read
// to its commit (BEGIN IMMEDIATE), so numbering and checks cannot race with
// another connection or process.
#include <algorithm>
#include <cctype>

#include "domain/state_machine.hpp"
#include "core/redaction.hpp"
#include "repository.hpp"
#include "store_rows.hpp"
#include "core/text.hpp"

namespace quvela::persistence {

using namespace domain;
using rows::state_text;

namespace {

constexpr std::string_view RETRY_MESSAGE = "Retry requested; a new attempt will be created.";

// Changes the bytes a to z alone, so the result does not depend on the locale and the bytes of
// multi-byte characters pass through unchanged.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Code points, as the record bounds count them.
std::size_t length_in_characters(std::string_view text) {
    std::size_t count = 0;
    // A UTF-8 continuation byte has the form 10xxxxxx and is skipped, so a character counts once,
    // at its first byte: "é" is 0xC3 0xA9, where 0xC3 is counted and 0xA9 is not. The loop
    // variable is unsigned so that the mask sees plain byte values.
    for (unsigned char c : text)
        if ((c & 0xc0) != 0x80) ++count;
    return count;
}

// The sequence must not be negative: the cast would turn -1 into the largest 64-bit value.
Nat sequence_nat(std::int64_t sequence) { return Nat(static_cast<std::uint64_t>(sequence)); }

// A new event of the job, numbered inside the caller's transaction and
// checked (and redacted) as the record requires.
JobEvent new_event(Connection& connection, const Uuid& job_id, std::string kind,
                   std::optional<JobState> state, std::string message,
                   std::optional<Uuid> attempt_id, std::optional<Json> provider_payload,
                   const Time& created_at) {
    JobEvent event;
    event.job_id = job_id;
    event.attempt_id = attempt_id;
    event.sequence = sequence_nat(rows::next_event_sequence(connection, job_id));
    event.kind = std::move(kind);
    event.state = state;
    event.message = std::move(message);
    // An absent payload is stored as an empty object, not as null.
    event.provider_payload = provider_payload ? std::move(*provider_payload) : Json::object();
    event.created_at = created_at;
    return build(std::move(event));
}

// A lease without an expiry counts as expired, and so does one that ends exactly at `now`: a lease
// to 12:00:00 is over at 12:00:00. `claim_next` selects with the same "at or before" rule, so a
// lease that others may claim is one its owner can no longer use. Keep the two in step.
bool lease_expired(const std::optional<std::string>& expires_at, const Time& now) {
    return !expires_at || Time::parse(*expires_at) <= now;
}

}  // namespace

// ------------------------------------------------------------------- jobs

Job SQLiteRepository::create_job(const RunSpec& run_spec) {
    // One reading of the clock serves both times, so a new job's creation and update times are
    // equal.
    const Time now = clock_();
    Job job;
    job.project_id = run_spec.project_id;
    job.run_spec_id = run_spec.id;
    job.state = JobState::draft;
    job.created_at = now;
    job.updated_at = now;
    // Built before a connection is taken, so a job that its checks refuse throws without having
    // waited for the write lock.
    job = build(std::move(job));

    PooledConnection connection = session();
    Transaction transaction(connection, TransactionMode::immediate);
    // The specification goes in before the job that refers to it, since foreign keys are enforced
    // on these connections. If the second insert throws, the commit is not reached and no
    // specification is left without its job.
    rows::insert_run_spec(connection, run_spec);
    rows::insert_job(connection, job);
    transaction.commit();
    return job;
}

std::optional<Job> SQLiteRepository::get_job(const Uuid& job_id) const {
    PooledConnection connection = session();
    Statement statement = connection.prepare("SELECT payload_json FROM jobs WHERE id = ?");
    statement.bind(1, job_id.str());
    return rows::read_one<Job>(statement);
}

Job SQLiteRepository::transition_job(const Uuid& job_id, JobState target,
                                     const TransitionOptions& options) {
    PooledConnection connection = session();
    Transaction transaction(connection, TransactionMode::immediate);
    std::optional<rows::LeasedJob> row = rows::select_job(connection, job_id);
    if (!row) throw LookupError(job_id.str());
    // When the caller gives no time, the clock is read after the write lock is held, so time spent
    // waiting for the lock counts against the lease checked below.
    const Time now = now_or_clock(options.now);
    const JobState current = row->job.state;
    const std::string id = job_id.str();

    // Lets a caller act on a state it read earlier: if the job has moved since then, the call
    // fails here even where the move itself would be legal.
    if (options.expected_state && current != *options.expected_state)
        throw StateConflictError("job " + id + " is " + state_text(current) + ", expected " +
                                 state_text(*options.expected_state));
    if (options.lease_owner) {
        // The owner is compared before the expiry, so a worker whose job was claimed by another is
        // told that it lost the lease, not that the lease ran out.
        if (row->lease_owner != *options.lease_owner)
            throw LeaseConflictError("job " + id + " is not leased by " + *options.lease_owner);
        if (lease_expired(row->lease_expires_at, now))
            throw LeaseConflictError("lease for job " + id + " has expired");
    }
    if (!can_transition(current, target))
        throw StateConflictError("illegal transition " + state_text(current) + " -> " +
                                 state_text(target));

    Job updated = row->job;
    if (options.target_profile_id) {
        // The profile is looked up inside the same transaction, so it cannot disappear between
        // this check and the commit. The error carries the profile's id, which is how a caller
        // tells it from the missing job above.
        if (!rows::profile_exists(connection, *options.target_profile_id))
            throw LookupError(options.target_profile_id->str());
        updated.target_profile_id = options.target_profile_id;
    }
    updated.state = target;
    updated.updated_at = now;
    // The state that was read goes along as the condition of the update, and the checks above were
    // made against that same state.
    rows::update_job_state(connection, updated, current);

    if (options.event_kind) {
        // Built after the job row was updated but before the commit: if the event is refused by
        // its checks, the exception skips the commit and the move does not stand without its
        // event.
        JobEvent event = new_event(connection, job_id, *options.event_kind, target,
                                   options.event_message, options.event_attempt_id,
                                   options.event_provider_payload, now);
        rows::insert_event(connection, event);
    }
    transaction.commit();
    return updated;
}

Job SQLiteRepository::retry_job(const Uuid& job_id, const RetryOptions& options) {
    PooledConnection connection = session();
    Transaction transaction(connection, TransactionMode::immediate);
    std::optional<rows::LeasedJob> row = rows::select_job(connection, job_id);
    if (!row) throw LookupError(job_id.str());
    const Time now = now_or_clock(options.now);
    const JobState current = row->job.state;
    if (current != JobState::failed && current != JobState::canceled)
        throw StateConflictError("only failed or canceled jobs can retry, not " + state_text(current));
    // A profile named by the caller wins over the one the job already has. The winner is written
    // to the job below, so a later retry without a profile uses it again.
    std::optional<Uuid> profile = options.profile_id ? options.profile_id : row->job.target_profile_id;
    if (!profile) throw StateConflictError("retry requires a compute profile");
    if (!rows::profile_exists(connection, *profile)) throw LookupError(profile->str());

    Job updated = row->job;
    updated.state = JobState::validating;
    updated.target_profile_id = profile;
    updated.updated_at = now;
    JobEvent event = new_event(connection, job_id, "retry", JobState::validating,
                               std::string(RETRY_MESSAGE), std::nullopt, std::nullopt, now);

    const std::string updated_at = iso_text(now);
    // State and update time are stored twice, as columns for queries and inside the payload, so
    // both are written in one statement. The same statement clears the lease, so that the reopened
    // job does not stay tied to the owner of the run that ended.
    Statement statement = connection.prepare(
        "UPDATE jobs SET state = ?, payload_json = ?, updated_at = ?, lease_owner = NULL, "
        "lease_expires_at = NULL WHERE id = ? AND state = ?");
    statement.bind(1, state_text(updated.state))
        .bind(2, rows::payload(updated))
        .bind(3, updated_at)
        .bind(4, job_id.str())
        .bind(5, state_text(current));
    statement.run();
    // The update matches no row when the state is no longer the one read above. Throwing here
    // leaves the transaction uncommitted, so no retry event is written for a job that did not
    // move.
    if (rows::changes(connection) != 1)
        throw StateConflictError("concurrent state update for job " + job_id.str());
    rows::insert_event(connection, event);
    transaction.commit();
    return updated;
}

// ----------------------------------------------------------------- leases

std::optional<JobLease> SQLiteRepository::claim_next(const std::string& owner,
                                                     const ClaimOptions& options) {
    // The bound is in characters, not bytes: an owner of 200 two-byte characters takes 400 bytes
    // and is still accepted.
    const std::size_t owner_length = length_in_characters(owner);
    if (owner_length < 1 || owner_length > 255)
        throw ArgumentError("lease owner must be 1-255 characters");
    if (options.lease_seconds < 1) throw ArgumentError("lease_seconds must be positive");
    if (options.states.empty()) throw ArgumentError("at least one claimable state is required");
    const Time now = now_or_clock(options.now);
    // Time arithmetic is in microseconds: the default 60 seconds adds 60,000,000.
    const Time expires_at = now.plus_micros(options.lease_seconds * 1'000'000);
    const std::string now_text = iso_text(now);
    const std::string expires_text = iso_text(expires_at);

    std::string placeholders;
    // Builds one question mark for each state, so three states give "?, ?, ?". Nothing but these
    // marks is spliced into the SQL; the states themselves are bound. The empty list was refused
    // above, as it would leave the IN list without a member.
    for (std::size_t i = 0; i < options.states.size(); ++i) placeholders += i ? ", ?" : "?";

    PooledConnection connection = session();
    Transaction transaction(connection, TransactionMode::immediate);
    // Takes the job created first among those that have no lease or whose lease has ended.
    // Expiries are compared as text here, so `iso_text` must write times in a form whose text
    // order is their time order.
    Statement select = connection.prepare(
        "SELECT id, payload_json FROM jobs WHERE state IN (" + placeholders +
        ") AND (lease_expires_at IS NULL OR lease_expires_at <= ?) ORDER BY created_at LIMIT 1");
    // Bind positions start at 1. With three states the loop uses 1 to 3 and leaves `index` at 4,
    // the place of the time in the lease condition.
    int index = 1;
    for (JobState state : options.states) select.bind(index++, state_text(state));
    select.bind(index, now_text);
    if (!select.step()) {
        // Nothing was written; the commit ends the transaction and gives up the write lock.
        transaction.commit();
        return std::nullopt;
    }
    // Both columns are read before the statement is dropped, because they belong to the row it
    // stands on.
    const std::string id = select.text(0);
    Job job = read_text<Job>(select.text(1));
    // Ends the select, so that it no longer stands on its row when the same connection updates
    // that row and commits.
    select = Statement();

    // Claiming writes the two lease columns and leaves the payload, the state and the update time
    // alone, so the job read above is still the stored one. The lease condition is repeated to
    // make the write itself conditional; if it changes no row, the caller gets the same answer as
    // when no job is free.
    Statement update = connection.prepare(
        "UPDATE jobs SET lease_owner = ?, lease_expires_at = ? WHERE id = ? AND "
        "(lease_expires_at IS NULL OR lease_expires_at <= ?)");
    update.bind(1, owner).bind(2, expires_text).bind(3, id).bind(4, now_text);
    update.run();
    if (rows::changes(connection) != 1) {
        transaction.rollback();
        return std::nullopt;
    }
    transaction.commit();
    return JobLease{std::move(job), owner, expires_at.to_utc()};
}

JobLease SQLiteRepository::renew_lease(const Uuid& job_id, const std::string& owner,
                                       const RenewOptions& options) {
    if (options.lease_seconds < 1) throw ArgumentError("lease_seconds must be positive");
    const Time now = now_or_clock(options.now);
    // The new expiry counts from `now`, not from the old expiry. A lease due at 12:01:00 that is
    // renewed for 60 seconds at 12:00:50 then ends at 12:01:50, so the ten seconds left over are
    // not added on top.
    const Time expires_at = now.plus_micros(options.lease_seconds * 1'000'000);
    const std::string expires_text = iso_text(expires_at);

    PooledConnection connection = session();
    Transaction transaction(connection, TransactionMode::immediate);
    std::optional<rows::LeasedJob> row = rows::select_job(connection, job_id);
    if (!row) throw LookupError(job_id.str());
    const std::string id = job_id.str();
    if (row->lease_owner != owner || !row->lease_expires_at)
        throw LeaseConflictError("job " + id + " is not leased by " + owner);
    // An expired lease cannot be renewed, even if no one else has claimed the job since. The
    // worker has to go through `claim_next` again, where it competes with the others.
    if (lease_expired(row->lease_expires_at, now))
        throw LeaseConflictError("lease for job " + id + " has expired");
    Statement update =
        connection.prepare("UPDATE jobs SET lease_expires_at = ? WHERE id = ? AND lease_owner = ?");
    update.bind(1, expires_text).bind(2, id).bind(3, owner);
    update.run();
    transaction.commit();
    return JobLease{std::move(row->job), owner, expires_at.to_utc()};
}

void SQLiteRepository::release_lease(const Uuid& job_id, const std::string& owner) {
    // A single conditional update is atomic by itself in autocommit mode, so no explicit
    // transaction is opened.
    PooledConnection connection = session();
    Statement update = connection.prepare(
        "UPDATE jobs SET lease_owner = NULL, lease_expires_at = NULL WHERE id = ? AND lease_owner = ?");
    update.bind(1, job_id.str()).bind(2, owner);
    update.run();
    // No row changed means an unknown job, a job without a lease or one leased to someone else;
    // the three give the same error. Releasing twice therefore throws the second time.
    if (rows::changes(connection) != 1)
        throw LeaseConflictError("job " + job_id.str() + " is not leased by " + owner);
}

// --------------------------------------------------------------- attempts

JobAttempt SQLiteRepository::create_attempt(const NewAttempt& request) {
    std::optional<std::string> checkpoint_sha256;
    // Brought to lower case once, so that the same digest written in capitals counts as the same
    // lineage and the stored attempt holds one form.
    if (request.checkpoint_sha256) checkpoint_sha256 = text::ascii_lower(*request.checkpoint_sha256);

    PooledConnection connection = session();
    Transaction transaction(connection, TransactionMode::immediate);
    {
        // The key is looked up before the other checks, so a repeated request gets its first
        // attempt back even if newer attempts have been made since. The search covers the attempts
        // of all jobs: a key used for another job is found too and refused as different lineage.
        Statement existing =
            connection.prepare("SELECT payload_json FROM job_attempts WHERE idempotency_key = ?");
        existing.bind(1, request.idempotency_key);
        if (std::optional<JobAttempt> found = rows::read_one<JobAttempt>(existing)) {
            // What is compared is what the request itself chose: job, profile, backend and
            // checkpoint. The attempt number and the parent are left out because they were worked
            // out when the attempt was made.
            if (found->job_id != request.job_id || found->profile_id != request.profile_id ||
                found->backend_type != request.backend_type ||
                found->checkpoint_artifact_id != request.checkpoint_artifact_id ||
                found->checkpoint_sha256 != checkpoint_sha256)
                throw StateConflictError("attempt idempotency key was reused with different lineage");
            transaction.commit();
            return *found;
        }
    }
    if (!rows::select_job(connection, request.job_id)) throw LookupError(request.job_id.str());

    std::optional<JobAttempt> parent;
    {
        // The parent is the attempt of this job with the highest number, whatever its outcome. It
        // is empty for the first attempt.
        Statement latest = connection.prepare(
            "SELECT payload_json FROM job_attempts WHERE job_id = ? ORDER BY attempt_number DESC "
            "LIMIT 1");
        latest.bind(1, request.job_id.str());
        parent = rows::read_one<JobAttempt>(latest);
    }
    if (request.checkpoint_artifact_id.has_value() != checkpoint_sha256.has_value())
        throw ArgumentError("checkpoint_artifact_id and checkpoint_sha256 must be set together");
    if (request.checkpoint_artifact_id) {
        Statement select = connection.prepare("SELECT payload_json FROM artifacts WHERE id = ?");
        select.bind(1, request.checkpoint_artifact_id->str());
        std::optional<Artifact> artifact = rows::read_one<Artifact>(select);
        if (!artifact) throw LookupError(request.checkpoint_artifact_id->str());
        // A checkpoint must come from the attempt being continued: produced by the parent itself,
        // of a checkpoint type, verified, and with the digest the caller expects. A checkpoint of
        // an older attempt is refused, and so is one given for a job's first attempt, which has no
        // parent.
        const bool verified_output =
            parent && artifact->job_id == request.job_id && artifact->attempt_id == parent->id &&
            (artifact->artifact_type == "gromacs_checkpoint" ||
             artifact->artifact_type == "gromacs_checkpoint_set") &&
            artifact->sync_state == ArtifactSyncState::verified &&
            text::ascii_lower(artifact->sha256) == *checkpoint_sha256;
        if (!verified_output)
            throw StateConflictError("checkpoint artifact is not a verified output of the parent attempt");
    }

    JobAttempt attempt;
    attempt.job_id = request.job_id;
    // Numbers run on from the parent: after attempt 3 comes 4, and a job without attempts starts
    // at 1. The write lock held since before the parent was read keeps two callers from arriving
    // at the same number.
    attempt.attempt_number = parent ? parent->attempt_number + 1 : 1;
    attempt.profile_id = request.profile_id;
    attempt.backend_type = request.backend_type;
    attempt.idempotency_key = request.idempotency_key;
    if (parent) attempt.parent_attempt_id = parent->id;
    attempt.checkpoint_artifact_id = request.checkpoint_artifact_id;
    attempt.checkpoint_sha256 = checkpoint_sha256;
    attempt.created_at = clock_();
    attempt = build(std::move(attempt));
    rows::insert_attempt(connection, attempt);
    transaction.commit();
    return attempt;
}

std::optional<JobAttempt> SQLiteRepository::get_attempt(const Uuid& attempt_id) const {
    // A single read needs no transaction of its own.
    PooledConnection connection = session();
    return rows::select_attempt(connection, attempt_id);
}

std::vector<JobAttempt> SQLiteRepository::list_attempts(const Uuid& job_id) const {
    PooledConnection connection = session();
    // Oldest attempt first. An unknown job gives an empty list, not an error.
    Statement statement = connection.prepare(
        "SELECT payload_json FROM job_attempts WHERE job_id = ? ORDER BY attempt_number");
    statement.bind(1, job_id.str());
    return rows::read_all<JobAttempt>(statement);
}

JobAttempt SQLiteRepository::update_attempt_provider(const Uuid& attempt_id,
                                                     const AttemptProviderUpdate& update) {
    PooledConnection connection = session();
    Transaction transaction(connection, TransactionMode::immediate);
    std::optional<JobAttempt> attempt = rows::select_attempt(connection, attempt_id);
    if (!attempt) throw LookupError(attempt_id.str());
    // An identity is bound once. Giving the bound value again passes, so an update can be
    // repeated; a different value is refused.
    if (update.staged_job_id && attempt->staged_job_id && *attempt->staged_job_id != *update.staged_job_id)
        throw StateConflictError("attempt staged-job identity is already bound and cannot change");
    if (update.provider_job_id && attempt->provider_job_id &&
        *attempt->provider_job_id != *update.provider_job_id)
        throw StateConflictError("attempt provider-job identity is already bound and cannot change");

    if (update.staged_job_id || update.provider_job_id) {
        // No index serves the identities: they live in the payloads only.
        Statement others = connection.prepare("SELECT payload_json FROM job_attempts WHERE id != ?");
        others.bind(1, attempt_id.str());
        // Every other attempt in the store is read and parsed, with the write lock held. Updates
        // that carry neither identity skip this, so the frequent changes of state or cursor should
        // leave both out.
        while (others.step()) {
            JobAttempt other = read_text<JobAttempt>(others.text(0));
            if (update.staged_job_id && other.staged_job_id == update.staged_job_id)
                throw StateConflictError("staged-job identity is already bound to another attempt");
            // A staged job is unique across all attempts, but a provider's job id is unique just
            // within one profile and backend: "42" under two profiles names two different jobs and
            // is accepted.
            if (update.provider_job_id && other.provider_job_id == update.provider_job_id &&
                other.profile_id == attempt->profile_id && other.backend_type == attempt->backend_type)
                throw StateConflictError("provider-job identity is already bound to another attempt");
        }
    }

    // Works on a copy, field by field. Since an absent field means "keep", this call cannot clear
    // a value that was once set.
    JobAttempt updated = *attempt;
    if (update.staged_job_id) updated.staged_job_id = update.staged_job_id;
    if (update.provider_job_id) updated.provider_job_id = update.provider_job_id;
    if (update.provider_state) updated.provider_state = update.provider_state;
    if (update.provider_metadata) updated.provider_metadata = *update.provider_metadata;
    // Taken as given. From then on `record_provider_events` treats sequences at or below this
    // value as replays.
    if (update.provider_event_cursor) updated.provider_event_cursor = *update.provider_event_cursor;
    if (update.submitted_at) updated.submitted_at = update.submitted_at;
    // A copy is not checked by itself: checking it here redacts the metadata
    // before it reaches the file and refuses values that would make the
    // stored attempt unreadable.
    updated = build(std::move(updated));
    rows::update_attempt_payload(connection, updated);
    transaction.commit();
    return updated;
}

// ----------------------------------------------------------------- events

JobEvent SQLiteRepository::append_event(const NewEvent& request) {
    PooledConnection connection = session();
    Transaction transaction(connection, TransactionMode::immediate);
    if (!rows::select_job(connection, request.job_id)) throw LookupError(request.job_id.str());
    // The state goes into the event alone: the job is looked up but not moved. Use
    // `transition_job` to move a job and log it together.
    JobEvent event = new_event(connection, request.job_id, request.kind, request.state,
                               request.message, request.attempt_id, request.provider_payload,
                               request.created_at ? *request.created_at : clock_());
    rows::insert_event(connection, event);
    transaction.commit();
    return event;
}

ProviderEventResult SQLiteRepository::record_provider_event(const ProviderEvent& request) {
    // A batch of one, so that both entry points follow the same rules. An event that is refused
    // throws from the call.
    ProviderEventBatchResult batch = record_provider_events({request});
    std::optional<JobEvent> event;
    // The list is empty when the event was a replay; the caller then gets the job as read and no
    // event.
    if (!batch.events.empty()) event = std::move(batch.events.front());
    return ProviderEventResult{std::move(batch.job), std::move(event)};
}

ProviderEventBatchResult SQLiteRepository::record_provider_events(const std::vector<ProviderEvent>& requests) {
    if (requests.empty()) throw ArgumentError("at least one provider event is required");
    // The first event decides which job and attempt the batch is for; the others are held to it
    // below.
    const Uuid job_id = requests.front().job_id;
    const Uuid attempt_id = requests.front().attempt_id;
    // The checks that need no database come first; the events before the
    // first refused one are still recorded.
    std::size_t valid = 0;
    std::exception_ptr refused;
    for (; valid < requests.size(); ++valid) {
        const ProviderEvent& request = requests[valid];
        try {
            if (request.job_id != job_id || request.attempt_id != attempt_id)
                throw ArgumentError("a provider event batch belongs to one attempt");
            if (request.provider_sequence < Nat(1)) throw ArgumentError("provider_sequence must be positive");
            const std::size_t id_length = length_in_characters(request.provider_job_id);
            if (id_length < 1 || id_length > 1024)
                throw ArgumentError("provider_job_id must contain 1-1024 characters");
        } catch (...) {
            // Keeps the error for later and lets the events before it go on. If the third of five
            // events has sequence 0, `valid` stays 2: the first two are recorded and committed,
            // then this error is raised and the last two are not looked at.
            refused = std::current_exception();
            break;
        }
    }
    // With no usable event in front there is nothing to record, so the error is raised before the
    // write lock is taken.
    if (valid == 0) std::rethrow_exception(refused);

    PooledConnection connection = session();
    Transaction transaction(connection, TransactionMode::immediate);
    std::optional<rows::LeasedJob> row = rows::select_job(connection, job_id);
    if (!row) throw LookupError(job_id.str());
    std::optional<JobAttempt> attempt;
    {
        // Asks for the attempt by its own id and the job's, so an attempt that belongs to another
        // job counts as not found.
        Statement select =
            connection.prepare("SELECT payload_json FROM job_attempts WHERE id = ? AND job_id = ?");
        select.bind(1, attempt_id.str()).bind(2, job_id.str());
        attempt = rows::read_one<JobAttempt>(select);
    }
    if (!attempt) throw LookupError(attempt_id.str());

    ProviderEventBatchResult result;
    result.job = row->job;
    // The job may move several times in the loop but is written once at the end, so the state in
    // the file is kept here as the condition of that write.
    const JobState read_state = row->job.state;
    bool moved = false;  // the state may come back to the one read, with a later time
    JobAttempt updated = *attempt;
    // Zero stands for "not read yet". A batch made up of replays appends nothing, so it neither
    // asks for a number nor prepares the insert.
    std::int64_t next_sequence = 0;  // read when the first event is appended
    Statement insert;
    for (std::size_t i = 0; i < valid; ++i) {
        const ProviderEvent& request = requests[i];
        // Compared with the cursor as the loop has moved it, so a repeat inside the batch is
        // caught too. With the cursor at 5, the sequences 6, 6, 7 record the first 6 and the 7,
        // and all three count as consumed. Gaps are accepted, but a 6 that arrives after a 7 is
        // then a replay.
        if (request.provider_sequence <= updated.provider_event_cursor) {
            ++result.consumed;  // a replayed event changes nothing
            continue;
        }
        const Time now = request.created_at ? *request.created_at : clock_();
        // The cancel intent is the job's own state, so it outlives the
        // process that asked: a canceling job is never moved back by a report
        // of a live state (a scheduler still lists the job while it stops
        // it; a stream restarted after a restart reports the last live state
        // again), and an end other than success is the end the cancel asked
        // for, stored as such.
        const bool cancel_requested = result.job.state == JobState::canceling;
        std::optional<JobState> state = request.state;
        // Changed before the event is built, so the event, the job and the attempt's provider
        // state agree that the job was canceled.
        if (cancel_requested && state == JobState::failed) state = JobState::canceled;
        // True for a live state reported while the job is canceling. Such an event is still logged
        // and moves the cursor; it just leaves the job where it is.
        const bool holds_cancel = cancel_requested && state && !is_terminal(*state);
        if (next_sequence == 0) {
            next_sequence = rows::next_event_sequence(connection, job_id);
            insert = connection.prepare(insert_sql<EventRow>());
        }
        JobEvent event;
        try {
            event.job_id = job_id;
            event.attempt_id = attempt_id;
            event.sequence = sequence_nat(next_sequence);
            event.kind = request.kind;
            event.state = state;
            event.message = request.message;
            // The stored payload is made here from the sequence and the provider's job id, which
            // ties the event to its source.
            event.provider_payload = Json::object({{"provider_sequence", request.provider_sequence.to_json()},
                                                   {"provider_job_id", request.provider_job_id}});
            event.created_at = now;
            event = build(std::move(event));
        } catch (...) {
            // Leaves the loop, not the function: the events already inserted and the cursor they
            // reached are still committed below, and the error is raised after that.
            refused = std::current_exception();
            break;
        }
        // Counted up after the event has been built, so an event that is refused uses up no
        // number.
        ++next_sequence;
        // A provider that reports its job canceled ends a job that is not in
        // canceling (an older running report replayed after the cancel request
        // moved it back, or the job was cancelled outside Quvela): the job
        // passes through canceling, as every live state must, instead of
        // staying live for ever beside a terminal event.
        const bool canceled_through_canceling = state && *state == JobState::canceled &&
                                                !can_transition(result.job.state, JobState::canceled) &&
                                                can_transition(result.job.state, JobState::canceling);
        // A report that asks for a move the state table does not allow is not an error: the event
        // is kept and the job stays as it is. This matters for late or repeated reports, which
        // would otherwise block the rest of the batch.
        if (request.allow_state_transition && !holds_cancel && state && *state != result.job.state &&
            (can_transition(result.job.state, *state) || canceled_through_canceling)) {
            result.job.state = *state;
            result.job.updated_at = now;
            moved = true;
        }
        // Moves for each recorded event, whether or not the job moved, so that the same report is
        // not logged twice.
        updated.provider_event_cursor = request.provider_sequence;
        if (state) updated.provider_state = ascii_upper(to_text(*state));
        // One prepared insert serves the whole batch. It has to be reset after each run, because
        // SQLite refuses new bindings on a statement that has run and not been reset.
        row_of(event).bind(insert);
        insert.run();
        insert.reset();
        result.events.push_back(std::move(event));
        ++result.consumed;
        // Tests the reported state, not the job's. A success report with `allow_state_transition`
        // false ends the batch here while the job is still live, and `terminal` tells the caller
        // that finalisation is due.
        if (state && is_terminal(*state)) {
            result.terminal = state;
            refused = nullptr;  // the batch ends here; what follows was not looked at
            break;
        }
    }
    // One write covers all the moves. If the batch takes the job through several states, the file
    // goes from the state first read straight to the last one, while the events show each step.
    if (moved) rows::update_job_state(connection, result.job, read_state);
    // Stored in the same transaction as the events. A cursor saved without its events would make a
    // replay skip them; events saved without the cursor would be logged again.
    if (!result.events.empty()) rows::update_attempt_payload(connection, updated);
    transaction.commit();
    // Raised after the commit, so that the events before the refused one stay. The caller gets no
    // result in this case, but can send the batch again: what was recorded is now at or below the
    // cursor and is skipped.
    if (refused) std::rethrow_exception(refused);
    return result;
}

std::vector<JobEvent> SQLiteRepository::list_events(const Uuid& job_id,
                                                    const Nat& after_sequence) const {
    // SQLite reads a negative LIMIT as no limit, so -1 returns the rest of the log.
    return list_events(job_id, after_sequence, -1);
}

std::vector<JobEvent> SQLiteRepository::list_events(const Uuid& job_id, const Nat& after_sequence,
                                                    std::int64_t limit) const {
    // Also what makes the binding below sound: a value within this bound fits both the unsigned
    // conversion and the signed cast.
    if (after_sequence > Nat(static_cast<std::uint64_t>(MAX_SQLITE_INTEGER)))
        throw ArgumentError("after_sequence must fit a non-negative SQLite integer");
    if (limit == 0 || limit < -1) throw ArgumentError("limit must be positive");
    PooledConnection connection = session();
    // The cursor itself is excluded: after 10 with a limit of 3, a log without gaps gives 11, 12
    // and 13.
    Statement statement = connection.prepare(
        "SELECT payload_json FROM job_events WHERE job_id = ? AND sequence > ? ORDER BY sequence LIMIT ?");
    statement.bind(1, job_id.str()).bind(2, static_cast<std::int64_t>(*after_sequence.to_uint64())).bind(3, limit);
    return rows::read_all<JobEvent>(statement);
}

namespace {

// How every event this program stores begins: its record's JSON form, written
// in declaration order. The payload scrub writes sorted keys, which begin
// with "attempt_id".
const std::string& written_event_prefix() {
    static const std::string prefix = "{\"schema_version\":\"" + std::string(SCHEMA_VERSION) + "\",\"id\":\"";
    return prefix;
}

bool in_written_form(std::string_view payload) {
    // Looks at the two ends of the text and parses nothing. The prefix includes the schema
    // version, so a row written under another version is not taken for the written form and goes
    // through the full read.
    return payload.size() > written_event_prefix().size() && payload.starts_with(written_event_prefix()) &&
           payload.back() == '}';
}

// The kind of an event in the written form, taken from its text: the
// members before it (the identifiers and the sequence) hold nothing that
// could read as its key. Nothing when the kind holds an escape, whose text
// is not the value itself.
std::optional<std::string_view> written_kind(std::string_view payload) {
    constexpr std::string_view key = ",\"kind\":\"";
    // Given `...,"kind":"progress","state":...` the search stops at the key and the result is
    // `progress`. The view points into `payload` and lasts no longer than it does.
    const std::size_t at = payload.find(key, written_event_prefix().size());
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t begin = at + key.size();
    const std::size_t end = payload.find('"', begin);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view kind = payload.substr(begin, end - begin);
    // An escaped quote ends the search above too early: for `a\"b` the piece found is `a\`. The
    // backslash left in it gives this away, so a wrongly cut kind is not returned.
    if (kind.find('\\') != std::string_view::npos) return std::nullopt;
    return kind;
}

// Room for the page at the size of its first event, so that the text is not
// grown again and again (each growth copies all of it so far into memory
// touched for the first time, which costs far more than the copy). A page
// without a bound is given room for the rest of the log. Room never written
// is never touched.
void reserve_for_page(Statement& count, const Uuid& job_id, const Nat& after_sequence, std::int64_t limit,
                      std::size_t event_size, std::string& out) {
    // Upper bound of the room asked for in advance: 64 MiB. A longer page still works; the string
    // then grows as it is filled.
    constexpr std::size_t most = std::size_t{64} << 20;
    const std::size_t per_event = event_size + 1;
    std::size_t rows = 0;
    if (limit > 0) {
        // The limit is taken as the row count without asking how many events are left, which saves
        // the counting query.
        rows = static_cast<std::size_t>(limit);
    } else {
        count.bind(1, job_id.str()).bind(2, static_cast<std::int64_t>(*after_sequence.to_uint64()));
        if (count.step()) rows = static_cast<std::size_t>(count.int64(0));
        count.reset();
    }
    // A quarter is added for events longer than the first. With 100 rows and a first event of 499
    // bytes, that is 100 * 500 = 50,000 plus 12,500, so 62,500 bytes.
    const std::size_t room = std::min(most, rows * per_event + rows * per_event / 4);
    if (out.capacity() - out.size() < room) out.reserve(out.size() + room);
}

}  // namespace

EventListingPage SQLiteRepository::list_events_json(const Uuid& job_id, const Nat& after_sequence,
                                                    std::int64_t limit, std::string& out) const {
    if (after_sequence > Nat(static_cast<std::uint64_t>(MAX_SQLITE_INTEGER)))
        throw ArgumentError("after_sequence must fit a non-negative SQLite integer");
    if (limit == 0 || limit < -1) throw ArgumentError("limit must be positive");
    EventReader& reader = *event_reader_;
    // Held for the whole read, since the prepared statements and the connection are shared:
    // listings through this repository run one after another.
    std::lock_guard lock(reader.mutex);
    if (!reader.connection.is_open() || reader.connection.stale()) {
        // The statements belong to the old connection, so they are let go before it is replaced,
        // and prepared again on the new one.
        reader.page = Statement();
        reader.count = Statement();
        reader.connection = session();
        reader.page = reader.connection.prepare(
            "SELECT sequence, payload_json FROM job_events WHERE job_id = ? AND sequence > ? ORDER BY sequence "
            "LIMIT ?");
        reader.count = reader.connection.prepare(
            "SELECT COUNT(*) FROM job_events WHERE job_id = ? AND sequence > ?");
    }
    Statement& statement = reader.page;
    // Reset however the read ends, so that no read transaction outlives it.
    struct Reset {
        Statement& statement;
        ~Reset() { statement.reset(); }
    } reset{statement};
    statement.bind(1, job_id.str()).bind(2, static_cast<std::int64_t>(*after_sequence.to_uint64())).bind(3, limit);
    EventListingPage page;
    std::int64_t last = 0;
    while (statement.step()) {
        last = statement.int64(0);
        // The view points into SQLite's memory for the current row and ends with the next step or
        // reset, so the text is appended before the loop goes on.
        std::string_view stored = statement.text_view(1);
        // Done at the first row, when an event's size is known. The count runs on a statement of
        // its own, so the page's statement keeps its place.
        if (page.count == 0) reserve_for_page(reader.count, job_id, after_sequence, limit, stored.size(), out);
        // Looks at what `out` ends with, not at the row's number, so pages appended one after
        // another join up: after "[" the first event gets no comma, and the first of the next page
        // gets one.
        if (!out.empty() && out.back() != '[' && out.back() != ',') out += ',';
        if (in_written_form(stored))
            out += stored;
        else
            out += to_json_text(read_text<JobEvent>(stored));
        ++page.count;
    }
    // An empty page returns the cursor it was given, so a reader that polls can pass
    // `last_sequence` on without a special case.
    page.last_sequence = page.count > 0 ? sequence_nat(last) : after_sequence;
    return page;
}

EventListingPage SQLiteRepository::visit_events_json(const Uuid& job_id, const Nat& after_sequence,
                                                     std::int64_t limit, const EventTextVisitor& visit) const {
    if (after_sequence > Nat(static_cast<std::uint64_t>(MAX_SQLITE_INTEGER)))
        throw ArgumentError("after_sequence must fit a non-negative SQLite integer");
    if (limit == 0 || limit < -1) throw ArgumentError("limit must be positive");
    // Uses a pooled connection, not the shared reader, so the visitor runs without holding the
    // mutex that `list_events_json` needs. The read stays open while the visitor works, so a slow
    // one holds its snapshot that long.
    PooledConnection connection = session();
    Statement statement = connection.prepare(
        "SELECT sequence, payload_json FROM job_events WHERE job_id = ? AND sequence > ? ORDER BY sequence LIMIT ?");
    statement.bind(1, job_id.str()).bind(2, static_cast<std::int64_t>(*after_sequence.to_uint64())).bind(3, limit);
    EventListingPage page;
    std::int64_t last = 0;
    while (statement.step()) {
        last = statement.int64(0);
        std::string_view stored = statement.text_view(1);
        std::optional<std::string_view> kind;
        if (in_written_form(stored)) kind = written_kind(stored);
        // The full read below covers two cases: a row that is not in the written form, and a kind
        // that holds an escape and must be decoded.
        if (kind) {
            // Both views point into the current row. A visitor that needs the text after it
            // returns has to copy it.
            visit(last, *kind, stored);
        } else {
            const JobEvent event = read_text<JobEvent>(stored);
            visit(last, event.kind, to_json_text(event));
        }
        ++page.count;
    }
    page.last_sequence = page.count > 0 ? sequence_nat(last) : after_sequence;
    return page;
}

// -------------------------------------------------------------- artifacts

void SQLiteRepository::save_artifact(const Artifact& artifact) {
    // The row is made before a connection is taken, so an error in making it touches no database.
    // The single insert needs no transaction.
    ArtifactRow row = row_of(artifact, clock_());
    PooledConnection connection = session();
    rows::insert_row(connection, row);
}

std::vector<Artifact> SQLiteRepository::list_artifacts(const Uuid& job_id) const {
    PooledConnection connection = session();
    // Sorted by name, not by when the artifacts were saved. An unknown job gives an empty list.
    Statement statement = connection.prepare(
        "SELECT payload_json FROM artifacts WHERE job_id = ? ORDER BY logical_name");
    statement.bind(1, job_id.str());
    return rows::read_all<Artifact>(statement);
}

}  // namespace quvela::persistence
