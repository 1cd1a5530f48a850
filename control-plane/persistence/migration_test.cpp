/*
 * Runs migrate_database on real files in temporary directories and compares what is left on disk:
 * database, history rows, backup, metadata, report and lock. Two parameterized tests cover the
 * starting versions and the refused histories, and single tests cover failed upgrades, damaged
 * pages and symbolic links. Most tests build a fixture at a chosen version, record its state, run
 * the migration, then check both the outcome or error text and the files. Each test has its own
 * directory, so they share no database.
 */
#include "migration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "portable/json.hpp"
#include "support/persistence/database_files.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"

namespace quvela::persistence {
namespace {

namespace fs = std::filesystem;
using namespace quvela::persistence::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Json read_json(const fs::path& path) { return parse_json(read_bytes(path)); }

// Returns the message of the expected error type or of a type derived from it. Any other exception
// leaves the function and fails the test. If nothing is thrown, a failure is recorded and the
// empty text makes the caller's comparison fail as well.
template <class Error, class F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const Error& error) {
        return error.what();
    }
    ADD_FAILURE() << "no error raised";
    return {};
}

struct StartCase {
    const char* name;
    int version;          // the fixture's schema
    bool empty_file;      // an existing file of 0 bytes
    MigrationStatus expected;
};

class MigrateFromFixture : public ::testing::TestWithParam<StartCase> {};

