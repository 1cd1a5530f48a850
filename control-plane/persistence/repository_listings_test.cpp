// The job list over the creation-time index: what a page holds, in order and
// bytes, is what the sort of the whole table gave before the index came, and
// the index comes and goes with its schema version. A page that starts from
// where an earlier one ended holds what the sort of the whole table gives
// then, whatever changed the order in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "persistence/repository.hpp"
#include "persistence/rollback.hpp"
#include "rows.hpp"
#include "store_rows.hpp"
#include "support/persistence/database_files.hpp"
#include "support/persistence/store.hpp"
#include "support/python.hpp"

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

    MigrationOutcome upgrade = migrate_database(db, scripts_up_to(JOB_LIST_VERSION), APP_VERSION);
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
    EXPECT_EQ(store.schema_version(), CURRENT_SCHEMA_VERSION);
    EXPECT_TRUE(has_index(db, "jobs_created_idx"));
    EXPECT_EQ(store.list_jobs(1000).size(), static_cast<std::size_t>(JOBS));
}

// ---- Pages that start where earlier ones ended

// A page straight from the sort of the whole table, without the index, on a
// connection of its own: the jobs' texts.
std::vector<std::string> sorted_page(const fs::path& db, std::int64_t limit, std::int64_t offset) {
    ConnectionSettings settings;
    settings.write_ahead_log = true;
    Connection connection = Connection::open(db, settings);
    Statement statement = connection.prepare(
        "SELECT payload_json FROM jobs NOT INDEXED ORDER BY created_at DESC, rowid LIMIT ? OFFSET ?");
    statement.bind(1, limit).bind(2, offset);
    std::vector<std::string> out;
    while (statement.step()) out.push_back(to_json_text(read_text<Job>(statement.text(0))));
    return out;
}

Job job_at(const fs::path& db, std::int64_t position) {
    std::vector<std::string> page = sorted_page(db, 1, position);
    if (page.empty()) throw std::runtime_error("no job at that position");
    return read_text<Job>(page.front());
}

// The first position at or after `from` whose job shares its creation time
// with the next one.
std::int64_t first_of_a_tie(const fs::path& db, std::int64_t from) {
    for (std::int64_t position = from;; ++position) {
        std::vector<std::string> two = sorted_page(db, 2, position);
        if (two.size() < 2) throw std::runtime_error("no tie after that position");
        if (read_text<Job>(two[0]).created_at == read_text<Job>(two[1]).created_at) return position;
    }
}

// One statement run and committed by another program on the same file.
void another_program(const fs::path& db, const std::string& sql, const std::vector<std::string>& parameters = {}) {
    std::vector<std::string> args{db.string(), sql};
    args.insert(args.end(), parameters.begin(), parameters.end());
    quvela::testing::python_output(
        "import sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1])\n"
        "c.execute(sys.argv[2], sys.argv[3:])\n"
        "c.commit()\n"
        "c.close()\n",
        {}, args);
}

// A job and its run specification written by another program.
void another_program_writes_job(const fs::path& db, const Time& created_at) {
    RunSpec spec = run_spec();
    RunSpecRow spec_row = row_of(spec);
    another_program(db, insert_sql<RunSpecRow>(),
                    {spec_row.id, spec_row.project_id, spec_row.workflow_id, spec_row.payload_json, spec_row.created_at});
    Job job;
    job.project_id = spec.project_id;
    job.run_spec_id = spec.id;
    job.created_at = created_at;
    job.updated_at = created_at;
    JobRow row = row_of(domain::build(job));
    another_program(db, insert_sql<JobRow>(),
                    {row.id, row.project_id, row.run_spec_id, row.state, row.payload_json, row.created_at,
                     row.updated_at});
}

// The pages a user's scrolling reads (each from where the one before ended),
// then pages that start and end between those boundaries, and the last ones.
std::vector<Page> reads(std::int64_t jobs) {
    std::vector<Page> out;
    for (std::int64_t offset = 0; offset < jobs; offset += 37) out.push_back({37, offset});
    for (Page page : {Page{25, 200}, Page{10, 101}, Page{1, 36}, Page{3, 74}, Page{100, 150}, Page{40, 230},
                      Page{1, jobs - 1}, Page{10, jobs - 3}, Page{5, jobs + 10}})
        out.push_back(page);
    return out;
}

