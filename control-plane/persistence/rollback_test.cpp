/*
 * Tests the rollback by calling restore_database_backup directly and by running the built program
 * with --database-rollback. An UpgradedStore supplies a database at schema 5 with its schema 4
 * backup; a test then spoils, moves or locks something, tries the rollback, and compares files,
 * versions and messages. Refusals are checked for what they leave behind as well as for their
 * text. Python's json module serves as an independent judge of the program's output.
 */
#include "rollback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "portable/json.hpp"
#include "support/persistence/database_files.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"

namespace quvela::persistence {
namespace {

namespace fs = std::filesystem;
using namespace quvela::persistence::testing;
using ::testing::HasSubstr;

// A data directory whose database went from schema 4 to 5, with the
// pre-migration backup that upgrade took.
struct UpgradedStore {
    // Must stay ahead of db, which is built from it: members are initialised in the order of their
    // declaration. It is also destroyed last.
    quvela::testing::TempDir dir;
    fs::path db = dir / "quvela.db";
    fs::path backup;
    fs::path metadata;
    // Runs a real migration, so the backup and its metadata have the form that the rollback reads.
    // Dereferencing the paths relies on the upgrade from 4 to 5 having taken a backup.
    UpgradedStore() {
        make_fixture(db, 4);
        MigrationOutcome outcome = migrate_database(db, scripts_up_to(5), APP_VERSION);
        backup = *outcome.backup_path;
        metadata = *outcome.backup_metadata_path;
    }
    fs::path relative(const fs::path& path) const { return fs::relative(path, dir.path()); }
};

// Gives the refusal's text, or "no error" when the rollback went through, so one string comparison
// covers both. Other exception types are not caught and fail the test by themselves.
std::string rollback_error(const UpgradedStore& store, const fs::path& backup,
                           const std::optional<fs::path>& metadata = std::nullopt) {
    try {
        restore_database_backup(store.db, backup, metadata, APP_VERSION);
    } catch (const DatabaseMigrationError& error) {
        return error.what();
    }
    return "no error";
}

// Replaces one entry and keeps the others as the upgrade wrote them, so a case can aim at a single
// check.
void rewrite_metadata(const fs::path& path, std::string_view key, const Json& value) {
    Json metadata = parse_json(read_bytes(path));
    write_json_file(path, metadata.with(key, value));
}

TEST(RestoreDatabaseBackup, BringsBackThePreMigrationBackupAndCanBeUndone) {
    UpgradedStore store;
    ASSERT_EQ(schema_version_of_file(store.db), 5);

    MigrationOutcome outcome = restore_database_backup(store.db, store.backup, std::nullopt, APP_VERSION);

    EXPECT_EQ(outcome.status, MigrationStatus::restored);
    EXPECT_EQ(outcome.from_version, 5);
    EXPECT_EQ(outcome.to_version, 4);
    EXPECT_EQ(schema_version_of_file(store.db), 4);
    EXPECT_EQ(read_bytes(store.db), read_bytes(store.backup));
    ASSERT_TRUE(outcome.backup_path && outcome.backup_metadata_path && outcome.report_path);
    EXPECT_THAT(outcome.backup_path->filename().string(),
                ::testing::MatchesRegex("quvela\\.db\\.pre_rollback\\.v5-to-v4\\..*\\.sqlite3"));
    EXPECT_EQ(mode_of(*outcome.backup_path), 0600u);
    EXPECT_EQ(mode_of(*outcome.backup_metadata_path), 0600u);
    // The safety metadata describes the move from the current schema to the backup's, hence 5 as
    // source and 4 as target, although the saved file itself holds schema 5.
    Json safety = parse_json(read_bytes(*outcome.backup_metadata_path));
    EXPECT_EQ(safety.at("purpose").as_string(), "pre_rollback");
    EXPECT_EQ(safety.at("from_schema_version").as_int64(), 5);
    EXPECT_EQ(safety.at("target_schema_version").as_int64(), 4);
    EXPECT_EQ(schema_version_of_file(*outcome.backup_path), 5);

    Json report = parse_json(read_bytes(*outcome.report_path));
    EXPECT_EQ(report.at("status").as_string(), "restored");
    EXPECT_EQ(report.at("from_schema_version").as_int64(), 5);
    EXPECT_EQ(report.at("target_schema_version").as_int64(), 4);
    EXPECT_EQ(report.at("backup_file").as_string(), outcome.backup_path->filename().string());
    EXPECT_FALSE(fs::exists(maintenance_lock_path(store.db)));

    // The safety backup undoes the rollback.
    MigrationOutcome undo =
        restore_database_backup(store.db, *outcome.backup_path, std::nullopt, APP_VERSION);
    // The versions swap roles: the current file is now at 4 and the safety backup at 5. No
    // metadata path was passed, so the safety backup's .json file was found by its default name.
    EXPECT_EQ(undo.from_version, 4);
    EXPECT_EQ(undo.to_version, 5);
    EXPECT_EQ(schema_version_of_file(store.db), 5);
}

// Migrates with the full list instead of scripts_up_to(5), so the target is
// CURRENT_SCHEMA_VERSION. The restored file is expected to go through an upgrade like an ordinary
// database at schema 4.
TEST(RestoreDatabaseBackup, TheNextStartUpgradesTheRestoredFileAgain) {
    UpgradedStore store;
    restore_database_backup(store.db, store.backup, std::nullopt, APP_VERSION);
    MigrationOutcome outcome = migrate_database(store.db, migrations(), APP_VERSION);
    EXPECT_EQ(outcome.status, MigrationStatus::migrated);
    EXPECT_EQ(outcome.from_version, 4);
    ASSERT_TRUE(outcome.backup_path);
    // The new upgrade takes its own backup and must not reuse the name of the first one, whose
    // contents it would replace.
    EXPECT_NE(*outcome.backup_path, store.backup);
    EXPECT_THAT(outcome.backup_path->filename().string(),
                HasSubstr("pre_migration.v4-to-v" + std::to_string(CURRENT_SCHEMA_VERSION)));
}

// One refusal: `spoil` damages a fresh store, and `message` is the exact text expected. A plain
// function pointer suffices because the lambdas in the table capture nothing.
struct BadBackup {
    const char* name;
    void (*spoil)(UpgradedStore&);
    const char* message;
};

class RefusedRollback : public ::testing::TestWithParam<BadBackup> {};

TEST_P(RefusedRollback, FailsBeforeWritingAnything) {
    UpgradedStore store;
    GetParam().spoil(store);
    // Recorded after the damage and before the attempt, so the comparison sees what the rollback
    // itself changes. An unchanged backup directory also shows that the refusal came before the
    // safety backup.
    const std::string database_before = read_bytes(store.db);
    const auto backups_before = files_in(backup_directory(store.db));

    EXPECT_EQ(rollback_error(store, store.backup), GetParam().message);

    EXPECT_EQ(read_bytes(store.db), database_before);
    EXPECT_EQ(files_in(backup_directory(store.db)), backups_before);
    EXPECT_FALSE(fs::exists(maintenance_lock_path(store.db)));
}

// Each case breaks one thing and keeps the checks that run earlier satisfied, so the message
// identifies the check under test. The last function turns `name` into the test's suffix, where
// GoogleTest expects letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Checks, RefusedRollback,
    ::testing::Values(
        BadBackup{"metadata_names_another_database",
                  [](UpgradedStore& s) { rewrite_metadata(s.metadata, "database_name", "other.db"); },
                  "Backup metadata does not match the database."},
        BadBackup{"metadata_names_another_backup",
                  [](UpgradedStore& s) { rewrite_metadata(s.metadata, "backup_file", "x.sqlite3"); },
                  "Backup metadata does not match the database."},
        BadBackup{"metadata_of_another_kind",
                  [](UpgradedStore& s) { rewrite_metadata(s.metadata, "kind", "something"); },
                  "Backup metadata does not match the database."},
        BadBackup{"backup_altered",
                  [](UpgradedStore& s) {
                      std::string bytes = read_bytes(s.backup);
                      // Flipping the lowest bit of the last byte changes the digest but not the
                      // length, so a size check alone would miss it.
                      bytes[bytes.size() - 1] ^= 1;
                      write_bytes(s.backup, bytes);
                  },
                  "Backup checksum verification failed."},
        BadBackup{"checksum_in_upper_case",
                  [](UpgradedStore& s) {
                      std::string digest = file_sha256(s.backup);
                      for (char& c : digest) c = static_cast<char>(std::toupper(c));
                      rewrite_metadata(s.metadata, "sha256", digest);
                  },
                  "Backup checksum verification failed."},
        BadBackup{"size_as_text",
                  [](UpgradedStore& s) {
                      // Same digits, but a JSON string in place of a number, which the integer
                      // test refuses.
                      rewrite_metadata(s.metadata, "size_bytes",
                                       std::to_string(fs::file_size(s.backup)));
                  },
                  "Backup size verification failed."},
        BadBackup{"schema_version_differs",
                  [](UpgradedStore& s) { rewrite_metadata(s.metadata, "from_schema_version", 2); },
                  "Backup schema version does not match metadata."},
        BadBackup{"metadata_not_json",
                  [](UpgradedStore& s) { write_bytes(s.metadata, "{not json"); },
                  "Backup metadata is unreadable."},
        BadBackup{"metadata_missing", [](UpgradedStore& s) { fs::remove(s.metadata); },
                  "Database, backup, and backup metadata must all exist."},
        BadBackup{"metadata_is_a_link",
                  [](UpgradedStore& s) {
                      // The link leads to the intact metadata, so following it would let the
                      // rollback succeed; the refusal is about the link alone.
                      fs::rename(s.metadata, s.dir / "elsewhere.json");
                      fs::create_symlink(s.dir / "elsewhere.json", s.metadata);
                  },
                  "Database rollback paths must not be symbolic links."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestoreDatabaseBackup, AnExplicitMetadataPathIsUsed) {
    UpgradedStore store;
    const fs::path moved = store.dir / "meta.json";
    fs::rename(store.metadata, moved);
    // With the file moved, the default path finds nothing. The call with the explicit path then
    // succeeds, which shows that the argument replaces the default.
    EXPECT_EQ(rollback_error(store, store.backup),
              "Database, backup, and backup metadata must all exist.");
    EXPECT_EQ(restore_database_backup(store.db, store.backup, moved, APP_VERSION).to_version, 4);
}

TEST(RestoreDatabaseBackup, ACurrentFileWithoutHistoryFailsWithTheDatabaseError) {
    UpgradedStore store;
    {
        Connection connection = open_maintenance_connection(store.db, false);
        // The backup stays valid, so its checks pass, and the failure comes from the query on this
        // table while reading the current file's version.
        connection.execute("DROP TABLE schema_migrations");
    }
    try {
        restore_database_backup(store.db, store.backup, std::nullopt, APP_VERSION);
        FAIL() << "restored over a file without history";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.kind_name(), "OperationalError");
        EXPECT_THAT(error.what(), HasSubstr("no such table: schema_migrations"));
    }
    // These are the upgrade's backup and its metadata. A third entry would mean that a safety
    // backup had been started.
    EXPECT_EQ(files_in(backup_directory(store.db)).size(), 2u);
}

TEST(RestoreDatabaseBackup, IsRefusedWhileAServiceUsesTheDatabase) {
    UpgradedStore store;
    const std::string before = read_bytes(store.db);
    {
        // Stands in for a running server. The end of the block releases it, after which the same
        // rollback succeeds, so the lock was the sole obstacle.
        DatabaseServiceLock service = hold_database_service_lock(store.db);
        EXPECT_THAT(rollback_error(store, store.backup),
                    HasSubstr("in use by a running Quvela control plane"));
        EXPECT_EQ(read_bytes(store.db), before);
    }
    EXPECT_EQ(restore_database_backup(store.db, store.backup, std::nullopt, APP_VERSION).to_version, 4);
}

// ---- The real program.

ProgramResult rollback(const std::vector<std::string>& options, const fs::path& cwd) {
    // The mode switch has to be the first argument, so it goes in front of the options.
    std::vector<std::string> args{"--database-rollback"};
    args.insert(args.end(), options.begin(), options.end());
    return run_program(control_plane_binary(), args, cwd, cwd);
}

// Reads the line with Python and prints it again with sorted keys. Output that equals this result
// has the spacing, key order and escapes of json.dumps.
std::string python_dumps_of(const std::string& line) {
    return quvela::testing::python_output(
        "import json,sys\n"
        "print(json.dumps(json.loads(sys.stdin.read()), sort_keys=True))\n",
        line);
}

TEST(RollbackProgram, RestoresEndToEndAndPrintsOneJsonLine) {
    UpgradedStore store;
    ProgramResult result = rollback(
        {"--database", store.db.string(), "--backup", store.backup.string(), "--execute"},
        store.dir.path());

    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
    EXPECT_EQ(result.out, python_dumps_of(result.out));
    Json line = parse_json(result.out);
    EXPECT_EQ(line.size(), 5u);
    EXPECT_EQ(line.at("status").as_string(), "restored");
    EXPECT_EQ(line.at("from_schema_version").as_int64(), 5);
    EXPECT_EQ(line.at("restored_schema_version").as_int64(), 4);
    EXPECT_EQ(line.at("report").as_string(), report_path(store.db).string());
    const fs::path safety = line.at("pre_rollback_backup").as_string();
    EXPECT_EQ(safety.parent_path(), backup_directory(store.db));
    EXPECT_TRUE(fs::exists(safety));
    EXPECT_TRUE(fs::exists(default_backup_metadata_path(safety)));
    EXPECT_EQ(schema_version_of_file(store.db), 4);

    // The expected object, built independently, printed by json.dumps.
    const std::string expected = quvela::testing::python_output(
        "import json,sys\n"
        "db, safety = sys.argv[1], sys.argv[2]\n"
        "print(json.dumps({'status': 'restored', 'from_schema_version': 5,\n"
        "  'restored_schema_version': 4, 'pre_rollback_backup': safety,\n"
        "  'report': db + '.migration-report.json'}, sort_keys=True))\n",
        "", {store.db.string(), safety.string()});
    // Stricter than the round trip above, which would accept wrong values. The safety path is
    // taken from the output itself, since its name is not fixed in advance.
    EXPECT_EQ(result.out, expected);

    // Restoring the safety backup brings schema 5 back.
    ProgramResult undo = rollback(
        {"--database", store.db.string(), "--backup", safety.string(), "--execute"},
        store.dir.path());
    ASSERT_EQ(undo.exit_code, 0) << undo.err;
    EXPECT_EQ(parse_json(undo.out).at("restored_schema_version").as_int64(), 5);
    EXPECT_EQ(schema_version_of_file(store.db), 5);
}

TEST(RollbackProgram, ARelativeDatabasePathGivesRelativePaths) {
    UpgradedStore store;
    // The leading ./ is dropped and the path stays relative: ./quvela.db becomes quvela.db, and
    // the report and the safety backup are named from that form.
    ProgramResult result =
        rollback({"--database", "./quvela.db", "--backup", store.relative(store.backup).string(),
                  "--execute"},
                 store.dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    Json line = parse_json(result.out);
    EXPECT_EQ(line.at("report").as_string(), "quvela.db.migration-report.json");
    EXPECT_THAT(line.at("pre_rollback_backup").as_string(),
                ::testing::StartsWith("quvela.db.backups/quvela.db.pre_rollback.v5-to-v4."));
}

TEST(RollbackProgram, ProbeTouchesNothingWhateverTheOtherOptionsSay) {
    quvela::testing::TempDir dir;
    ProgramResult result =
        rollback({"--database", "missing.db", "--backup", "nothing", "--probe", "--bogus"}, dir.path());
    // An unknown option is a usage error before the probe can answer.
    EXPECT_EQ(result.exit_code, 2);

    // Now the options are all known. Database and backup do not exist, yet the status is 0,
    // because the probe replies before a path is used.
    result = rollback({"--database", "missing.db", "--backup", "nothing", "--execute", "--probe"},
                      dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "{\"capability\": \"quvela_database_rollback\", \"schema_version\": \"1.0\"}\n");
    EXPECT_EQ(result.out, python_dumps_of(result.out));
    EXPECT_TRUE(files_in(dir.path()).empty());
}

// One run of the program. `err_part` is searched for within standard error, and an empty one
// matches any text.
struct ExitCase {
    const char* name;
    std::vector<std::string> options;  // "@db" and "@backup" stand for the store's files
    int status;
    const char* err_part;
};

class RollbackExitStatus : public ::testing::TestWithParam<ExitCase> {};

TEST_P(RollbackExitStatus, MatchesTheTable) {
    UpgradedStore store;
    // Taken before the options are expanded. The marker @spoil changes the metadata, not the
    // database, and adds no argument, so the digest stays comparable.
    std::string digest = file_sha256(store.db);
    std::vector<std::string> options;
    for (const std::string& option : GetParam().options) {
        if (option == "@db") options.push_back(store.db.string());
        else if (option == "@backup") options.push_back(store.backup.string());
        else if (option == "@spoil") {
            rewrite_metadata(store.metadata, "database_name", "other.db");
        } else options.push_back(option);
    }
    ProgramResult result = rollback(options, store.dir.path());
    EXPECT_EQ(result.exit_code, GetParam().status) << result.err;
    EXPECT_THAT(result.err, HasSubstr(GetParam().err_part));
    // Help exits with 0 and prints to standard output, so the demand for silence applies to the
    // failing cases.
    if (GetParam().status != 0) {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(file_sha256(store.db), digest);
    }
}

// Status 2 marks calls refused over their arguments, and 1 those refused by the rollback itself.
// With no options, the missing paths are reported ahead of the missing --execute. The name
// nothing.sqlite3 is looked up in the store's directory, where no such file exists.
INSTANTIATE_TEST_SUITE_P(
    Table, RollbackExitStatus,
    ::testing::Values(
        ExitCase{"help", {"--help"}, 0, ""},
        ExitCase{"no_options", {}, 2, "--database and --backup are required for database replacement"},
        ExitCase{"backup_only", {"--backup", "@backup", "--execute"}, 2,
                 "--database and --backup are required for database replacement"},
        ExitCase{"without_execute", {"--database", "@db", "--backup", "@backup"}, 2,
                 "--execute is required for database replacement"},
        ExitCase{"unknown_option", {"--database", "@db", "--force"}, 2, "usage:"},
        ExitCase{"missing_value", {"--execute", "--database"}, 2, "expected one argument"},
        ExitCase{"metadata_mismatch", {"@spoil", "--database", "@db", "--backup", "@backup", "--execute"},
                 1, "DatabaseMigrationError: Backup metadata does not match the database."},
        ExitCase{"missing_backup", {"--database", "@db", "--backup", "nothing.sqlite3", "--execute"}, 1,
                 "DatabaseMigrationError: Database, backup, and backup metadata must all exist."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RollbackProgram, HelpCarriesTheDescriptionAndOptionTexts) {
    quvela::testing::TempDir dir;
    ProgramResult result = rollback({"-h"}, dir.path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_THAT(result.out, HasSubstr("Restore a checksum-bound Quvela pre-migration backup. The "
                                      "desktop app must be closed."));
    EXPECT_THAT(result.out, HasSubstr("Report packaged rollback capability without reading or writing a"));
    EXPECT_THAT(result.out, HasSubstr("Required acknowledgement that the current database will be"));
}

TEST(RollbackProgram, RefusesWhileAServerHoldsTheServiceLock) {
    UpgradedStore store;
    const std::string digest = file_sha256(store.db);
    std::vector<std::string> options{"--database", store.db.string(), "--backup",
                                     store.backup.string(), "--execute"};
    {
        // The test process holds the lock while the rollback runs in another, so the refusal has
        // to work across processes.
        DatabaseServiceLock serving = hold_database_service_lock(store.db);
        ProgramResult refused = rollback(options, store.dir.path());
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_THAT(refused.err,
                    HasSubstr("DatabaseMigrationError: The database is in use by a running Quvela "
                              "control plane"));
        EXPECT_EQ(file_sha256(store.db), digest);
        // The maintenance lock is taken before the service lock is tried, so this shows that a
        // refusal gives it back.
        EXPECT_FALSE(fs::exists(maintenance_lock_path(store.db)));
    }
    EXPECT_EQ(rollback(options, store.dir.path()).exit_code, 0);
}

// Here --probe comes first and must not reach the rollback's own probe, which would print its JSON
// line and exit with 0.
TEST(EntryModes, TheRollbackModeCountsOnlyAsTheFirstArgument) {
    quvela::testing::TempDir dir;
    // Later in the list it is an unknown option of the server mode.
    ProgramResult late = run_program(control_plane_binary(), {"--probe", "--database-rollback"}, dir.path(), dir.path());
    EXPECT_EQ(late.exit_code, 2);
    EXPECT_EQ(late.out, "");
    EXPECT_THAT(late.err, HasSubstr("usage: quvela-control-plane"));
}

}  // namespace
}  // namespace quvela::persistence
