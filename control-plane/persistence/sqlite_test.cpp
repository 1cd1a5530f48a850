/*
 * Exercises the SQLite layer, the timestamp text and the repository's schema upgrades against real
 * database files in temporary directories. Most connections come from store_connection, which
 * turns on the write-ahead log; the locking tests open several connections on one file, since
 * locks are held per connection. The error tests push failing SQL through a migrated schema and
 * compare kind names. The repository tests construct it over a new, an older and a newer file and
 * look at the outcome.
 */
#include "sqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "repository.hpp"
#include "schema.hpp"
#include "support/persistence/database_files.hpp"
#include "support/temp_dir.hpp"

namespace quvela::persistence {
namespace {

namespace fs = std::filesystem;
using namespace quvela::persistence::testing;

// Tests that expect a lock conflict pass a short busy_ms, because the default would make them wait
// 30 seconds before failing.
Connection store_connection(const fs::path& path, int busy_ms = 30000) {
    ConnectionSettings settings;
    settings.write_ahead_log = true;
    settings.busy_timeout_ms = busy_ms;
    return Connection::open(path, settings);
}

// The table name is joined into the SQL because SQLite parameters can stand only for values. COUNT
// gives one row even for an empty table, so the result of step needs no check.
std::int64_t count(Connection& connection, const std::string& table) {
    Statement statement = connection.prepare("SELECT COUNT(*) FROM " + table);
    statement.step();
    return statement.int64(0);
}

TEST(Connection, AppliesTheStoreSettings) {
    quvela::testing::TempDir dir;
    Connection connection = store_connection(dir / "quvela.db");
    // Each call prepares a fresh statement, so the value read is the connection's current one.
    auto pragma = [&](const char* name) {
        Statement statement = connection.prepare(std::string("PRAGMA ") + name);
        statement.step();
        return statement.text(0);
    };
    EXPECT_EQ(pragma("foreign_keys"), "1");
    EXPECT_EQ(pragma("journal_mode"), "wal");
    EXPECT_EQ(pragma("busy_timeout"), "30000");
    EXPECT_FALSE(connection.in_transaction());

    // The maintenance connection leaves the journal mode as the file has it.
    quvela::testing::TempDir other;
    // The defaults leave write_ahead_log off, so a newly created file stays in SQLite's own
    // default mode, "delete".
    ConnectionSettings plain;
    Connection maintenance = Connection::open(other / "x.db", plain);
    Statement statement = maintenance.prepare("PRAGMA journal_mode");
    statement.step();
    EXPECT_EQ(statement.text(0), "delete");
}

TEST(Transaction, RollsBackOnUnwindAndKeepsWhatWasCommitted) {
    quvela::testing::TempDir dir;
    Connection connection = store_connection(dir / "quvela.db");
    connection.execute("CREATE TABLE t (v INTEGER)");
    {
        Transaction transaction(connection, TransactionMode::immediate);
        connection.execute("INSERT INTO t VALUES (1)");
        transaction.commit();
    }
    try {
        // The throw destroys this guard before the handler runs, so the row with 2 is already
        // rolled back when the checks below are made. Only the committed row with 1 is counted.
        Transaction transaction(connection, TransactionMode::immediate);
        connection.execute("INSERT INTO t VALUES (2)");
        throw std::runtime_error("failed halfway");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_EQ(count(connection, "t"), 1);
}

TEST(Transaction, ImmediateHoldsTheWriteLockFromItsFirstRead) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    Connection first = store_connection(db);
    first.execute("CREATE TABLE t (v INTEGER)");
    // Waits 100 ms for a lock, so that the blocked BEGIN below fails soon.
    Connection second = store_connection(db, 100);

    // BEGIN IMMEDIATE takes the write lock at once, with no write needed, so the second BEGIN
    // IMMEDIATE fails in the guard's constructor.
    Transaction holding(first, TransactionMode::immediate);
    try {
        Transaction blocked(second, TransactionMode::immediate);
        FAIL() << "two write transactions at once";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.primary_code(), 5 /* SQLITE_BUSY */);
        EXPECT_EQ(error.kind_name(), "OperationalError");
        EXPECT_STREQ(error.what(), "database is locked");
    }
    // Readers go on meanwhile under the write-ahead log.
    EXPECT_EQ(count(second, "t"), 0);
    // Releases the write lock; the second connection can then begin even an exclusive transaction.
    holding.commit();
    Transaction now(second, TransactionMode::exclusive);
    now.commit();
}

TEST(Transaction, TwoWritersOfOneRowRunOneAfterTheOther) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    {
        Connection connection = store_connection(db);
        connection.execute("CREATE TABLE counter (v INTEGER)");
        connection.execute("INSERT INTO counter VALUES (0)");
    }
    // Each round opens its own connection, since a connection must not be shared by the two
    // threads. The read and the write are inside one immediate transaction; with a deferred one,
    // both threads could read the same value before either wrote.
    auto bump = [&] {
        for (int i = 0; i < 50; ++i) {
            Connection connection = store_connection(db);
            Transaction transaction(connection, TransactionMode::immediate);
            Statement read = connection.prepare("SELECT v FROM counter");
            read.step();
            std::int64_t value = read.int64(0);
            // Assigning an empty Statement finalizes the SELECT, which is still standing on its
            // row, before the table is updated.
            read = Statement();
            connection.prepare("UPDATE counter SET v = ?").bind(1, value + 1).run();
            transaction.commit();
        }
    };
    std::thread a(bump), b(bump);
    a.join();
    b.join();
    Connection connection = store_connection(db);
    Statement statement = connection.prepare("SELECT v FROM counter");
    statement.step();
    // Two threads of 50 rounds each add 1 per round, so a lost update would leave less than 100.
    EXPECT_EQ(statement.int64(0), 100);
}

