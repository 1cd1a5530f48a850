// How the job routes show jobs and artifacts: each carries what its run
// specification says about it (mode, workflow, whether it is scientific
// evidence). Also the lookups those routes share, which answer 404 or 500.
#pragma once

#include <optional>
#include <vector>

#include "domain/records.hpp"
#include "json.hpp"
#include "uuid.hpp"

namespace quvela::persistence {
class SQLiteRepository;
}

namespace quvela::api {

// The job's own fields, then `mode`, `workflow_id` and `workflow_version`.
Json job_view_json(const domain::Job& job, const domain::RunSpec& run_spec);
// The artifact's own fields, then `execution_mode` and `scientific_evidence`.
Json artifact_view_json(const domain::Artifact& artifact, domain::ExecutionMode mode);

// 404 "Job not found." when absent.
domain::Job stored_job_or_404(const persistence::SQLiteRepository& store, const Uuid& job_id);
// 500 "Job references a missing immutable RunSpec." when absent.
domain::RunSpec stored_run_spec_or_500(const persistence::SQLiteRepository& store, const domain::Job& job);
[[noreturn]] void missing_run_spec();

// The job's artifacts as views, in logical-name order.
Json artifact_views_json(const persistence::SQLiteRepository& store, const domain::Job& job);

}  // namespace quvela::api
