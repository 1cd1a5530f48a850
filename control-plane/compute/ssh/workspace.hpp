// The remote workspace: carries a job bundle and the files a backend adds to
// it (run script, scheduler job files, the remote supervisor) into a stage
// directory on an SSH host named by the bundle's manifest digest and those
// files, brings result files back through resumable download journals
// verified by size and SHA-256, and removes stage directories. The SFTP form
// moves data with OpenSSH's sftp, one process per file; every other remote
// step is a command of the control runner.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compute/protocol/contract.hpp"
#include "compute/ssh/connection.hpp"
#include "compute/ssh/runner.hpp"

namespace quvela::compute::ssh {

// Adapter files by workspace-relative name, in the caller's order.
using ExtraFiles = std::vector<std::pair<std::string, std::string>>;

class RemoteWorkspace {
public:
    virtual ~RemoteWorkspace() = default;
    // The stage directory, exactly the one plan_remote_stage names.
    virtual boost::asio::awaitable<std::string> stage_bundle(JobBundle bundle, SshConnectionConfig connection,
                                                             ExtraFiles extra_files) const = 0;
    virtual boost::asio::awaitable<SyncResult> fetch_files(SshConnectionConfig connection, std::string remote_root,
                                                           ArtifactSelection selection,
                                                           std::filesystem::path destination) const = 0;
    virtual boost::asio::awaitable<bool> cleanup_directory(SshConnectionConfig connection,
                                                           std::string remote_root) const = 0;
};

struct RemoteStagePlan {
    std::string remote_root;
    std::string staging_fingerprint;
    bool operator==(const RemoteStagePlan&) const = default;
};

// A relative POSIX path of letters and digits (in the Unicode sense), ".",
// "_" and "-" components, without ".."; its components, empty and "." ones
// dropped. ValueError "unsafe relative workspace path: '...'" otherwise.
std::vector<std::string> safe_relative_path(std::string_view name);

// SHA-256 over the manifest digest's 32 bytes and, by name, each adapter
// file's name, a zero byte and its content's 32-byte digest.
std::string staging_fingerprint(std::string_view manifest_sha256, const ExtraFiles& extra_files);
// The stage directory and fingerprint, without contacting the host.
RemoteStagePlan plan_remote_stage(const JobBundle& bundle, const SshConnectionConfig& connection,
                                  const ExtraFiles& extra_files);

// Remote hashing reads the whole file: its time limit is the connect time-out
// plus one second for every 20 MB, so large results verify on slow disks.
double remote_digest_timeout_seconds(const SshConnectionConfig& connection, std::optional<std::int64_t> size);

class OpenSshWorkspace : public RemoteWorkspace {
public:
    static constexpr double DEFAULT_TRANSFER_TIMEOUT_SECONDS = 3600;

    explicit OpenSshWorkspace(std::shared_ptr<const SshRunner> runner = std::make_shared<OpenSshRunner>(),
                              std::string sftp_executable = "sftp",
                              double transfer_timeout_seconds = DEFAULT_TRANSFER_TIMEOUT_SECONDS);

    const SshRunner& runner() const { return *runner_; }
    const std::shared_ptr<const SshRunner>& shared_runner() const { return runner_; }
    double transfer_timeout_seconds() const { return transfer_timeout_seconds_; }

    boost::asio::awaitable<std::string> stage_bundle(JobBundle bundle, SshConnectionConfig connection,
                                                     ExtraFiles extra_files) const override;
    boost::asio::awaitable<SyncResult> fetch_files(SshConnectionConfig connection, std::string remote_root,
                                                   ArtifactSelection selection,
                                                   std::filesystem::path destination) const override;
    boost::asio::awaitable<bool> cleanup_directory(SshConnectionConfig connection,
                                                   std::string remote_root) const override;

    // The normalised path, strictly below the connection's remote root.
    static std::string assert_descendant(const SshConnectionConfig& connection, std::string_view path);
    // sha256sum, else shasum -a 256; `size`, when known, scales the time limit.
    boost::asio::awaitable<std::string> remote_digest(SshConnectionConfig connection, std::string path,
                                                      std::optional<std::int64_t> size) const;
    // stat -c %s, else stat -f %z.
    boost::asio::awaitable<std::int64_t> remote_size(SshConnectionConfig connection, std::string path) const;

protected:
    // One verified upload of a local file onto a remote path below the root.
    virtual boost::asio::awaitable<void> upload_verified_file(SshConnectionConfig connection,
                                                              std::filesystem::path local,
                                                              std::string remote) const;
    // What runs before any data moves in a stage or fetch (rsync probes).
    virtual boost::asio::awaitable<void> before_data_moves(SshConnectionConfig connection) const;
    // Fetch: the journal's source, the local path of a result, and one
    // download of the remote file into the partial file.
    virtual std::string journal_source(const SshConnectionConfig& connection, const std::string& remote) const;
    virtual std::filesystem::path local_result_path(const std::filesystem::path& destination,
                                                    const std::vector<std::string>& components) const;
    virtual boost::asio::awaitable<void> download_file(SshConnectionConfig connection, std::string remote,
                                                       std::filesystem::path partial, bool resume) const;
    virtual std::string size_mismatch_message(const std::string& name) const;
    virtual std::string checksum_mismatch_message(const std::string& name) const;

    // Commands of the runner with its default time-out. An unchecked command
    // that ssh itself failed with a refused host key raises SshHostKeyError:
    // a test that "fails" because the key changed is no absent file.
    boost::asio::awaitable<SshCommandResult> run_checked(SshConnectionConfig connection,
                                                         std::vector<std::string> argv) const;
    boost::asio::awaitable<SshCommandResult> run_unchecked(SshConnectionConfig connection,
                                                           std::vector<std::string> argv) const;
    boost::asio::awaitable<bool> remote_test(SshConnectionConfig connection, std::string flag, std::string path) const;

private:
    // One sftp process, one batch line.
    boost::asio::awaitable<void> sftp_transfer(SshConnectionConfig connection, std::string command_word,
                                               std::string source, std::string destination) const;

    std::shared_ptr<const SshRunner> runner_;
    std::string sftp_executable_;
    double transfer_timeout_seconds_;
};

// The path of an SFTP batch line: double-quoted, with backslashes and double
// quotes escaped; ValueError for NUL, CR or LF.
std::string sftp_quote(std::string_view path);

}  // namespace quvela::compute::ssh
