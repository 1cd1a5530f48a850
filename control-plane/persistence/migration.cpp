/*
 * Raises a SQLite database file to the highest version in a set of scripts and reports the result.
 * migrate_database drives the work: it takes the lock, reads the file's version through
 * quick_check and applied_versions, backs up a file that already has a version, then runs the
 * missing scripts as one transaction. If that fails, it closes the connection, puts the backup
 * back, reads the version again with schema_version_of_file and writes a report before it throws.
 * The order matters: nothing is upgraded before the checks and the backup, and no file is replaced
 * while the connection is open.
 */
#include "migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/redaction.hpp"
#include "core/time.hpp"
#include "file_checks.hpp"
#include "portable/json.hpp"

namespace quvela::persistence {

namespace fs = std::filesystem;

std::string_view migration_status_text(MigrationStatus status) {
    switch (status) {
        case MigrationStatus::no_change: return "no_change";
        case MigrationStatus::initialized: return "initialized";
        case MigrationStatus::migrated: return "migrated";
        case MigrationStatus::rolled_back: return "rolled_back";
        case MigrationStatus::restored: return "restored";
    }
    // Reached only by a value that is none of the enumerators, such as one made by a cast.
    return "no_change";
}

std::string utc_time_text() { return iso_text(utc_now()); }

Connection open_maintenance_connection(const fs::path& path, bool create) {
    ConnectionSettings settings;
    settings.create = create;
    return Connection::open(path, settings);
}

void quick_check(Connection& connection) {
    std::vector<std::string> rows;
    try {
        Statement statement = connection.prepare("PRAGMA quick_check");
        while (statement.step()) rows.push_back(statement.text(0));
    } catch (const DatabaseError& error) {
        // A file damaged past the point where the check can walk it says so
        // through the library's own error.
        if (error.primary_code() == SQLITE_CORRUPT || error.primary_code() == SQLITE_NOTADB)
            throw DatabaseMigrationError(std::string("SQLite integrity verification failed: ") +
                                         error.what());
        // Other failures, a busy file for instance, are no evidence of damage and keep their own
        // type. The preflight of migrate_database later wraps them.
        throw;
    }
    if (rows.size() == 1 && rows.front() == "ok") return;
    std::string text;
    // With eight result rows the message holds the first five, joined by four separators. With no
    // rows at all the message ends after the colon.
    for (std::size_t i = 0; i < rows.size() && i < 5; ++i) {
        if (i) text += "; ";
        text += rows[i];
    }
    throw DatabaseMigrationError("SQLite integrity verification failed: " + text);
}

std::vector<std::string> table_names(Connection& connection) {
    std::vector<std::string> names;
    // Internal tables such as sqlite_sequence must stay out of the list, since applied_versions
    // takes each table besides the history as application data.
    Statement statement = connection.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
    while (statement.step()) names.push_back(statement.text(0));
    return names;
}

namespace {

constexpr std::string_view HISTORY_TABLE = "schema_migrations";

bool has_history_table(const std::vector<std::string>& tables) {
    return std::find(tables.begin(), tables.end(), HISTORY_TABLE) != tables.end();
}

std::int64_t highest_recorded_version(Connection& connection) {
    try {
        Statement statement = connection.prepare("SELECT MAX(version) FROM schema_migrations");
        // MAX over an empty table still gives one row, holding NULL, so an empty history reads as
        // 0.
        if (!statement.step() || statement.is_null(0)) return 0;
        return statement.int64(0);
    } catch (const DatabaseError&) {
        throw UnsupportedDatabaseVersionError("The migration history table is unreadable.");
    }
}

}  // namespace

// Tells a fresh file from a foreign one. No tables, or an empty history standing alone, gives an
// empty list, while other tables without recorded versions are refused, because nothing says which
// scripts they already match.
std::vector<int> applied_versions(Connection& connection, int target) {
    std::vector<std::string> tables = table_names(connection);
    if (!has_history_table(tables)) {
        if (!tables.empty())
            throw UnsupportedDatabaseVersionError(
                "Existing database has application tables but no migration history.");
        return {};
    }
    // Kept in 64 bits so that a huge stored number is compared as it is, not after being cut down
    // to int.
    std::vector<std::int64_t> recorded;
    try {
        Statement statement =
            connection.prepare("SELECT version FROM schema_migrations ORDER BY version");
        while (statement.step()) recorded.push_back(statement.int64(0));
    } catch (const DatabaseError&) {
        throw UnsupportedDatabaseVersionError("The migration history table is unreadable.");
    }
    if (recorded.empty()) {
        // One table is the history itself, so a second one means data whose version is unknown.
        if (tables.size() > 1)
            throw UnsupportedDatabaseVersionError(
                "Existing database has data tables but empty migration history.");
        return {};
    }
    std::vector<int> versions;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        // The rows come sorted, so row i must hold i + 1. For 1, 2, 4 the check fails at i = 2,
        // where 3 is due. Zero, negative and repeated versions fail in the same way.
        if (recorded[i] != static_cast<std::int64_t>(i + 1))
            throw UnsupportedDatabaseVersionError(
                "Database migration history is not a contiguous prefix.");
        versions.push_back(static_cast<int>(recorded[i]));
    }
    if (versions.back() > target)
        throw UnsupportedDatabaseVersionError("Database schema " + std::to_string(versions.back()) +
                                              " is newer than supported schema " +
                                              std::to_string(target) + ".");
    return versions;
}

