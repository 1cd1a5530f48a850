#include "entry_modes.hpp"

#include <ostream>

#include "api/server_mode.hpp"
#include "persistence/rollback.hpp"

namespace quvela::api {

int run_entry_mode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (!args.empty() && args.front() == "--database-rollback") {
        return persistence::database_rollback_command(
            std::vector<std::string>(args.begin() + 1, args.end()), out, err);
    }
    if (!args.empty() && args.front() == "--local-supervisor") {
        err << "quvela-control-plane: the local supervisor mode is not available in this build\n";
        return 2;
    }
    return run_server_mode(args, out, err);
}

}  // namespace quvela::api