// One body serves three outcomes. The checks at the top hold for each of them, then no_change and
// initialized return early, and what follows the second return applies only to a migrated file.
TEST_P(MigrateFromFixture, OpensToTheRightOutcome) {
    const StartCase& c = GetParam();
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    make_fixture(db, c.version);
    // Written over whatever the fixture made, so this case starts from a file that exists but has
    // no content.
    if (c.empty_file) write_bytes(db, "");
    const std::string report_before = fs::exists(report_path(db)) ? read_bytes(report_path(db)) : "";
    // Version 0 has no history table to read. decltype does not run the call; it only names the
    // type, so that both branches give the same kind of value, here an empty one.
    const auto history_before = c.version > 0 ? history_rows(db) : decltype(history_rows(db)){};

    MigrationOutcome outcome = migrate_database(db, migrations(), APP_VERSION);

    EXPECT_EQ(outcome.status, c.expected);
    EXPECT_EQ(outcome.from_version, c.version);
    EXPECT_EQ(outcome.to_version, CURRENT_SCHEMA_VERSION);
    EXPECT_FALSE(fs::exists(maintenance_lock_path(db)));

    constexpr int current = CURRENT_SCHEMA_VERSION;
    auto history = history_rows(db);
    ASSERT_EQ(history.size(), static_cast<std::size_t>(current));
    // Versions count from 1 and rows from 0, so version v sits at index v - 1.
    for (int v = 1; v <= current; ++v) EXPECT_EQ(history[v - 1].first, v);
    // Earlier rows are kept; the rows of this run share one applied time.
    for (int v = 1; v <= c.version; ++v) EXPECT_EQ(history[v - 1], history_before[v - 1]);
    // From version 3 this compares rows 4, 5 and 6 with the last row. For a file that is already
    // current the loop does not run.
    for (int v = c.version + 1; v <= current; ++v) EXPECT_EQ(history[v - 1].second, history[current - 1].second);
    EXPECT_THAT(history[current - 1].second, ::testing::EndsWith("+00:00"));

    if (c.expected == MigrationStatus::no_change) {
        EXPECT_FALSE(outcome.backup_path);
        EXPECT_FALSE(outcome.report_path);
        EXPECT_FALSE(fs::exists(backup_directory(db)));
        // A run that changes nothing must also leave an earlier report as it was, byte for byte.
        EXPECT_EQ(read_bytes(report_path(db)), report_before);
        return;
    }

    ASSERT_TRUE(outcome.report_path);
    EXPECT_EQ(*outcome.report_path, report_path(db));
    EXPECT_EQ(mode_of(report_path(db)), 0600u);
    Json report = read_json(report_path(db));
    EXPECT_EQ(report.at("status").as_string(), std::string(migration_status_text(c.expected)));
    EXPECT_EQ(report.at("from_schema_version").as_int64(), c.version);
    EXPECT_EQ(report.at("target_schema_version").as_int64(), current);
    EXPECT_EQ(report.at("app_version").as_string(), "0.1.0");
    EXPECT_EQ(report.at("database_name").as_string(), "quvela.db");
    EXPECT_EQ(report.at("schema_version").as_string(), "1.0");
    // The two error fields are added only for a failed run. On success they are absent, not null.
    EXPECT_FALSE(report.contains("error"));
    EXPECT_FALSE(report.contains("error_type"));

    if (c.expected == MigrationStatus::initialized) {
        EXPECT_FALSE(outcome.backup_path);
        // The backup fields are present even without a backup and hold null, so a reader of the
        // report can rely on the keys.
        EXPECT_TRUE(report.at("backup_file").is_null());
        EXPECT_TRUE(report.at("backup_metadata_file").is_null());
        EXPECT_FALSE(fs::exists(backup_directory(db)));
        return;
    }

    // Migrated: a verified backup of the previous file, with its metadata.
    ASSERT_TRUE(outcome.backup_path && outcome.backup_metadata_path);
    const fs::path backup = *outcome.backup_path;
    const std::string from = std::to_string(c.version);
    const std::string to = std::to_string(current);
    // For a start at version 3 the name begins with quvela.db.pre_migration.v3-to-v6, then come
    // the time stamp and eight hexadecimal digits. The dots are escaped so that they match only
    // dots.
    EXPECT_TRUE(std::regex_match(
        backup.filename().string(),
        std::regex("quvela\\.db\\.pre_migration\\.v" + from + "-to-v" + to +
                   "\\.[0-9]{8}T[0-9]{12}Z\\.[0-9a-f]{8}\\.sqlite3")))
        << backup;
    // stem() removes only the last extension, so the other dots of the name stay and .json takes
    // the place of .sqlite3.
    EXPECT_EQ(outcome.backup_metadata_path->filename().string(),
              backup.stem().string() + ".json");
    EXPECT_EQ(backup.parent_path(), backup_directory(db));
    EXPECT_EQ(mode_of(backup_directory(db)), 0700u);
    EXPECT_EQ(mode_of(backup), 0600u);
    EXPECT_EQ(mode_of(*outcome.backup_metadata_path), 0600u);
    // Only the backup and its metadata: no temporary survives.
    EXPECT_EQ(files_in(backup_directory(db)).size(), 2u);

    Json metadata = read_json(*outcome.backup_metadata_path);
    EXPECT_EQ(metadata.at("kind").as_string(), "quvela_database_backup");
    EXPECT_EQ(metadata.at("purpose").as_string(), "pre_migration");
    EXPECT_EQ(metadata.at("database_name").as_string(), "quvela.db");
    EXPECT_EQ(metadata.at("backup_file").as_string(), backup.filename().string());
    EXPECT_EQ(metadata.at("from_schema_version").as_int64(), c.version);
    EXPECT_EQ(metadata.at("target_schema_version").as_int64(), current);
    EXPECT_EQ(metadata.at("app_version").as_string(), "0.1.0");
    EXPECT_EQ(metadata.at("schema_version").as_string(), "1.0");
    // The hash is computed again from the file on disk, which shows that the metadata describes
    // the backup as it finally stands.
    EXPECT_EQ(metadata.at("sha256").as_string(), file_sha256(backup));
    EXPECT_EQ(metadata.at("size_bytes").as_int64(), static_cast<long long>(fs::file_size(backup)));
    // Ten keys are checked by name above. The count makes the test fail when a key is added or
    // dropped without a change here.
    EXPECT_EQ(metadata.size(), 11u);
    // The stamp has 8 digits, a T, 12 digits and a Z, which makes 22 characters. For versions 3 to
    // 6 the prefix before it is 33 characters long.
    const std::string stamp = backup.filename().string().substr(
        std::string("quvela.db.pre_migration.v" + from + "-to-v" + to + ".").size(), 22);
    EXPECT_EQ(stamp.size(), 22u);

    // The backup must open as a database of its own and still carry the old version, not the new
    // one.
    EXPECT_EQ(schema_version_of_file(backup), c.version);
    EXPECT_EQ(report.at("backup_file").as_string(), backup.filename().string());
    EXPECT_EQ(report.at("backup_metadata_file").as_string(),
              outcome.backup_metadata_path->filename().string());
}

