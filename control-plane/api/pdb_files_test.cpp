// The structure fetch's refusals that need no service: an identifier that
// is not one is never sent anywhere, and a file service that cannot be
// reached is named with the network access the run needs.
#include "api/pdb_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "https/client.hpp"
#include "support/error_text.hpp"
#include "support/ports.hpp"

namespace quvela::api {
namespace {

using quvela::testing::error_text;

TEST(PdbFiles, IdentifiersAndTheServiceAddress) {
    for (const char* good : {"6EQE", "1aki", "pdb_00006eqe"}) EXPECT_TRUE(valid_pdb_identifier(good)) << good;
    for (const char* bad : {"", "EQE6", "6EQ", "6EQE1", "6E/E", "../x", "pdb_0000", "6EQE.cif"})
        EXPECT_FALSE(valid_pdb_identifier(bad)) << bad;

    ::unsetenv("QUVELA_PDB_FILES_URL");
    EXPECT_EQ(pdb_files_url(), "https://files.rcsb.org/download");
    ::setenv("QUVELA_PDB_FILES_URL", "http://127.0.0.1:8/mirror//", 1);
    EXPECT_EQ(pdb_files_url(), "http://127.0.0.1:8/mirror");
    ::unsetenv("QUVELA_PDB_FILES_URL");
}

TEST(PdbFiles, RefusalsNameTheEntry) {
    unsigned short port = 0;
    ASSERT_TRUE(quvela::testing::loopback_port_is_free(port));
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/download";
    const workflows::StructureFetch fetch = pdb_file_service(base, std::make_shared<const https::Client>());
    EXPECT_EQ(error_text([&] { fetch("../etc"); }),
              "OrchestrationError: \"../etc\" is not a PDB identifier (four characters such as 6EQE). Enter another "
              "PDB identifier, or choose a local PDB/mmCIF structure.");
    EXPECT_EQ(error_text([&] { fetch("6EQE"); }),
              "OrchestrationError: The structure of PDB entry 6EQE could not be downloaded: " + base +
                  " could not be reached. A run with a PDB identifier needs network access when it is staged; "
                  "connect this computer, or choose a local PDB/mmCIF structure.");
}

}  // namespace
}  // namespace quvela::api
