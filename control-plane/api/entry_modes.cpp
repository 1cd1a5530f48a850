#include "entry_modes.hpp"

#include <ostream>

#include "api/server_mode.hpp"
#include "persistence/rollback.hpp"

#ifdef QUVELA_LOCAL_SUPERVISOR
#include "compute/local/supervisor.hpp"
#endif

namespace quvela::api {

int run_entry_mode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Before any server set-up: the supervisor needs nothing but its stage
    // directory and its environment.
    if (!args.empty() && args.front() == "--local-supervisor") {
#ifdef QUVELA_LOCAL_SUPERVISOR
        return compute::local::supervisor_main(std::vector<std::string>(args.begin() + 1, args.end()), err);
#else
        err << "quvela-control-plane: the local supervisor mode is not available in this build\n";
        return 2;
#endif
    }
    if (!args.empty() && args.front() == "--database-rollback") {
        return persistence::database_rollback_command(
            std::vector<std::string>(args.begin() + 1, args.end()), out, err);
    }
    return run_server_mode(args, out, err);
}

}  // namespace quvela::api