// The name becomes part of the generated test's name, so it may hold only letters, digits and
// underscores, and must be unique in the suite.
struct KindCase {
    const char* name;
    const char* sql;
    const char* kind;
};

class ErrorKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(ErrorKinds, FollowPythonsSqliteNames) {
    quvela::testing::TempDir dir;
    Connection connection = store_connection(dir / "quvela.db");
    // The rows inserted below give the cases something to collide with or refer to: run spec 'r'
    // and job 'j'.
    connection.execute_script(std::string(MIGRATION_001));
    connection.execute(
        "INSERT INTO run_specs VALUES ('r', 'p', 'w', '{}', '2025-03-01T09:15:02+00:00')");
    connection.execute(
        "INSERT INTO jobs VALUES ('j', 'p', 'r', 'draft', '{}', 't', 't', NULL, NULL)");
    try {
        // Goes through sqlite3_exec, so this covers the error path of execute_script rather than
        // that of prepare and step.
        connection.execute_script(GetParam().sql);
        FAIL() << "no error";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.kind_name(), GetParam().kind) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statements, ErrorKinds,
    ::testing::Values(
        KindCase{"syntax", "SELEKT 1", "OperationalError"},
        KindCase{"missing_table", "INSERT INTO nothing VALUES (1)", "OperationalError"},
        KindCase{"unique", "INSERT INTO run_specs VALUES ('r', 'p', 'w', '{}', 't')", "IntegrityError"},
        KindCase{"not_null", "INSERT INTO run_specs VALUES ('s', NULL, 'w', '{}', 't')", "IntegrityError"},
        // An event naming an attempt that does not exist.
        KindCase{"foreign_key_attempt",
                 "INSERT INTO job_events VALUES ('e', 'j', 'no-attempt', 1, '{}', 't')", "IntegrityError"},
        KindCase{"foreign_key_job",
                 "INSERT INTO job_events VALUES ('e', 'no-job', NULL, 1, '{}', 't')", "IntegrityError"},
        KindCase{"artifact_without_attempt",
                 "INSERT INTO artifacts VALUES ('a', 'j', 'no-attempt', 'x', '{}', 't')", "IntegrityError"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Statement, ColumnsAreAddressableByName) {
    quvela::testing::TempDir dir;
    Connection connection = store_connection(dir / "quvela.db");
    Statement statement = connection.prepare("SELECT 7 AS number, 'text' AS word, NULL AS absent");
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.int64("number"), 7);
    EXPECT_EQ(statement.text("word"), "text");
    EXPECT_TRUE(statement.is_null("absent"));
    // A NULL column gives no value here, where text() would give an empty string.
    EXPECT_EQ(statement.optional_text("absent"), std::nullopt);
    EXPECT_THROW(statement.text("other"), LookupError);
    EXPECT_FALSE(statement.step());
}

TEST(Statement, TextWithNulBytesAndNonAsciiRoundTrips) {
    quvela::testing::TempDir dir;
    Connection connection = store_connection(dir / "quvela.db");
    // The length is given because the constructor would otherwise stop at the NUL after one byte.
    // The 11 bytes are four for a, NUL, b and a space, two for the first non-ASCII character, one
    // space and four for the last character.
    const std::string text("a\0b \xc3\x9f \xf0\x9f\x98\x80", 11);
    Statement statement = connection.prepare("SELECT ?");
    statement.bind(1, std::string_view(text));
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.text(0), text);
}

