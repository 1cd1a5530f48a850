// The Azure Batch gateway: one job holding one task "main" per request,
// create-or-verify by the job's two digest metadata items and the task's
// display name (failing closed when neither settles an outcome); the task's
// state table, with a cancel marker blob beside the stages telling a
// terminated task from a failed one; the task's stdout.txt and stderr.txt
// read by byte offset as events, both offsets packed into the event
// sequence (2^128 + stdout × 2^64 + stderr; the terminal event at 2^256),
// so that a monitor restarted from its stored cursor resumes both streams;
// cancel by Terminate Task, and Delete Job on cleanup.
//
// The command line is encoded and the request fully checked before the job
// is added, so that a refused request leaves nothing at the provider; once
// the task is there the job is set to terminate when its tasks complete, so
// that no job stays active after its run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "compute/cloud/azure/clients.hpp"
#include "compute/managed/log_settling.hpp"
#include "compute/cloud/stage.hpp"

namespace quvela::compute::cloud::azure {

inline constexpr std::string_view AZURE_TASK_ID = "main";
inline constexpr std::string_view AZURE_REQUEST_METADATA = "quvela-request-sha256";
inline constexpr std::string_view AZURE_IDEMPOTENCY_METADATA = "quvela-idempotency-sha256";
inline constexpr std::string_view AZURE_DISPLAY_NAME_PREFIX = "quvela:";
inline constexpr std::string_view AZURE_CANCEL_MARKER = R"({"schema_version":"1.0","requested":true})";
inline constexpr std::string_view AZURE_STDOUT_FILE = "stdout.txt";
inline constexpr std::string_view AZURE_STDERR_FILE = "stderr.txt";
inline constexpr std::size_t AZURE_LOG_READ_BYTES = 8192;
// The job's update after its task was added (so that it ends with its task)
// is tried this often, this far apart; a job it never reached is deleted by
// cleanup.
inline constexpr int AZURE_JOB_UPDATE_TRIES = 3;
inline constexpr std::chrono::milliseconds AZURE_JOB_UPDATE_WAIT{1000};
// 2^128, the first log sequence, and 2^256, the terminal one.
inline constexpr std::string_view AZURE_LOG_SEQUENCE_BASE = "340282366920938463463374607431768211456";
inline constexpr std::string_view AZURE_TERMINAL_SEQUENCE =
    "115792089237316195423570985008687907853269984665640564039457584007913129639936";

// 1 to 64 letters, digits, "_" and "-", beginning with a letter or digit.
bool valid_azure_job_id(std::string_view id);

class AzureBatchSdkGateway : public ManagedBatchGateway {
public:
    explicit AzureBatchSdkGateway(std::shared_ptr<AzureClientFactory> factory, GatewayTiming timing = {});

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
    std::optional<Nat> terminal_event_sequence() const override;

    // 2^128 + stdout × 2^64 + stderr.
    static Nat log_sequence(std::uint64_t stdout_offset, std::uint64_t stderr_offset);
    // OBJECT_PREFIX/cancellations/JOB.json
    static std::string cancel_marker_name(const AzureBatchProfileConfig& profile, std::string_view job_id);
    // How many of the bytes end on a whole UTF-8 character: all of them but
    // an unfinished multi-byte sequence at the end (bytes that cannot begin
    // a character are left to the decoder's replacement).
    static std::size_t whole_characters(std::string_view bytes);

private:
    struct LogRead {
        std::string bytes;
        bool exhausted = true;
    };
    asio::awaitable<LogRead> _read_log(const AzureBatchProfileConfig& profile, std::string job_id,
                                       std::string file, std::uint64_t offset);
    asio::awaitable<bool> _marker_exists(const AzureBatchProfileConfig& profile, std::string job_id);

    std::shared_ptr<AzureClientFactory> factory_;
    GatewayTiming timing_;
};

}  // namespace quvela::compute::cloud::azure