void expect_pages(SQLiteRepository& store, const fs::path& db, const std::vector<Page>& pages,
                  const std::string& when) {
    for (const Page& page : pages) {
        const std::vector<std::string> expected = sorted_page(db, page.limit, page.offset);
        std::vector<std::string> listed, with_specs, visited;
        for (const Job& job : store.list_jobs(page.limit, page.offset)) listed.push_back(to_json_text(job));
        for (const JobWithRunSpec& item : store.list_jobs_with_run_specs(page.limit, page.offset))
            with_specs.push_back(to_json_text(item.job));
        store.visit_job_page(page.limit, page.offset,
                             [&](std::string_view job, const RunSpecSummary*) { visited.emplace_back(job); });
        const std::string where = when + ": " + std::to_string(page.limit) + " from " + std::to_string(page.offset);
        EXPECT_EQ(listed, expected) << where;
        EXPECT_EQ(with_specs, expected) << where;
        EXPECT_EQ(visited, expected) << where;
    }
}

// The changes of the order a page's remembered start must not outlive, and
// those that leave it as it was.
struct OrderChange {
    std::string name;
    std::function<void(Store&, const BackupFiles&)> apply;
};

TEST(Listings, PagesStartedWhereEarlierOnesEndedHoldWhatTheWholeSortGives) {
    const auto iso = [](const Time& time) { return iso_text(time); };
    const std::vector<OrderChange> changes = {
        {"a state move", [](Store& store, const BackupFiles&) {
             store->transition_job(job_at(store.db(), 150).id, JobState::validating);
         }},
        {"a job the store creates among jobs of its time", [](Store& store, const BackupFiles&) {
             store.set_now(at(20));
             store->create_job(run_spec());
         }},
        {"a job the store creates as the newest", [](Store& store, const BackupFiles&) {
             store.set_now(at(1000));
             store->create_job(run_spec());
         }},
        {"a job another program writes among jobs of its time",
         [](Store& store, const BackupFiles&) { another_program_writes_job(store.db(), at(30)); }},
        {"a job another program deletes", [](Store& store, const BackupFiles&) {
             another_program(store.db(), "DELETE FROM jobs WHERE id = ?", {job_at(store.db(), 120).id.str()});
         }},
        {"a creation time another program changes", [&](Store& store, const BackupFiles&) {
             another_program(store.db(), "UPDATE jobs SET created_at = ? WHERE id = ?",
                             {iso(at(2000)), job_at(store.db(), 200).id.str()});
         }},
        {"a job another program writes again under a new row id", [](Store& store, const BackupFiles&) {
             const Job first = job_at(store.db(), first_of_a_tie(store.db(), 100));
             another_program(store.db(),
                             "INSERT OR REPLACE INTO jobs SELECT id, project_id, run_spec_id, state, payload_json, "
                             "created_at, updated_at, lease_owner, lease_expires_at FROM jobs WHERE id = ?",
                             {first.id.str()});
         }},
        // The second file is read on a connection as new as the first's, whose
        // data version says nothing of the file it had before.
        {"a rollback to a backup made before the newest jobs, and back", [](Store& store, const BackupFiles& backup) {
             const MigrationOutcome rollback =
                 restore_database_backup(store.db(), backup.backup, backup.metadata, APP_VERSION);
             expect_pages(*store.repo, store.db(), reads(JOBS), "after the rollback");
             restore_database_backup(store.db(), *rollback.backup_path, rollback.backup_metadata_path, APP_VERSION);
         }},
    };
    for (const OrderChange& change : changes) {
        Store store;
        seed_jobs(store.db());
        BackupFiles backup;
        {
            Connection source = open_maintenance_connection(store.db(), false);
            backup = create_backup(store.db(), source, CURRENT_SCHEMA_VERSION, CURRENT_SCHEMA_VERSION, APP_VERSION,
                                   BackupPurpose::pre_rollback);
        }
        for (int i = 0; i < 3; ++i) {
            store.set_now(at(500 + i));
            store->create_job(run_spec());
        }
        const std::vector<Page> pages = reads(JOBS + 3);
        expect_pages(*store.repo, store.db(), pages, "before " + change.name);
        change.apply(store, backup);
        // The deep pages first, while what the earlier reads remember could
        // still be taken for the truth.
        std::vector<Page> after(pages.rbegin(), pages.rend());
        expect_pages(*store.repo, store.db(), after, "after " + change.name);
    }
}

// A page asked for while another is being read (by another thread, or by a
// visitor that lists again) is read on a connection of its own.
TEST(Listings, APageAskedForWhileAnotherIsReadIsTheSame) {
    Store store;
    seed_jobs(store.db());
    expect_pages(*store.repo, store.db(), reads(JOBS), "first");
    std::vector<std::string> inner;
    std::size_t visited = 0;
    store->visit_job_page(10, 100, [&](std::string_view, const RunSpecSummary*) {
        if (visited++ == 0)
            for (const Job& job : store->list_jobs(20, 205)) inner.push_back(to_json_text(job));
    });
    EXPECT_EQ(visited, 10u);
    EXPECT_EQ(inner, sorted_page(store.db(), 20, 205));
}

}  // namespace
}  // namespace quvela::persistence