struct TimeCase {
    Time time;
    const char* text;
};

// The fraction is padded to six digits, so 4211 microseconds read ".004211". Leaving it out for
// whole seconds keeps text order equal to time order within a second: "02+00:00" sorts before
// "02.000001+00:00" because '+' comes before '.' in ASCII.
TEST(IsoText, IsUtcWithMicrosecondsOnlyWhenPresent) {
    const std::int64_t whole = 1740820502LL * 1'000'000;  // 2025-03-01T09:15:02Z
    for (const TimeCase& c : std::vector<TimeCase>{
             {Time(whole, 0), "2025-03-01T09:15:02+00:00"},
             {Time(whole + 123456, 0), "2025-03-01T09:15:02.123456+00:00"},
             {Time(whole + 4211, 0), "2025-03-01T09:15:02.004211+00:00"},
             // The same instant given at +05:30 is stored in UTC.
             {Time(whole, 330), "2025-03-01T09:15:02+00:00"},
             {Time(whole, -60), "2025-03-01T09:15:02+00:00"},
         }) {
        EXPECT_EQ(iso_text(c.time), c.text);
    }
    // A whole second sorts before every later instant of that second.
    EXPECT_LT(iso_text(Time(whole, 0)), iso_text(Time(whole + 1, 0)));
    // Order must also hold across the change of second: "02.999999" sorts before "03".
    EXPECT_LT(iso_text(Time(whole + 999999, 0)), iso_text(Time(whole + 1'000'000, 0)));
}

TEST(IsoText, RefusesATimeWithoutZone) {
    try {
        // The second argument is the offset from UTC in minutes; without one the instant is
        // unknown and must not be stored.
        iso_text(Time(0, std::nullopt));
        FAIL() << "naive time stored";
    } catch (const ArgumentError& error) {
        EXPECT_STREQ(error.what(), "persisted timestamps must be timezone-aware");
    }
}

TEST(SQLiteRepository, ANewDataDirectoryGetsEveryVersionInOneTransaction) {
    quvela::testing::TempDir dir;
    // Neither directory exists yet, so the repository has to create the whole path.
    const fs::path db = dir / "data" / "nested" / "quvela.db";
    SQLiteRepository repository(db);
    EXPECT_EQ(repository.path(), db);
    EXPECT_EQ(repository.schema_version(), CURRENT_SCHEMA_VERSION);
    EXPECT_EQ(repository.migration_outcome().status, MigrationStatus::initialized);
    EXPECT_EQ(repository.migration_outcome().from_version, 0);
    EXPECT_EQ(repository.migration_outcome().to_version, CURRENT_SCHEMA_VERSION);
    auto history = history_rows(db);
    ASSERT_EQ(history.size(), static_cast<std::size_t>(CURRENT_SCHEMA_VERSION));
    // Rows that share one applied_at value show that the versions were recorded together.
    for (const auto& row : history) EXPECT_EQ(row.second, history.front().second);

    // Opened while the first repository still exists; the file is up to date, so nothing is
    // migrated.
    SQLiteRepository again(db);
    EXPECT_EQ(again.migration_outcome().status, MigrationStatus::no_change);
}

TEST(SQLiteRepository, UpgradesAnOlderFileWithABackup) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    make_fixture(db, 2);
    SQLiteRepository repository(db);
    EXPECT_EQ(repository.migration_outcome().status, MigrationStatus::migrated);
    // An assertion rather than an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(repository.migration_outcome().backup_path);
    // The backup must hold the file as it was before the upgrade, hence still version 2.
    EXPECT_EQ(schema_version_of_file(*repository.migration_outcome().backup_path), 2);
}

TEST(SQLiteRepository, ANewerFileStopsConstruction) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    {
        // The block closes this connection before the repository opens the file. The highest
        // recorded version, 7, must stay above CURRENT_SCHEMA_VERSION for this test to hold, so a
        // schema that reaches it needs more rows here.
        Connection connection = open_maintenance_connection(db);
        connection.execute_script(
            "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);"
            "INSERT INTO schema_migrations VALUES (1,'a'),(2,'a'),(3,'a'),(4,'a'),(5,'a'),(6,'a'),(7,'a');");
    }
    // The braces matter: with parentheses the statement would declare a new variable named db.
    EXPECT_THROW(SQLiteRepository{db}, UnsupportedDatabaseVersionError);
}

}  // namespace
}  // namespace quvela::persistence