// The list assumes that 6 is the current version. When a seventh script is added, schema_6 becomes
// a migrated case and a new no_change case is needed. The names become part of the test names, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Schemas, MigrateFromFixture,
    ::testing::Values(StartCase{"missing_file", 0, false, MigrationStatus::initialized},
                      StartCase{"empty_file", 0, true, MigrationStatus::initialized},
                      StartCase{"schema_1", 1, false, MigrationStatus::migrated},
                      StartCase{"schema_2", 2, false, MigrationStatus::migrated},
                      StartCase{"schema_3", 3, false, MigrationStatus::migrated},
                      StartCase{"schema_4", 4, false, MigrationStatus::migrated},
                      StartCase{"schema_5", 5, false, MigrationStatus::migrated},
                      StartCase{"schema_6", 6, false, MigrationStatus::no_change}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MetadataFiles, AreWrittenAsPythonWritesIndentedSortedJson) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    // Starts at an older version so that the run writes both files, the backup metadata and the
    // report.
    make_fixture(db, 3);
    MigrationOutcome outcome = migrate_database(db, migrations(), APP_VERSION);
    for (const fs::path& file : {*outcome.backup_metadata_path, *outcome.report_path}) {
        const std::string bytes = read_bytes(file);
        // Python parses the file and writes it again with its own rules. Equal bytes therefore
        // prove the key order, the indentation, the escaping and the final newline all at once.
        const std::string python = quvela::testing::python_output(
            "import json,sys\n"
            "sys.stdout.write(json.dumps(json.loads(sys.stdin.read()), indent=2, sort_keys=True) + '\\n')\n",
            bytes);
        EXPECT_EQ(bytes, python) << file;
    }
}

struct Refusal {
    const char* name;
    const char* setup_sql;  // run on a fresh file
    const char* message;
};

class RefusedHistory : public ::testing::TestWithParam<Refusal> {};

// These histories are refused in the preflight, before the backup and outside the handler that
// restores and reports. That is why the database must keep its bytes and no report, backup
// directory or lock may remain.
TEST_P(RefusedHistory, IsRefusedWithItsTextAndLeftUnchanged) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    {
        // The inner block closes this connection before the bytes are read, so the later
        // comparison is not disturbed by a write at closing.
        Connection connection = open_maintenance_connection(db);
        connection.execute_script(GetParam().setup_sql);
    }
    const std::string before = read_bytes(db);

    const std::string text = error_text<UnsupportedDatabaseVersionError>(
        [&] { migrate_database(db, migrations(), APP_VERSION); });

    EXPECT_EQ(text, GetParam().message);
    EXPECT_EQ(read_bytes(db), before);
    EXPECT_FALSE(fs::exists(report_path(db)));
    EXPECT_FALSE(fs::exists(backup_directory(db)));
    EXPECT_FALSE(fs::exists(maintenance_lock_path(db)));
}

