// Cancel of a long local job through the backend while its events are
// stored: the job's whole process group ends, grandchildren included, also
// when it ignores SIGTERM (then about 5 s later).
#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "compute/local/supervisor_files.hpp"
#include "support/local/execution.hpp"
#include "support/process_group.hpp"
#include "support/temp_dir.hpp"

namespace quvela::e2e {
namespace {

using namespace std::chrono_literals;
using domain::JobState;

// Runs a Python script with a sleep child as a local job, cancels it once its output is stored,
// and checks that no process is left. One event loop drives two coroutines: one pumps events into
// the store, the other waits there for "started" and then cancels. gone takes the state letter two
// places after the last ')', since a command name may itself contain one: "123 (sleep) Z 1" is a
// zombie and counts as gone, as does a missing file, which reads as empty.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    return text.empty() || close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

using quvela::testing::group_gone;

TEST(LocalCancel, EndsTheJobsWholeProcessGroup) {
    // exit_code is the negated signal number, -15 for SIGTERM and -9 for SIGKILL. at_least is
    // inclusive and below exclusive; 4800ms leaves a little slack under the 5 s grace time.
    struct Case {
        const char* name;
        bool ignore_sigterm;
        std::int64_t exit_code;
        std::chrono::milliseconds at_least, below;
    } cases[] = {{"script and its sleep", false, -SIGTERM, 0ms, 3s},
                 {"both ignoring SIGTERM", true, -SIGKILL, 4800ms, 9s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        persistence::SQLiteRepository store(dir / "quvela.db");
        domain::ComputeProfile profile = local_profile();
        store.save_compute_profile(profile);
        SubmittedJob submitted = submitted_job(store, profile);
        std::string script = "import signal, subprocess, time\n";
        // Must come before Popen: an ignored signal stays ignored across fork and exec, so sleep
        // ignores SIGTERM too.
        if (c.ignore_sigterm) script += "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n";
        // The pid file is written before "started" is printed, so it exists once that event is
        // seen. Without flush the line would sit in Python's buffer. Both sleeps far outlast the 9
        // s bound, so a natural end cannot pass for a cancel.
        script += "p = subprocess.Popen(['sleep', '60'])\n"
                  "open('grandchild', 'w').write(str(p.pid))\n"
                  "print('started', flush=True)\n"
                  "time.sleep(60)\n";
        compute::JobBundle bundle = script_bundle(dir / "bundles", script);
        auto backend = local_backend(dir.path());
        asio::io_context loop;
        compute::StagedJob staged = run(loop, backend->stage(bundle, profile));
        compute::Submission submission = run(loop, backend->submit(staged, profile));
        record_submission(store, submitted.attempt, submission);

        auto monitor = asio::co_spawn(
            loop, pump_events(*backend, store, submission, submitted.job.id, submitted.attempt.id, Nat()),
            asio::use_future);
        std::chrono::steady_clock::duration took{};
        // The coroutine uses captures that live in this lambda object, so it has to stay a named
        // local that outlives loop.run().
        auto cancel_when_started = [&]() -> asio::awaitable<compute::CancelResult> {
            asio::steady_timer timer(loop);
            auto started = [&] {
                for (const domain::JobEvent& e : provider_events(store, submitted.job.id))
                    if (e.message == "started") return true;
                return false;
            };
            // Waits on a timer, not a blocking sleep, because the event pump needs the same thread
            // to store "started".
            while (!started()) {
                timer.expires_after(20ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            auto begin = std::chrono::steady_clock::now();
            compute::CancelResult result = co_await backend->cancel(submission);
            took = std::chrono::steady_clock::now() - begin;
            co_return result;
        };
        auto canceled = asio::co_spawn(loop, cancel_when_started(), asio::use_future);
        // The earlier runs leave the loop stopped, and without restart() run() would return at
        // once. It then returns when both coroutines have ended, so the get() calls need not wait.
        loop.restart();
        loop.run();
        monitor.get();
        compute::CancelResult result = canceled.get();

        EXPECT_TRUE(result.accepted);
        EXPECT_TRUE(result.confirmed);
        EXPECT_EQ(result.status.state, JobState::canceled);
        EXPECT_EQ(result.status.exit_code, c.exit_code);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        fs::path stage(staged.staged_root);
        Json status = parse_json(files::read_file(stage / compute::local::STATUS_FILE));
        EXPECT_TRUE(group_gone(static_cast<pid_t>(status.at("child_pid").as_int64())));
        EXPECT_TRUE(gone(std::stoi(files::read_file(stage / "grandchild"))));

        std::vector<std::string> tail;
        std::vector<domain::JobEvent> events = provider_events(store, submitted.job.id);
        // Takes the last three messages: 5 events start at index 2. With fewer than three it
        // starts at 0, as the unsigned subtraction would wrap.
        for (std::size_t i = events.size() >= 3 ? events.size() - 3 : 0; i < events.size(); ++i)
            tail.push_back(events[i].message);
        EXPECT_EQ(tail, (std::vector<std::string>{"started", "Cancellation requested",
                                                  "Process exited with code " + std::to_string(c.exit_code)}));
        EXPECT_EQ(events.back().state, JobState::canceled);
        EXPECT_EQ(store.get_job(submitted.job.id)->state, JobState::canceled);
    }
}

}  // namespace
}  // namespace quvela::e2e
