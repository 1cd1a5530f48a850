#include "entry_modes.hpp"

#include <ostream>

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
    err << "quvela-control-plane: the HTTP service is not available in this build\n";
    return 2;
}

}  // namespace quvela::api
