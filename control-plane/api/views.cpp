// The one place where the reply records are read and written.
#include "api/views.hpp"

#include "domain/record_impl.hpp"

template struct quvela::domain::RecordIo<quvela::api::JobView>;
template struct quvela::domain::RecordIo<quvela::api::ArtifactView>;
template struct quvela::domain::RecordIo<quvela::api::JobExport>;
template struct quvela::domain::RecordIo<quvela::api::SupportBundle>;
template struct quvela::domain::RecordIo<quvela::api::CustomSubmissionReview>;
template struct quvela::domain::RecordIo<quvela::api::ExactCustomSubmissionReview>;
template struct quvela::domain::RecordIo<quvela::api::GlobusTransportReadiness>;

namespace quvela::api {

JobView JobView::of(const domain::Job& job, const domain::RunSpec& run_spec) {
    JobView view;
    view.schema_version = job.schema_version;
    view.id = job.id;
    view.project_id = job.project_id;
    view.run_spec_id = job.run_spec_id;
    view.target_profile_id = job.target_profile_id;
    view.state = job.state;
    view.created_at = job.created_at;
    view.updated_at = job.updated_at;
    view.mode = run_spec.mode;
    view.workflow_id = run_spec.workflow_id;
    view.workflow_version = run_spec.workflow_version;
    return view;
}

namespace {

// A JSON string as the compact writer gives it: text of printable ASCII
// without a quote or backslash stands as it is, anything else goes through
// the writer.
void append_json_string(std::string& out, std::string_view text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            out += write_json(Json(std::string(text)), JsonFormat::compact_utf8());
            return;
        }
    out += '"';
    out += text;
    out += '"';
}

}  // namespace

void append_job_view_json(std::string& out, std::string_view job_json, domain::ExecutionMode mode,
                          std::string_view workflow_id, std::string_view workflow_version) {
    // The job's object without its closing brace, then the run's fields.
    out.append(job_json.substr(0, job_json.size() - 1));
    out += ",\"mode\":";
    append_json_string(out, domain::to_text(mode));
    out += ",\"workflow_id\":";
    append_json_string(out, workflow_id);
    out += ",\"workflow_version\":";
    append_json_string(out, workflow_version);
    out += '}';
}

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
    view.scientific_evidence = mode == domain::ExecutionMode::real;
    return view;
}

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