// The rows 1, 2, 4 fail at the third place, where 3 is due, and a lone 2 fails at the first. The
// rows 1 to 7 pass the contiguity check and are refused only for exceeding 6, so that message
// changes with the current version. In the last case the table exists but has no version column,
// so the query itself fails.
INSTANTIATE_TEST_SUITE_P(
    Histories, RefusedHistory,
    ::testing::Values(
        Refusal{"tables_without_history", "CREATE TABLE jobs (id TEXT);",
                "Existing database has application tables but no migration history."},
        Refusal{"empty_history_with_tables",
                "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);"
                "CREATE TABLE jobs (id TEXT);",
                "Existing database has data tables but empty migration history."},
        Refusal{"gap_in_history",
                "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);"
                "INSERT INTO schema_migrations VALUES (1, 'a'), (2, 'a'), (4, 'a');",
                "Database migration history is not a contiguous prefix."},
        Refusal{"history_not_from_one",
                "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);"
                "INSERT INTO schema_migrations VALUES (2, 'a');",
                "Database migration history is not a contiguous prefix."},
        Refusal{"newer_schema",
                "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);"
                "INSERT INTO schema_migrations VALUES (1, 'a'), (2, 'a'), (3, 'a'), (4, 'a'), (5, 'a'), (6, 'a'), "
                "(7, 'a');",
                "Database schema 7 is newer than supported schema 6."},
        Refusal{"unreadable_history", "CREATE TABLE schema_migrations (applied TEXT);",
                "The migration history table is unreadable."}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit comes from the scripts passed in, not from the program's current version: with scripts
// up to 3, a file at version 4 is already too new.
TEST(Migrate, RefusesAFileNewerThanItsScripts) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    make_fixture(db, 4);
    const std::string before = read_bytes(db);
    EXPECT_EQ(error_text<UnsupportedDatabaseVersionError>(
                  [&] { migrate_database(db, scripts_up_to(3), APP_VERSION); }),
              "Database schema 4 is newer than supported schema 3.");
    EXPECT_EQ(read_bytes(db), before);
}

// The cursor reads of a job's events are served by the UNIQUE(job_id,
// sequence) index once its duplicate is dropped: a stored log reads back in
// order, without a sort and without a scan of other jobs' events.
TEST(Migrate, AStoredEventLogReadsInOrderByItsUniqueIndexAlone) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    // One version below the current one, so that the last script runs over a database with stored
    // events.
    make_fixture(db, 5);
    {
        Connection connection = open_maintenance_connection(db);
        // The events of job a go in as 3, 1, 2 with an event of job b between them, so a read in
        // insertion order would give a wrong result.
        connection.execute_script(
            "INSERT INTO run_specs VALUES ('r', 'p', 'w', '{}', 't');"
            "INSERT INTO jobs (id, project_id, run_spec_id, state, payload_json, created_at, updated_at) "
            "VALUES ('a', 'p', 'r', 'running', '{}', 't', 't'), ('b', 'p', 'r', 'running', '{}', 't', 't');"
            "INSERT INTO job_events (id, job_id, sequence, payload_json, created_at) VALUES "
            "('e3', 'a', 3, '{}', 't'), ('e1', 'a', 1, '{}', 't'), ('f1', 'b', 1, '{}', 't'), "
            "('e2', 'a', 2, '{}', 't');");
    }
    EXPECT_EQ(migrate_database(db, migrations(), APP_VERSION).status, MigrationStatus::migrated);

    Connection connection = open_maintenance_connection(db);
    std::vector<std::string> indexes;
    Statement listed = connection.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'job_events' ORDER BY name");
    while (listed.step()) indexes.push_back(listed.text(0));
    // SQLite gives such names to the indexes it makes for PRIMARY KEY and UNIQUE constraints.
    // Their being the only two shows that no separately created index is left on the table.
    EXPECT_THAT(indexes, ::testing::ElementsAre("sqlite_autoindex_job_events_1", "sqlite_autoindex_job_events_2"));

    // Of the four rows the condition drops e1, whose sequence is 1, and f1, which belongs to the
    // other job.
    const std::string read = "SELECT id FROM job_events WHERE job_id = 'a' AND sequence > 1 ORDER BY sequence";
    std::vector<std::string> ids;
    Statement rows = connection.prepare(read);
    while (rows.step()) ids.push_back(rows.text(0));
    EXPECT_THAT(ids, ::testing::ElementsAre("e2", "e3"));
    std::string plan;
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of each step.
    Statement explained = connection.prepare("EXPLAIN QUERY PLAN " + read);
    while (explained.step()) plan += explained.text(3) + "\n";
    // Both conditions have to be served by the index. The wording is SQLite's own, so a library
    // update that rephrases its plans can break this line without any change in the schema.
    EXPECT_THAT(plan, HasSubstr("USING INDEX sqlite_autoindex_job_events_2 (job_id=? AND sequence>?)"));
    // SQLite reports a temporary B-tree when it has to sort, so its absence shows that the index
    // already delivers the order.
    EXPECT_THAT(plan, ::testing::Not(HasSubstr("TEMP B-TREE")));
}

