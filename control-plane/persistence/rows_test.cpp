/*
 * Checks the row mappings against a real migrated database file: records are built, mapped,
 * inserted and read back, both through their JSON payload and through single columns. Store owns
 * the temporary directory and the connection, and make_chain supplies a run spec, a job and an
 * attempt that are linked by id. They have to be inserted in that order, because the foreign keys
 * point back along the chain. Other tests cover refusals: a missing attempt, a time without a
 * zone, a payload that fails validation and text that is no UUID.
 */
#include "rows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/record.hpp"
#include "migration.hpp"
#include "support/persistence/database_files.hpp"
#include "support/temp_dir.hpp"

namespace quvela::persistence {
namespace {

namespace fs = std::filesystem;
using namespace quvela::persistence::testing;

// Counted in microseconds, so WHOLE + 123456 is stored with the fraction .123456 and WHOLE itself
// with none.
constexpr std::int64_t WHOLE = 1740820502LL * 1'000'000;  // 2025-03-01T09:15:02Z

// Member order matters: db is built from dir, and destruction runs in reverse, so the connection
// is gone before the directory object is.
struct Store {
    quvela::testing::TempDir dir;
    fs::path db = dir / "quvela.db";
    Connection connection;
    Store() {
        migrate_database(db, migrations(), APP_VERSION);
        ConnectionSettings settings;
        settings.write_ahead_log = true;
        connection = Connection::open(db, settings);
    }
    template <class Row>
    void insert(const Row& row) {
        Statement statement = connection.prepare(insert_sql<Row>());
        row.bind(statement);
        statement.run();
    }
    std::string payload(std::string_view table, const Uuid& id) {
        Statement statement = connection.prepare("SELECT payload_json FROM " + std::string(table) +
                                                 " WHERE id = ?");
        statement.bind(1, id_text(id));
        EXPECT_TRUE(statement.step());
        return statement.text("payload_json");
    }
    // SQL parameters can stand for values only, so the table and column names are joined into the
    // text and the id alone is bound.
    std::string column(std::string_view table, std::string_view name, const Uuid& id) {
        Statement statement = connection.prepare("SELECT " + std::string(name) + " FROM " +
                                                 std::string(table) + " WHERE id = ?");
        statement.bind(1, id_text(id));
        EXPECT_TRUE(statement.step());
        return statement.text(0);
    }
};

struct Chain {
    domain::RunSpec spec;
    domain::Job job;
    domain::JobAttempt attempt;
};

// The run_spec_id and job_id links are copied from the parents after their build call, so they
// match the ids that get stored.
Chain make_chain() {
    Chain c;
    c.spec.project_id = Uuid::random_v4();
    c.spec.workflow_id = "basic_md";
    c.spec.workflow_version = "1.0";
    // Given at +05:30: stored in UTC.
    c.spec.created_at = Time(WHOLE + 123456, 330);
    c.spec = domain::build(c.spec);
    c.job.project_id = c.spec.project_id;
    c.job.run_spec_id = c.spec.id;
    c.job.created_at = c.job.updated_at = Time(WHOLE, 0);
    c.job = domain::build(c.job);
    c.attempt.job_id = c.job.id;
    c.attempt.profile_id = Uuid::random_v4();
    c.attempt.idempotency_key = "job:" + c.job.id.str() + ":attempt:1";
    // Far beyond 64 bits, so the round trip fails if the cursor is ever narrowed on its way
    // through JSON.
    c.attempt.provider_event_cursor = Nat::parse("115792089237316195423570985008687907853269984665640564039457584007913129639936");
    c.attempt = domain::build(c.attempt);
    return c;
}

TEST(Rows, RecordsRoundTripThroughTheirPayloadAndColumnsCopyTheirFields) {
    Store store;
    Chain c = make_chain();
    store.insert(row_of(c.spec));
    store.insert(row_of(c.job));
    store.insert(row_of(c.attempt));

    EXPECT_EQ(record_from_payload<domain::RunSpec>(store.payload("run_specs", c.spec.id)), c.spec);
    EXPECT_EQ(record_from_payload<domain::Job>(store.payload("jobs", c.job.id)), c.job);
    EXPECT_EQ(record_from_payload<domain::JobAttempt>(store.payload("job_attempts", c.attempt.id)),
              c.attempt);
    // The offset of 330 minutes changes only the local clock reading, 14:45:02; the stored text is
    // the same instant in UTC.
    EXPECT_EQ(store.column("run_specs", "created_at", c.spec.id), "2025-03-01T09:15:02.123456+00:00");
    EXPECT_EQ(store.column("jobs", "state", c.job.id), "draft");
    EXPECT_EQ(store.column("jobs", "run_spec_id", c.job.id), c.spec.id.str());
    EXPECT_EQ(store.column("jobs", "created_at", c.job.id), "2025-03-01T09:15:02+00:00");
    // No quote follows the colon and the leading digits run on without a decimal point, so the
    // cursor is stored as a plain JSON number, neither a string nor a rounded exponent form.
    EXPECT_THAT(store.payload("job_attempts", c.attempt.id),
                ::testing::HasSubstr("\"provider_event_cursor\":1157920892373161954235709850086879"));

    domain::JobEvent event;
    event.job_id = c.job.id;
    event.attempt_id = c.attempt.id;
    event.sequence = Nat(1);
    event.kind = "state";
    event.created_at = Time(WHOLE, 0);
    event = domain::build(event);
    store.insert(row_of(event));
    EXPECT_EQ(record_from_payload<domain::JobEvent>(store.payload("job_events", event.id)), event);
    EXPECT_EQ(store.column("job_events", "attempt_id", event.id), c.attempt.id.str());

    domain::Project project;
    project.name = "Kinases";
    project.created_at = project.updated_at = Time(WHOLE, -60);
    project = domain::build(project);
    store.insert(row_of(project));
    EXPECT_EQ(record_from_payload<domain::Project>(store.payload("projects", project.id)), project);
    EXPECT_EQ(store.column("projects", "updated_at", project.id), "2025-03-01T09:15:02+00:00");
}

TEST(Rows, ForeignKeysRefuseAnEventNamingAMissingAttempt) {
    Store store;
    Chain c = make_chain();
    // With the spec and the job in place, the attempt id is the only reference that can fail.
    store.insert(row_of(c.spec));
    store.insert(row_of(c.job));
    domain::JobEvent event;
    event.job_id = c.job.id;
    event.attempt_id = Uuid::random_v4();
    event.kind = "state";
    event = domain::build(event);
    try {
        store.insert(row_of(event));
        FAIL() << "stored an event of a missing attempt";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.kind_name(), "IntegrityError");
        EXPECT_STREQ(error.what(), "FOREIGN KEY constraint failed");
    }
}

TEST(Rows, ATimeWithoutZoneIsRefusedBeforeAnythingIsWritten) {
    Store store;
    Chain c = make_chain();
    store.insert(row_of(c.spec));
    // The copy is changed after build, and created_at keeps its zone, so updated_at alone causes
    // the refusal.
    domain::Job naive = c.job;
    naive.updated_at = Time(WHOLE, std::nullopt);
    try {
        store.insert(row_of(naive));
        FAIL() << "stored a naive time";
    } catch (const ArgumentError& error) {
        EXPECT_STREQ(error.what(), "persisted timestamps must be timezone-aware");
    }
    // row_of throws while insert's argument is being evaluated, so no insert was run and the table
    // is still empty.
    Statement statement = store.connection.prepare("SELECT COUNT(*) FROM jobs");
    statement.step();
    EXPECT_EQ(statement.int64(0), 0);
}

TEST(Rows, AStoredPayloadThatNoLongerValidatesFailsOnRead) {
    EXPECT_THROW(record_from_payload<domain::Job>("{\"id\": \"not a uuid\"}"), ValidationError);
}

TEST(Rows, LookupsUseTheCanonicalIdForm) {
    const Uuid id = Uuid::random_v4();
    std::string upper = id.str();
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(id_text(upper), id.str());
    EXPECT_EQ(id_text("{" + id.hex() + "}"), id.str());
    EXPECT_THROW(id_text("nope"), ValueError);
}

}  // namespace
}  // namespace quvela::persistence
