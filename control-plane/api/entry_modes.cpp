#include "entry_modes.hpp"

#include <ostream>

#include "api/server_mode.hpp"
#include "persistence/rollback.hpp"

#include "compute/local/supervisor.hpp"

namespace quvela::api {

int run_entry_mode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Before any server set-up: the supervisor needs nothing but its stage
    // directory and its environment.
    if (!args.empty() && args.front() == "--local-supervisor") {
        return compute::local::supervisor_main(std::vector<std::string>(args.begin() + 1, args.end()), err);
    }
    if (!args.empty() && args.front() == "--database-rollback") {
        return persistence::database_rollback_command(
            std::vector<std::string>(args.begin() + 1, args.end()), out, err);
    }
    return run_server_mode(args, out, err);
}

}  // namespace quvela::api