// The history table exists but records nothing, so the file reads as version 0. The script's
// CREATE TABLE IF NOT EXISTS accepts the table that is there, and all versions are then applied.
TEST(Migrate, AFileWhoseOnlyTableIsAnEmptyHistoryIsInitialized) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    {
        Connection connection = open_maintenance_connection(db);
        connection.execute(
            "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
    }
    MigrationOutcome outcome = migrate_database(db, migrations(), APP_VERSION);
    EXPECT_EQ(outcome.status, MigrationStatus::initialized);
    EXPECT_EQ(history_rows(db).size(), static_cast<std::size_t>(CURRENT_SCHEMA_VERSION));
}

// Covers an empty mapping, one that starts at 2 and one that jumps from 1 to 3.
TEST(Migrate, RefusesAMappingThatIsNotContiguousFromOne) {
    quvela::testing::TempDir dir;
    for (const MigrationScripts& scripts :
         {MigrationScripts{}, MigrationScripts{{2, "SELECT 1"}},
          MigrationScripts{{1, "SELECT 1"}, {3, "SELECT 1"}}}) {
        EXPECT_EQ(error_text<ArgumentError>(
                      [&] { migrate_database(dir / "quvela.db", scripts, APP_VERSION); }),
                  "migrations must be a contiguous mapping starting at version 1");
    }
    // The mapping is checked while the lock is held, so this shows that the lock is released when
    // the check throws.
    EXPECT_FALSE(fs::exists(maintenance_lock_path(dir / "quvela.db")));
}

// Adds the failing statement after the real script of the chosen version, so that script's own
// changes have already been made when the failure comes.
MigrationScripts with_broken_version(int upto, int broken, std::string_view failing_sql) {
    MigrationScripts scripts = scripts_up_to(upto);
    // The static string outlives the call, so a map entry that only refers to its text stays
    // valid. The next call overwrites it, so use one such map before building another.
    static std::string storage;
    storage = std::string(scripts.at(broken)) + "\n" + std::string(failing_sql);
    scripts[broken] = storage;
    return scripts;
}

TEST(FailedUpgrade, RestoresThePreviousFileFromItsBackup) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    make_fixture(db, 3);
    {
        // Leave the fixture closed and checkpointed, as a stopped service does.
        Connection connection = open_maintenance_connection(db, false);
    }
    // The lambda runs at once and closes its statement and connection on return, so neither is
    // open during the migration.
    const std::string projects_before = [&] {
        Connection c = open_maintenance_connection(db, false);
        Statement s = c.prepare("SELECT id || name FROM projects");
        return s.step() ? s.text(0) : std::string();
    }();

    const std::string text = error_text<DatabaseMigrationError>([&] {
        migrate_database(db, with_broken_version(4, 4, "INSERT INTO no_such_table VALUES (1);"),
                         APP_VERSION);
    });

    EXPECT_EQ(text, "Database migration failed; original schema 3 was restored. Report: " +
                        report_path(db).string());
    // The version is read through the same function that migrate_database uses to confirm its
    // restore, and the history rows are then counted independently.
    EXPECT_EQ(schema_version_of_file(db), 3);
    EXPECT_EQ(history_rows(db).size(), 3u);
    {
        Connection c = open_maintenance_connection(db, false);
        Statement s = c.prepare("SELECT id || name FROM projects");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.text(0), projects_before);
        auto tables = table_names(c);
        // The failed version must leave no table behind, even though its script ran up to the
        // added statement.
        EXPECT_EQ(std::count(tables.begin(), tables.end(), "molecules"), 0);
    }

    auto backups = files_in(backup_directory(db));
    ASSERT_EQ(backups.size(), 2u);
    // The two files are told apart by extension, so the order in which the directory is listed
    // does not matter.
    const fs::path metadata_path = backups[0].extension() == ".json" ? backups[0] : backups[1];
    const fs::path backup_path = backups[0].extension() == ".json" ? backups[1] : backups[0];
    Json metadata = read_json(metadata_path);
    // The database is the backup, byte for byte.
    EXPECT_EQ(file_sha256(db), metadata.at("sha256").as_string());
    EXPECT_EQ(read_bytes(db), read_bytes(backup_path));

    Json report = read_json(report_path(db));
    EXPECT_EQ(report.at("status").as_string(), "rolled_back");
    EXPECT_EQ(report.at("from_schema_version").as_int64(), 3);
    EXPECT_EQ(report.at("target_schema_version").as_int64(), 4);
    // The report names the SQLite error that stopped the script, while the caller receives the
    // migration error that wraps it.
    EXPECT_EQ(report.at("error_type").as_string(), "OperationalError");
    EXPECT_EQ(report.at("error").as_string(), "no such table: no_such_table");
    EXPECT_EQ(report.at("backup_file").as_string(), backup_path.filename().string());
    EXPECT_EQ(report.at("backup_metadata_file").as_string(), metadata_path.filename().string());
    EXPECT_FALSE(fs::exists(maintenance_lock_path(db)));
    // Nothing of the restore's temporaries is left beside the database.
    for (const fs::path& file : files_in(dir.path()))
        EXPECT_THAT(file.filename().string(), ::testing::Not(HasSubstr(".restore"))) << file;
}

