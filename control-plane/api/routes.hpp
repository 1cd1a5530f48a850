// Every route of the service, family by family. Each family lives in its own
// <family>_routes.cpp with one registration function declared here; the
// route paths do not overlap, so the order of registration never decides a
// match.
#pragma once

namespace quvela::api {

class Application;

void register_health_routes(Application& app);
void register_support_routes(Application& app);
void register_workflow_routes(Application& app);
void register_project_routes(Application& app);
void register_molecule_routes(Application& app);
void register_terminal_identity_routes(Application& app);
void register_compute_profile_routes(Application& app);
void register_submission_review_routes(Application& app);
void register_job_routes(Application& app);
void register_ai_routes(Application& app);

// Registers every family that this build has.
void register_routes(Application& app);

}  // namespace quvela::api
