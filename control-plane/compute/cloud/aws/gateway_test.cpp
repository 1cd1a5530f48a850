// The AWS Batch gateway against the AWS stand-in: the submission lock and
// reconciliation (with waits that are only counted on a clock they move),
// the state table, log lines as events, discovery and cancellation.
#include "compute/cloud/aws/gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include "compute/cloud/aws/workspace.hpp"
#include "compute/cloud/requests.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "support/error_text.hpp"
#include "support/eventually.hpp"
#include "support/cloud/aws_stand_in.hpp"
#include "support/cloud/log_steps.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "core/text.hpp"

namespace quvela::compute::cloud::aws {
namespace {

namespace stand_in = quvela::cloud::testing;
using stand_in::shared_aws;
using quvela::testing::failure;
using quvela::testing::run;
using ::testing::ElementsAre;

Json control(const std::string& path, const Json& body) {
    https::Request request;
    request.method = "POST";
    request.url = shared_aws().server->url(path);
    request.body = write_json(body, JsonFormat::compact_utf8());
    return parse_json(shared_aws().client()->perform(request).body);
}

// The list holds the submissions of earlier tests too. Callers therefore take its size first and
// compare against that, or use the old size as the index of the first new entry.
Json submitted_requests() { return control("/_batch/state", Json::object()).at("submitted"); }

// Members are initialised in the order written: home before factory, which reads its path, and
// factory, waits and now before gateway, whose timing uses them. The timing callbacks keep a
// pointer to the fixture, so a gateway from make_gateway() must not outlive it.
struct AwsBatch : ::testing::Test {
    quvela::testing::TempDir home;
    std::shared_ptr<AwsSdkClientFactory> factory =
        std::make_shared<AwsSdkClientFactory>(shared_aws().client(), stand_in::aws_test_environment(home.path()));
    // Each wait the gateway asked for, in order. Tests compare the whole list, so an extra look
    // with a wait shows up as an extra entry.
    std::vector<Duration> waits;
    SteadyTime now{};
    AwsBatchSdkGateway gateway = make_gateway();
    AwsBatchProfileConfig profile;
    std::string queue = "queue-" + Uuid::random_v4().str().substr(0, 8);

