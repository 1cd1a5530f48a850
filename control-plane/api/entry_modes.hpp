// The dispatch between the control plane's modes: only the first argument
// selects one, by exact comparison.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace quvela::api {

// `args` excludes the program name. Returns the process's exit status.
int run_entry_mode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quvela::api
