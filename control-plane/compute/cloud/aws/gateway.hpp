// The AWS Batch gateway: discovery of the queue and job definition, one
// SubmitJob per idempotency key guarded by a lock object in the profile's
// bucket (and, when an outcome is unclear, a look-up of the job by its
// deterministic name; failing closed when neither settles it), the state
// table, CloudWatch Logs lines as events, and cancellation. CloudWatch shows
// events late, back-dated ones among those already read: lines are numbered
// once settled (log_settling.hpp).
#pragma once

#include <memory>

#include "compute/cloud/aws/clients.hpp"
#include "compute/managed/log_settling.hpp"
#include "compute/cloud/stage.hpp"

namespace quvela::compute::cloud::aws {

inline constexpr std::uint64_t AWS_LOG_SEQUENCE_BASE = 1000000;
inline constexpr std::uint64_t AWS_TERMINAL_SEQUENCE = 2000000000;
inline constexpr std::size_t AWS_EVENTS_PER_CALL = 1000;
inline constexpr std::string_view AWS_CANCEL_REASON = "Quvela cancellation requested";
inline constexpr int AWS_LIST_JOBS_PAGE = 100;

// Exactly 36 hexadecimal digits (either case) and hyphens.
bool valid_aws_job_id(std::string_view id);

class AwsBatchSdkGateway : public ManagedBatchGateway {
public:
    explicit AwsBatchSdkGateway(std::shared_ptr<AwsClientFactory> factory, GatewayTiming timing = {});

    asio::awaitable<ManagedBatchDiscovery> discover(ManagedProfileConfig profile) override;
    Json build_request(const StagedJob& staged, const CloudStage& stage,
                       const ManagedProfileConfig& profile) const override;
    asio::awaitable<std::string> submit(ManagedProfileConfig profile, Json request,
                                        std::string idempotency_key) override;
    asio::awaitable<ManagedBatchSnapshot> status(ManagedProfileConfig profile, std::string provider_job_id) override;
    asio::awaitable<std::vector<BackendEvent>> events(ManagedProfileConfig profile, std::string provider_job_id,
                                                      Nat cursor) override;
    asio::awaitable<bool> cancel(ManagedProfileConfig profile, std::string provider_job_id) override;
    asio::awaitable<bool> cleanup(ManagedProfileConfig profile, std::string provider_job_id) override;
    bool authoritative_terminal_events() const override { return true; }
    std::optional<Nat> terminal_event_sequence() const override { return Nat(AWS_TERMINAL_SEQUENCE); }

    // OBJECT_PREFIX/submissions/SHA256(KEY).json
    static std::string _submission_key(const AwsBatchProfileConfig& profile, std::string_view idempotency_key);
    // The SubmitJob input: the request without what belongs to the job
    // definition (platformCapabilities), which SubmitJob does not take.
    static Json submit_input(const Json& request);

private:
    struct Lock {
        std::string key;
        std::string idempotency_key_sha256;
        std::string request_sha256;
        std::string job_name;
    };
    asio::awaitable<bool> _create_lock(const AwsBatchProfileConfig& profile, const Lock& lock);
    asio::awaitable<Json> _read_lock(const AwsBatchProfileConfig& profile, const Lock& lock);
    asio::awaitable<void> _record_submission(const AwsBatchProfileConfig& profile, const Lock& lock,
                                             std::string job_id);
    asio::awaitable<std::string> _reconcile_pending(const AwsBatchProfileConfig& profile, const Lock& lock);
    asio::awaitable<std::vector<Json>> _find_jobs(const AwsBatchProfileConfig& profile, std::string job_name);
    // One look for the job of the lock's name: its id, recorded in the lock,
    // or none when no job has the name.
    asio::awaitable<std::optional<std::string>> _adopt_named_job(const AwsBatchProfileConfig& profile,
                                                                 const Lock& lock);
    asio::awaitable<Json> _describe(const AwsBatchProfileConfig& profile, std::string job_id);
    asio::awaitable<LogRead> _log_events(const AwsBatchProfileConfig& profile, const Json& job,
                                         const std::string& job_id, Nat cursor, bool terminal);
    ManagedBatchSnapshot snapshot_of(const Json& job, const std::string& job_id) const;

    std::shared_ptr<AwsClientFactory> factory_;
    GatewayTiming timing_;
    // What reads after each job's end saw of its log, until it counts as read.
    std::shared_ptr<EndedLogListings> ended_logs_ = std::make_shared<EndedLogListings>();
};

}  // namespace quvela::compute::cloud::aws
