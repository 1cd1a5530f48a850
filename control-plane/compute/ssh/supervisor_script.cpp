#include "compute/ssh/supervisor_script.hpp"

#include <utility>
#include <vector>

namespace quvela::compute::ssh {

// Defined by the build from resources/ssh/remote_supervisor.py.
const std::vector<std::pair<std::string_view, std::string_view>>& embedded_supervisor_script();

std::string_view remote_supervisor_script() { return embedded_supervisor_script().front().second; }

}  // namespace quvela::compute::ssh
