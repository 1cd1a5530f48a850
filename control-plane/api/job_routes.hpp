// The job routes: create, list, read, attempts, artifacts and their
// download, export, events and their stream, submit, cancel and retry.
#pragma once

namespace quvela::api {

class Application;

void register_job_routes(Application& app);

}  // namespace quvela::api
