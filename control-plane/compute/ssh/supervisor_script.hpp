// The remote supervisor program that the SSH workstation backend uploads into
// every stage directory as remote-supervisor.py: the bytes of the resource
// ssh/remote_supervisor.py as this build carries them.
#pragma once

#include <string_view>

namespace quvela::compute::ssh {

// The same bytes for every call and every stage of one build.
std::string_view remote_supervisor_script();

}  // namespace quvela::compute::ssh
