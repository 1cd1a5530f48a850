/*
 * Checks that the supervisor script carried by the build equals the resource in the source tree
 * byte for byte, and that repeated calls return a view of the same memory.
 */
#include "compute/ssh/supervisor_script.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quvela::compute::ssh {
namespace {

TEST(RemoteSupervisorScript, IsTheResourceByteForByte) {
    std::ifstream in(std::string(QUVELA_SOURCE_DIR) + "/resources/ssh/remote_supervisor.py", std::ios::binary);
    ASSERT_TRUE(in) << "the resource is missing";
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(remote_supervisor_script(), bytes.str());
    EXPECT_EQ(remote_supervisor_script().data(), remote_supervisor_script().data());
}

}  // namespace
}  // namespace quvela::compute::ssh
