// The control-plane process is killed while a local job runs; a new process
// finds the detached supervisor again through its files and the store, and
// the job's events end up complete, in order, none twice.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/process.hpp"
#include "support/eventually.hpp"
#include "support/local/execution.hpp"
#include "support/temp_dir.hpp"

namespace quvela::e2e {
namespace {

using namespace std::chrono_literals;
using domain::JobState;

constexpr int LINES = 30;

std::string slow_printer() {
    return "import time\n"
           "for i in range(1, " + std::to_string(LINES + 1) + "):\n"
           "    print('line %d' % i, flush=True)\n"
           "    time.sleep(0.05)\n";
}

std::string restart_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

// The control-plane half, run in a process of its own by the test below:
// stages and submits the bundle, records the submission on the attempt and
// stores the run's events until it is killed.
TEST(LocalRestart, DISABLED_ControlPlaneProcess) {
    fs::path data = restart_env("QUVELA_E2E_DATA_DIR");
    persistence::SQLiteRepository store(data / "quvela.db");
    auto attempt = store.get_attempt(Uuid::parse_or_throw(restart_env("QUVELA_E2E_ATTEMPT")));
    ASSERT_TRUE(attempt);
    domain::ComputeProfile profile = *store.get_compute_profile(attempt->profile_id);
    compute::JobBundle bundle = domain::read<compute::JobBundle>(parse_json(files::read_file(data / "bundle.json")));
    auto backend = local_backend(data);
    asio::io_context loop;
    compute::StagedJob staged = run(loop, backend->stage(bundle, profile));
    compute::Submission submission = run(loop, backend->submit(staged, profile));
    record_submission(store, *attempt, submission);
    run(loop, pump_events(*backend, store, submission, attempt->job_id, attempt->id, Nat()));
}

TEST(LocalRestart, KilledControlPlaneReconnectsAndStoresEveryEventOnce) {
    testing::TempDir dir;
    const fs::path data = dir.path();
    persistence::SQLiteRepository store(data / "quvela.db");
    domain::ComputeProfile profile = local_profile();
    store.save_compute_profile(profile);
    SubmittedJob submitted = submitted_job(store, profile);
    compute::JobBundle bundle = script_bundle(data / "bundles", slow_printer());
    files::write_atomic(data / "bundle.json", write_json(domain::to_json(bundle)));

    process::Options o;
    o.executable = fs::read_symlink("/proc/self/exe").string();
    o.arguments = {"--gtest_filter=LocalRestart.DISABLED_ControlPlaneProcess", "--gtest_also_run_disabled_tests"};
    o.environment = process::inherited_environment();
    process::set_variable(*o.environment, "QUVELA_E2E_DATA_DIR", data.string());
    process::set_variable(*o.environment, "QUVELA_E2E_ATTEMPT", submitted.attempt.id.str());
    o.standard_output = process::Stream::file(data / "control-plane.log");
    o.standard_error = process::Stream::merged();
    o.grouping = process::Grouping::process_group;
    process::Child control_plane = process::Child::spawn(o);

    // Killed once a few lines are stored: mid-run, the supervisor going on.
    const quvela::testing::Deadline deadline(60s);
    while (provider_events(store, submitted.job.id).size() < 6) {
        ASSERT_FALSE(deadline.passed()) << files::read_file(data / "control-plane.log");
        ASSERT_FALSE(control_plane.try_wait()) << files::read_file(data / "control-plane.log");
        std::this_thread::sleep_for(20ms);
    }
    control_plane.kill_and_reap();
    const std::size_t stored_before = provider_events(store, submitted.job.id).size();
    ASSERT_LT(stored_before, static_cast<std::size_t>(LINES)) << "the run ended before the kill";

    // A new process: nothing in memory but what the store and the stage hold.
    domain::JobAttempt attempt = *store.get_attempt(submitted.attempt.id);
    compute::Submission submission = submission_of(attempt);
    auto backend = local_backend(data);
    asio::io_context loop;
    run(loop, backend->restore_submission(submission, profile));
    run(loop, pump_events(*backend, store, submission, submitted.job.id, attempt.id, attempt.provider_event_cursor));
    // A monitor started again after the end replays nothing.
    run(loop, pump_events(*backend, store, submission, submitted.job.id, attempt.id, Nat()));

    std::vector<domain::JobEvent> events = provider_events(store, submitted.job.id);
    std::vector<std::string> expected{"Detached process submitted", "Detached process running"};
    for (int i = 1; i <= LINES; ++i) expected.push_back("line " + std::to_string(i));
    expected.push_back("Process exited with code 0");
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < events.size(); ++i) {
        messages.push_back(events[i].message);
        EXPECT_EQ(Nat::from_json(*events[i].provider_payload.find("provider_sequence")), Nat(i + 1));
    }
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(store.get_job(submitted.job.id)->state, JobState::running);
    EXPECT_EQ(store.get_attempt(attempt.id)->provider_event_cursor, Nat(expected.size()));
}

}  // namespace
}  // namespace quvela::e2e
