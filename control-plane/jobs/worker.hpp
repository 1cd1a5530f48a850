// The lease worker: one task for the server's lifetime that reconnects the
// monitors of jobs already at a provider, then claims the oldest job waiting
// in validating or staging under a lease in the store, hands it to the
// Orchestrator to launch or to recover, and releases the lease: one job at a
// time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "jobs/orchestrator.hpp"
#include "core/sleep.hpp"
#include "core/stop_event.hpp"

namespace quvela::persistence {
class SQLiteRepository;
}

namespace quvela::jobs {

struct WorkerOptions {
    // Default: "worker-" and a random UUID.
    std::optional<std::string> owner;
    std::int64_t lease_seconds = 60;
    // While a claimed job is being launched its lease is renewed this often
    // (default: a third of the lease), so that a long build or upload does
    // not lose the job to an expired lease.
    std::optional<Duration> renew_every;
    Sleep sleep = timer_sleep();
};

class OrchestrationWorker {
public:
    // Refuses an owner outside 1-255 characters and lease seconds below 1.
    OrchestrationWorker(persistence::SQLiteRepository& repository, Orchestrator& orchestrator,
                        WorkerOptions options = {});
    ~OrchestrationWorker();
    OrchestrationWorker(const OrchestrationWorker&) = delete;
    OrchestrationWorker& operator=(const OrchestrationWorker&) = delete;

    const std::string& owner() const;
    std::int64_t lease_seconds() const;

    // True when a job was claimed, whatever became of it; false when none
    // was claimable.
    asio::awaitable<bool> run_once();
    // Reconnects, once per worker, the monitors of the newest 1000 jobs that
    // are at a provider; jobs in canceling are cancelled again in tasks of
    // their own, and one whose submission was never stored is finished from
    // what its backend still finds. Returns the number of jobs reconnected.
    asio::awaitable<std::int64_t> reconcile_once();
    // Reconciles, then claims until `stop` is set, waiting up to
    // `idle_seconds` whenever nothing is claimable.
    asio::awaitable<void> run_forever(StopEvent& stop, double idle_seconds = 0.25);
    // A job was just made claimable: run_forever looks again at once rather
    // than at the end of its idle wait. On the loop only.
    void wake();
    // Awaits the cancellations that reconciliation started.
    asio::awaitable<void> settle();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quvela::jobs
