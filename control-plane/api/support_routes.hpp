// The support bundle: a redacted diagnostic export with store counts and the
// newest events of the newest jobs, and no profile, run specification, path
// or configuration.
#pragma once

namespace quvela::api {

class Application;

void register_support_routes(Application& app);

}  // namespace quvela::api
