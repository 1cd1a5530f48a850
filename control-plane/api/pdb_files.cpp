/*
 * Fetches a structure file for a PDB identifier from a file service whose base address can be set
 * in the environment. pdb_file_service returns a callable that checks the identifier, asks for the
 * mmCIF file and then, only after a 404, for the PDB file. Failures reported by the HTTP client
 * become an OrchestrationError whose text tells the user what to do next.
 */
#include "api/pdb_files.hpp"

#include <cstdlib>

#include "core/errors.hpp"
#include "https/client.hpp"
#include "core/text.hpp"

namespace quvela::api {

namespace {

// The largest entries (ribosomes, viral capsids) are a few hundred MB as
// mmCIF; a run's structure input is not one of them.
constexpr std::size_t STRUCTURE_CAP = 128 * 1024 * 1024;

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes beyond
// ASCII are simply refused.
bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The leading space lets the text follow a finished sentence.
std::string choose_local() { return " Enter another PDB identifier, or choose a local PDB/mmCIF structure."; }

}  // namespace

std::string pdb_files_url() {
    std::string url(DEFAULT_PDB_FILES_URL);
    // A variable that is set but empty counts as not set. Trailing slashes are then removed
    // because the fetch puts its own slash before the file name.
    if (const char* configured = std::getenv("QUVELA_PDB_FILES_URL"); configured && *configured) url = configured;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Accepts the four-character form with a digit first, such as 6EQE, and the 12-character form,
// "pdb_" in either case followed by eight letters or digits, such as pdb_00006eqe.
bool valid_pdb_identifier(std::string_view identifier) {
    if (identifier.size() == 4)
        return identifier[0] >= '0' && identifier[0] <= '9' && alnum(identifier[1]) && alnum(identifier[2]) &&
               alnum(identifier[3]);
    if (identifier.size() == 12 && text::ascii_lower(identifier.substr(0, 4)) == "pdb_") {
        for (char c : identifier.substr(4))
            if (!alnum(c)) return false;
        return true;
    }
    return false;
}

// The callable owns the address and a share of the client, so it can outlive the caller's
// variables.
workflows::StructureFetch pdb_file_service(std::string base_url, std::shared_ptr<const https::Client> client) {
    return [base_url = std::move(base_url), client = std::move(client)](const std::string& identifier) {
        const std::string entry = "PDB entry " + identifier;
        // The check comes before the address is built, so slashes, dots and blanks cannot enter
        // its path.
        if (!valid_pdb_identifier(identifier))
            throw OrchestrationError("\"" + identifier + "\" is not a PDB identifier (four characters such as 6EQE)." +
                                     choose_local());
        // The service names its files in upper case.
        std::string upper = identifier;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        long last_status = 0;
        for (const char* suffix : {".cif", ".pdb"}) {
            https::Request request;
            request.url = base_url + "/" + upper + suffix;
            request.response_cap = STRUCTURE_CAP;
            request.connect_timeout = std::chrono::seconds(20);
            request.stall_timeout = std::chrono::seconds(60);
            try {
                https::Response response = client->perform(request);
                // For 6eqe the file is named 6EQE.cif, or 6EQE.pdb from the second round. The
                // address it came from is returned with it.
                return workflows::FetchedStructure{upper + suffix, std::move(response.body), request.url};
            } catch (const https::ProviderHttpError& error) {
                switch (error.kind()) {
                    case https::FailureKind::refused:
                        // Kept for the final message. The continue below goes on with the outer
                        // loop; other refusals end the fetch at once.
                        last_status = error.status();
                        // No file in this format: the other may exist.
                        if (error.status() == 404) continue;
                        throw OrchestrationError("The Protein Data Bank refused the structure of " + entry + " (HTTP " +
                                                 std::to_string(error.status()) + " from " + base_url + ")." +
                                                 choose_local());
                    // The second format is not tried here, as it would come from the same host.
                    case https::FailureKind::unreachable:
                    case https::FailureKind::stalled:
                        throw OrchestrationError(
                            "The structure of " + entry + " could not be downloaded: " + base_url +
                            " could not be reached. A run with a PDB identifier needs network access when it is "
                            "staged; connect this computer, or choose a local PDB/mmCIF structure.");
                    case https::FailureKind::too_large:
                        throw OrchestrationError("The structure file of " + entry + " is larger than " +
                                                 std::to_string(STRUCTURE_CAP / (1024 * 1024)) + " MB." +
                                                 choose_local());
                    default:
                        throw OrchestrationError("The structure of " + entry + " could not be downloaded from " +
                                                 base_url + " (HTTP " + std::to_string(error.status()) + ")." +
                                                 choose_local());
                }
            }
        }
        // Reached only when both formats were answered with 404, so last_status is 404 here.
        throw OrchestrationError("The Protein Data Bank has no entry " + identifier + " (HTTP " +
                                 std::to_string(last_status) + " for " + upper + ".cif and " + upper + ".pdb)." +
                                 choose_local());
    };
}

}  // namespace quvela::api
