// The one place where the reply records are read and written.
#include "api/views.hpp"

#include "domain/record_impl.hpp"
#include "domain/record_text.hpp"

// These definitions pair with the extern template declarations at the end of views.hpp, which keep
// other files from instantiating the same code. A new record needs a line in both places, or its
// users fail to link.
template struct quvela::domain::RecordIo<quvela::api::JobView>;
template struct quvela::domain::RecordIo<quvela::api::ArtifactView>;
template struct quvela::domain::RecordIo<quvela::api::JobExport>;
template struct quvela::domain::RecordIo<quvela::api::SupportBundle>;
template struct quvela::domain::RecordIo<quvela::api::CustomSubmissionReview>;
template struct quvela::domain::RecordIo<quvela::api::ExactCustomSubmissionReview>;
template struct quvela::domain::RecordIo<quvela::api::GlobusTransportReadiness>;

namespace quvela::api {

// Takes the job as text, so a caller that already holds that text need not build a JobView first.
void append_job_view_json(std::string& out, std::string_view job_json, const domain::RunSpecSummary& run_spec) {
    domain::append_view_json<JobView, domain::Job, domain::RunSpecSummary>(out, job_json, run_spec);
}

JobView JobView::of(const domain::Job& job, const domain::RunSpec& run_spec) {
    JobView view;
    // Assigning to the base part copies the whole Job, so a field added to Job is carried over
    // without a change here.
    static_cast<domain::Job&>(view) = job;
    // The braces fill the summary by position, so the order here must match the members of
    // RunSpecSummary.
    static_cast<domain::RunSpecSummary&>(view) = {run_spec.mode, run_spec.workflow_id, run_spec.workflow_version};
    return view;
}

// ArtifactView does not derive from Artifact, so each field is copied by name. A new one must be
// added to the struct, its schema and this list.
ArtifactView ArtifactView::of(const domain::Artifact& artifact, domain::ExecutionMode mode) {
    ArtifactView view;
    view.schema_version = artifact.schema_version;
    view.id = artifact.id;
    view.job_id = artifact.job_id;
    view.attempt_id = artifact.attempt_id;
    view.logical_name = artifact.logical_name;
    view.artifact_type = artifact.artifact_type;
    view.media_type = artifact.media_type;
    view.size_bytes = artifact.size_bytes;
    view.sha256 = artifact.sha256;
    view.local_uri = artifact.local_uri;
    view.remote_uri = artifact.remote_uri;
    view.sync_state = artifact.sync_state;
    view.execution_mode = mode;
    // Derived from the same mode as the line above, so the two cannot disagree in a view built
    // here.
    view.scientific_evidence = mode == domain::ExecutionMode::real;
    return view;
}

// Fills the thirteen fields the two reviews share. The ids, manifest hash, staging fingerprint,
// remote path and expiry keep their defaults, and the caller must set them.
ExactCustomSubmissionReview ExactCustomSubmissionReview::of(const CustomSubmissionReview& review) {
    ExactCustomSubmissionReview exact;
    exact.profile_id = review.profile_id;
    exact.backend_type = review.backend_type;
    exact.ssh_target = review.ssh_target;
    exact.port = review.port;
    exact.proxy_jump = review.proxy_jump;
    exact.remote_root = review.remote_root;
    exact.remote_workspace_pattern = review.remote_workspace_pattern;
    exact.adapter_id = review.adapter_id;
    exact.wrapper_version = review.wrapper_version;
    exact.wrapper_sha256 = review.wrapper_sha256;
    exact.wrapper_commands = review.wrapper_commands;
    exact.transport = review.transport;
    exact.approval_required = review.approval_required;
    return exact;
}

}  // namespace quvela::api
