// A backend for tests that reach only a few of the contract's operations:
// each operation throws until the test's subclass overrides it, so a route
// or worker that strays into another one fails loudly.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "compute/protocol/contract.hpp"

namespace quvela::compute::testing {

class UnusedBackend : public ComputeBackend {
public:
    asio::awaitable<ValidationReport> validate_profile(domain::ComputeProfile) override { unused(); }
    asio::awaitable<domain::CapabilitySnapshot> discover_capabilities(domain::ComputeProfile) override { unused(); }
    asio::awaitable<Estimate> estimate(domain::RunSpec, domain::CapabilitySnapshot) override { unused(); }
    asio::awaitable<StagedJob> stage(JobBundle, domain::ComputeProfile) override { unused(); }
    asio::awaitable<Submission> submit(StagedJob, domain::ComputeProfile) override { unused(); }
    asio::awaitable<void> restore_submission(Submission, domain::ComputeProfile) override { unused(); }
    asio::awaitable<BackendStatus> status(Submission) override { unused(); }
    asio::awaitable<void> stream_events(Submission, Integer, EventSink) override { unused(); }
    asio::awaitable<CancelResult> cancel(Submission) override { unused(); }
    asio::awaitable<SyncResult> fetch_artifacts(Submission, ArtifactSelection, std::filesystem::path) override {
        unused();
    }
    asio::awaitable<CleanupResult> cleanup(Submission) override { unused(); }

protected:
    [[noreturn]] static void unused() { throw std::logic_error("not used by this test"); }
};

}  // namespace quvela::compute::testing