    // No settling margin by default: the stand-in shows each line at once,
    // and the tests of running jobs read their lines right after the end.
    AwsBatchSdkGateway make_gateway(Duration margin = Duration::zero(), Clock wall = system_clock()) {
        GatewayTiming timing;
        timing.settling_margin = margin;
        // Returns at once, but moves the steady clock by the full wait. Without that step a loop
        // that waits for a deadline on this clock would never reach it.
        timing.sleep = [this](Duration wait) -> asio::awaitable<void> {
            waits.push_back(wait);
            now += wait;
            co_return;
        };
        timing.steady = [this] { return now; };
        // The wall clock is separate from the steady one: log settling compares it with the
        // timestamps of lines, so a test that needs settling passes its own, and sleeping does not
        // move it.
        timing.now = std::move(wall);
        return AwsBatchSdkGateway(factory, timing);
    }
    void SetUp() override {
        shared_aws().set_settings(Json::object({{"owner", Json("123456789012")}}));
        shared_aws().server->clear_faults();
        profile.region = "us-east-1";
        profile.job_queue = queue;
        profile.job_definition = "quvela-runtime:1";
        profile.s3_bucket = "locks-bucket";
        profile.expected_bucket_owner = "123456789012";
        profile.platform_capability = PlatformCapability::FARGATE;
        // Two seconds of reconciliation give two waits of 1000 ms when no job turns up. Tests that
        // need another budget overwrite this field before they submit.
        profile.submission_reconcile_seconds = 2;
        // Batch takes jobs only for a queue and an active definition it has.
        register_queue(Json::object({{"jobDefinitionName", Json("quvela-runtime")},
                                     {"revision", Json(1)},
                                     {"status", Json("ACTIVE")}}));
    }
    // A post replaces the queues and definitions registered before it: the discovery test posts
    // empty lists after SetUp and expects nothing to be found. A test that needs another
    // definition therefore has to register the queue again with it, as this helper does.
    void register_queue(const Json& definition) {
        control("/_batch/queues",
                Json::object({{"queues", Json::array({Json::object({{"jobQueueName", Json(queue)},
                                                                    {"state", Json("ENABLED")},
                                                                    {"status", Json("VALID")}})})},
                              {"definitions", Json::array({definition})}}));
    }
    // Carries platformCapabilities on purpose, a field SubmitJob does not take, so that the first
    // test can see submit_input() drop it while the lock's digest still covers the request as
    // given.
    Json request(const std::string& name) const {
        return Json::object({{"jobName", Json(name)},
                             {"jobQueue", Json(queue)},
                             {"jobDefinition", Json("quvela-runtime:1")},
                             {"containerOverrides", Json::object({{"command", Json::array({Json("run")})}})},
                             {"platformCapabilities", Json::array({Json("FARGATE")})}});
    }
    std::string submit(const Json& body, const std::string& key) { return run(gateway.submit(profile, body, key)); }
    // Reads the lock object straight from S3 under the key the gateway derives, so tests see the
    // stored bytes and not the gateway's view of them.
    std::string lock_body(const std::string& key) {
        return factory->s3(profile)->get_object({profile.s3_bucket, std::nullopt},
                                                AwsBatchSdkGateway::_submission_key(profile, key));
    }
    std::string job(const Json& fields) {
        JsonObject all{{"jobQueue", Json(queue)}};
        for (const auto& member : fields.as_object()) all.push_back(member);
        return control("/_batch/create", Json(all)).at("jobId").as_string();
    }
    // Changes only the fields given; the job is picked by the jobId added here.
    void update(const std::string& id, Json fields) {
        control("/_batch/update", fields.with("jobId", Json(id)));
    }
    // Compares names without regard to case, as the gateway's look-up does, so a duplicate that
    // differs only in case would be counted too.
    int jobs_named(const std::string& name) {
        int n = 0;
        const Json state = control("/_batch/state", Json::object());
        for (const auto& j : state.at("jobs").as_array())
            n += text::casefold(j.at("jobName").as_string()) == text::casefold(name);
        return n;
    }
};

TEST_F(AwsBatch, ALockGuardsEachIdempotencyKey) {
    const std::string key = "key-" + Uuid::random_v4().str();
    const std::string name = "quvela-" + Uuid::random_v4().str().substr(0, 12);
    const Json body = request(name);
    // Serves twice: as the index of this test's first submission in the shared list, and as the
    // base for checking that later submits add none.
    const auto before = submitted_requests().size();
    // The PUT requests counted below must come from this one submit, so the log is emptied right
    // before it.
    shared_aws().server->clear_requests();
    std::string id = submit(body, key);
    EXPECT_TRUE(valid_aws_job_id(id));

    // SubmitJob got the request without the job definition's capability.
    const Json sent = submitted_requests().at(before);
    EXPECT_EQ(sent, AwsBatchSdkGateway::submit_input(body));
    EXPECT_EQ(sent.find("platformCapabilities"), nullptr);
    // The lock: created only if absent, then replaced by the submitted record.
    EXPECT_EQ(lock_body(key), "{\"idempotency_key_sha256\":\"" + sha256_hex(key) +
                                  "\",\"job_name\":\"" + name + "\",\"provider_job_id\":\"" + id +
                                  "\",\"request_sha256\":\"" + request_digest(body) +
                                  "\",\"schema_version\":\"1.0\",\"state\":\"submitted\"}");
    std::vector<std::string> conditions;
    // The log keeps headers as pairs of name and value. Names are lowered before comparing because
    // HTTP header names have no fixed case, and a PUT without If-None-Match is noted as "none".
    for (const Json& entry : shared_aws().server->requests()) {
        if (entry.at("method").as_string() != "PUT") continue;
        std::string condition = "none", type;
        for (const Json& pair : entry.at("headers").as_array()) {
            if (text::ascii_lower(pair.at(0).as_string()) == "if-none-match") condition = pair.at(1).as_string();
            if (text::ascii_lower(pair.at(0).as_string()) == "content-type") type = pair.at(1).as_string();
        }
        EXPECT_EQ(type, "application/json");
        conditions.push_back(condition);
    }
    // ElementsAre checks number and order as well, so a third PUT, or an update made before the
    // conditional creation, fails here.
    EXPECT_THAT(conditions, ElementsAre("*", "none"));

    // A repeat answers from the lock; another request under the key is refused.
    EXPECT_EQ(submit(body, key), id);
    EXPECT_EQ(submitted_requests().size(), before + 1);
    // The other job name changes the request's digest but not the lock's key, which depends on the
    // idempotency key alone. The digest stored in the lock then disagrees, and the submit ends
    // before SubmitJob.
    EXPECT_EQ(failure<std::exception>([&] { submit(request(name + "-other"), key); }),
              "AWS idempotency key was reused with a different request");
    EXPECT_EQ(submitted_requests().size(), before + 1);
    // Neither the repeat nor the refusal had anything to reconcile, so the gateway never slept.
    EXPECT_TRUE(waits.empty());
}

TEST_F(AwsBatch, UnclearOutcomesAreReconciledByNameOrFailClosed) {
    struct Case {
        std::string name;
        Json faults;  // on SubmitJob
        // The time allowed for looking up the job by name after SubmitJob failed. Zero still
        // allows one look.
        double reconcile_seconds;
        std::string error;
        int jobs;
        std::vector<Duration> waits;
    };
    using std::chrono::milliseconds;
    // then_fail carries out the call and loses only the reply, so the first look finds the job and
    // no wait is needed. A plain 500 makes no job, and the looks go on until the budget is spent.
    // Each wait is 1000 ms or what is left: 2 seconds give 1000 and 1000, 0.1 seconds give one of
    // 100, and 0 gives none.
    const Case cases[] = {
        {"done, then the reply lost", Json::array({Json::object({{"path", Json("/v1/submitjob")},
                                                                 {"then_fail", Json(true)}})}),
         2, "", 1, {}},
        {"refused and never made",
         Json::array({Json::object({{"path", Json("/v1/submitjob")}, {"status", Json(500)}})}), 2,
         "AWS Batch submission outcome is ambiguous; the S3 lock was retained to prevent a duplicate. AWS Batch failed "
         "SubmitJob: HTTP 500; try again later.", 0,
         {milliseconds(1000), milliseconds(1000)}},
        {"refused, one look only", Json::array({Json::object({{"path", Json("/v1/submitjob")}, {"status", Json(500)}})}),
         0, "AWS Batch submission outcome is ambiguous; the S3 lock was retained to prevent a duplicate. AWS Batch failed "
         "SubmitJob: HTTP 500; try again later.", 0, {}},
        {"refused, short waits", Json::array({Json::object({{"path", Json("/v1/submitjob")}, {"status", Json(500)}})}),
         0.1, "AWS Batch submission outcome is ambiguous; the S3 lock was retained to prevent a duplicate. AWS Batch failed "
         "SubmitJob: HTTP 500; try again later.", 0,
         {milliseconds(100)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list grows over the whole test, so each case starts it empty to compare only its own
        // waits.
        waits.clear();
        profile.submission_reconcile_seconds = c.reconcile_seconds;
        // A new key and name for each case, or the lock left pending by an earlier case would
        // answer instead of a new submission.
        const std::string key = "key-" + Uuid::random_v4().str();
        const std::string name = "quvela-" + Uuid::random_v4().str().substr(0, 12);
        shared_aws().server->set_faults(c.faults);
        std::string outcome = failure<std::exception>([&] { submit(request(name), key); });
        // Cleared before the second submit below, whose refusal must come from the pending lock
        // and not from another failing SubmitJob.
        shared_aws().server->clear_faults();
        // The failure() helper gives the exception's text, or "<no failure>" when nothing was
        // thrown, so one comparison covers both outcomes.
        EXPECT_EQ(outcome, c.error.empty() ? "<no failure>" : c.error);
        EXPECT_EQ(jobs_named(name), c.jobs);
        EXPECT_EQ(waits, c.waits);
        // The job found by name is also written into the lock, so a later submit of the key can
        // answer from it without a look-up.
        if (c.jobs == 1) EXPECT_NE(lock_body(key).find("\"state\":\"submitted\""), std::string::npos);
        if (c.jobs == 0) {
            // The lock stays pending: later submits look, and never submit.
            EXPECT_NE(lock_body(key).find("\"state\":\"pending\""), std::string::npos);
            const auto before = submitted_requests().size();
            // The message differs from the first failure because no SubmitJob was tried this time:
            // the lock already existed as pending and the look-up found nothing. This may add
            // waits, which is why the list was compared earlier.
            EXPECT_EQ(failure<std::exception>([&] { submit(request(name), key); }),
                      "AWS submission remains pending without a visible provider job; refusing to resubmit.");
            EXPECT_EQ(submitted_requests().size(), before);
        }
    }
}

TEST_F(AwsBatch, APendingLockIsSettledByTheJobOfItsNameAfterARestart) {
    const std::string key = "key-" + Uuid::random_v4().str();
    const std::string name = "quvela-" + Uuid::random_v4().str().substr(0, 12);
    const std::string lock_path = "/" + AwsBatchSdkGateway::_submission_key(profile, key);
    // The job is made, but the lock's update fails: as if the process ended there.
    shared_aws().server->set_faults(Json::array({Json::object(
        {{"method", Json("PUT")}, {"path", Json(lock_path)}, {"after", Json(1)}, {"status", Json(403)},
         {"times", Json(-1)}})}));
    // The submit reports the failed update rather than returning an id, although the job exists by
    // now, as the count below shows. The lock is left pending.
    EXPECT_THAT(failure<std::exception>([&] { submit(request(name), key); }), ::testing::HasSubstr("403"));
    shared_aws().server->clear_faults();
    EXPECT_EQ(jobs_named(name), 1);

    // A gateway with no memory of the first submit. All it can go by is the pending lock in S3 and
    // the job's name in Batch.
    AwsBatchSdkGateway restarted = make_gateway();
    const auto before = submitted_requests().size();
    std::string id = run(restarted.submit(profile, request(name), key));
    // The pending lock sends this submit to the look-up by name. It finds the one job, writes its
    // id into the lock and returns it, so the number of submissions stays the same.
    EXPECT_EQ(submitted_requests().size(), before);
    EXPECT_EQ(jobs_named(name), 1);
    EXPECT_NE(lock_body(key).find(id), std::string::npos);

    // Names match without regard to case; two matches settle nothing.
    const std::string other_key = "key-" + Uuid::random_v4().str();
    const std::string other = "quvela-" + Uuid::random_v4().str().substr(0, 12);
    shared_aws().server->set_faults(Json::array({Json::object({{"path", Json("/v1/submitjob")}, {"status", Json(500)}})}));
    // One look and no waits are enough to leave a lock pending. The value stays at zero for the
    // rest of the test, so the later look-ups are single ones too.
    profile.submission_reconcile_seconds = 0;
    // The error itself does not matter here; the call is made for the pending lock it leaves
    // behind without a job.
    failure<std::exception>([&] { submit(request(other), other_key); });
    shared_aws().server->clear_faults();
    // Stands for a job that becomes visible only after the submit gave up. Its name is in capitals
    // while the lock holds it in lower case, and its id must still be the one adopted.
    std::string upper = job(Json::object({{"jobName", Json(text::upper(other))}}));
    EXPECT_EQ(submit(request(other), other_key), upper);
    const std::string third_key = "key-" + Uuid::random_v4().str();
    const std::string third = "quvela-" + Uuid::random_v4().str().substr(0, 12);
    shared_aws().server->set_faults(Json::array({Json::object({{"path", Json("/v1/submitjob")}, {"status", Json(500)}})}));
    failure<std::exception>([&] { submit(request(third), third_key); });
    shared_aws().server->clear_faults();
    // Two jobs under one name leave no way to tell which belongs to the key, so the submit below
    // must fail instead of adopting either.
    job(Json::object({{"jobName", Json(third)}}));
    job(Json::object({{"jobName", Json(third)}}));
    EXPECT_EQ(failure<std::exception>([&] { submit(request(third), third_key); }), "multiple AWS Batch jobs match one idempotency record");
}

// A submit in a child process that is killed while its lock's update is on
// the way, after the job was made.
void submit_killed_before_its_lock_update(const AwsBatchProfileConfig& profile, const Json& body,
                                          const std::string& key) {
    const std::string lock_path = "/" + AwsBatchSdkGateway::_submission_key(profile, key);
    // The update's answer never comes.
    shared_aws().server->set_faults(Json::array({Json::object({{"method", Json("PUT")},
                                                               {"path", Json(lock_path)},
                                                               {"after", Json(1)},
                                                               {"delay", Json(30)},
                                                               {"drop", Json("before_reply")}})}));
    auto lock_writes = [&] {
        int n = 0;
        for (const Json& entry : shared_aws().server->requests())
            n += entry.at("method").as_string() == "PUT" && entry.at("path").as_string() == lock_path;
        return n;
    };
    quvela::testing::TempDir child_dir;
    const Json work = Json::object({{"submit", Json::object({{"request", body}, {"key", Json(key)}})}});
    // A separate process is needed because SIGKILL runs no destructors or handlers: nothing in the
    // gateway can tidy up or finish its work, which a gateway dropped within this process could
    // not show.
    process::Child child = stand_in::start_aws_work(profile, work, child_dir.path());
    // The second write means SubmitJob has already returned, since the update carries the job's
    // id. The wait also ends when the child stops early, so a broken child does not cost the full
    // 90 seconds.
    const bool in_flight =
        quvela::testing::eventually([&] { return lock_writes() == 2 || !child.running(); }, std::chrono::seconds(90));
    // The child must still be alive with its update unanswered, or the kill would prove nothing.
    // Its log is printed on failure, as its errors are not visible otherwise.
    EXPECT_TRUE(in_flight && child.running())
        << files::read_file_if_exists(child_dir.path() / "work.log").value_or("");
    child.signal(SIGKILL);
    child.wait();
    shared_aws().server->clear_faults();
}

// The same with a real end: the submitting process is killed while its
// lock's update is on the way, after the job was made.
TEST_F(AwsBatch, ASubmissionKilledBeforeItsLockUpdateMakesOneJobAfterARestart) {
    const std::string key = "key-" + Uuid::random_v4().str();
    const std::string name = "quvela-" + Uuid::random_v4().str().substr(0, 12);
    submit_killed_before_its_lock_update(profile, request(name), key);
    // A failed EXPECT in the helper does not end this test by itself. Without this check the rest
    // would run on a job or lock that may not be there.
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(jobs_named(name), 1);

    AwsBatchSdkGateway restarted = make_gateway();
    const auto before = submitted_requests().size();
    const std::string id = run(restarted.submit(profile, request(name), key));
    // The restarted gateway had to find the job by name: a second SubmitJob would raise this count
    // even if the job were later merged or removed.
    EXPECT_EQ(submitted_requests().size(), before);
    EXPECT_EQ(jobs_named(name), 1);
    EXPECT_NE(lock_body(key).find(id), std::string::npos);
}

// Some S3-compatible stores write over an object despite If-None-Match "*"
// and answer 200: the lock then seems created by every submit of its key.
// The submit after a restart (the program killed while the job was in
// staging, its submission not yet stored) finds the job of its name and
// submits nothing.
TEST_F(AwsBatch, AStoreThatIgnoresConditionalWritesStillGetsOneJobPerKey) {
    struct Case {
        const char* name;
        // The two cases leave different locks behind: one names the job already, the other belongs
        // to a process that died before it was told the update had arrived.
        bool killed;  // before the lock's update, else after it
    };
    for (const Case& c : {Case{"killed after the lock recorded the job", false},
                          Case{"killed before the lock's update", true}}) {
        SCOPED_TRACE(c.name);
        const std::string key = "key-" + Uuid::random_v4().str();
        const std::string name = "quvela-" + Uuid::random_v4().str().substr(0, 12);
        std::string first;
        if (c.killed) {
            submit_killed_before_its_lock_update(profile, request(name), key);
            ASSERT_FALSE(HasFailure());
        } else {
            // This submit completes, so its id is known and can be compared with the answer after
            // the restart. The killed child's id is not available here, so first stays empty in
            // that case.
            first = submit(request(name), key);
        }
        ASSERT_EQ(jobs_named(name), 1);

        // Turned on only after the first submit. The second one then writes over the existing lock
        // and is told it has created it, so the lock alone can no longer hold back a duplicate.
        shared_aws().set_settings(
            Json::object({{"owner", Json("123456789012")}, {"ignore_conditional_writes", Json(true)}}));
        AwsBatchSdkGateway restarted = make_gateway();
        const auto before = submitted_requests().size();
        const std::string id = run(restarted.submit(profile, request(name), key));
        // Put back before the checks, so that the reads and the next round of the loop work
        // against a store that honours the condition.
        shared_aws().set_settings(Json::object({{"owner", Json("123456789012")}}));
        // A new-looking lock would normally lead to SubmitJob. The count stays the same because
        // the gateway looks for a job of that name before it submits.
        EXPECT_EQ(submitted_requests().size(), before);
        EXPECT_EQ(jobs_named(name), 1);
        if (!first.empty()) EXPECT_EQ(id, first);
        // Whatever the overwritten lock held, it must end up naming the job that was found, so
        // that the key's next submit has a settled record.
        EXPECT_NE(lock_body(key).find("\"provider_job_id\":\"" + id + "\""), std::string::npos);
    }
    // And the store does as it is told: a second conditional write of an
    // object that exists succeeds.
    shared_aws().set_settings(
        Json::object({{"owner", Json("123456789012")}, {"ignore_conditional_writes", Json(true)}}));
    const S3Bucket bucket{profile.s3_bucket, std::nullopt};
    const std::string object = "conditional-" + Uuid::random_v4().str();
    for (const std::string body : {"one", "two"}) {
        // Both writes carry the condition. A store that honours it would refuse the second and
        // keep "one", so reading back "two" shows that the cases above really ran without the
        // guard.
        const S3PutObject put{
            .key = object, .body = body, .checksum_sha256 = checksum_sha256(sha256_hex(body)), .if_none_match = true};
        factory->s3(profile)->put_object(bucket, put);
    }
    EXPECT_EQ(factory->s3(profile)->get_object(bucket, object), "two");
}

TEST_F(AwsBatch, StatesMapByTheTable) {
    struct Case {
        std::string name;
        Json fields;
        JobState state;
        // Empty means that no exit code was reported, which differs from an exit code of 0.
        std::optional<std::int64_t> exit_code;
        std::string message;
    };
    // Batch has no state for cancelled jobs: they end as FAILED, and only the reason sets them
    // apart. A longer text that starts with the cancel reason counts too, and the container's
    // reason is used when the job has none. STARTING already counts as running. With several
    // attempts the last one decides, so exit codes 1 and then 3 give 3.
    const Case cases[] = {
        {"queued", Json::object({{"status", Json("RUNNABLE")}}), JobState::queued, {}, ""},
        {"starting", Json::object({{"status", Json("STARTING")}}), JobState::running, {}, ""},
        {"succeeded", Json::object({{"status", Json("SUCCEEDED")}, {"container", Json::object({{"exitCode", Json(0)}})}}),
         JobState::succeeded, 0, ""},
        {"cancelled by us", Json::object({{"status", Json("FAILED")}, {"statusReason", Json("Quvela cancellation requested")}}),
         JobState::canceled, {}, "Quvela cancellation requested"},
        {"failed otherwise", Json::object({{"status", Json("FAILED")}, {"statusReason", Json("Essential container exited")}}),
         JobState::failed, {}, "Essential container exited"},
        {"cancelled, said by the container",
         Json::object({{"status", Json("FAILED")},
                       {"container", Json::object({{"reason", Json("Quvela cancellation requested by user")}})}}),
         JobState::canceled, {}, "Quvela cancellation requested by user"},
        {"exit code of the last attempt",
         Json::object({{"status", Json("FAILED")},
                       {"attempts", Json::array({Json::object({{"container", Json::object({{"exitCode", Json(1)}})}}),
                                                 Json::object({{"container", Json::object({{"exitCode", Json(3)}})}})})}}),
         JobState::failed, 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The jobs all share the name "s", which is harmless because status() finds a job by id
        // and never by name.
        std::string id = job(Json::object({{"jobName", Json("s")}}));
        update(id, c.fields);
        ManagedBatchSnapshot snapshot = run(gateway.status(profile, id));
        EXPECT_EQ(snapshot.state, c.state);
        EXPECT_EQ(snapshot.exit_code, c.exit_code);
        EXPECT_EQ(snapshot.message, c.message);
        EXPECT_EQ(snapshot.provider_job_id, id);
    }
    // A state outside the table is an error and not mapped to a near match, so an unknown value
    // cannot end or revive a job unnoticed.
    std::string odd = job(Json::object({{"jobName", Json("s")}, {"status", Json("WEIRD")}}));
    EXPECT_EQ(failure<std::exception>([&] { run(gateway.status(profile, odd)); }), "unsupported AWS Batch state: WEIRD");
    // This text is 9 characters where an id has 36, so it is refused by its form. The id of zeros
    // in the next check has the right form and fails only because no such job exists.
    EXPECT_EQ(failure<std::exception>([&] { run(gateway.status(profile, "not-a-job")); }), "invalid AWS Batch job ID");
    EXPECT_EQ(failure<std::exception>([&] { run(gateway.cleanup(profile, "00000000-0000-0000-0000-000000000000")); }),
              "AWS Batch job was not found");
    // cleanup() needs the job to exist but does not map its state, so it succeeds even for the job
    // that status() refuses.
    EXPECT_TRUE(run(gateway.cleanup(profile, odd)));
}

TEST_F(AwsBatch, LogLinesBecomeEventsAThousandACallBeforeTheTerminalOne) {
    const std::string stream = "quvela/default/" + Uuid::random_v4().str();
    // These 2499 lines and the oversized one below make 2500. With the terminal event that is 2501
    // events, which three calls return as 1000, 1000 and 501.
    control("/_logs/put", Json::object({{"group", Json("/aws/batch/job")}, {"stream", Json(stream)},
                                        {"count", Json(2499)}, {"prefix", Json("line ")}}));
    // One character over the limit of 10000. The gateway keeps 9988 and adds the 12 characters of
    // " [truncated]", so the message comes to exactly 10000.
    control("/_logs/put", Json::object({{"group", Json("/aws/batch/job")}, {"stream", Json(stream)},
                                        {"events", Json::array({Json::object({{"timestamp", Json(1700000002499)},
                                                                               {"message", Json(std::string(10001, 'm'))}})})}}));
    // With 700 lines a page a single call has to read on through several pages, and the empty
    // pages in between must not be taken for the end of the log.
    shared_aws().set_settings(Json::object({{"logs_page", Json(700)}, {"logs_empty_pages", Json(true)}}));
    // The lines are in the stream of an attempt, while the container names a stream that does not
    // exist. Both are read, and the missing one must count as empty instead of failing the call.
    std::string id = job(Json::object({{"jobName", Json("logs")}, {"status", Json("SUCCEEDED")},
                                       {"attempts", Json::array({Json::object({{"container", Json::object({{"logStreamName", Json(stream)}})}})})},
                                       {"container", Json::object({{"logStreamName", Json("missing/stream")}, {"exitCode", Json(0)}})}}));
    // Lies above the number of the RUNNABLE state event, 3, and below the first log line, 1000001,
    // so the first call begins with the first line.
    Nat cursor(5);
    std::vector<std::size_t> sizes;
    std::vector<BackendEvent> all;
    for (int call = 0; call < 3; ++call) {
        auto events = run(gateway.events(profile, id, cursor));
        sizes.push_back(events.size());
        for (auto& event : events) all.push_back(event);
        // The next call continues after the last number received. An empty answer leaves the
        // cursor where it was.
        if (!events.empty()) cursor = events.back().sequence;
    }
    // The last call has 500 lines left, so the terminal event fits behind them. The first two
    // return full batches without it, because it may not overtake lines still to come.
    EXPECT_THAT(sizes, ElementsAre(1000, 1000, 501));
    ASSERT_EQ(all.size(), 2501u);
    EXPECT_EQ(all.front().sequence, Nat(1000001));
    EXPECT_EQ(all.front().message, "line 1");
    EXPECT_EQ(all.front().kind, BackendEventKind::stdout_text);
    EXPECT_EQ(all[2498].sequence, Nat(1002499));
    EXPECT_EQ(all[2499].message, std::string(9988, 'm') + " [truncated]");
    // The timestamp comes in milliseconds and is kept in microseconds, hence the three zeros
    // added.
    EXPECT_EQ(all[2499].created_at, Time::from_utc_micros(1700000002499000));
    // The fixed terminal number is far above those of the lines, so a cursor that has reached it
    // has nothing left to read, as the last call on this job confirms.
    EXPECT_EQ(all.back().sequence, Nat(2000000000));
    EXPECT_EQ(all.back().state, JobState::succeeded);
    EXPECT_EQ(all.back().message, "AWS Batch state: SUCCEEDED");
    // Equal numbers would be as bad as falling ones: the cursor moves to the last number seen, so
    // a second event with that number would be skipped.
    for (std::size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1].sequence, all[i].sequence);
    EXPECT_TRUE(run(gateway.events(profile, id, Nat(2000000000))).empty());

    // A queued job without streams: one state event, once.
    std::string queued = job(Json::object({{"jobName", Json("q")}, {"status", Json("RUNNABLE")}}));
    auto first = run(gateway.events(profile, queued, Nat(0)));
    ASSERT_EQ(first.size(), 1u);
    // State events of unfinished jobs have small fixed numbers. Asking again with 3 as the cursor
    // gives nothing while the job stays RUNNABLE, so polling does not repeat the event.
    EXPECT_EQ(first[0].sequence, Nat(3));
    EXPECT_EQ(first[0].message, "AWS Batch state: RUNNABLE");
    EXPECT_EQ(first[0].state, JobState::queued);
    EXPECT_TRUE(run(gateway.events(profile, queued, Nat(3))).empty());
}

// Events that appear late, back-dated before others already listed (in an
// earlier attempt's stream too) or after the job ended: each line once, in
// timestamp order, before the terminal event.
TEST_F(AwsBatch, LateEventsAreNumberedOnceTheyCanNoLongerBePreceded) {
    const double t0 = 1.8e9;
    Time wall;
    // The gateway reads wall through a reference, so moving that variable moves its clock. The
    // margin of 60 seconds is the one the steps are worked out with.
    AwsBatchSdkGateway g = make_gateway(std::chrono::seconds(60), [&] { return wall; });
    const std::string first = "quvela/default/" + Uuid::random_v4().str();
    const std::string second = "quvela/default/" + Uuid::random_v4().str();
    auto millis = [&](double at) { return Json(static_cast<std::int64_t>((t0 + at) * 1000)); };
    const std::string id = job(Json::object(
        {{"jobName", Json("late")}, {"status", Json("RUNNING")},
         {"attempts", Json::array({Json::object({{"container", Json::object({{"logStreamName", Json(first)}})}})})},
         {"container", Json::object({{"logStreamName", Json(second)}})}}));
    // A line carries two times: when it was written and when the log service took it in. A wide
    // gap between them makes a late line, such as "b", written at 380 and taken in at 420.
    auto put = [&](const std::string& stream, const std::string& line, double at, double ingested) {
        control("/_logs/put",
                Json::object({{"group", Json("/aws/batch/job")}, {"stream", Json(stream)},
                              {"events", Json::array({Json::object({{"timestamp", millis(at)},
                                                                     {"ingestionTime", millis(ingested)},
                                                                     {"message", Json(line)}})})}}));
    };
    // A line is settled once its own timestamp is 60 seconds old. At 400 that covers "a" and "c",
    // but not "d" from 390, so "b" from 380 can still go before it at 460. The job ends at 470,
    // yet the terminal event also waits for the log to be quiet: "e" was taken in at 520, so 560
    // is too early and 581 is late enough.
    const stand_in::LogStep steps[] = {
        {"two lines settled, one too new",
         [&] { put(first, "a", 100, 101); put(second, "c", 300, 301); put(second, "d", 390, 391); }, 400, {"a", "c"},
         false},
        {"a line of the first attempt that arrives late, before the newest one",
         [&] { put(first, "b", 380, 420); }, 460, {"b", "d"}, false},
        {"ended, within the margin",
         [&] { update(id, Json::object({{"status", Json("SUCCEEDED")}, {"stoppedAt", millis(470)}})); }, 500, {},
         false},
        {"a line that lands after the end", [&] { put(second, "e", 468, 520); }, 560, {"e"}, false},
        {"the logs still for the margin", [] {}, 581, {}, true},
    };
    // The steps run from cursor 5 and carry it from call to call. Ending at the terminal number
    // shows that the last step delivered the terminal event.
    const Nat end(AWS_TERMINAL_SEQUENCE);
    EXPECT_EQ(stand_in::check_log_steps(steps, t0, wall, Nat(5), end,
                                        [&](const Nat& cursor) { return run(g.events(profile, id, cursor)); }),
              end);
}

// The shipped timing on a simulated clock, polled as the backend polls: lines
// that CloudWatch shows only after the job's end (one back-dated before
// another already shown) are each delivered once, in timestamp order, and
// the terminal event follows the end within 15 seconds, not a minute later.
TEST_F(AwsBatch, LinesShownAfterTheEndArriveOnceAndInOrderAndTheEndFollowsWithin15Seconds) {
    // Separate from the fixture's clock: this gateway gets the simulated clock's timing and does
    // not touch now or waits. Times below are seconds from the origin, so negative ones lie before
    // polling begins.
    stand_in::SimulatedClock clock{.origin = 1.8e9};
    AwsBatchSdkGateway g(factory, clock.gateway_timing());
    const std::string stream = "quvela/default/" + Uuid::random_v4().str();
    auto millis = [&](double at) { return Json(static_cast<std::int64_t>((clock.origin + at) * 1000)); };
    auto put = [&](const std::string& line, double at, double ingested) {
        control("/_logs/put",
                Json::object({{"group", Json("/aws/batch/job")}, {"stream", Json(stream)},
                              {"events", Json::array({Json::object({{"timestamp", millis(at)},
                                                                     {"ingestionTime", millis(ingested)},
                                                                     {"message", Json(line)}})})}}));
    };
    put("a", -100, -99);
    put("b", -30, -29);
    const std::string id = job(Json::object(
        {{"jobName", Json("late-after-end")}, {"status", Json("RUNNING")},
         {"container", Json::object({{"logStreamName", Json(stream)}})}}));
    const double end = 40;
    // Set only now because the actions need the job's id. Arrival and writing order differ on
    // purpose: "e" from 39.5 shows up at 42, and "d" from 38 only at 43. A gateway that passed "e"
    // on at once could no longer put "d" before it. "f" arrives at 47, 7 seconds after the end,
    // and must still get in ahead of the terminal event.
    clock.due = {
        {20, [&] { put("c", 19, 20); }},
        {end, [&] { update(id, Json::object({{"status", Json("SUCCEEDED")}, {"stoppedAt", millis(end)}})); }},
        {42, [&] { put("e", 39.5, 42); }},
        {43, [&] { put("d", 38, 43); }},
        {47, [&] { put("f", 39.9, 47); }},
    };
    const auto streamed = stand_in::stream_job(g, profile, id, clock, Nat(AWS_TERMINAL_SEQUENCE));
    EXPECT_THAT(streamed.lines, ElementsAre("a", "b", "c", "d", "e", "f"));
    for (std::size_t i = 1; i < streamed.sequences.size(); ++i)
        EXPECT_LT(streamed.sequences[i - 1], streamed.sequences[i]);
    // Fatal, because the next line reads the optional, which is empty when the stream never
    // reached its terminal event.
    ASSERT_TRUE(streamed.terminal_at);
    // The job ends at 40, so the terminal event has to be out by 55, which is 8 seconds after "f"
    // appeared.
    EXPECT_LE(*streamed.terminal_at - end, 15);
}

TEST_F(AwsBatch, CancelTerminatesInEveryLiveStateAndLeavesFinishedJobs) {
    struct Case {
        std::string status;
        // Both what cancel() must return and whether a TerminateJob request must have gone out.
        bool sent;
        JobState after;
        bool starts_meanwhile = false;
    };
    const Case cases[] = {
        {"SUBMITTED", true, JobState::canceled}, {"PENDING", true, JobState::canceled},
        {"RUNNABLE", true, JobState::canceled},  {"STARTING", true, JobState::canceled},
        {"RUNNING", true, JobState::canceled},
        {"SUCCEEDED", false, JobState::succeeded}, {"FAILED", false, JobState::failed},
        // Read as RUNNABLE, STARTING when the request arrives: a CancelJob
        // would succeed and leave it running.
        {"RUNNABLE", true, JobState::canceled, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + (c.starts_meanwhile ? " (starting meanwhile)" : ""));
        // Set for each case, with false as well, so the job that starts meanwhile cannot affect
        // the others, whatever their order.
        shared_aws().set_settings(Json::object({{"starts_before_cancel", Json(c.starts_meanwhile)}}));
        std::string id = job(Json::object({{"jobName", Json("c")}, {"status", Json(c.status)}}));
        // Creating the job made requests of its own. Clearing them leaves only what cancel()
        // sends.
        shared_aws().server->clear_requests();
        EXPECT_EQ(run(gateway.cancel(profile, id)), c.sent);
        int terminations = 0, cancels = 0;
        for (const Json& entry : shared_aws().server->requests()) {
            terminations += entry.at("path").as_string() == "/v1/terminatejob";
            cancels += entry.at("path").as_string() == "/v1/canceljob";
        }
        EXPECT_EQ(terminations, c.sent ? 1 : 0);
        // Expected even for jobs still waiting in the queue: the state read may be out of date
        // when the request arrives, and TerminateJob is right in each live state.
        EXPECT_EQ(cancels, 0);
        // Closes the loop with the state table: the terminated job is FAILED with the gateway's
        // own reason and so reads as canceled, while a job that had already FAILED stays failed.
        EXPECT_EQ(run(gateway.status(profile, id)).state, c.after);
    }
}

// The stand-in runs what a job's container would: the command with its
// environment, its lines in the job's log stream, its exit code and state;
// TerminateJob ends the process.
TEST_F(AwsBatch, JobsRunTheirCommandAndTerminationKillsIt) {
    struct Case {
        std::string name;
        std::string script;
        bool cancel;
        JobState state;
        std::int64_t exit_code;
        std::string message;
        std::vector<std::string> lines;  // DIRECTORY: the job's own directory
        std::vector<std::string> states;
    };
    const std::vector<std::string> succeeded = {"SUBMITTED", "RUNNABLE", "STARTING", "RUNNING", "SUCCEEDED"};
    const std::vector<std::string> failed = {"SUBMITTED", "RUNNABLE", "STARTING", "RUNNING", "FAILED"};
    // GREETING is set in both places, and "hello" shows that the submitted value wins over the
    // definition's. In the last script exec replaces the shell by sleep, so the number written
    // from $$ is that of the process to be killed; its exit code 137 is 128 plus 9, the number of
    // SIGKILL.
    const Case cases[] = {
        {"succeeds", "echo \"out $GREETING $DEFINED\"; echo err >&2; pwd", false, JobState::succeeded, 0, "",
         {"out hello yes", "DIRECTORY", "err"}, succeeded},
        {"fails", "echo \"$ONLY_OURS\"; exit 3", false, JobState::failed, 3, "Essential container in task exited",
         {"from the definition"}, failed},
        {"terminated", "echo $$ > pid; echo started; exec sleep 600", true, JobState::canceled, 137,
         std::string(AWS_CANCEL_REASON), {"started"}, failed},
    };
    // Replaces the plain definition from SetUp with one that has an environment, which the scripts
    // print to show where each value came from.
    register_queue(Json::object(
                               {{"jobDefinitionName", Json("quvela-runtime")},
                                {"revision", Json(1)},
                                {"status", Json("ACTIVE")},
                                {"containerProperties",
                                 Json::object({{"environment",
                                                Json::array({Json::object({{"name", Json("DEFINED")},
                                                                           {"value", Json("yes")}}),
                                                             Json::object({{"name", Json("ONLY_OURS")},
                                                                           {"value", Json("from the definition")}}),
                                                             Json::object({{"name", Json("GREETING")},
                                                                           {"value", Json("overridden")}})})}})}}));
    shared_aws().set_settings(Json::object({{"owner", Json("123456789012")}, {"run_commands", Json(true)}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json body = request("run-" + Uuid::random_v4().str().substr(0, 8));
        body = body.with("containerOverrides",
                         Json::object({{"command", Json::array({Json("sh"), Json("-c"), Json(c.script)})},
                                       {"environment", Json::array({Json::object({{"name", Json("GREETING")},
                                                                                  {"value", Json("hello")}})})}}));
        const std::string id = submit(body, "key-" + Uuid::random_v4().str());
        const std::filesystem::path directory = shared_aws().dir / "jobs" / id;
        if (c.cancel) {
            // The script writes its pid file before it prints "started", so once that line is seen
            // the file exists and there is a live process to cancel. Each try reads from 0 again
            // and needs no cursor.
            ASSERT_TRUE(quvela::testing::eventually([&] {
                for (const auto& event : run(gateway.events(profile, id, Nat(0))))
                    if (event.message == "started") return true;
                return false;
            }));
            EXPECT_TRUE(run(gateway.cancel(profile, id)));
        }
        ManagedBatchSnapshot snapshot;
        // The exit code is there only after the process has ended, so it marks the end for all
        // three cases. The snapshot of the last try is kept for the checks below.
        ASSERT_TRUE(quvela::testing::eventually([&] {
            snapshot = run(gateway.status(profile, id));
            return snapshot.exit_code.has_value();
        }));
        EXPECT_EQ(snapshot.state, c.state);
        EXPECT_EQ(snapshot.exit_code, c.exit_code);
        EXPECT_EQ(snapshot.message, c.message);

        // Output and errors come from two separate streams whose order relative to each other is
        // not fixed. Sorting "err" out makes the comparison stable and still checks the order
        // within each.
        std::vector<std::string> out, err;
        for (const auto& event : run(gateway.events(profile, id, Nat(0)))) {
            if (event.kind != BackendEventKind::stdout_text) continue;
            (event.message == "err" ? err : out).push_back(event.message);
        }
        // Standard output first, then the error lines.
        std::vector<std::string> lines = out;
        lines.insert(lines.end(), err.begin(), err.end());
        std::vector<std::string> expected;
        for (const auto& line : c.lines) expected.push_back(line == "DIRECTORY" ? directory.string() : line);
        EXPECT_EQ(lines, expected);

        std::vector<std::string> states;
        const Json history = control("/_batch/state", Json::object()).at("history").at(id);
        for (const auto& state : history.as_array())
            states.push_back(state.as_string());
        EXPECT_EQ(states, c.states);
        if (c.cancel) {
            const pid_t pid = std::stoi(*files::read_file_if_exists(directory / "pid"));
            EXPECT_EQ(::kill(pid, 0), -1);
        }
    }
}

// A job whose command is the worker runs the worker of this build, which
// reaches S3 by the production names and signs with the job role's
// credentials from the container endpoint, as it would in AWS Batch.
TEST_F(AwsBatch, TheWorkerRunsAJobsStageAgainstS3ByTheProductionNames) {
    // The script keeps the result contract by itself: out.txt holds "done" and a line break, 5
    // bytes, and the manifest states that size and the matching SHA-256.
    const std::string script = "import json, hashlib\n"
                               "print('working in the container', flush=True)\n"
                               "open('out.txt', 'w').write('done\\n')\n"
                               "json.dump({'schema_version': '1.0', 'status': 'succeeded', 'artifacts': "
                               "[{'path': 'out.txt', 'size_bytes': 5, "
                               "'sha256': hashlib.sha256(b'done\\n').hexdigest()}]}, "
                               "open('result-manifest.json', 'w'))\n";
    profile.s3_bucket = stand_in::AWS_WORKER_BUCKET;
    AwsS3Workspace workspace(factory);
    shared_aws().set_settings(Json::object({{"owner", Json("123456789012")}, {"run_commands", Json(true)}}));
    struct Case {
        std::string name;
        bool wrong_manifest;
        JobState state;
        std::int64_t exit_code;
        std::string line;  // among the job's log lines
    };
    const Case cases[] = {
        {"its stage runs", false, JobState::succeeded, 0, "working in the container"},
        {"a manifest digest that is not the stage's", true, JobState::failed, 70,
         "Quvela cloud entrypoint failed (CloudStageError)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JobBundle bundle = compute::testing::script_bundle(home.path() / "bundles", script);
        const CloudStage stage = run(workspace.stage_bundle(bundle, profile, Uuid::random_v4()));
        // What stands before the bare "--" is for the entrypoint: where the stage is, which digest
        // its manifest must have and who owns the bucket. What follows is the command to run once
        // the stage is accepted.
        std::vector<std::string> argv = {"/opt/quvela/bin/quvela-cloud-entrypoint", "--stage-uri", stage.uri,
                                         "--manifest-sha256",
                                         c.wrong_manifest ? sha256_hex("other") : stage.manifest_sha256,
                                         "--expected-bucket-owner", "123456789012", "--", "python3",
                                         "workflow/entrypoint.py"};
        JsonArray command;
        for (const auto& word : argv) command.emplace_back(word);
        // Comes after staging, so the uploads of the bundle are not in the log that is examined
        // below.
        shared_aws().server->clear_requests();
        const std::string id = submit(request("worker-" + Uuid::random_v4().str().substr(0, 8))
                                          .with("containerOverrides", Json::object({{"command", Json(command)}})),
                                      "key-" + Uuid::random_v4().str());
        ManagedBatchSnapshot snapshot;
        // Longer than the default wait, as a real worker process has to start, fetch the stage,
        // run Python and upload the results.
        ASSERT_TRUE(quvela::testing::eventually([&] {
            snapshot = run(gateway.status(profile, id));
            return snapshot.exit_code.has_value();
        }, std::chrono::seconds(120)));
        EXPECT_EQ(snapshot.state, c.state);
        EXPECT_EQ(snapshot.exit_code, c.exit_code);
        std::vector<std::string> lines;
        for (const auto& event : run(gateway.events(profile, id, Nat(0))))
            if (event.kind == BackendEventKind::stdout_text) lines.push_back(event.message);
        EXPECT_THAT(lines, ::testing::Contains(c.line));

        // The worker's requests: to the bucket's production host, signed
        // with the key the container endpoint handed out.
        int worker_requests = 0, credential_reads = 0;
        for (const Json& entry : shared_aws().server->requests()) {
            std::string host, authorization;
            for (const Json& pair : entry.at("headers").as_array()) {
                const std::string name = text::ascii_lower(pair.at(0).as_string());
                if (name == "host") host = pair.at(1).as_string();
                if (name == "authorization") authorization = pair.at(1).as_string();
            }
            // Counted before the filter below, which passes over requests that do not name the
            // stage. The path holds the job's id, so only this job's reads count.
            credential_reads += entry.at("path").as_string() == "/_batch/credentials/" + id;
            // The control plane's client wrote the stage; only the worker reads it.
            if (entry.at("method").as_string() != "GET" ||
                entry.at("path").as_string().find(stage.id.str()) == std::string::npos)
                continue;
            EXPECT_EQ(host, std::string(stand_in::AWS_WORKER_BUCKET) + ".s3.us-east-1.amazonaws.com");
            ++worker_requests;
            EXPECT_THAT(authorization, ::testing::HasSubstr(std::string("Credential=") + stand_in::AWS_TEST_ACCESS_KEY));
        }
        // The checks on host and signature sit inside the loop and would pass unseen if no request
        // matched, so at least one is required.
        EXPECT_GT(worker_requests, 0);
        // One read means the worker keeps the credentials it was given for all its S3 requests.
        // The failing case needs them too, since it has to fetch the manifest to compare its
        // digest.
        EXPECT_EQ(credential_reads, 1);
        EXPECT_EQ(shared_aws().host_map->queries_received(), 0);
        if (c.state == JobState::succeeded) {
            std::string out;
            EXPECT_NO_THROW(out = factory->s3(profile)->get_object(
                                {profile.s3_bucket, std::nullopt},
                                stage.uri.substr(std::string("s3://").size() + profile.s3_bucket.size() + 1) +
                                    "/outputs/out.txt"));
            EXPECT_EQ(out, "done\n");
        }
    }
}

TEST_F(AwsBatch, DiscoveryReportsQueuesAcceleratorsAndWarnings) {
    struct Case {
        std::string name;
        Json queues;
        Json definitions;
        std::vector<std::string> warnings;
        std::vector<std::string> accelerators;
    };
    // The name is left empty because the random queue name is filled in for each case below.
    const Json good_queue = Json::object({{"jobQueueName", Json("")}, {"state", Json("ENABLED")}, {"status", Json("VALID")}});
    // The gateway reports an accelerator for the GPU entry among the container's resource
    // requirements; the EC2 definition has no such entry and so gives none.
    const Json gpu_definition = Json::object(
        {{"jobDefinitionName", Json("quvela-runtime:1")}, {"status", Json("ACTIVE")},
         {"platformCapabilities", Json::array({Json("FARGATE")})},
         {"containerProperties", Json::object({{"resourceRequirements",
                                                Json::array({Json::object({{"type", Json("GPU")}, {"value", Json("1")}})})}})}});
    const Json ec2_definition = Json::object({{"jobDefinitionName", Json("quvela-runtime:1")}, {"status", Json("ACTIVE")},
                                              {"platformCapabilities", Json::array({Json("EC2")})}});
    // Missing, disabled or mismatched resources are reported as warnings, not thrown, so one
    // discovery can name a queue problem and a definition problem together.
    const Case cases[] = {
        {"all well", Json::array({good_queue}), Json::array({gpu_definition}), {}, {"GPU"}},
        {"nothing found", Json::array(), Json::array(),
         {"AWS Batch job queue was not found in the configured region.",
          "AWS Batch job definition was not found or is not active."},
         {}},
        {"a disabled queue and another platform",
         Json::array({good_queue.with("state", Json("DISABLED"))}), Json::array({ec2_definition}),
         {"AWS Batch job queue is not ENABLED and VALID.",
          "AWS Batch job definition does not list the platform capability FARGATE; jobs run with the definition's own."},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonArray queues;
        for (const auto& q : c.queues.as_array()) queues.push_back(q.with("jobQueueName", Json(queue)));
        // Replaces what SetUp registered, which is how the second case comes to have neither queue
        // nor definition.
        control("/_batch/queues", Json::object({{"queues", Json(queues)}, {"definitions", c.definitions}}));
        ManagedBatchDiscovery found = run(gateway.discover(profile));
        EXPECT_EQ(found.provider, "AWS Batch");
        EXPECT_EQ(found.warnings, c.warnings);
        EXPECT_EQ(found.accelerators, c.accelerators);
        // A disabled queue is still listed along with its warning; only a queue that does not
        // exist is left out.
        EXPECT_EQ(found.queues.size(), c.queues.size());
    }
}

}  // namespace
}  // namespace quvela::compute::cloud::aws
