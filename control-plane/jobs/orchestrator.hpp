// The Orchestrator drives a persisted job through a compute backend: it
// validates the target profile, binds the run to an attempt, stages the
// compiled bundle, submits it, records the provider identity, watches the
// provider's event stream and verifies a successful result before the job
// may succeed. It also recovers interrupted stagings and finalisations,
// reconnects monitors after a restart, cancels, and stops its monitors on
// shutdown without touching provider jobs. Everything runs on one event loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "compute/protocol/contract.hpp"
#include "domain/records.hpp"
#include "core/errors.hpp"
#include "jobs/collaborators.hpp"
#include "core/sleep.hpp"
#include "core/uuid.hpp"

namespace quvela::persistence {
class SQLiteRepository;
}

namespace quvela::jobs {

namespace asio = boost::asio;

// The stored text of a failure: "<prefix>: <redacted text>" for an error
// whose text was written for users (an OrchestrationError, a ShownError such
// as a provider's refusal), "<prefix> (<kind name>)." for any other error.
std::string safe_failure_message(std::string_view prefix, const std::exception_ptr& error);

// The attempt idempotency key "job:<job>:profile:<profile>:attempt:<n>".
std::string attempt_idempotency_key(const Uuid& job_id, const Uuid& profile_id, std::int64_t attempt_number);

struct OrchestratorOptions {
    // A monitor whose backend failed waits this long before it records the
    // failure: when the control plane stops, the backends' child processes
    // die with it, and the stop must be noticed before their errors are
    // taken for job failures.
    Duration stop_grace{1000};
    Sleep sleep = timer_sleep();
    // A provider's events are stored at most this many to a transaction,
    // with the loop free to run other work between two transactions, so
    // that a chatty job cannot hold up HTTP answers or lease renewals.
    std::size_t event_batch_size = 512;
    // Fewer go to one transaction while one takes longer than this (a busy
    // machine, a slow disk), more again once they are quick.
    Duration event_batch_time{20};
    // A cancel request that did not reach the provider is sent again, first
    // after this long, then after twice as long each time up to the last.
    Duration cancel_retry_first{2000};
    Duration cancel_retry_last{120000};
    // How long a cancel that answers a request waits for the job's end
    // before it answers with the job as it stands (canceling).
    Duration cancel_answer_limit{15000};
};

// How long cancel waits: until the job's monitor has ended (the worker's
// reconnection of a canceling job), or at most the answer limit (a request
// that must be answered).
enum class CancelWait { until_monitor_ends, within_answer_limit };

class Orchestrator {
public:
    // Creates the artifact root (absolute and resolved) with its parents.
    Orchestrator(persistence::SQLiteRepository& repository, BundleBuild bundle_builder, BackendMap backends,
                 std::filesystem::path artifact_root, OrchestratorOptions options = {});
    ~Orchestrator();
    Orchestrator(const Orchestrator&) = delete;
    Orchestrator& operator=(const Orchestrator&) = delete;

    // Validating job -> submitted, with its monitor started. `lease_owner`
    // given: the move to staging needs that owner's unexpired lease.
    asio::awaitable<domain::JobAttempt> launch(Uuid job_id, Uuid profile_id,
                                               std::optional<std::string> lease_owner = std::nullopt);
    // A job left in staging by a crash: restores or redoes its submission.
    asio::awaitable<domain::JobAttempt> resume_staging(Uuid job_id,
                                                       std::optional<std::string> lease_owner = std::nullopt);
    // Reconnects the monitor of a job at a provider after a restart, from
    // the attempt's stored cursor; completes an interrupted finalisation.
    asio::awaitable<domain::JobAttempt> resume(Uuid job_id);
    // A job left in canceling whose latest attempt never had its provider
    // submission stored (cancelled while staging, then the control plane
    // stopped before the submission was recorded). When the backend still
    // finds a provider job started for the attempt, it is recorded on the
    // attempt and false is returned: the job is then resumed and cancelled
    // like any other. When nothing was started, the job is moved to canceled
    // and true is returned. False, touching nothing, for any other job.
    asio::awaitable<bool> finish_unsubmitted_cancel(Uuid job_id);
    // Moves the job to canceling and asks its provider to stop it, again
    // and again while the request does not reach the provider (each failure
    // an event); returns the job once its monitor has ended or, with
    // within_answer_limit, when the limit has passed, whichever is first.
    asio::awaitable<domain::Job> cancel(Uuid job_id, CancelWait wait = CancelWait::until_monitor_ends);
    // Awaits the job's monitor, if any (its error is raised), then reads the job.
    asio::awaitable<domain::Job> wait(Uuid job_id);
    // Ends every monitor without recording anything; provider jobs, attempts
    // and job states are left as they are.
    asio::awaitable<void> shutdown();
    // Marks the stop as begun (callable from a signal handler on the loop):
    // from now on no monitor records a failure.
    void begin_shutdown() noexcept;
    bool stopping() const noexcept;

    bool has_monitor(const Uuid& job_id) const;
    bool has_active_submission(const Uuid& job_id) const;
    const std::filesystem::path& artifact_root() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quvela::jobs
