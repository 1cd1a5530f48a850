#include "connection_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/persistence/database_files.hpp"
#include "support/persistence/store.hpp"
#include "support/python.hpp"

namespace quvela::persistence {
namespace {

using namespace quvela::persistence::testing;
namespace fs = std::filesystem;

Connection open_as_the_store_does(const fs::path& db) {
    ConnectionSettings settings;
    settings.write_ahead_log = true;
    return Connection::open(db, settings);
}

// Counted by another program, which sees only what the files at the path hold.
std::string count_in_another_program(const fs::path& db, const std::string& sql) {
    return quvela::testing::python_output(
        "import sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1])\n"
        "print(c.execute(sys.argv[2]).fetchone()[0], end='')\n",
        {}, {db.string(), sql});
}

TEST(KeptConnections, ServeThreadsWritingAtOnceWithEveryEventNumberedOnce) {
    Store store;
    const domain::Job job = store.job_in(domain::JobState::running);
    constexpr int threads = 6, each = 30;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            try {
                for (int i = 0; i < each; ++i) {
                    NewEvent event{job.id, "note", "writer " + std::to_string(t), {}, {}, {}, {}};
                    store->append_event(event);
                    if (!store->get_job(job.id)) ++failures;
                    std::string page = "[";
                    store->list_events_json(job.id, Nat(), 5, page);
                }
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                ++failures;
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failures, 0);

    const std::vector<domain::JobEvent> events = store->list_events(job.id);
    std::set<std::uint64_t> sequences;
    for (const domain::JobEvent& event : events) sequences.insert(*event.sequence.to_uint64());
    const std::size_t expected = threads * each + 4;  // and the four moves to running
    EXPECT_EQ(events.size(), expected);
    EXPECT_EQ(sequences.size(), expected);
    EXPECT_EQ(*sequences.begin(), 1u);
    EXPECT_EQ(*sequences.rbegin(), expected);
}

// The file replaced whole under a serving store, as a restore by another
// program does it: the store's kept connections must neither keep writing
// to the file that is gone nor, closing, remove the log of the one now there.
TEST(KeptConnections, FollowTheFileARestorePutsInPlace) {
    Store store;
    const domain::Job before = store.job_in(domain::JobState::running);
    BackupFiles backup;
    {
        Connection source = open_maintenance_connection(store.db(), false);
        backup = create_backup(store.db(), source, CURRENT_SCHEMA_VERSION, CURRENT_SCHEMA_VERSION, APP_VERSION,
                               BackupPurpose::pre_rollback);
    }
    const domain::Job after = store.job_in(domain::JobState::running);
    std::string events = "[";
    store->list_events_json(after.id, Nat(), 10, events);  // the event reader's connection is kept too

    restore_file(store.db(), backup.backup);
    // Another program writes to the restored file and keeps its connection:
    // its commit lives in the log until a checkpoint.
    Connection other = open_as_the_store_does(store.db());
    other.execute(
        "INSERT INTO projects (id, name, payload_json, created_at, updated_at) VALUES "
        "('00000000-0000-4000-8000-0000000000aa', 'other', '{}', "
        "'2025-03-01T09:15:02+00:00', '2025-03-01T09:15:02+00:00')");

    EXPECT_FALSE(store->get_job(after.id));
    ASSERT_TRUE(store->get_job(before.id));
    EXPECT_EQ(store->list_events(before.id).size(), 4u);
    std::string restored = "[";
    EXPECT_EQ(store->list_events_json(after.id, Nat(), 10, restored).count, 0u);
    const domain::Job later = store->create_job(run_spec());

    EXPECT_EQ(count_in_another_program(store.db(), "SELECT COUNT(*) FROM projects WHERE name = 'other'"), "1");
    EXPECT_EQ(count_in_another_program(store.db(), "SELECT COUNT(*) FROM jobs WHERE id = '" + later.id.str() + "'"),
              "1");
    EXPECT_EQ(count_in_another_program(store.db(), "SELECT COUNT(*) FROM jobs"), "2");
    other.close();
    store.repo.reset();
    EXPECT_EQ(count_in_another_program(store.db(), "SELECT COUNT(*) FROM jobs"), "2");
    EXPECT_EQ(count_in_another_program(store.db(), "PRAGMA quick_check"), "ok");
}

// A later version applied by another program while the store serves.
TEST(KeptConnections, SeeTheSchemaAMigrationLeaves) {
    Store store;
    const domain::Job job = store.job_in(domain::JobState::running);
    std::string events = "[";
    store->list_events_json(job.id, Nat(), 10, events);
    ASSERT_EQ(store->schema_version(), CURRENT_SCHEMA_VERSION);

    MigrationScripts later = migrations();
    later.emplace(CURRENT_SCHEMA_VERSION + 1,
                  "CREATE INDEX idx_events_kind ON job_events (job_id, sequence, created_at);"
                  "ALTER TABLE artifacts ADD COLUMN later_note TEXT");
    const MigrationOutcome outcome = migrate_database(store.db(), later, APP_VERSION);
    ASSERT_EQ(outcome.status, MigrationStatus::migrated);
    // Its backup, taken while the store's connections were open, holds what they wrote.
    EXPECT_EQ(count_in_another_program(*outcome.backup_path, "SELECT COUNT(*) FROM job_events"), "4");

    EXPECT_EQ(store->schema_version(), CURRENT_SCHEMA_VERSION + 1);
    store->append_event(NewEvent{job.id, "note", "after the migration", {}, {}, {}, {}});
    std::string page = "[";
    EXPECT_EQ(store->list_events_json(job.id, Nat(), 10, page).count, 5u);
    EXPECT_EQ(store->transition_job(job.id, domain::JobState::finalizing).state, domain::JobState::finalizing);
}

}  // namespace
}  // namespace quvela::persistence
