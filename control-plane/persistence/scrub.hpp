// The start-up scrub of stored provider texts: the redaction rules applied
// again to every attempt and event payload, and a compaction when anything
// changed, so that removed text lingers neither in free pages nor in the
// write-ahead log. Backups get the same scrub before they are verified.
#pragma once

#include <cstddef>
#include <filesystem>

#include "sqlite.hpp"

namespace quvela::persistence {

struct ScrubResult {
    std::size_t rows_changed = 0;
    bool compacted = false;
};

// On an open connection in autocommit mode; tables that do not exist yet
// are skipped. A payload that is not JSON stops the scrub with ValueError
// and nothing is written.
ScrubResult scrub_provider_payloads(Connection& connection);

// On a database file other than the live store (a backup being made), in
// the journal mode the file has.
ScrubResult scrub_database_file(const std::filesystem::path& path);

}  // namespace quvela::persistence