int schema_version_of_file(const fs::path& path) {
    Connection connection = open_maintenance_connection(path, false);
    quick_check(connection);
    std::vector<std::string> tables = table_names(connection);
    if (!has_history_table(tables)) {
        if (!tables.empty())
            throw UnsupportedDatabaseVersionError(
                "Existing database has application tables but no migration history.");
        return 0;
    }
    // The file's own highest version serves as the target below, so this function can also read a
    // file newer than the program's scripts. The contiguity check still applies.
    std::int64_t highest = highest_recorded_version(connection);
    // The bound makes the cast to int below exact, as one billion is less than the largest 32-bit
    // int.
    if (highest > 1'000'000'000 || highest < 0)
        throw UnsupportedDatabaseVersionError(
            "Database migration history is not a contiguous prefix.");
    std::vector<int> versions = applied_versions(connection, static_cast<int>(highest));
    return versions.empty() ? 0 : versions.back();
}

// For quvela.db this gives quvela.db.migration-report.json in the same directory. The name is
// fixed, so a later report replaces the earlier one.
fs::path report_path(const fs::path& database) {
    return database.parent_path() / (database.filename().string() + ".migration-report.json");
}

fs::path write_report(const fs::path& database, const MigrationOutcome& outcome,
                      std::string_view app_version, const std::exception* error) {
    // Reports carry bare file names, not full paths, and null where there was no backup.
    auto file_name = [](const std::optional<fs::path>& path) -> Json {
        if (!path) return nullptr;
        return path->filename().string();
    };
    JsonObject report{
        {"schema_version", std::string(REPORT_SCHEMA_VERSION)},
        {"database_name", database.filename().string()},
        {"status", std::string(migration_status_text(outcome.status))},
        {"from_schema_version", outcome.from_version},
        {"target_schema_version", outcome.to_version},
        {"app_version", std::string(app_version)},
        {"generated_at_utc", utc_time_text()},
        {"backup_file", file_name(outcome.backup_path)},
        {"backup_metadata_file", file_name(outcome.backup_metadata_path)},
    };
    if (error) {
        report.emplace_back("error_type", std::string(exception_kind_name(*error)));
        // SQLite messages can quote names out of the SQL, so the text is redacted before it
        // reaches the disk.
        report.emplace_back("error", redact_sensitive_text(error->what()));
    }
    fs::path path = report_path(database);
    write_json_file(path, Json(std::move(report)));
    return path;
}

namespace {

// std::throw_with_nested attaches the exception being handled at that moment, so the saved cause
// is first rethrown and caught here to become the current one.
[[noreturn]] void throw_with_cause(DatabaseMigrationError error, std::exception_ptr cause) {
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        std::throw_with_nested(std::move(error));
    }
}

// A file of 0 bytes counts as absent, because SQLite treats it as a new database. So does a path
// for which stat fails, whatever the reason.
bool exists_with_content(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && status.st_size > 0;
}

// Doubles each single quote, so it's becomes 'it''s'. The time goes into the script as text
// because a script of many statements has no bound parameters here.
std::string sql_text_literal(std::string_view text) {
    std::string literal = "'";
    for (char c : text) {
        literal += c;
        if (c == '\'') literal += '\'';
    }
    return literal + "'";
}

}  // namespace

