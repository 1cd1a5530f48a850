// The support bundle over HTTP against a store filled beyond its bounds:
// the newest 1000 jobs, the newest 500 of their events, no secret, and the
// download headers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persistence/sqlite.hpp"
#include "support/api/route_fixture.hpp"

namespace quvela::api {
namespace {

using namespace domain;
using testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

Time at(std::int64_t seconds) { return Time::from_utc_micros(1765000000LL * 1'000'000 + seconds * 1'000'000); }

class SupportBundle : public testing::RouteTest {
protected:
    // Rows written straight into the file, in one transaction, so that a
    // large store takes a moment; payloads are written as given, without
    // the redaction that recording applies.
    void seed(int jobs) {
        persistence::ConnectionSettings settings;
        persistence::Connection connection = persistence::Connection::open(store_->path(), settings);
        persistence::Transaction transaction(connection, persistence::TransactionMode::immediate);
        for (int i = 0; i < jobs; ++i) {
            RunSpec spec = run_spec();
            spec.created_at = at(i);
            persistence::rows::insert_row(connection, persistence::row_of(spec));
            Job job;
            job.project_id = spec.project_id;
            job.run_spec_id = spec.id;
            job.created_at = at(i);
            job.updated_at = at(i);
            job = build(job);
            persistence::rows::insert_row(connection, persistence::row_of(job));
            job_ids_.push_back(job.id.str());
            JobEvent event;
            event.job_id = job.id;
            event.kind = "state";
            // The 200 oldest jobs carry the newest events: they must stay
            // out, since their jobs are not among the newest 1000.
            event.created_at = i < 200 ? at(100000 + i) : at(i);
            event.message = "event of job " + std::to_string(i);
            event = build(event);
            persistence::EventRow row = persistence::row_of(event);
            if (i == 1100) {
                // A secret that reached the file unredacted.
                Json payload = parse_json(row.payload_json);
                JsonObject members = payload.as_object();
                for (auto& [key, value] : members)
                    if (key == "message") value = Json("login failed: password=hunter2-secret; db password=\"correct horse "
                                                      "battery\" with Bearer abcdef123456");
                row.payload_json = write_json(Json(std::move(members)), JsonFormat::compact_utf8());
            }
            persistence::rows::insert_row(connection, row);
        }
        transaction.commit();
    }

    std::vector<std::string> job_ids_;
};

TEST_F(SupportBundle, EmptyStoreCountsNothing) {
    Reply reply = get("/api/v1/support-bundle");
    ASSERT_EQ(reply.status, 200);
    Json bundle = parse_json(reply.body);
    EXPECT_EQ(bundle.find("job_count")->as_int64(), 0);
    EXPECT_EQ(bundle.find("project_count")->as_int64(), 0);
    EXPECT_EQ(bundle.find("compute_profile_count")->as_int64(), 0);
    EXPECT_TRUE(bundle.find("events")->as_array().empty());
}

TEST_F(SupportBundle, BoundedRedactedAndSentAsADownload) {
    seed(1200);
    project("one");
    project("two");
    local_profile();
    Reply reply = get("/api/v1/support-bundle");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=\"quvela-support-redacted.json\"");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    Json bundle = parse_json(reply.body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : bundle.as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "export_kind", "application_version", "created_at",
                                              "database_schema", "project_count", "compute_profile_count",
                                              "job_count", "events", "redaction_policy"}));
    EXPECT_EQ(bundle.find("export_kind")->as_string(), "quvela_support_bundle");
    EXPECT_EQ(bundle.find("redaction_policy")->as_string(), "credential-values-redacted-config-excluded");
    EXPECT_EQ(bundle.find("database_schema")->as_int64(), store_->schema_version());
    EXPECT_EQ(bundle.find("job_count")->as_int64(), 1000);
    EXPECT_EQ(bundle.find("project_count")->as_int64(), 2);
    EXPECT_EQ(bundle.find("compute_profile_count")->as_int64(), 1);

    const JsonArray& events = bundle.find("events")->as_array();
    ASSERT_EQ(events.size(), 500u);
    // The newest 500 events of the newest 1000 jobs (jobs 700 to 1199), oldest first.
    for (std::size_t i = 0; i < events.size(); ++i)
        ASSERT_EQ(events[i].find("job_id")->as_string(), job_ids_[700 + i]) << i;
    EXPECT_THAT(reply.body, Not(HasSubstr("hunter2")));
    EXPECT_THAT(reply.body, HasSubstr("password=[REDACTED]"));
    // A quoted secret goes whole, a bare bearer credential too.
    EXPECT_THAT(reply.body, Not(HasSubstr("horse")));
    EXPECT_THAT(reply.body, Not(HasSubstr("battery")));
    EXPECT_THAT(reply.body, Not(HasSubstr("abcdef123456")));
    EXPECT_THAT(reply.body, HasSubstr("with Bearer [REDACTED]"));
    // No profile, run specification or path travels in it.
    EXPECT_THAT(reply.body, Not(HasSubstr("this computer")));
    EXPECT_THAT(reply.body, Not(HasSubstr("basic_md")));
    EXPECT_THAT(reply.body, Not(HasSubstr(data_.path().string())));
}

}  // namespace
}  // namespace quvela::api
