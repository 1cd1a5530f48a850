// The Kubernetes API gateway: discovery of the namespace, claim, permissions
// and Nodes; one Job per request proved by two annotations; the Job's state
// from its counts and its Pods; its state changes, Events and Pod log lines
// as numbered events; cancellation through a marker ConfigMap and
// Foreground deletion. Every API call blocks and runs on the worker pool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/kubernetes/client_factory.hpp"
#include "compute/kubernetes/contract.hpp"
#include "core/errors.hpp"
#include "core/time.hpp"

namespace quvela::compute::kubernetes {

// The profile lacks rights that the backend needs: a system error, as an
// operating system's refusal of access is, and its text, naming the missing
// rights, is ours to show.
class PermissionError : public FileError, public ShownError {
public:
    using FileError::FileError;
    std::string_view kind_name() const noexcept override { return "PermissionError"; }
};

inline constexpr std::uint64_t KUBERNETES_QUEUED_SEQUENCE = 1;
inline constexpr std::uint64_t KUBERNETES_RUNNING_SEQUENCE = 2;
// A Pod that cannot start for a reason that persists is reported once, here;
// the running state after it then takes KUBERNETES_LATE_RUNNING_SEQUENCE.
inline constexpr std::uint64_t KUBERNETES_WAITING_WARNING_SEQUENCE = 3;
inline constexpr std::uint64_t KUBERNETES_LATE_RUNNING_SEQUENCE = 4;
inline constexpr std::uint64_t KUBERNETES_LOG_SEQUENCE_BASE = 1000000;
inline constexpr std::uint64_t KUBERNETES_TERMINAL_SEQUENCE = 2000000000;
inline constexpr std::size_t KUBERNETES_LOG_EVENTS_PER_POLL = 1000;
inline constexpr int KUBERNETES_NODE_PAGE = 500;
inline constexpr std::size_t KUBERNETES_MESSAGE_LIMIT = 4000;
// A Pod log is read whole; the kubelet rotates it at 10 MiB by default.
inline constexpr std::size_t KUBERNETES_LOG_CAP = 256 * 1024 * 1024;

inline constexpr std::string_view REQUEST_DIGEST_ANNOTATION = "quvela/request-sha256";
inline constexpr std::string_view IDEMPOTENCY_DIGEST_ANNOTATION = "quvela/idempotency-sha256";
inline constexpr std::string_view NODE_LISTING_WARNING =
    "Node listing is not permitted; GPU availability is based on the configured extended resource.";

// One self-subject access review of discovery, with its label.
struct AccessCheck {
    std::string_view group;
    std::string_view resource;
    std::string_view verb;
    std::string_view subresource;
    std::string_view label;
};
extern const AccessCheck REQUIRED_ACCESS[15];

// The waiting reasons of a container that will not start by waiting longer.
bool persistent_waiting_reason(std::string_view reason);

// The field at `path` of an API object, or nothing.
const Json* _field(const Json& object, std::initializer_list<std::string_view> path);
bool _is_conflict(const std::exception& error);
bool _is_not_found(const std::exception& error);
// The message of the last condition that has one (else its reason).
std::string _condition_message(const Json& job_status);
// Whether the Job's status holds a condition of `type` whose status is "True".
bool has_condition(const Json& job_status, std::string_view type);
// "quvela-cancel-" and the Job name without one leading "quvela-".
std::string cancel_marker_name(std::string_view job_name);
// The pieces of `text` between line boundaries as Python's str.splitlines
// finds them (LF, CR, CR LF, VT, FF, U+001C to U+001E, U+0085, U+2028,
// U+2029); a final boundary opens no further line.
std::vector<std::string_view> split_lines(std::string_view text);

class KubernetesSdkGateway : public KubernetesGateway {
public:
    explicit KubernetesSdkGateway(std::shared_ptr<KubernetesClientFactory> clients, Clock now = system_clock());

    asio::awaitable<KubernetesDiscovery> discover(KubernetesProfileConfig config) override;
    asio::awaitable<std::string> create_job(KubernetesProfileConfig config, Json manifest,
                                            std::string idempotency_key) override;
    asio::awaitable<KubernetesJobSnapshot> read_job(KubernetesProfileConfig config,
                                                    std::string provider_job_id) override;
    asio::awaitable<std::vector<BackendEvent>> list_events(KubernetesProfileConfig config,
                                                           std::string provider_job_id, Nat cursor) override;
    asio::awaitable<bool> cancel_job(KubernetesProfileConfig config, std::string provider_job_id) override;
    asio::awaitable<bool> cleanup_job(KubernetesProfileConfig config, std::string provider_job_id) override;
    bool authoritative_terminal_events() const override { return true; }
    std::optional<Nat> terminal_event_sequence() const override { return Nat(KUBERNETES_TERMINAL_SEQUENCE); }

    // What the gateway numbered of one Pod's log: how many lines, the
    // timestamp (nanoseconds) of the newest, and how many of them lie before
    // the file the log endpoint served. The kubelet serves only the newest
    // log file, so after a rotation the lines are found again by their
    // timestamps.
    struct PodLogMark {
        std::uint64_t counted = 0;
        std::optional<std::int64_t> newest;
        std::uint64_t shift = 0;
    };

private:
    struct Reading {
        KubernetesJobSnapshot snapshot;
        std::string waiting_reason;  // of a Pod that has not started
        std::optional<Json> pods;    // the Job's Pods, when they were listed
    };
    asio::awaitable<Reading> read(const KubernetesProfileConfig& config, const std::string& name);
    struct LogRead {
        std::vector<BackendEvent> events;
        bool exhausted = true;
    };
    // `pods`: the Job's Pods as the reading listed them, else listed here.
    asio::awaitable<LogRead> pod_log_events(const KubernetesProfileConfig& config, const std::string& name,
                                            const Nat& cursor, std::optional<Json> pods);
    asio::awaitable<bool> delete_job(const KubernetesProfileConfig& config, const std::string& name,
                                     bool immediately);
    std::string mark_key(const KubernetesProfileConfig& config, const std::string& pod) const;

    std::shared_ptr<KubernetesClientFactory> clients_;
    Clock now_;
    // Touched on the event loop only.
    std::map<std::string, PodLogMark> marks_;
};

}  // namespace quvela::compute::kubernetes
