// Results of SSH-family jobs brought back through Globus: the transport moves
// one file per Globus task and keeps a durable record of each, so that a
// transfer is submitted at most once, survives a restart and is accepted
// only once Globus reports the exact item; the fetch workspace turns an
// artifact selection into such transfers and verifies each received file
// locally by size and SHA-256. Staging, listing and remote checksums stay on
// SSH.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "compute/globus/client.hpp"
#include "compute/globus/records.hpp"
#include "compute/ssh/workspace.hpp"
#include "core/time.hpp"

namespace quvela::compute::globus {

// The transfer document of one request under a submission id.
Json transfer_document(const GlobusTransferRequest& request, const std::string& submission_id);

class GlobusArtifactTransport {
public:
    GlobusArtifactTransport(std::shared_ptr<const GlobusTransferClient> client,
                            std::shared_ptr<const GlobusTransferStore> store, Clock clock = system_clock());

    // The stored record of the request's transfer id, or nothing; a record
    // bound to another request is refused.
    std::optional<GlobusTransferRecord> existing(const GlobusTransferRequest& request) const;
    // Blocking: submits at most once per record (a record left in
    // "submitting" is submitted again with its stored submission id).
    GlobusTransferRecord start(const GlobusTransferRequest& request) const;
    // Blocking: start, then one look at the task.
    GlobusTransferRecord refresh(const GlobusTransferRequest& request) const;
    // Refreshes on worker threads until the record is succeeded or
    // canceled; a failed task fails the wait, the deadline is a TimeoutError.
    boost::asio::awaitable<GlobusTransferRecord> wait(GlobusTransferRequest request, double poll_interval_seconds,
                                                      double timeout_seconds) const;

private:
    void success_check(const GlobusTransferRequest& request, const std::string& task_id) const;

    std::shared_ptr<const GlobusTransferClient> client_;
    std::shared_ptr<const GlobusTransferStore> store_;
    Clock clock_;
};

// The transfer id of one file: the version-5 URL-namespace UUID of six lines
// (collections, paths, size, digest). Generation 0 is exactly that; a later
// generation, taken only once every earlier one is final without having
// delivered the file, adds its number as a seventh line.
Uuid globus_transfer_id(const Uuid& source_collection, const std::string& source_path,
                        const Uuid& destination_collection, const std::string& destination_path,
                        std::int64_t size_bytes, const std::string& sha256, std::int64_t generation);

class GlobusArtifactFetchWorkspace final : public ssh::RemoteWorkspace {
public:
    static constexpr double DEFAULT_POLL_INTERVAL_SECONDS = 1.0;
    static constexpr double DEFAULT_TIMEOUT_SECONDS = 86400;
    // Generations of one file's transfer before a fetch gives up for good.
    static constexpr std::int64_t MAX_GENERATIONS = 100;

    GlobusArtifactFetchWorkspace(std::shared_ptr<const ssh::OpenSshWorkspace> control,
                                 std::shared_ptr<const GlobusArtifactTransport> transport,
                                 double poll_interval_seconds = DEFAULT_POLL_INTERVAL_SECONDS,
                                 double timeout_seconds = DEFAULT_TIMEOUT_SECONDS);

    // Staging and cleanup are the control workspace's.
    boost::asio::awaitable<std::string> stage_bundle(JobBundle bundle, ssh::SshConnectionConfig connection,
                                                     ssh::ExtraFiles extra_files) const override;
    boost::asio::awaitable<SyncResult> fetch_files(ssh::SshConnectionConfig connection, std::string remote_root,
                                                   ArtifactSelection selection,
                                                   std::filesystem::path destination) const override;
    boost::asio::awaitable<bool> cleanup_directory(ssh::SshConnectionConfig connection,
                                                   std::string remote_root) const override;

private:
    std::shared_ptr<const ssh::OpenSshWorkspace> control_;
    std::shared_ptr<const GlobusArtifactTransport> transport_;
    double poll_interval_seconds_;
    double timeout_seconds_;
};

}  // namespace quvela::compute::globus
