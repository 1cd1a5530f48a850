// SQLiteRepository: the job store over one database file. Construction
// brings the file to CURRENT_SCHEMA_VERSION; every operation then takes a
// connection of its own from the repository's kept ones, runs in its own
// transaction and gives the connection back, so no transaction or lock
// outlives an operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connection_pool.hpp"
#include "core/nat.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "domain/records.hpp"
#include "migration.hpp"
#include "portable/json.hpp"
#include "sqlite.hpp"
#include "store_records.hpp"

namespace quvela::persistence {

struct RepositoryOptions {
    MigrationOptions migration;
    // The time every operation takes when its caller gives none.
    Clock clock = system_clock();
};

// ---- Options of the operations; an absent `now` is the repository's clock.

struct TransitionOptions {
    std::optional<domain::JobState> expected_state;
    // Given: the move needs this owner's unexpired lease.
    std::optional<std::string> lease_owner;
    std::optional<Time> now;
    // Without a kind no event is written.
    std::optional<std::string> event_kind;
    std::string event_message;
    std::optional<Uuid> event_attempt_id;
    std::optional<Json> event_provider_payload;
    std::optional<Uuid> target_profile_id;
};

struct RetryOptions {
    std::optional<Uuid> profile_id;
    std::optional<Time> now;
};

struct ClaimOptions {
    std::int64_t lease_seconds = 60;
    std::optional<Time> now;
    std::vector<domain::JobState> states{CLAIMABLE_STATES.begin(), CLAIMABLE_STATES.end()};
};

struct RenewOptions {
    std::int64_t lease_seconds = 60;
    std::optional<Time> now;
};

struct NewAttempt {
    Uuid job_id;
    Uuid profile_id;
    domain::ComputeBackendType backend_type = domain::ComputeBackendType::local;
    std::string idempotency_key;
    std::optional<Uuid> checkpoint_artifact_id;
    std::optional<std::string> checkpoint_sha256;
};

// Each given field replaces the attempt's; absent ones stay.
struct AttemptProviderUpdate {
    std::optional<Uuid> staged_job_id;
    std::optional<std::string> provider_job_id;
    std::optional<std::string> provider_state;
    std::optional<Json> provider_metadata;
    std::optional<Nat> provider_event_cursor;
    std::optional<Time> submitted_at;
};

struct NewEvent {
    Uuid job_id;
    std::string kind;
    std::string message;
    std::optional<Uuid> attempt_id;
    std::optional<domain::JobState> state;
    std::optional<Json> provider_payload;
    std::optional<Time> created_at;
};

struct ProviderEvent {
    Uuid job_id;
    Uuid attempt_id;
    Nat provider_sequence;
    std::string provider_job_id;
    std::string kind;
    std::optional<domain::JobState> state;
    std::string message;
    // False for a success report, which only finalisation may turn into
    // succeeded.
    bool allow_state_transition = true;
    std::optional<Time> created_at;
};

struct ProviderEventResult {
    domain::Job job;
    // None for a replay at or below the attempt's cursor.
    std::optional<domain::JobEvent> event;
};

// What one batch of an attempt's provider events did.
struct ProviderEventBatchResult {
    // The job as it stands after the batch (moved or as read).
    domain::Job job;
    // The events appended, in order; replays add none.
    std::vector<domain::JobEvent> events;
    // How many of the given events were taken, replays included: all of them,
    // or those up to and including the first recorded terminal event.
    std::size_t consumed = 0;
    // The state of the recorded terminal event that ended the batch.
    std::optional<domain::JobState> terminal;
};

// A long log is listed in pages of at most this many events, each its own
// short store read.
inline constexpr std::size_t EVENT_LISTING_PAGE = 2000;

// What one page of a job's events as JSON text held.
struct EventListingPage {
    std::size_t count = 0;
    // The sequence of the last event in the page: the cursor of the next one.
    Nat last_sequence;
};

struct MoleculeQuery {
    std::optional<Uuid> project_id;
    bool include_history = false;
};

// A job with the run specification it references (none when the store lost
// it, which a consistent store never shows).
struct JobWithRunSpec {
    domain::Job job;
    std::optional<domain::RunSpec> run_spec;
};

using domain::RunSpecSummary;

// What a diagnostic export reads: counts, and the newest events of the newest
// jobs, in creation order.
struct StoreSummary {
    std::int64_t project_count = 0;
    std::int64_t compute_profile_count = 0;
    std::int64_t job_count = 0;  // of the jobs read, at most the job limit
    std::vector<domain::JobEvent> events;
};

struct ConsumedReview {
    domain::Job job;
    domain::JobAttempt attempt;
    domain::RunSpec run_spec;
};

// The largest integer a SQLite column holds: the bound of event sequences.
inline constexpr std::int64_t MAX_SQLITE_INTEGER = 9223372036854775807;

class SQLiteRepository {
public:
    // 1. creates the parent directory; 2. migrates under the maintenance
    // lock (keeping the outcome); 3. scrubs stored provider payloads.
    explicit SQLiteRepository(std::filesystem::path path, const RepositoryOptions& options = {});
    SQLiteRepository(SQLiteRepository&&) noexcept = default;
    SQLiteRepository& operator=(SQLiteRepository&&) noexcept = default;
    SQLiteRepository(const SQLiteRepository&) = delete;
    SQLiteRepository& operator=(const SQLiteRepository&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const MigrationOutcome& migration_outcome() const { return migration_outcome_; }
    // Highest applied version; 0 for an empty history.
    int schema_version() const;

    // ---- Jobs
    // The run specification and a draft job for it, in one transaction.
    domain::Job create_job(const domain::RunSpec& run_spec);
    std::optional<domain::Job> get_job(const Uuid& job_id) const;
    // Newest first; limit 1 to 1000, offset not negative.
    std::vector<domain::Job> list_jobs(std::int64_t limit = 100, std::int64_t offset = 0) const;
    // A move of the state table, conditional on the state read, with its
    // event in the same transaction.
    domain::Job transition_job(const Uuid& job_id, domain::JobState target,
                               const TransitionOptions& options = {});
    // Reopens a failed or canceled job in validating.
    domain::Job retry_job(const Uuid& job_id, const RetryOptions& options = {});

    // As list_jobs, each with its run specification, in one query.
    std::vector<JobWithRunSpec> list_jobs_with_run_specs(std::int64_t limit = 100,
                                                         std::int64_t offset = 0) const;
    // The same page without building the jobs again: `visit(job_json,
    // run_spec)` for each job in page order, with the job's compact JSON in
    // declaration order (its stored text where that is already exactly this
    // form; otherwise the record read with every check and written again) and
    // its run specification's summary (null when the store lost it). A run
    // specification is read with every check the first time the repository
    // meets it; it never changes, so its summary is kept for later pages.
    // The checks fail as list_jobs_with_run_specs fails.
    using JobTextVisitor = std::function<void(std::string_view job_json, const RunSpecSummary* run_spec)>;
    void visit_job_page(std::int64_t limit, std::int64_t offset, const JobTextVisitor& visit) const;
    // Counts and the `event_limit` newest events (by creation time, then id)
    // of the `job_limit` newest jobs, in one read transaction.
    StoreSummary summarize(std::int64_t job_limit, std::int64_t event_limit) const;

    // ---- Leases
    std::optional<JobLease> claim_next(const std::string& owner, const ClaimOptions& options = {});
    JobLease renew_lease(const Uuid& job_id, const std::string& owner,
                         const RenewOptions& options = {});
    // Clears the lease `owner` holds, expired or not.
    void release_lease(const Uuid& job_id, const std::string& owner);

    // ---- Attempts
    // Idempotent on the key: the same key with the same lineage returns the
    // attempt it made before.
    domain::JobAttempt create_attempt(const NewAttempt& attempt);
    std::optional<domain::JobAttempt> get_attempt(const Uuid& attempt_id) const;
    std::vector<domain::JobAttempt> list_attempts(const Uuid& job_id) const;
    domain::JobAttempt update_attempt_provider(const Uuid& attempt_id,
                                               const AttemptProviderUpdate& update);

    // ---- Events
    domain::JobEvent append_event(const NewEvent& event);
    // Advances the attempt's cursor and appends the event atomically; a
    // sequence at or below the cursor changes nothing.
    ProviderEventResult record_provider_event(const ProviderEvent& event);
    // The events of one attempt, in order, in one transaction, each under the
    // rules of record_provider_event; the batch ends after the first recorded
    // terminal event. An event refused by its checks is raised after the
    // events before it were committed, as one call each would have left them.
    ProviderEventBatchResult record_provider_events(const std::vector<ProviderEvent>& events);
    std::vector<domain::JobEvent> list_events(const Uuid& job_id, const Nat& after_sequence = Nat()) const;
    // At most `limit` (at least 1) of them: the first of the sequences after
    // the cursor, for readers that take a long log in bounded rounds.
    std::vector<domain::JobEvent> list_events(const Uuid& job_id, const Nat& after_sequence, std::int64_t limit) const;
    // The same events as JSON text, exactly as to_json_text writes their
    // records, appended to `out` with a comma before each (a listing's
    // elements without its brackets; no comma before the first when `out`
    // ends with "[" or ","). A row stored in the form this program writes is copied
    // as it stands (every stored event was built, its texts redacted, then
    // written in that form); any other row (rewritten by the payload scrub,
    // say) is read with every check and written again.
    EventListingPage list_events_json(const Uuid& job_id, const Nat& after_sequence, std::int64_t limit,
                                      std::string& out) const;
    // The same events one at a time, with what a reader needs beside the
    // text: `visit(sequence, kind, json)` for each, the text as
    // list_events_json gives it. Returns the page as list_events_json does.
    using EventTextVisitor = std::function<void(std::int64_t sequence, std::string_view kind, std::string_view json)>;
    EventListingPage visit_events_json(const Uuid& job_id, const Nat& after_sequence, std::int64_t limit,
                                       const EventTextVisitor& visit) const;

    // ---- Artifacts
    void save_artifact(const domain::Artifact& artifact);
    std::vector<domain::Artifact> list_artifacts(const Uuid& job_id) const;

    // ---- Run specifications, projects, molecules, compute profiles
    void save_run_spec(const domain::RunSpec& run_spec);
    std::optional<domain::RunSpec> get_run_spec(const Uuid& run_spec_id) const;
    void save_project(const domain::Project& project);
    std::optional<domain::Project> get_project(const Uuid& project_id) const;
    std::vector<domain::Project> list_projects() const;
    // One revision, after the family lineage checks.
    void save_molecule(const domain::MoleculeDocument& molecule);
    std::optional<domain::MoleculeDocument> get_molecule(const Uuid& molecule_id) const;
    std::vector<domain::MoleculeDocument> list_molecules(const MoleculeQuery& query = {}) const;
    void save_compute_profile(const domain::ComputeProfile& profile);
    // Refused while an active job targets the profile.
    void replace_compute_profile(const domain::ComputeProfile& profile);
    std::optional<domain::ComputeProfile> get_compute_profile(const Uuid& profile_id) const;
    std::vector<domain::ComputeProfile> list_compute_profiles() const;
    // SHA-256 of the profile's stored text.
    std::string compute_profile_payload_sha256(const Uuid& profile_id) const;

    // ---- Submission reviews
    void save_submission_review(const SubmissionReviewReservation& reservation);
    std::optional<SubmissionReviewReservation> get_submission_review(const Uuid& review_id) const;
    // Marks every pending reservation due at `now` expired and returns them.
    std::vector<SubmissionReviewReservation> expire_submission_reviews(
        const std::optional<Time>& now = std::nullopt);
    SubmissionReviewReservation cancel_submission_review(
        const Uuid& review_id, const std::optional<Time>& now = std::nullopt);
    // Creates the run specification, a validating job, attempt 1 under the
    // reserved id and its first event; repeated, returns what the first made.
    ConsumedReview consume_submission_review(const Uuid& review_id,
                                             const std::optional<Time>& now = std::nullopt);

protected:
    // Foreign keys on, write-ahead log, 30 s busy wait, autocommit.
    Connection connect() const;
    // The same settings, on a kept connection of the repository's.
    PooledConnection session() const { return connections_->take(); }

private:
    void scrub_provider_payloads();
    // One page of the job list with `columns` of each job `j` (and of its run
    // specification `r` with `run_specs`), `row(statement)` for each job in
    // page order; there are `column_count` of them.
    void read_job_page(std::int64_t limit, std::int64_t offset, std::string_view columns, int column_count,
                       bool run_specs, const std::function<void(Statement&)>& row) const;
    Time now_or_clock(const std::optional<Time>& now) const { return now ? *now : clock_(); }

    std::filesystem::path path_;
    MigrationOutcome migration_outcome_;
    Clock clock_;
    // Shared so that the repository stays movable. One connection is kept
    // from the start: while it is open, closing another is never the last
    // close, which would checkpoint the write-ahead log into the database and
    // remove it (two more syncs).
    std::shared_ptr<ConnectionPool> connections_;
    // The events listing reads on a connection of its own with its statement
    // kept prepared, so that a long log read page by page finds its pages in
    // that connection's cache; taken again when the file was replaced.
    struct EventReader {
        std::mutex mutex;
        PooledConnection connection;
        Statement page;
        Statement count;
    };
    std::shared_ptr<EventReader> event_reader_;
    // Summaries of run specifications already read with every check, by id;
    // bounded (emptied when full), so a walk over a huge store costs at most
    // what reading every page afresh would.
    struct RunSpecSummaries {
        struct Hash {
            using is_transparent = void;
            std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
        };
        std::mutex mutex;
        std::unordered_map<std::string, RunSpecSummary, Hash, std::equal_to<>> by_id;
    };
    std::shared_ptr<RunSpecSummaries> run_spec_summaries_;
    // The job list reads on a connection of its own and remembers where the
    // pages it read began and ended, so that a later page starts its walk at
    // the nearest of them instead of at the newest job. What it remembers
    // holds for one state of the database: the connection's data version
    // under the read's snapshot, which moves with any commit made through
    // another connection (this process's own writes included, and any other
    // process's), and the file the connection has open. Commits that leave
    // the order as it was count too: another service may share the file,
    // and nothing cheaper tells its commits from this process's own.
    struct JobPageReader {
        // A job's place in the list's order: its creation time, then its
        // row id.
        struct Key {
            std::string created_at;
            std::int64_t row = 0;
        };
        std::mutex mutex;
        PooledConnection connection;
        std::int64_t data_version = -1;
        // The position of a job in the list, newest first, to its place in
        // the list's order.
        std::map<std::int64_t, Key> boundaries;
    };
    std::shared_ptr<JobPageReader> job_page_reader_;
};

}  // namespace quvela::persistence
