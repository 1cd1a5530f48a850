// A provider's events on their way into the store, with the real program as
// supervisor, real SQLite files and the real worker: a chatty job's backlog
// beside a job whose staging is recovered under a short lease, a backlog cut
// off by a stop and read on by the next control plane, and runs whose
// supervisor ended between its final status and its final event.
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "compute/local/supervisor_files.hpp"
#include "domain/state_machine.hpp"
#include "jobs/orchestrator.hpp"
#include "jobs/worker.hpp"
#include "support/eventually.hpp"
#include "support/local/execution.hpp"
#include "support/temp_dir.hpp"
#include "support/workflows/runs.hpp"
#include "workflows/bundle_builder.hpp"

namespace quvela::e2e {
namespace {

using namespace std::chrono_literals;
using domain::JobState;

// A data directory in memory where there is one: the supervisor syncs every
// journal line and the store every commit, and on a busy disk those syncs
// would be what a test of the event path measures.
class ScratchDir : public quvela::testing::TempDir {
public:
    ScratchDir() : TempDir(quvela::testing::memory_backed_root()) {}
};

std::string printer(int lines) {
    return "import sys\nfor i in range(" + std::to_string(lines) + "):\n    sys.stdout.write('line %d\\n' % i)\n";
}

// Waits until every supervisor under the data directory has published a
// terminal status.
void wait_for_runs_to_end(const fs::path& data) {
    const quvela::testing::Deadline deadline(120s);
    while (true) {
        bool running = false;
        for (const fs::directory_entry& stage : fs::directory_iterator(data / "local-jobs")) {
            const fs::path file = stage.path() / compute::local::STATUS_FILE;
            if (!fs::exists(file) ||
                !domain::is_terminal(*domain::enum_from_text<JobState>(
                    parse_json(files::read_file(file)).at("state").as_string())))
                running = true;
        }
        if (!running) return;
        if (deadline.passed()) throw std::runtime_error("the runs did not end");
        std::this_thread::sleep_for(20ms);
    }
}

// The chatty job launched by a first control plane, which stops before its
// monitor has read the output: the next start finds the whole backlog.
domain::Job chatty_job_left_with_a_backlog(const fs::path& data, const domain::RunSpec& spec,
                                           const domain::ComputeProfile& profile, int lines) {
    ControlPlane first(data, {{spec.id, printer(lines)}});
    first.store.save_compute_profile(profile);
    domain::Job job = first.validating(spec, profile);
    auto launch_then_stop = [&]() -> asio::awaitable<void> {
        co_await first.worker.run_once();
        co_await first.orchestrator.shutdown();
    };
    run(first.loop, launch_then_stop());
    wait_for_runs_to_end(data);
    return job;
}

// The printed lines among the job's stored events, in store order.
std::vector<std::string> stored_lines(const persistence::SQLiteRepository& store, const Uuid& job_id) {
    std::vector<std::string> out;
    for (const domain::JobEvent& e : provider_events(store, job_id))
        if (e.kind == "provider_stdout") out.push_back(e.message);
    return out;
}

void expect_every_line_once_in_order(const persistence::SQLiteRepository& store, const Uuid& job_id, int lines) {
    const std::vector<std::string> got = stored_lines(store, job_id);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(lines));
    for (int i = 0; i < lines; ++i)
        if (got[i] != "line " + std::to_string(i)) {
            ADD_FAILURE() << "stored line " << i << " is " << got[i];
            break;
        }
    const std::vector<domain::JobEvent> events = provider_events(store, job_id);
    for (std::size_t i = 0; i < events.size(); ++i)
        ASSERT_EQ(Nat::from_json(events[i].provider_payload.at("provider_sequence")), Nat(i + 1));
}

TEST(LocalEventPath, AChattyJobDoesNotLetTheLeaseOfAJobInStagingLapse) {
    constexpr int lines = 6000;
    ScratchDir dir;
    const domain::ComputeProfile profile = local_profile();
    const domain::RunSpec chatty_spec = workflows::testing::basic_md_run();
    const domain::Job chatty = chatty_job_left_with_a_backlog(dir.path(), chatty_spec, profile, lines);

    // A second job that was in staging when the program stopped.
    domain::Job staging;
    {
        persistence::SQLiteRepository store(dir / "quvela.db");
        staging = store.create_job(workflows::testing::basic_md_run());
        for (JobState s : {JobState::validating, JobState::staging})
            staging = store.transition_job(staging.id, s, {.event_kind = "state", .target_profile_id = profile.id});
        store.create_attempt({staging.id, profile.id, domain::ComputeBackendType::local,
                              "job:" + staging.id.str() + ":profile:" + profile.id.str() + ":attempt:1"});
    }

    // Its staging is recovered under a lease of 5 s, renewed on the loop,
    // while the chatty job's monitor stores the backlog on the same loop.
    ControlPlane next(dir.path(), {{chatty_spec.id, printer(lines)}}, {.lease_seconds = 5});
    bool done = false;
    std::chrono::steady_clock::duration longest_stall{};
    // How long the loop was held at most, for the log of a failing run.
    auto watch = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!done) {
            auto before = std::chrono::steady_clock::now();
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
            longest_stall = std::max(longest_stall, std::chrono::steady_clock::now() - before - 10ms);
        }
    };
    auto start = [&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await next.worker.reconcile_once(), 1);
        EXPECT_TRUE(co_await next.worker.run_once());
        co_await next.orchestrator.wait(staging.id);
        co_await next.orchestrator.wait(chatty.id);
        done = true;
    };
    asio::co_spawn(next.loop, watch(), asio::detached);
    run(next.loop, start());
    std::printf("longest hold of the loop: %.0f ms\n",
                std::chrono::duration<double, std::milli>(longest_stall).count());

    EXPECT_EQ(next.store.get_job(staging.id)->state, JobState::succeeded);
    for (const domain::JobEvent& e : next.store.list_events(staging.id)) {
        EXPECT_NE(e.kind, "orphan_cancel") << e.message;
        EXPECT_EQ(e.message.find("LeaseConflictError"), std::string::npos) << e.message;
    }
    expect_every_line_once_in_order(next.store, chatty.id, lines);
}

