/*
 * Turns QUVELA_CONTROL_PLANE_PROGRAM into a path without checking that the file exists.
 */
#include "support/programs.hpp"

namespace quvela::testing {

std::filesystem::path control_plane_program() { return QUVELA_CONTROL_PLANE_PROGRAM; }

}  // namespace quvela::testing