// A new file has no backup, so the transaction's rollback alone has to undo everything, including
// version 1 and the history table, which belong to the same transaction as the failing version 2.
TEST(FailedUpgrade, OfANewFileAppliesNothing) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    const std::string text = error_text<DatabaseMigrationError>([&] {
        migrate_database(db, with_broken_version(2, 2, "CREATE TABLE run_specs (id TEXT);"),
                         APP_VERSION);
    });
    // Schema 0 stands for a file without history, so the text is the same as for a restored
    // backup.
    EXPECT_EQ(text, "Database migration failed; original schema 0 was restored. Report: " +
                        report_path(db).string());
    Connection connection = open_maintenance_connection(db, false);
    EXPECT_TRUE(table_names(connection).empty());
    Json report = read_json(report_path(db));
    EXPECT_EQ(report.at("status").as_string(), "rolled_back");
    EXPECT_TRUE(report.at("backup_file").is_null());
    EXPECT_EQ(report.at("error_type").as_string(), "OperationalError");
    EXPECT_EQ(report.at("error").as_string(), "table run_specs already exists");
}

TEST(FailedUpgrade, TheReportCarriesTheErrorRedacted) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    make_fixture(db, 1);
    // The quoted table name puts text that looks like a password into SQLite's own message, which
    // is how such text could get into a report.
    EXPECT_THROW(migrate_database(db,
                                  with_broken_version(2, 2, "INSERT INTO \"password=hunter2\" VALUES (1);"),
                                  APP_VERSION),
                 DatabaseMigrationError);
    const std::string report = read_bytes(report_path(db));
    EXPECT_EQ(parse_json(report).at("error").as_string(), "no such table: password=[REDACTED]");
    // Searches the whole file, not just the error field, so the value may not turn up under
    // another key either.
    EXPECT_EQ(report.find("hunter2"), std::string::npos);
}

TEST(FailedUpgrade, AConstraintFailureNamesTheIntegrityKind) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    make_fixture(db, 1);
    // The second insert repeats the first row's key and violates the constraint. This must be
    // reported as a different kind than the missing tables in the tests above.
    EXPECT_THROW(migrate_database(db,
                                  with_broken_version(2, 2,
                                                      "INSERT INTO projects VALUES ('a','a','{}','t','t');"
                                                      "INSERT INTO projects VALUES ('a','a','{}','t','t');"),
                                  APP_VERSION),
                 DatabaseMigrationError);
    EXPECT_EQ(read_json(report_path(db)).at("error_type").as_string(), "IntegrityError");
    EXPECT_EQ(schema_version_of_file(db), 1);
}

