/*
 * Checks that clear tokens disappear from the database file, its log and its backups when a
 * repository is opened. make_legacy_database writes a version-3 file that holds a token in two
 * payloads; opening SQLiteRepository on it then migrates, makes a backup and scrubs. The tests
 * look at the raw bytes on disk as well as at the payloads, since removed text can survive in
 * pages that SQL no longer reads. The last test shows that a payload that is not JSON makes the
 * opening fail.
 */
#include "scrub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "repository.hpp"
#include "support/persistence/database_files.hpp"
#include "support/temp_dir.hpp"

namespace quvela::persistence {
namespace {

namespace fs = std::filesystem;
using namespace quvela::persistence::testing;

constexpr std::string_view TOKEN = "Zq8vXk3PmW7rT2nLc9";

// A version-3 database written before the redaction rules: a clear token in
// an attempt's provider metadata and in an event message.
void make_legacy_database(const fs::path& db) {
    // The inserts below name no columns, so their values must follow the version-3 table order,
    // with two NULLs for the lease columns of jobs. Parents come first, because events refer to
    // attempts, attempts to jobs and jobs to run specs.
    make_fixture(db, 3);
    ConnectionSettings settings;
    settings.write_ahead_log = true;
    Connection connection = Connection::open(db, settings);
    const std::string token(TOKEN);
    connection.execute(
        "INSERT INTO run_specs VALUES ('r1', 'p1', 'basic_md', '{}', '2025-03-01T09:15:02+00:00')");
    connection.execute(
        "INSERT INTO jobs VALUES ('j1', 'p1', 'r1', 'running', '{}', '2025-03-01T09:15:02+00:00', "
        "'2025-03-01T09:15:02+00:00', NULL, NULL)");
    connection.execute(
        "INSERT INTO job_attempts VALUES ('a1', 'j1', 1, 'job:j1:profile:p:attempt:1', "
        "'{\"provider_metadata\": {\"queue\": \"short\", \"access_token\": \"" + token +
        "\"}, \"provider_event_cursor\": 115792089237316195423570985008687907853269984665640564039457584007913129639936}', "
        "'2025-03-01T09:15:02+00:00')");
    connection.execute(
        "INSERT INTO job_events VALUES ('e1', 'j1', 'a1', 1, '{\"message\": \"login password=" + token +
        "\", \"kind\": \"provider_log\"}', '2025-03-01T09:15:02+00:00')");
    // This payload has a space after the colon, which canonical output would drop, so a needless
    // rewrite would show.
    connection.execute(
        "INSERT INTO job_events VALUES ('e2', 'j1', 'a1', 2, '{\"message\": \"clean\"}', "
        "'2025-03-01T09:15:02+00:00')");
}

// What `grep -a` finds of the token anywhere below the data directory.
int grep_hits(const fs::path& directory) {
    const std::string command = "grep -a -r -l -F '" + std::string(TOKEN) + "' '" + directory.string() +
                                "' > /dev/null 2>&1";
    int status = std::system(command.c_str());
    // A flag, not a count: 1 when grep exits with 0 for a match, 0 for any other status. The check
    // for 1 before the scrub therefore also shows that the command works here.
    return WEXITSTATUS(status) == 0 ? 1 : 0;
}

std::string payload_of(const fs::path& db, const std::string& table, const std::string& id) {
    Connection connection = open_maintenance_connection(db, false);
    Statement statement = connection.prepare("SELECT payload_json FROM " + table + " WHERE id = ?");
    statement.bind(1, id);
    return statement.step() ? statement.text(0) : "";
}

TEST(Scrub, ClearTokensLeaveTheDatabaseItsLogAndItsBackups) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    make_legacy_database(db);
    ASSERT_EQ(grep_hits(dir.path()), 1) << "the fixture must hold the token";

    {
        // The repository is closed at the end of this block, so the search below sees the files as
        // they are left on disk.
        SQLiteRepository repo(db);
        EXPECT_EQ(repo.migration_outcome().status, MigrationStatus::migrated);
        ASSERT_TRUE(repo.migration_outcome().backup_path);
    }
    EXPECT_EQ(grep_hits(dir.path()), 0);
    // Without a backup on disk, zero hits would say nothing about backups.
    EXPECT_FALSE(files_in(backup_directory(db)).empty());

    // Rewritten with sorted keys and ASCII escapes; big integers stay exact.
    EXPECT_EQ(payload_of(db, "job_attempts", "a1"),
              "{\"provider_event_cursor\":115792089237316195423570985008687907853269984665640564039457584007913129639936,"
              "\"provider_metadata\":{\"access_token\":\"[REDACTED]\",\"queue\":\"short\"}}");
    EXPECT_EQ(payload_of(db, "job_events", "e1"),
              "{\"kind\":\"provider_log\",\"message\":\"login password=[REDACTED]\"}");
    // A clean row is left as it was written.
    EXPECT_EQ(payload_of(db, "job_events", "e2"), "{\"message\": \"clean\"}");

    // A second start finds nothing to change and does not compact again.
    const std::string before = read_bytes(db);
    { SQLiteRepository again(db); }
    // Equal bytes mean that the second start left the file as it was, with no row rewritten.
    EXPECT_EQ(read_bytes(db), before);
    EXPECT_EQ(scrub_database_file(db).compacted, false);
}

TEST(Scrub, TheBackupOfAnUpgradeIsScrubbedBeforeItIsDigested) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    make_legacy_database(db);
    SQLiteRepository repo(db);
    const fs::path backup = *repo.migration_outcome().backup_path;
    EXPECT_EQ(read_bytes(backup).find(TOKEN), std::string::npos);
    // The metadata describes the scrubbed file, so a rollback accepts it.
    const Json metadata = parse_json(read_bytes(*repo.migration_outcome().backup_metadata_path));
    EXPECT_EQ(metadata.at("sha256").as_string(), file_sha256(backup));
    EXPECT_EQ(metadata.at("size_bytes").as_int64(), static_cast<std::int64_t>(fs::file_size(backup)));
    // Still version 3: the scrub changes payloads in the backup but does not migrate it.
    EXPECT_EQ(schema_version_of_file(backup), 3);
    EXPECT_EQ(payload_of(backup, "job_events", "e1"),
              "{\"kind\":\"provider_log\",\"message\":\"login password=[REDACTED]\"}");
}

TEST(Scrub, APayloadThatIsNotJsonStopsTheStart) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    { SQLiteRepository repo(db); }
    {
        Connection connection = open_maintenance_connection(db, false);
        connection.execute("INSERT INTO run_specs VALUES ('r1', 'p1', 'w', '{}', 't')");
        connection.execute("INSERT INTO jobs VALUES ('j1', 'p1', 'r1', 'draft', '{}', 't', 't', NULL, NULL)");
        // The attempt_id may be NULL, and 't' is accepted as a time because the columns are plain
        // text, so the broken payload is what is left to fail.
        connection.execute("INSERT INTO job_events VALUES ('e1', 'j1', NULL, 1, '{not json', 't')");
    }
    // The braces matter: SQLiteRepository(db); as a statement would declare a new variable named
    // db instead of opening the file.
    EXPECT_THROW(SQLiteRepository{db}, ValueError);
}

}  // namespace
}  // namespace quvela::persistence
