// The programs of this build that tests and benchmarks start.
#pragma once

#include <filesystem>

namespace quvela::testing {

// quvela-control-plane, as the build made it.
std::filesystem::path control_plane_program();

}  // namespace quvela::testing