TEST(LocalEventPath, ABacklogCutOffByAStopIsStoredOnceWhenTheNextStartReadsOn) {
    constexpr int lines = 3000;
    ScratchDir dir;
    const domain::ComputeProfile profile = local_profile();
    const domain::RunSpec spec = workflows::testing::basic_md_run();
    const domain::Job job = chatty_job_left_with_a_backlog(dir.path(), spec, profile, lines);

    // The program stops while the monitor is in the middle of the backlog.
    Nat cursor_at_stop;
    {
        ControlPlane cut(dir.path(), {{spec.id, printer(lines)}}, {}, {.event_batch_size = 50});
        auto stop_midway = [&]() -> asio::awaitable<void> {
            co_await cut.orchestrator.resume(job.id);
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            while (cut.store.get_attempt(cut.store.list_attempts(job.id).at(0).id)->provider_event_cursor < Nat(100))
                co_await asio::post(executor, asio::use_awaitable);
            co_await cut.orchestrator.shutdown();
        };
        run(cut.loop, stop_midway());
        cursor_at_stop = cut.store.list_attempts(job.id).at(0).provider_event_cursor;
    }
    ASSERT_GE(cursor_at_stop, Nat(100));
    ASSERT_LT(cursor_at_stop, Nat(lines)) << "the stop came after the backlog";
    {
        persistence::SQLiteRepository store(dir / "quvela.db");
        const std::vector<std::string> so_far = stored_lines(store, job.id);
        ASSERT_FALSE(so_far.empty());
        EXPECT_EQ(so_far.back(), "line " + std::to_string(so_far.size() - 1));
    }

    ControlPlane next(dir.path(), {{spec.id, printer(lines)}});
    auto read_on = [&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await next.worker.reconcile_once(), 1);
        co_await next.orchestrator.wait(job.id);
    };
    run(next.loop, read_on());
    expect_every_line_once_in_order(next.store, job.id, lines);
    // Finalisation found no result manifest: the run ended, its job too.
    EXPECT_TRUE(domain::is_terminal(next.store.get_job(job.id)->state));
}

// Takes the final event out of every journal under the data directory, as a
// supervisor killed between its final status and its final event leaves it.
void drop_final_events(const fs::path& data) {
    for (const fs::directory_entry& stage : fs::directory_iterator(data / "local-jobs")) {
        const fs::path file = stage.path() / compute::local::EVENTS_FILE;
        std::string journal = files::read_file(file);
        journal.pop_back();
        journal.resize(journal.rfind('\n') + 1);
        ASSERT_EQ(journal.find("Process exited"), std::string::npos);
        files::write_atomic(file, journal);
    }
}

TEST(LocalEventPath, ARunWhoseFinalEventWasNeverWrittenEndsItsJob) {
    struct Case {
        const char* name;
        const char* script;
        bool canceled;
        JobState expected;
        const char* last_message;
    } cases[] = {
        {"failed run", "import sys\nprint('broken', flush=True)\nsys.exit(3)\n", false, JobState::failed,
         "Process exited with code 3"},
        {"canceled run", "import time\nprint('working', flush=True)\ntime.sleep(120)\n", true, JobState::canceled,
         "Process exited with code -15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const domain::ComputeProfile profile = local_profile();
        const domain::RunSpec spec = workflows::testing::basic_md_run();
        domain::Job job;
        {
            ControlPlane first(dir.path(), {{spec.id, c.script}});
            first.store.save_compute_profile(profile);
            job = first.validating(spec, profile);
            auto launch_then_stop = [&]() -> asio::awaitable<void> {
                co_await first.worker.run_once();
                co_await first.orchestrator.shutdown();
            };
            run(first.loop, launch_then_stop());
            if (c.canceled) {
                // Cancelled through the service just before the program stopped.
                std::ofstream(fs::directory_iterator(dir / "local-jobs")->path() / compute::local::CANCEL_FILE);
                first.store.transition_job(job.id, JobState::canceling,
                                           {.event_kind = "state", .event_message = "Cancellation requested."});
            }
        }
        wait_for_runs_to_end(dir.path());
        drop_final_events(dir.path());

        ControlPlane next(dir.path(), {{spec.id, c.script}});
        auto reconnect = [&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await next.worker.reconcile_once(), 1);
            co_await next.worker.settle();
            co_await next.orchestrator.wait(job.id);
        };
        run(next.loop, reconnect());
        EXPECT_EQ(next.store.get_job(job.id)->state, c.expected);
        const std::vector<domain::JobEvent> events = provider_events(next.store, job.id);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().message, c.last_message);
        EXPECT_EQ(events.back().state, c.expected);
    }
}

}  // namespace
}  // namespace quvela::e2e
