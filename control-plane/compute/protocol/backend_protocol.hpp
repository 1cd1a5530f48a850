// The `ComputeBackend` protocol with its eleven asynchronous operations, the
// `EventSink` a stream hands its events to, and `ArtifactTransport`, a
// verified file copy between two locations.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "compute/protocol/contract_records.hpp"

namespace quvela::compute {

namespace asio = boost::asio;

// Receives a stream's events in order, in batches (what one read of the
// provider found, in bounded slices); the stream waits for each batch. A
// callable taking one event is handed the events of a batch one by one.
class EventSink {
public:
    using Batch = std::function<asio::awaitable<void>(std::vector<BackendEvent>)>;

    EventSink() = default;
    template <class F>
        requires(!std::is_same_v<F, EventSink> &&
                 std::is_invocable_r_v<asio::awaitable<void>, F&, std::vector<BackendEvent>>)
    EventSink(F batch) : batch_(std::move(batch)) {}
    template <class F>
        requires(!std::is_same_v<F, EventSink> &&
                 !std::is_invocable_r_v<asio::awaitable<void>, F&, std::vector<BackendEvent>> &&
                 std::is_invocable_r_v<asio::awaitable<void>, F&, BackendEvent>)
    EventSink(F each) : batch_(one_by_one(std::function<asio::awaitable<void>(BackendEvent)>(std::move(each)))) {}

    asio::awaitable<void> operator()(std::vector<BackendEvent> events) const;
    // A batch of one.
    asio::awaitable<void> operator()(BackendEvent event) const;
    explicit operator bool() const { return static_cast<bool>(batch_); }

private:
    static Batch one_by_one(std::function<asio::awaitable<void>(BackendEvent)> each);
    Batch batch_;
};

// The protocol every backend implements; all operations run on the event
// loop (blocking work inside goes to the worker pool). Arguments are taken by
// value so that a coroutine never outlives what it reads.
class ComputeBackend {
public:
    virtual ~ComputeBackend() = default;

    // Reports and never fails on profile content.
    virtual asio::awaitable<ValidationReport> validate_profile(domain::ComputeProfile profile) = 0;
    virtual asio::awaitable<domain::CapabilitySnapshot> discover_capabilities(domain::ComputeProfile profile) = 0;
    virtual asio::awaitable<Estimate> estimate(domain::RunSpec run_spec, domain::CapabilitySnapshot capabilities) = 0;
    // Repeatable: finds and verifies an earlier stage of the same bundle.
    virtual asio::awaitable<StagedJob> stage(JobBundle bundle, domain::ComputeProfile profile) = 0;
    // Create-or-verify: a repeated submit never starts a second provider job.
    virtual asio::awaitable<Submission> submit(StagedJob staged, domain::ComputeProfile profile) = 0;
    // Rebuilds the in-memory context of a submission after a restart.
    virtual asio::awaitable<void> restore_submission(Submission submission, domain::ComputeProfile profile) = 0;
    virtual asio::awaitable<BackendStatus> status(Submission submission) = 0;
    // Hands every event above the cursor to the sink in ascending order, in
    // bounded batches, and ends after a terminal one (or when the provider's
    // status is terminal).
    virtual asio::awaitable<void> stream_events(Submission submission, Integer cursor,
                                                EventSink sink) = 0;
    virtual asio::awaitable<CancelResult> cancel(Submission submission) = 0;
    virtual asio::awaitable<SyncResult> fetch_artifacts(Submission submission, ArtifactSelection selection,
                                                        std::filesystem::path destination) = 0;
    virtual asio::awaitable<CleanupResult> cleanup(Submission submission) = 0;

    // A control plane stopped between a submit and the storing of its result
    // leaves an attempt that the store cannot reach its provider job by.
    // Gives the submission this backend finds for the attempt from its own
    // deterministic identities alone, when one was started there; it is
    // registered as restore_submission would. The default finds nothing.
    virtual asio::awaitable<std::optional<Submission>> find_unrecorded_submission(Uuid attempt_id,
                                                                                  domain::ComputeProfile profile);
};

// A verified copy of one file between two locations.
class ArtifactTransport {
public:
    virtual ~ArtifactTransport() = default;
    // `expected_sha256` in either case; absent or empty: the source's digest.
    virtual asio::awaitable<SyncResult> copy_verified(std::filesystem::path source,
                                                      std::filesystem::path destination,
                                                      std::optional<std::string> expected_sha256) = 0;
};

}  // namespace quvela::compute
