// The volume workspace of the Kubernetes backend: bundles go onto the run's
// claim and results come back through a short-lived helper Pod that mounts
// the whole claim and runs quvela-pvc-transfer over the exec channel.
// Uploads resume from the helper's partial file on the volume, downloads
// from a local transfer journal.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compute/managed/managed_core.hpp"
#include "compute/kubernetes/client_factory.hpp"
#include "compute/kubernetes/contract.hpp"
#include "compute/kubernetes/exec.hpp"
#include "compute/resume/journals.hpp"

namespace quvela::compute::kubernetes {

inline constexpr std::string_view TRANSFER_MOUNT_ROOT = "/quvela-pvc";
// Characters of standard output (without a sink) and standard error kept.
inline constexpr std::size_t EXEC_CAPTURE_LIMIT = 65536;

class KubernetesPvcTransfer {
public:
    virtual ~KubernetesPvcTransfer() = default;
    virtual asio::awaitable<void> upload_bundle(JobBundle bundle, KubernetesProfileConfig config,
                                                KubernetesStage stage) = 0;
    virtual asio::awaitable<SyncResult> download_outputs(KubernetesProfileConfig config, KubernetesStage stage,
                                                         ArtifactSelection selection,
                                                         std::filesystem::path destination) = 0;
    virtual asio::awaitable<bool> cleanup(KubernetesProfileConfig config, KubernetesStage stage) = 0;
};

// Decodes one download stream (the line stream of the transfer helper) into
// the download journal of its local archive: every chunk is read, only the
// bytes the journal lacks are written.
class ResumableArchiveSink {
public:
    ResumableArchiveSink(std::filesystem::path archive, std::string source);
    void write(std::string_view text);
    std::filesystem::path finish();
    // Records what reached the local archive, so that the next attempt does
    // not write it again; for a stream that stopped short.
    void keep_received() const;
    const std::optional<ssh::ResumableDownload>& journal() const { return journal_; }
    std::int64_t bytes_appended() const { return appended_; }

private:
    void line(std::string_view text);

    std::filesystem::path archive_;
    std::string source_;
    std::string buffer_;
    std::optional<ssh::ResumableDownload> journal_;
    std::int64_t size_ = 0;
    std::int64_t local_offset_ = 0;
    std::int64_t stream_offset_ = 0;
    std::int64_t appended_ = 0;
    bool ended_ = false;
    bool already_complete_ = false;
};

struct ExecCapture {
    std::string stdout_text;
    std::string stderr_text;
};

// Every wait (the helper Pod's start, the exec channel's silences) is read
// on the timing's steady clock, and the Pod's start is waited for with its
// sleep.
class KubernetesExecPvcTransfer : public KubernetesPvcTransfer {
public:
    explicit KubernetesExecPvcTransfer(std::shared_ptr<KubernetesClientFactory> clients,
                                       cloud::ManagedTiming timing = {});

    asio::awaitable<void> upload_bundle(JobBundle bundle, KubernetesProfileConfig config,
                                        KubernetesStage stage) override;
    asio::awaitable<SyncResult> download_outputs(KubernetesProfileConfig config, KubernetesStage stage,
                                                 ArtifactSelection selection,
                                                 std::filesystem::path destination) override;
    asio::awaitable<bool> cleanup(KubernetesProfileConfig config, KubernetesStage stage) override;

    static std::string pod_name(const KubernetesStage& stage);
    static Json pod_manifest(const KubernetesProfileConfig& config, const KubernetesStage& stage);
    // The selection payload: compact JSON {"include_all","logical_names"} as
    // unpadded base64url.
    static std::string selection_payload(const ArtifactSelection& selection);

private:
    // Its API calls on worker threads, its waits on the loop.
    asio::awaitable<std::string> ensure_pod(const KubernetesProfileConfig& config, const KubernetesStage& stage);
    // Blocking; run on worker threads.
    void delete_pod(const KubernetesProfileConfig& config, const std::string& name);
    std::unique_ptr<ExecSession> open_exec(const KubernetesProfileConfig& config, const std::string& pod,
                                           const std::vector<std::string>& command, bool stdin);
    ExecCapture wait_for_close(ExecSession& session, Duration timeout, ResumableArchiveSink* sink);

    std::shared_ptr<KubernetesClientFactory> clients_;
    cloud::ManagedTiming timing_;
};

class KubernetesPvcWorkspace : public KubernetesWorkspace {
public:
    explicit KubernetesPvcWorkspace(std::shared_ptr<KubernetesPvcTransfer> transfer) : transfer_(std::move(transfer)) {}

    asio::awaitable<KubernetesStage> stage_bundle(JobBundle bundle, KubernetesProfileConfig profile,
                                                  Uuid stage_id) override;
    asio::awaitable<SyncResult> fetch_files(KubernetesStage stage, ArtifactSelection selection,
                                            std::filesystem::path destination) override;
    asio::awaitable<bool> cleanup_stage(KubernetesStage stage) override;
    // Fetches the one file into a private temporary directory: the helper
    // refuses a name that is not a regular file of the stage (or a stage
    // that is not there) as a value error.
    asio::awaitable<bool> holds_file(KubernetesStage stage, std::string name) override;
    bool restores_stages() const override { return true; }
    void restore_stage(const KubernetesStage& stage, const KubernetesProfileConfig& profile) override;

private:
    const KubernetesProfileConfig& context_of(const KubernetesStage& stage) const;

    std::shared_ptr<KubernetesPvcTransfer> transfer_;
    std::map<Uuid, KubernetesProfileConfig> contexts_;
};

}  // namespace quvela::compute::kubernetes
