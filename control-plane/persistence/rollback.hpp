// The offline rollback: replaces the database file with a backup that the
// migration engine wrote, after binding the backup to its metadata (names,
// size, digest, schema version) and taking a safety backup of the current
// file; undoes the replacement when the result does not check out.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "migration.hpp"

namespace quvela::persistence {

struct RollbackOptions {
    MaintenanceLockOptions lock;
};

// The backup path with its last extension replaced by ".json".
std::filesystem::path default_backup_metadata_path(const std::filesystem::path& backup);

// Raises DatabaseMigrationError with the text of the failed check; database
// errors of the current file propagate as they are.
MigrationOutcome restore_database_backup(const std::filesystem::path& database,
                                         const std::filesystem::path& backup,
                                         const std::optional<std::filesystem::path>& metadata,
                                         std::string_view app_version,
                                         const RollbackOptions& options = {});

// The command line after "--database-rollback": returns the exit status (0
// done, 1 failed replacement, 2 usage error). Writes one JSON line to `out`.
int database_rollback_command(const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err);

}  // namespace quvela::persistence
