#include "schema.hpp"

#include "core/errors.hpp"

namespace quvela::persistence {

const std::string_view MIGRATION_001 = R"sql(
CREATE TABLE run_specs (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    workflow_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE jobs (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    run_spec_id TEXT NOT NULL REFERENCES run_specs(id),
    state TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    lease_owner TEXT,
    lease_expires_at TEXT
);
CREATE TABLE job_attempts (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
    attempt_number INTEGER NOT NULL,
    idempotency_key TEXT NOT NULL UNIQUE,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE(job_id, attempt_number)
);
CREATE TABLE job_events (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
    attempt_id TEXT REFERENCES job_attempts(id) ON DELETE SET NULL,
    sequence INTEGER NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE(job_id, sequence)
);
CREATE TABLE artifacts (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
    attempt_id TEXT NOT NULL REFERENCES job_attempts(id) ON DELETE CASCADE,
    logical_name TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE(attempt_id, logical_name)
);
CREATE INDEX jobs_claim_idx ON jobs(state, lease_expires_at, created_at);
CREATE INDEX job_events_cursor_idx ON job_events(job_id, sequence);
CREATE INDEX artifacts_job_idx ON artifacts(job_id, logical_name);
)sql";

const std::string_view MIGRATION_002 = R"sql(
CREATE TABLE projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE compute_profiles (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    backend_type TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX compute_profiles_backend_idx ON compute_profiles(backend_type, name);
)sql";

const std::string_view MIGRATION_003 = R"sql(
CREATE TABLE submission_reviews (
    id TEXT PRIMARY KEY,
    profile_id TEXT NOT NULL REFERENCES compute_profiles(id),
    run_spec_id TEXT NOT NULL UNIQUE,
    attempt_id TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX submission_reviews_expiry_idx ON submission_reviews(status, expires_at);
)sql";

const std::string_view MIGRATION_004 = R"sql(
CREATE TABLE molecules (
    id TEXT PRIMARY KEY,
    family_id TEXT NOT NULL,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    parent_revision_id TEXT REFERENCES molecules(id),
    revision INTEGER NOT NULL,
    name TEXT NOT NULL,
    canonical_smiles TEXT NOT NULL,
    structure_sha256 TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE(family_id, revision)
);
CREATE INDEX molecules_project_idx ON molecules(project_id, created_at DESC);
CREATE INDEX molecules_family_idx ON molecules(family_id, revision DESC);
CREATE INDEX molecules_structure_idx ON molecules(structure_sha256);
)sql";

// Indexes only: the job list pages newest first by a walk of this index
// instead of sorting the whole table for every page. Descending, so that its
// row-id tie-break ascends as the sort of the whole table did, which kept
// jobs of one creation time in the order they were written.
const std::string_view MIGRATION_005 = R"sql(
CREATE INDEX jobs_created_idx ON jobs(created_at DESC);
)sql";

// Indexes only: UNIQUE(job_id, sequence) already keeps a job's events in
// order for every read by cursor, and the second index over the same columns
// only cost each appended event one more B-tree insert.
const std::string_view MIGRATION_006 = R"sql(
DROP INDEX IF EXISTS job_events_cursor_idx;
)sql";

const MigrationScripts& migrations() {
    static const MigrationScripts scripts{{1, MIGRATION_001},
                                          {2, MIGRATION_002},
                                          {3, MIGRATION_003},
                                          {4, MIGRATION_004},
                                          {5, MIGRATION_005},
                                          {6, MIGRATION_006}};
    return scripts;
}

std::string iso_text(const Time& time) {
    if (!time.is_aware()) throw ArgumentError("persisted timestamps must be timezone-aware");
    return time.to_utc().isoformat();
}

}  // namespace quvela::persistence
