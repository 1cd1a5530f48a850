// Brings a database file to the schema version this program knows, under the
// maintenance lock: integrity and history checks before anything is written,
// a verified backup of an existing database first, every missing version in
// one transaction, and an automatic restore from that backup when the
// upgrade fails. The pieces below the engine are shared with the rollback.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "maintenance_lock.hpp"
#include "schema.hpp"
#include "sqlite.hpp"

namespace quvela {
class Json;
}

namespace quvela::persistence {

// The database cannot be safely inspected, upgraded or restored.
QUVELA_ERROR_KIND(DatabaseMigrationError, RuntimeError);
// The file's version is unknown, newer than supported or inconsistent.
QUVELA_ERROR_KIND(UnsupportedDatabaseVersionError, DatabaseMigrationError);

inline constexpr std::string_view REPORT_SCHEMA_VERSION = "1.0";

enum class MigrationStatus { no_change, initialized, migrated, rolled_back, restored };
std::string_view migration_status_text(MigrationStatus status);

struct MigrationOutcome {
    MigrationStatus status = MigrationStatus::no_change;
    int from_version = 0;
    int to_version = 0;
    // For a restore: the pre-rollback safety backup.
    std::optional<std::filesystem::path> backup_path;
    std::optional<std::filesystem::path> backup_metadata_path;
    std::optional<std::filesystem::path> report_path;
};

struct MigrationOptions {
    MaintenanceLockOptions lock;
};

MigrationOutcome migrate_database(const std::filesystem::path& database,
                                  const MigrationScripts& migrations, std::string_view app_version,
                                  const MigrationOptions& options = {});

// ---- Pieces shared with the offline rollback.

// Autocommit, foreign keys on, 30 s busy wait; the journal mode stays as the
// file has it.
Connection open_maintenance_connection(const std::filesystem::path& path, bool create = true);

// PRAGMA quick_check must give exactly "ok"; otherwise DatabaseMigrationError
// "SQLite integrity verification failed: " and the first five result rows.
void quick_check(Connection& connection);
// Tables of the schema except SQLite's own.
std::vector<std::string> table_names(Connection& connection);
// The applied versions 1..last, checked against `target`; raises
// UnsupportedDatabaseVersionError for a history it cannot trust.
std::vector<int> applied_versions(Connection& connection, int target);
// Quick check plus history check of a file; 0 for a file without history.
int schema_version_of_file(const std::filesystem::path& path);

enum class BackupPurpose { pre_migration, pre_rollback };
std::string_view backup_purpose_text(BackupPurpose purpose);

struct BackupFiles {
    std::filesystem::path backup;
    std::filesystem::path metadata;
};

std::filesystem::path backup_directory(const std::filesystem::path& database);

// A verified copy of the database that `source` is connected to, taken inside
// the source's transaction when it has one, with its metadata beside it.
BackupFiles create_backup(const std::filesystem::path& database, Connection& source,
                          int from_version, int to_version, std::string_view app_version,
                          BackupPurpose purpose);

// Replaces the database file whole with a quick-checked copy of `backup`.
void restore_file(const std::filesystem::path& database, const std::filesystem::path& backup);

std::filesystem::path report_path(const std::filesystem::path& database);
// Writes the report of `outcome`; with `error`, its kind and redacted text.
std::filesystem::path write_report(const std::filesystem::path& database,
                                   const MigrationOutcome& outcome, std::string_view app_version,
                                   const std::exception* error = nullptr);

// UTF-8, keys sorted, two-space indent, non-ASCII escaped, final newline,
// mode 0600, replaced in one rename.
void write_json_file(const std::filesystem::path& path, const Json& value);

// Lower-case hexadecimal SHA-256 of a file, read in 1 MiB blocks.
std::string file_sha256(const std::filesystem::path& path);

// The current UTC time as stored text.
std::string utc_time_text();

}  // namespace quvela::persistence
