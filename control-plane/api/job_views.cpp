/*
 * Builds JSON views by appending facts from a job's run specification to a record's own serialised
 * fields. The lookups turn an absent record into an HttpError, so callers get a value or an
 * exception. Listing artifacts goes from job to run specification to mode, then builds each view.
 */
#include "api/job_views.hpp"

#include "api/http.hpp"
#include "persistence/repository.hpp"

namespace quvela::api {

using namespace domain;

namespace {

// Appends to a copy of the base members without checking for duplicate keys, so extra names must
// not clash with the record's own.
Json extended(Json base, std::initializer_list<JsonMember> extra) {
    JsonObject members = base.as_object();
    for (const JsonMember& member : extra) members.push_back(member);
    return Json(std::move(members));
}

}  // namespace

Json job_view_json(const Job& job, const RunSpec& run_spec) {
    return extended(to_json(job), {{"mode", Json(std::string(to_text(run_spec.mode)))},
                                   {"workflow_id", Json(run_spec.workflow_id)},
                                   {"workflow_version", Json(run_spec.workflow_version)}});
}

Json artifact_view_json(const Artifact& artifact, ExecutionMode mode) {
    // Evidence is true for real mode alone.
    return extended(to_json(artifact), {{"execution_mode", Json(std::string(to_text(mode)))},
                                        {"scientific_evidence", Json(mode == ExecutionMode::real)}});
}

Job stored_job_or_404(const persistence::SQLiteRepository& store, const Uuid& job_id) {
    std::optional<Job> job = store.get_job(job_id);
    if (!job) throw HttpError(404, "Job not found.");
    return *job;
}

void missing_run_spec() { throw HttpError(500, "Job references a missing immutable RunSpec."); }

RunSpec stored_run_spec_or_500(const persistence::SQLiteRepository& store, const Job& job) {
    std::optional<RunSpec> run_spec = store.get_run_spec(job.run_spec_id);
    // This call always throws, so the dereference below needs no else branch.
    if (!run_spec) missing_run_spec();
    return *run_spec;
}

Json artifact_views_json(const persistence::SQLiteRepository& store, const Job& job) {
    // Loaded before listing, so a missing specification gives 500 even for a job with no
    // artifacts.
    RunSpec run_spec = stored_run_spec_or_500(store, job);
    JsonArray views;
    for (const Artifact& artifact : store.list_artifacts(job.id))
        views.push_back(artifact_view_json(artifact, run_spec.mode));
    return Json(std::move(views));
}

}  // namespace quvela::api
