// The Google Cloud Batch gateway: one CreateJob per request under a
// deterministic job id, a request id of the idempotency key and a label of
// the request's digest (failing closed when an outcome cannot be settled),
// the state table, the job's task logs in Cloud Logging as events, cancel,
// and deletion on cleanup. Cloud Logging shows entries late and not always
// in timestamp order: lines are numbered once settled (log_settling.hpp).
#pragma once

#include <memory>

#include "compute/cloud/gcp/clients.hpp"
#include "compute/managed/log_settling.hpp"
#include "compute/cloud/stage.hpp"

namespace quvela::compute::cloud::gcp {

inline constexpr std::uint64_t GCP_LOG_SEQUENCE_BASE = 1000000;
inline constexpr std::uint64_t GCP_TERMINAL_SEQUENCE = 2000000000;
inline constexpr std::size_t GCP_EVENTS_PER_CALL = 1000;
inline constexpr std::string_view GCP_TASK_LOG = "batch_task_logs";
inline constexpr std::string_view GCP_REQUEST_LABEL = "quvela-request";

// 2 to 63 characters: a lower-case letter, then lower-case letters, digits
// or "-", ending in a letter or digit.
bool valid_gcp_job_id(std::string_view id);
// 1 to 128 letters, digits, "_" and "-".
bool valid_gcp_job_uid(std::string_view uid);

class GcpBatchSdkGateway : public ManagedBatchGateway {
public:
    explicit GcpBatchSdkGateway(std::shared_ptr<GcpClientFactory> factory, GatewayTiming timing = {});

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
    std::optional<Nat> terminal_event_sequence() const override { return Nat(GCP_TERMINAL_SEQUENCE); }

    // camelCase keys to snake_case at every depth, the maps under "labels"
    // and "variables" copied as they are.
    static std::string _snake_key(std::string_view key);
    static Json _snake_keys(const Json& value);
    // projects/PROJECT/locations/REGION
    static std::string _parent(const GcpBatchProfileConfig& profile);
    static std::string _job_name(const GcpBatchProfileConfig& profile, std::string_view job_id);
    // The version-5 UUID (URL namespace) of "quvela:gcp:" + the key.
    static std::string request_id(std::string_view idempotency_key);
    // The Cloud Logging filter of one job's task logs.
    static std::string log_filter(const GcpBatchProfileConfig& profile, std::string_view uid);

private:
    asio::awaitable<Json> _get(const GcpBatchProfileConfig& profile, std::string name);
    void _verify_request_label(const Json& job, const std::string& label) const;
    asio::awaitable<LogRead> _log_events(const GcpBatchProfileConfig& profile, const Json& job,
                                         const std::string& name, Nat cursor, bool terminal);
    ManagedBatchSnapshot snapshot_of(const Json& job, const std::string& name) const;

    std::shared_ptr<GcpClientFactory> factory_;
    GatewayTiming timing_;
    // What reads after each job's end saw of its log, until it counts as read.
    std::shared_ptr<EndedLogListings> ended_logs_ = std::make_shared<EndedLogListings>();
};

}  // namespace quvela::compute::cloud::gcp
