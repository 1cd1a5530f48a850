// What the Kubernetes backend exchanges with its collaborators: the bundle
// staged on the claim (`KubernetesStage`), what the gateway learns of a
// cluster and of one Job, and the two protocols the backend drives, the
// volume workspace and the API gateway.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "compute/protocol/contract.hpp"
#include "compute/kubernetes/profiles.hpp"

namespace quvela::compute::kubernetes {

namespace asio = boost::asio;

namespace rules {
// A relative path below the claim's root: a letter or digit, then up to 1023
// of letters, digits, ".", "_", "/" and "-", without a ".." component.
void mount_subpath(std::string& value);
}  // namespace rules

// A bundle staged on the claim; persisted in the submission's metadata under
// "stage".
struct KubernetesStage {
    Uuid id;  // the stage id, equal to the staged job's id
    Uuid bundle_id;
    std::string uri;            // the claim and the stage directory
    std::string mount_subpath;  // the stage directory below the claim's root
    std::string manifest_sha256;

    bool operator==(const KubernetesStage&) const = default;
    static constexpr auto schema() {
        using R = KubernetesStage;
        using domain::field;
        return domain::record<R>(
            "KubernetesStage", field("id", &R::id, {.required = true}),
            field("bundle_id", &R::bundle_id, {.required = true}),
            field("uri", &R::uri, {.required = true, .min_length = 1, .max_length = 4096}),
            field("mount_subpath", &R::mount_subpath,
                  {.required = true, .min_length = 1, .max_length = 1024, .check = rules::mount_subpath}),
            field("manifest_sha256", &R::manifest_sha256,
                  {.required = true, .pattern = domain::checks::ANY_CASE_HEX64}));
    }
};

// What the gateway learned about the cluster.
struct KubernetesDiscovery {
    std::string server_version;
    std::vector<std::string> nodes;
    std::vector<std::string> accelerators;
    std::vector<std::string> warnings;

    bool operator==(const KubernetesDiscovery&) const = default;
    static constexpr auto schema() {
        using R = KubernetesDiscovery;
        using domain::field;
        return domain::record<R>(
            "KubernetesDiscovery",
            field("server_version", &R::server_version, {.required = true, .min_length = 1, .max_length = 255}),
            field("nodes", &R::nodes), field("accelerators", &R::accelerators), field("warnings", &R::warnings));
    }
};

// One reading of a Job.
struct KubernetesJobSnapshot {
    std::string provider_job_id;
    JobState state = JobState::queued;
    std::string provider_state;
    std::optional<std::int64_t> exit_code;
    std::string message;

    bool operator==(const KubernetesJobSnapshot&) const = default;
    static constexpr auto schema() {
        using R = KubernetesJobSnapshot;
        using domain::field;
        return domain::record<R>(
            "KubernetesJobSnapshot",
            field("provider_job_id", &R::provider_job_id, {.required = true, .min_length = 1, .max_length = 253}),
            field("state", &R::state, {.required = true}),
            field("provider_state", &R::provider_state, {.required = true, .min_length = 1, .max_length = 255}),
            field("exit_code", &R::exit_code), field("message", &R::message, {.max_length = 4000}));
    }
};

// The profile's claim, seen as the place where bundles are staged and
// results fetched. Operations run on the event loop; the blocking cluster
// calls inside go to the worker pool.
class KubernetesWorkspace {
public:
    virtual ~KubernetesWorkspace() = default;
    // Places the bundle's files in a stage directory on the claim, which
    // becomes the bundle root inside the Pod; returns the stage with
    // `stage_id` and the bundle's id. A repeat for the same stage id
    // succeeds and changes nothing.
    virtual asio::awaitable<KubernetesStage> stage_bundle(JobBundle bundle, KubernetesProfileConfig profile,
                                                          Uuid stage_id) = 0;
    // The selected files, named relative to the stage directory, each
    // verified by size and SHA-256.
    virtual asio::awaitable<SyncResult> fetch_files(KubernetesStage stage, ArtifactSelection selection,
                                                    std::filesystem::path destination) = 0;
    // True when the stage directory is gone from the claim (and whatever the
    // workspace made in the cluster for it); false leaves it for another try.
    virtual asio::awaitable<bool> cleanup_stage(KubernetesStage stage) = 0;
    // Whether the stage directory holds the regular file `name` (relative to
    // it); fails when the claim cannot be asked.
    virtual asio::awaitable<bool> holds_file(KubernetesStage stage, std::string name) = 0;
    // Whether restore_stage does anything: a workspace without it needs no
    // restoration after a restart.
    virtual bool restores_stages() const { return false; }
    // Registers a persisted stage with its configuration; refuses a stage
    // that does not belong to the configuration's claim.
    virtual void restore_stage(const KubernetesStage& stage, const KubernetesProfileConfig& profile);
};

// The Kubernetes API, as far as the backend needs it.
class KubernetesGateway {
public:
    virtual ~KubernetesGateway() = default;
    // Fails unless the namespace, the claim and the permissions the backend
    // needs are usable.
    virtual asio::awaitable<KubernetesDiscovery> discover(KubernetesProfileConfig profile) = 0;
    // Create-or-verify in the profile's namespace: a repeat with the same key
    // and manifest gives the first Job's name without creating anything; a
    // Job of that name made for another request is refused; an outcome it
    // cannot settle fails and is never created a second time. The name is a
    // DNS label.
    virtual asio::awaitable<std::string> create_job(KubernetesProfileConfig profile, Json manifest,
                                                    std::string idempotency_key) = 0;
    // The Job's state: queued, running, succeeded, failed or canceled.
    virtual asio::awaitable<KubernetesJobSnapshot> read_job(KubernetesProfileConfig profile,
                                                            std::string provider_job_id) = 0;
    // The Job's events, numbered over its whole life so that a stored cursor
    // is a resume point; some at or below the cursor may come too. A terminal
    // state event is the Job's last.
    virtual asio::awaitable<std::vector<BackendEvent>> list_events(KubernetesProfileConfig profile,
                                                                   std::string provider_job_id, Nat cursor) = 0;
    // True when a cancellation was requested, false when the Job was found
    // terminal already.
    virtual asio::awaitable<bool> cancel_job(KubernetesProfileConfig profile, std::string provider_job_id) = 0;
    // True when the Job and whatever the gateway left for it are gone.
    virtual asio::awaitable<bool> cleanup_job(KubernetesProfileConfig profile, std::string provider_job_id) = 0;
    // True: list_events itself delivers the terminal state event, after the
    // Job's log events are drained; the backend then never adds one.
    virtual bool authoritative_terminal_events() const { return false; }
    // The sequence of that terminal event, when the gateway numbers it the
    // same for every Job: a stream whose cursor is at or past it after a
    // terminal status has nothing more to receive.
    virtual std::optional<Nat> terminal_event_sequence() const { return std::nullopt; }
};

}  // namespace quvela::compute::kubernetes

extern template struct quvela::domain::RecordIo<quvela::compute::kubernetes::KubernetesStage>;
extern template struct quvela::domain::RecordIo<quvela::compute::kubernetes::KubernetesDiscovery>;
extern template struct quvela::domain::RecordIo<quvela::compute::kubernetes::KubernetesJobSnapshot>;
