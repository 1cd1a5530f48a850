#include "api/routes.hpp"

namespace quvela::api {

// One line per family, blank lines between them, so that families added in
// parallel do not touch the same lines.
void register_routes(Application& app) {
    register_health_routes(app);

    register_support_routes(app);

    register_workflow_routes(app);

    register_project_routes(app);

    register_molecule_routes(app);

    register_terminal_identity_routes(app);

    register_compute_profile_routes(app);

    register_submission_review_routes(app);

    register_job_routes(app);

    register_ai_routes(app);
}

}  // namespace quvela::api