MigrationOutcome migrate_database(const fs::path& database, const MigrationScripts& migrations,
                                  std::string_view app_version, const MigrationOptions& options) {
    if (is_link_at(database))
        throw DatabaseMigrationError("Database path must not be a symbolic link.");
    // A bare file name has an empty parent path, which leaves no directory to create.
    if (!database.parent_path().empty()) fs::create_directories(database.parent_path());

    // Held until the function returns or throws, so it also covers the restore and the report.
    DatabaseMaintenanceLock lock(database, options.lock);

    int expected = 1;
    for (const auto& [version, script] : migrations) {
        // The map is walked in ascending order, so versions 1 and 3 fail at the second entry,
        // where 2 is expected.
        if (version != expected++)
            throw ArgumentError("migrations must be a contiguous mapping starting at version 1");
    }
    if (migrations.empty())
        throw ArgumentError("migrations must be a contiguous mapping starting at version 1");
    const int target = migrations.rbegin()->first;

    // Taken before the connection is opened, since opening may create the file.
    const bool existed = exists_with_content(database);
    Connection connection;
    int from = 0;
    std::optional<BackupFiles> backup;
    try {
        connection = open_maintenance_connection(database, true);
        quick_check(connection);
        std::vector<int> versions = applied_versions(connection, target);
        from = versions.empty() ? 0 : versions.back();
        // Leaves before the backup and the report, so a current database gets neither.
        if (from == target) return MigrationOutcome{MigrationStatus::no_change, from, target, {}, {}, {}};
        if (existed && from > 0)
            backup = create_backup(database, connection, from, target, app_version,
                                   BackupPurpose::pre_migration);
    } catch (const DatabaseMigrationError&) {
        // These errors already say what is wrong and keep their exact type. Any other exception is
        // nested in a general preflight error below.
        throw;
    } catch (const std::exception&) {
        std::throw_with_nested(
            DatabaseMigrationError("Database migration preflight or backup creation failed."));
    }

    const std::string applied_at = sql_text_literal(utc_time_text());
    // IMMEDIATE takes the write lock at the start, so a competing writer makes the script fail
    // before any change rather than halfway through.
    std::string script = "BEGIN IMMEDIATE;\n";
    // A file whose only table is an empty history reads as version 0; it
    // keeps that table rather than failing on its creation.
    if (from == 0)
        script +=
            "CREATE TABLE IF NOT EXISTS schema_migrations "
            "(version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);\n";
    // With from 3 and target 6 this adds scripts 4, 5 and 6, each followed by its own history row.
    for (int version = from + 1; version <= target; ++version) {
        script += migrations.at(version);
        // The newline ends a trailing line comment in the script, and the semicolon ends a last
        // statement that has none. After a finished statement it is only an empty one.
        script += "\n;\nINSERT INTO schema_migrations (version, applied_at) VALUES (" +
                  std::to_string(version) + ", " + applied_at + ");\n";
    }
    script += "COMMIT;";

    try {
        connection.execute_script(script);
        // The commit is done by now, so if these checks fail, ROLLBACK can no longer help and only
        // the backup brings the old state back.
        quick_check(connection);
        std::vector<int> versions = applied_versions(connection, target);
        if (versions.empty() || versions.back() != target)
            throw DatabaseMigrationError("Database did not reach the requested schema version.");
    } catch (const std::exception& error) {
        std::exception_ptr cause = std::current_exception();
        // SQLite may have ended the transaction itself, or the commit may have gone through. If
        // ROLLBACK fails, the version check below still decides the outcome.
        if (connection.in_transaction()) {
            try {
                connection.execute("ROLLBACK");
            } catch (...) {
            }
        }
        // Closed before the restore, because an open connection would go on using the file that is
        // being replaced.
        connection.close();
        bool verified = false;
        try {
            // Without a backup the file had no recorded version, so the rollback alone has to
            // bring it back to 0. The version is read from the file again in both cases.
            if (backup) restore_file(database, backup->backup);
            verified = schema_version_of_file(database) == from;
        } catch (...) {
            verified = false;
        }
        // Throws before write_report, so no report claims a rollback that was not confirmed.
        if (!verified)
            throw_with_cause(
                DatabaseMigrationError("Migration failed and automatic rollback could not be verified."),
                cause);
        MigrationOutcome outcome{MigrationStatus::rolled_back, from, target, {}, {}, {}};
        if (backup) {
            outcome.backup_path = backup->backup;
            outcome.backup_metadata_path = backup->metadata;
        }
        fs::path report = write_report(database, outcome, app_version, &error);
        throw_with_cause(DatabaseMigrationError("Database migration failed; original schema " +
                                                std::to_string(from) +
                                                " was restored. Report: " + report.string()),
                         cause);
    }
    connection.close();

    // A file that existed but held no version also counts as initialized.
    MigrationOutcome outcome{from > 0 ? MigrationStatus::migrated : MigrationStatus::initialized,
                             from, target, {}, {}, {}};
    if (backup) {
        outcome.backup_path = backup->backup;
        outcome.backup_metadata_path = backup->metadata;
    }
    outcome.report_path = write_report(database, outcome, app_version);
    return outcome;
}

}  // namespace quvela::persistence
