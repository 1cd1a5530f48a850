// Liveness, readiness and version: what a client polls to learn that the
// service is up, ready to work, and which version it runs.
#pragma once

namespace quvela::api {

class Application;

void register_health_routes(Application& app);

}  // namespace quvela::api
