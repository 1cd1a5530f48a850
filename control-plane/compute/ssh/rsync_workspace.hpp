// The second data path of SSH-family profiles: the remote workspace with
// rsync carrying each file over the same strict OpenSSH channel, refused
// before any data moves unless both sides speak rsync protocol 29 or newer;
// and the router through which every SSH-family backend stages, fetches and
// cleans up, choosing the data path by the connection's transfer mode.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "compute/ssh/workspace.hpp"

namespace quvela::compute::ssh {

// The number after the first "protocol version" (any case, then colons or
// white space). ValueError when there is none.
int parse_rsync_protocol(std::string_view output);

class RsyncSshWorkspace : public OpenSshWorkspace {
public:
    // The runner's executable and connection arguments are rsync's remote
    // shell, so it must be the OpenSSH runner.
    explicit RsyncSshWorkspace(std::shared_ptr<const OpenSshRunner> runner = std::make_shared<OpenSshRunner>(),
                               std::string rsync_executable = "rsync",
                               double transfer_timeout_seconds = DEFAULT_TRANSFER_TIMEOUT_SECONDS);

    // Both rsync programs answer --version with protocol 29 or newer.
    boost::asio::awaitable<void> validate_compatibility(SshConnectionConfig connection) const;

    // The -e text: the runner's executable and connection options, quoted.
    std::string remote_shell(const SshConnectionConfig& connection) const;

protected:
    boost::asio::awaitable<void> upload_verified_file(SshConnectionConfig connection, std::filesystem::path local,
                                                      std::string remote) const override;
    boost::asio::awaitable<void> before_data_moves(SshConnectionConfig connection) const override;
    std::string journal_source(const SshConnectionConfig& connection, const std::string& remote) const override;
    std::filesystem::path local_result_path(const std::filesystem::path& destination,
                                            const std::vector<std::string>& components) const override;
    boost::asio::awaitable<void> download_file(SshConnectionConfig connection, std::string remote,
                                               std::filesystem::path partial, bool resume) const override;
    std::string size_mismatch_message(const std::string& name) const override;
    std::string checksum_mismatch_message(const std::string& name) const override;

private:
    boost::asio::awaitable<void> rsync_transfer(SshConnectionConfig connection, std::string source,
                                                std::string destination, bool append) const;

    std::shared_ptr<const OpenSshRunner> ssh_runner_;
    std::string rsync_executable_;
};

class RoutedSshWorkspace final : public RemoteWorkspace {
public:
    RoutedSshWorkspace(std::shared_ptr<const OpenSshWorkspace> sftp, std::shared_ptr<const RsyncSshWorkspace> rsync,
                       std::shared_ptr<const RemoteWorkspace> globus_fetch = nullptr);

    const OpenSshWorkspace& selected(const SshConnectionConfig& connection) const;

    boost::asio::awaitable<std::string> stage_bundle(JobBundle bundle, SshConnectionConfig connection,
                                                     ExtraFiles extra_files) const override;
    boost::asio::awaitable<SyncResult> fetch_files(SshConnectionConfig connection, std::string remote_root,
                                                   ArtifactSelection selection,
                                                   std::filesystem::path destination) const override;
    boost::asio::awaitable<bool> cleanup_directory(SshConnectionConfig connection,
                                                   std::string remote_root) const override;

private:
    std::shared_ptr<const OpenSshWorkspace> sftp_;
    std::shared_ptr<const RsyncSshWorkspace> rsync_;
    std::shared_ptr<const RemoteWorkspace> globus_fetch_;
};

}  // namespace quvela::compute::ssh
