// The job list over the creation-time index: what a page holds, in order and
// bytes, is what the sort of the whole table gave before the index came, and
// the index comes and goes with its schema version.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "persistence/repository.hpp"
#include "persistence/rollback.hpp"
#include "rows.hpp"
#include "store_rows.hpp"
#include "support/persistence/database_files.hpp"
#include "support/persistence/store.hpp"

namespace quvela::persistence {
namespace {

using namespace domain;
using namespace quvela::persistence::testing;
namespace fs = std::filesystem;

constexpr int JOB_LIST_VERSION = 5;
constexpr int JOBS = 260;

bool has_index(const fs::path& db, const std::string& name) {
    Connection connection = open_maintenance_connection(db, false);
    Statement statement = connection.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?");
    statement.bind(1, name);
    statement.step();
    return statement.int64(0) == 1;
}

// Every job row as written, in row order: what no index may change.
std::string job_rows(const fs::path& db) {
    Connection connection = open_maintenance_connection(db, false);
    Statement statement = connection.prepare("SELECT id, payload_json, created_at FROM jobs ORDER BY rowid");
    std::string out;
    while (statement.step()) out += statement.text(0) + statement.text(1) + statement.text(2) + "\n";
    return out;
}

// Jobs written in an order unlike their creation times, many sharing one
// time (a whole second beside times within it), as a burst of launches
// or a clock that stood still makes them.
void seed_jobs(const fs::path& db) {
    ConnectionSettings settings;
    settings.write_ahead_log = true;
    Connection connection = Connection::open(db, settings);
    Transaction transaction(connection, TransactionMode::immediate);
    std::vector<Time> times;
    for (int i = 0; i < JOBS; ++i) times.push_back(at(i / 5, i % 10 == 9 ? 250'000 : 0));
    std::mt19937 random(53);
    std::shuffle(times.begin(), times.end(), random);
    for (const Time& time : times) {
        RunSpec spec = run_spec();
        rows::insert_row(connection, row_of(spec));
        Job job;
        job.project_id = spec.project_id;
        job.run_spec_id = spec.id;
        job.created_at = time;
        job.updated_at = time;
        rows::insert_row(connection, row_of(domain::build(job)));
    }
    transaction.commit();
}

struct Page {
    std::int64_t limit, offset;
};
const Page PAGES[] = {{100, 0}, {100, 100}, {100, 200}, {7, 3}, {1000, 0}, {1, 259}, {10, 255}, {10, 260}, {5, 4000}};

// The queries the job list ran before the index, each page sorted out of
// the whole table: the texts of the jobs, and of their run specifications.
std::vector<std::string> old_page(const fs::path& db, const Page& page, bool with_run_specs) {
    Connection connection = open_maintenance_connection(db, false);
    Statement statement = connection.prepare(
        with_run_specs ? "SELECT j.payload_json, r.payload_json FROM jobs AS j "
                         "LEFT JOIN run_specs AS r ON r.id = j.run_spec_id "
                         "ORDER BY j.created_at DESC LIMIT ? OFFSET ?"
                       : "SELECT payload_json FROM jobs ORDER BY created_at DESC LIMIT ? OFFSET ?");
    statement.bind(1, page.limit).bind(2, page.offset);
    std::vector<std::string> out;
    while (statement.step()) {
        out.push_back(to_json_text(read_text<Job>(statement.text(0))));
        if (with_run_specs) out.push_back(to_json_text(read_text<RunSpec>(statement.text(1))));
    }
    return out;
}

TEST(Listings, PagesOfJobsAreWhatTheSortOfTheWholeTableGaveBeforeTheIndex) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    make_fixture(db, JOB_LIST_VERSION - 1);
    seed_jobs(db);
    ASSERT_FALSE(has_index(db, "jobs_created_idx"));
    std::vector<std::vector<std::string>> before, before_with_specs;
    for (const Page& page : PAGES) {
        before.push_back(old_page(db, page, false));
        before_with_specs.push_back(old_page(db, page, true));
    }

    SQLiteRepository store(db);
    ASSERT_TRUE(has_index(db, "jobs_created_idx"));
    for (std::size_t i = 0; i < std::size(PAGES); ++i) {
        const Page& page = PAGES[i];
        std::vector<std::string> listed, listed_with_specs;
        for (const Job& job : store.list_jobs(page.limit, page.offset)) listed.push_back(to_json_text(job));
        for (const JobWithRunSpec& item : store.list_jobs_with_run_specs(page.limit, page.offset)) {
            listed_with_specs.push_back(to_json_text(item.job));
            ASSERT_TRUE(item.run_spec);
            listed_with_specs.push_back(to_json_text(*item.run_spec));
        }
        EXPECT_EQ(listed, before[i]) << page.limit << " from " << page.offset;
        EXPECT_EQ(listed_with_specs, before_with_specs[i]) << page.limit << " from " << page.offset;
        // The page as texts: each job's text and what its run says, twice
        // (the second time from the summaries kept).
        std::vector<std::string> expected_texts;
        for (std::size_t k = 0; k < before_with_specs[i].size(); k += 2) {
            expected_texts.push_back(before_with_specs[i][k]);
            RunSpec spec = read_text<RunSpec>(before_with_specs[i][k + 1]);
            expected_texts.push_back(std::string(to_text(spec.mode)) + " " + spec.workflow_id + " " + spec.workflow_version);
        }
        for (int round = 0; round < 2; ++round) {
            std::vector<std::string> texts;
            store.visit_job_page(page.limit, page.offset, [&](std::string_view job, const RunSpecSummary* run_spec) {
                texts.emplace_back(job);
                ASSERT_TRUE(run_spec);
                texts.push_back(std::string(to_text(run_spec->mode)) + " " + run_spec->workflow_id + " " +
                                run_spec->workflow_version);
            });
            EXPECT_EQ(texts, expected_texts) << page.limit << " from " << page.offset << ", round " << round;
        }
    }
    // The pages walked one after the other give every job once.
    std::vector<std::string> walked;
    for (std::int64_t offset = 0; offset < JOBS; offset += 37)
        for (const Job& job : store.list_jobs(37, offset)) walked.push_back(job.id.str());
    std::vector<std::string> all;
    for (const Job& job : store.list_jobs(1000, 0)) all.push_back(job.id.str());
    EXPECT_EQ(walked, all);
    EXPECT_EQ(all.size(), static_cast<std::size_t>(JOBS));
}

TEST(Listings, TheIndexComesWithItsVersionAndGoesWithARollbackToThePreviousOne) {
    quvela::testing::TempDir dir;
    const fs::path db = dir / "quvela.db";
    make_fixture(db, JOB_LIST_VERSION - 1);
    seed_jobs(db);
    const std::string rows_before = job_rows(db);

    MigrationOutcome upgrade = migrate_database(db, migrations(), APP_VERSION);
    EXPECT_EQ(upgrade.status, MigrationStatus::migrated);
    EXPECT_EQ(upgrade.from_version, JOB_LIST_VERSION - 1);
    EXPECT_EQ(upgrade.to_version, JOB_LIST_VERSION);
    ASSERT_TRUE(upgrade.backup_path);
    EXPECT_NE(upgrade.backup_path->filename().string().find("pre_migration.v4-to-v5."), std::string::npos);
    // The backup is the file as it was: the previous version, no index.
    EXPECT_EQ(schema_version_of_file(*upgrade.backup_path), JOB_LIST_VERSION - 1);
    EXPECT_FALSE(has_index(*upgrade.backup_path, "jobs_created_idx"));
    EXPECT_EQ(job_rows(*upgrade.backup_path), rows_before);
    // Only an index was added: every row as it was.
    EXPECT_TRUE(has_index(db, "jobs_created_idx"));
    EXPECT_EQ(job_rows(db), rows_before);
    EXPECT_EQ(history_rows(db).size(), static_cast<std::size_t>(JOB_LIST_VERSION));

    MigrationOutcome rollback = restore_database_backup(db, *upgrade.backup_path, std::nullopt, APP_VERSION);
    EXPECT_EQ(rollback.status, MigrationStatus::restored);
    EXPECT_EQ(rollback.from_version, JOB_LIST_VERSION);
    EXPECT_EQ(rollback.to_version, JOB_LIST_VERSION - 1);
    EXPECT_EQ(schema_version_of_file(db), JOB_LIST_VERSION - 1);
    EXPECT_FALSE(has_index(db, "jobs_created_idx"));
    EXPECT_EQ(job_rows(db), rows_before);

    // The next start upgrades it again, and the list reads as before.
    SQLiteRepository store(db);
    EXPECT_EQ(store.migration_outcome().status, MigrationStatus::migrated);
    EXPECT_EQ(store.schema_version(), JOB_LIST_VERSION);
    EXPECT_TRUE(has_index(db, "jobs_created_idx"));
    EXPECT_EQ(store.list_jobs(1000).size(), static_cast<std::size_t>(JOBS));
}

}  // namespace
}  // namespace quvela::persistence
