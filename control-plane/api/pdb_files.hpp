// The Protein Data Bank's file service, from which a real run fetches the
// structure of a "pdb:" input when its bundle is built: the entry's mmCIF
// file, or its PDB file when the service has no mmCIF for it.
#pragma once

#include <memory>
#include <string>

#include "workflows/bundle_builder.hpp"

namespace quvela::https {
class Client;
}

namespace quvela::api {

inline constexpr std::string_view DEFAULT_PDB_FILES_URL = "https://files.rcsb.org/download";

// QUVELA_PDB_FILES_URL when set (a mirror, or a stand-in), else the default;
// a trailing "/" is dropped.
std::string pdb_files_url();

// Whether `identifier` is a PDB entry identifier: four characters, a digit
// then letters or digits ("6EQE"), or the extended "pdb_" form with eight.
bool valid_pdb_identifier(std::string_view identifier);

// Fetches from `base_url` + "/" + ID + ".cif" (then ".pdb" after a 404),
// blocking: the bundle builder runs on a worker thread. Its failures are
// OrchestrationErrors whose sentences name the identifier and what to do.
workflows::StructureFetch pdb_file_service(std::string base_url, std::shared_ptr<const https::Client> client);

}  // namespace quvela::api
