// The application's lifespan with the real orchestrator and lease worker: a
// job left at a provider by the previous run is reconnected at start-up, and
// stopping ends its monitor quickly without touching the job or cancelling
// it at the provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "api/app.hpp"
#include "api/server.hpp"
#include "compute/protocol/contract.hpp"
#include "jobs/orchestrator.hpp"
#include "persistence/repository.hpp"
#include "support/api/http_client.hpp"
#include "support/api/server_thread.hpp"
#include "support/api/token.hpp"
#include "support/compute/unused_backend.hpp"
#include "support/temp_dir.hpp"

namespace quvela::api {
namespace {

using domain::JobState;

using testing::TEST_TOKEN;

// A provider whose job runs until someone cancels it.
class EndlessProvider : public compute::testing::UnusedBackend {
public:
    // The counters are atomic because the application raises them while the test body polls and
    // reads them from its own thread.
    std::atomic<int> restored{0};
    std::atomic<int> streaming{0};
    std::atomic<int> stream_ends{0};
    std::atomic<int> cancels{0};

    asio::awaitable<compute::ValidationReport> validate_profile(domain::ComputeProfile) override {
        co_return compute::ValidationReport{};
    }
    // The count is the only effect. The test expects exactly one restore for the one job left
    // behind, so reconnecting twice would show.
    asio::awaitable<void> restore_submission(compute::Submission, domain::ComputeProfile) override {
        ++restored;
        co_return;
    }
    asio::awaitable<void> stream_events(compute::Submission, Integer,
                                        compute::EventSink) override {
        ++streaming;
        // An expiry at the clock's maximum never arrives, so only cancellation or destruction of
        // the coroutine can end the stream.
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        // The destructor counts the end of the stream however the coroutine is left, by an
        // exception from the wait or by destruction of its frame. It must be declared before the
        // wait, and it refers to a member, so the provider has to outlive the stream.
        struct Count {
            std::atomic<int>& ends;
            ~Count() { ++ends; }
        } count{stream_ends};
        co_await forever.async_wait(asio::use_awaitable);
    }
    // With no co_await or co_return this is an ordinary function, so the count rises at the call
    // itself, not when the result is awaited. unused() must not return, as the body has no return
    // statement.
    asio::awaitable<compute::CancelResult> cancel(compute::Submission) override {
        ++cancels;
        unused();
    }
};

// A job that the previous run left running at the provider.
domain::Job job_at_provider(persistence::SQLiteRepository& store) {
    // The project and the profile are saved first because the job, its transition and its attempt
    // refer to their ids.
    domain::Project project;
    project.name = "Lifespan";
    project = domain::build(project);
    store.save_project(project);
    domain::ComputeProfile profile;
    profile.name = "remote workstation";
    profile.backend_type = domain::ComputeBackendType::ssh;
    profile = domain::build(profile);
    store.save_compute_profile(profile);

    domain::RunSpec run_spec;
    run_spec.project_id = project.id;
    run_spec.workflow_id = "protein.basic_md";
    run_spec.workflow_version = "0.1.0";
    domain::Job job = store.create_job(domain::build(run_spec));
    // The job passes through each state in turn, and job is replaced every time, so the function
    // returns it as running. The profile is attached only with the first transition.
    for (JobState state : {JobState::validating, JobState::staging, JobState::submitted, JobState::running}) {
        persistence::TransitionOptions options;
        options.event_kind = "state";
        if (state == JobState::validating) options.target_profile_id = profile.id;
        job = store.transition_job(job.id, state, options);
    }
    domain::JobAttempt attempt = store.create_attempt({.job_id = job.id,
                                                       .profile_id = profile.id,
                                                       .backend_type = domain::ComputeBackendType::ssh,
                                                       .idempotency_key = "job:lifespan:attempt:1",
                                                       .checkpoint_artifact_id = std::nullopt,
                                                       .checkpoint_sha256 = std::nullopt});
    // An attempt with a provider job id and a submission time stands for work already handed over,
    // which start-up has to reconnect instead of submitting again.
    persistence::AttemptProviderUpdate update;
    update.staged_job_id = Uuid::random_v4();
    update.provider_job_id = "provider-17";
    update.provider_state = "RUNNING";
    update.submitted_at = utc_now();
    store.update_attempt_provider(attempt.id, update);
    return job;
}

TEST(Lifespan, StopLeavesJobsAtProvidersAsTheyAre) {
    quvela::testing::TempDir dir;
    auto store = std::make_shared<persistence::SQLiteRepository>(dir / "quvela.db");
    const domain::Job job = job_at_provider(*store);
    // Counted after the set-up and before the application exists, so an event added by
    // reconnecting or by stopping would change the total.
    const std::size_t events_before = store->list_events(job.id).size();

    auto provider = std::make_shared<EndlessProvider>();
    AppOptions options;
    options.repository = store;
    options.launch_token = TEST_TOKEN;
    options.enable_worker = true;
    // The provider is registered under ssh, the type that the stored profile and attempt carry;
    // under another type the job would not find it.
    options.compute_backends = BackendMap{{domain::ComputeBackendType::ssh, provider}};
    auto app = create_app(std::move(options));
    ASSERT_TRUE(app->state().orchestrator);
    ASSERT_TRUE(app->state().worker);

    testing::ServerThread server(*app);
    // Waits at most 500 times 10 ms, about 5 s, and leaves as soon as the stream opens. On a
    // timeout the expectations below report the failure.
    for (int i = 0; i < 500 && provider->streaming == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(provider->restored, 1);
    EXPECT_EQ(provider->streaming, 1);
    // Asked while the stream is still suspended, so a monitor that blocked the server would be
    // noticed here.
    testing::Reply ready =
        testing::request(server.port(), "GET", "/api/v1/health/ready", testing::auth());
    EXPECT_EQ(ready.status, 200) << ready.body;

    // The stream cannot finish by itself, so stopping within 2 s requires that its monitor is
    // ended actively. The steady clock keeps the measurement free of changes to the system time.
    auto started = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(app->worker_task_ended());
    EXPECT_EQ(provider->stream_ends, 1);
    // Together with the stored state and the event count below, this shows that only the local
    // monitor ended: no cancel reached the provider, and the job's record stayed as it was.
    EXPECT_EQ(provider->cancels, 0);
    EXPECT_FALSE(app->state().orchestrator->has_monitor(job.id));
    EXPECT_EQ(store->get_job(job.id)->state, JobState::running);
    EXPECT_EQ(store->list_events(job.id).size(), events_before);
}

}  // namespace
}  // namespace quvela::api
