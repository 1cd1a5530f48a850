// Cancel and retry over HTTP of a job that really runs on this computer:
// the assembled service with its orchestrator and lease worker (woken by
// the routes that make a job claimable), the local backend with the real
// program as its detached supervisor, and a job script that runs until it
// is stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include "compute/protocol/contract_records.hpp"
#include "compute/local/local_backend.hpp"
#include "jobs/orchestrator.hpp"
#include "support/api/route_fixture.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/eventually.hpp"
#include "support/programs.hpp"

namespace quvela::api {
namespace {

namespace fs = std::filesystem;
using namespace domain;
using namespace std::chrono_literals;
using testing::Reply;
using testing::RouteTest;

using quvela::testing::control_plane_program;

std::string state_of(const Reply& reply) { return parse_json(reply.body).find("state")->as_string(); }

class LiveCancel : public RouteTest {
protected:
    void SetUp() override {
        start([this](AppOptions& options) {
            options.enable_worker = true;
            // Idle for an hour between looks: the submit and the retry must
            // wake the worker for their jobs to start.
            options.worker_idle_seconds = 3600;
            options.compute_backends = BackendMap{
                {ComputeBackendType::local,
                 std::make_shared<compute::local::LocalBackend>(
                     compute::local::LocalBackend::Settings{.work_root = data_ / "local-jobs",
                                                            .supervisor_program = control_plane_program()})}};
            options.job_bundle_builder = [this](const RunSpec& run_spec) { return bundle(run_spec); };
        });
    }

    // Every bundle runs a script that says it started and then waits; the
    // first one also ignores SIGTERM, so that its cancellation lasts until
    // the supervisor's SIGKILL about five seconds later.
    compute::JobBundle bundle(const RunSpec& run_spec) {
        const int n = ++builds_;
        std::string script = "import signal, time\n";
        if (n == 1) script += "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n";
        script += "print('started', flush=True)\ntime.sleep(120)\n";
        compute::JobBundle b =
            compute::testing::script_bundle(data_ / "test-bundles" / std::to_string(n), script);
        // The orchestrator stages a bundle of the job's own run.
        b.run_spec_id = run_spec.id;
        return build(b);
    }

    ComputeProfile profile() {
        ComputeProfile p;
        p.name = "this computer";
        p.backend_type = ComputeBackendType::local;
        p.config = Json::object({{"scientific_python", Json("/usr/bin/python3")}});
        p = build(p);
        store_->save_compute_profile(p);
        return p;
    }

    // A job whose script has printed its first line.
    bool started(const Uuid& job_id, std::size_t attempts) {
        if (store_->list_attempts(job_id).size() != attempts) return false;
        Job job = *store_->get_job(job_id);
        if (job.state != JobState::running) return false;
        std::size_t seen = 0;
        for (const JobEvent& e : store_->list_events(job_id)) seen += e.message == "started";
        return seen == attempts;
    }

    std::vector<std::string> messages_since(const Uuid& job_id, std::size_t from) {
        std::vector<JobEvent> events = store_->list_events(job_id);
        std::vector<std::string> out;
        for (std::size_t i = from; i < events.size(); ++i) out.push_back(events[i].message);
        return out;
    }

    std::atomic<int> builds_{0};
};

TEST_F(LiveCancel, RunningJobIsCanceledAtItsProviderThenRetried) {
    Project p = project();
    ComputeProfile local = profile();
    Reply created = post("/api/v1/jobs", R"({"project_id":")" + p.id.str() +
                                             R"(","workflow_id":"protein.basic_md","mode":"demo",)"
                                             R"("inputs":[{"logical_name":"structure","uri":"pdb:1AKI"}]})");
    ASSERT_EQ(created.status, 201) << created.body;
    const Uuid job_id = *Uuid::parse(parse_json(created.body).find("job")->find("id")->as_string());
    const std::string job = "/api/v1/jobs/" + job_id.str();
    const std::string submit_body = R"({"profile_id":")" + local.id.str() + R"("})";
    ASSERT_EQ(post(job + "/submit", submit_body).status, 200);
    ASSERT_TRUE(quvela::testing::eventually([&] { return started(job_id, 1); })) << get(job + "/events").body;
    ASSERT_TRUE(app_->state().orchestrator->has_active_submission(job_id));
    const std::size_t before = store_->list_events(job_id).size();

    // The first cancel is held until the provider has ended the job; a
    // second one meanwhile finds it canceling, writes nothing of its own
    // and is held as well.
    auto first = std::async(std::launch::async, [&] { return post(job + "/cancel"); });
    ASSERT_TRUE(quvela::testing::eventually([&] { return store_->get_job(job_id)->state == JobState::canceling; }));
    auto second = std::async(std::launch::async, [&] { return post(job + "/cancel"); });
    EXPECT_EQ(first.wait_for(1s), std::future_status::timeout) << "the answer came before the provider's end";
    Reply first_reply = first.get();
    Reply second_reply = second.get();
    ASSERT_EQ(first_reply.status, 200) << first_reply.body;
    ASSERT_EQ(second_reply.status, 200) << second_reply.body;
    EXPECT_EQ(state_of(first_reply), "canceled");
    EXPECT_EQ(state_of(second_reply), "canceled");
    std::vector<std::string> added = messages_since(job_id, before);
    std::vector<JobEvent> events_after = store_->list_events(job_id);
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(added.front(), "Cancellation requested.");
    EXPECT_EQ(std::count(added.begin(), added.end(), "Cancellation requested."), 1);
    EXPECT_TRUE(std::any_of(events_after.begin(), events_after.end(),
                            [](const JobEvent& e) { return e.state == JobState::canceled; }));
    EXPECT_FALSE(app_->state().orchestrator->has_active_submission(job_id));

    // Canceled now: a further cancel answers it unchanged; the submission
    // cannot be repeated, a retry reopens it for a second attempt.
    const std::size_t settled = store_->list_events(job_id).size();
    Reply again = post(job + "/cancel");
    EXPECT_EQ(state_of(again), "canceled");
    EXPECT_EQ(store_->list_events(job_id).size(), settled);
    EXPECT_EQ(post(job + "/submit", submit_body).body, R"({"detail":"Cannot submit a canceled job."})");
    Reply retried = post(job + "/retry", "{}");
    ASSERT_EQ(retried.status, 200) << retried.body;
    EXPECT_EQ(state_of(retried), "validating");
    ASSERT_TRUE(quvela::testing::eventually([&] { return started(job_id, 2); })) << get(job + "/events").body;
    Json attempts = parse_json(get(job + "/attempts").body);
    ASSERT_EQ(attempts.as_array().size(), 2u);
    EXPECT_EQ(attempts.as_array()[1].find("attempt_number")->as_int64(), 2);

    // The second attempt's job takes SIGTERM: its cancel ends promptly.
    Reply last = post(job + "/cancel");
    ASSERT_EQ(last.status, 200) << last.body;
    EXPECT_EQ(state_of(last), "canceled");
}

}  // namespace
}  // namespace quvela::api