// Overwrites bytes in the middle of one page of a populated file.
void damage_page(const fs::path& db, int page) {
    std::string bytes = read_bytes(db);
    const std::size_t page_size = 4096;
    // Pages count from 0, so page 3 needs a file longer than 4 * 4096 = 16384 bytes. A failed
    // ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_GT(bytes.size(), page_size * (page + 1));
    // For page 3 this covers bytes 12296 to 12487. The first 8 bytes of the page stay as they
    // were, so its type byte is still valid and the fault lies in the content after it.
    for (std::size_t i = page_size * page + 8; i < page_size * page + 200; ++i) bytes[i] = '\x5a';
    write_bytes(db, bytes);
}

TEST(DamagedFile, FailsTheIntegrityCheckWithAtMostFiveLines) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    migrate_database(db, migrations(), APP_VERSION);
    {
        Connection connection = open_maintenance_connection(db, false);
        // In this mode committed pages go into the main file rather than a separate write-ahead
        // log, so the bytes damaged later are the ones SQLite reads.
        connection.execute("PRAGMA journal_mode=DELETE");
        Transaction transaction(connection, TransactionMode::immediate);
        Statement insert = connection.prepare(
            "INSERT INTO run_specs (id, project_id, workflow_id, payload_json, created_at) "
            "VALUES (?, 'p', 'w', ?, 't')");
        // 400 rows with 200 characters each make at least 80000 bytes, about twenty pages, so page
        // 3 is sure to exist.
        for (int i = 0; i < 400; ++i) {
            insert.bind(1, "spec-" + std::to_string(i)).bind(2, std::string(200, 'x'));
            insert.run();
            // The statement has to be reset before it can be bound and run again for the next row.
            insert.reset();
        }
        transaction.commit();
    }
    damage_page(db, 3);
    const std::string before = read_bytes(db);

    const std::string text = error_text<DatabaseMigrationError>(
        [&] { migrate_database(db, migrations(), APP_VERSION); });

    EXPECT_THAT(text, StartsWith("SQLite integrity verification failed: "));
    const std::string rows = text.substr(std::string("SQLite integrity verification failed: ").size());
    EXPECT_FALSE(rows.empty());
    // At most five rows are joined by a separator, which makes no more than four semicolons.
    EXPECT_LE(std::count(rows.begin(), rows.end(), ';'), 4) << text;
    EXPECT_EQ(read_bytes(db), before);
    // The first run left a report with status initialized. The failed run stops in the preflight
    // and must not replace it.
    EXPECT_FALSE(fs::exists(report_path(db)) && read_json(report_path(db)).at("status").as_string() != "initialized");
}

TEST(SymbolicLinks, AreRefusedAtTheDatabaseLockAndBackupDirectory) {
    quvela::testing::TempDir dir;
    const fs::path real = dir / "real.db";
    make_fixture(real, 4);

    const fs::path linked = dir / "quvela.db";
    fs::create_symlink(real, linked);
    EXPECT_EQ(error_text<DatabaseMigrationError>(
                  [&] { migrate_database(linked, migrations(), APP_VERSION); }),
              "Database path must not be a symbolic link.");

    const fs::path db = dir / "other" / "quvela.db";
    fs::create_directories(db.parent_path());
    // The link points to a path that does not exist, so the lock must examine the link itself and
    // not its target.
    fs::create_symlink(dir / "elsewhere", maintenance_lock_path(db));
    EXPECT_EQ(error_text<DatabaseMigrationError>(
                  [&] { migrate_database(db, migrations(), APP_VERSION); }),
              "Database maintenance lock must not be a symbolic link.");

    const fs::path third = dir / "third" / "quvela.db";
    fs::create_directories(third.parent_path());
    make_fixture(third, 3);
    fs::create_directories(dir / "outside");
    // This link is met only when the backup is made, after the version has been read. The error
    // passes through the preflight unchanged and comes before the upgrade, so the file stays at
    // version 3 and nothing is written to the link's target.
    fs::create_directory_symlink(dir / "outside", backup_directory(third));
    EXPECT_EQ(error_text<DatabaseMigrationError>(
                  [&] { migrate_database(third, migrations(), APP_VERSION); }),
              "Database backup directory must not be a symbolic link.");
    EXPECT_EQ(schema_version_of_file(third), 3);
    EXPECT_TRUE(files_in(dir / "outside").empty());
}

}  // namespace
}  // namespace quvela::persistence
