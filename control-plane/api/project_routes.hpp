// The project routes: create a project and list them, newest first.
#pragma once

namespace quvela::api {

class Application;

void register_project_routes(Application& app);

}  // namespace quvela::api
