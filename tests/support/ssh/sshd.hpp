// A private OpenSSH server for the SSH tests: started per test binary (or per
// test that needs its own) on a free 127.0.0.1 port as the unprivileged user
// quvtest, with its own host key, authorized key, known_hosts and client
// configuration in a temporary directory, internal-sftp, and a remote PATH
// that starts with a directory of fakes. It never reads or writes ~/.ssh or
// the machine's own sshd; every process it started is stopped by id.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compute/ssh/connection.hpp"
#include "compute/ssh/runner.hpp"
#include "core/process.hpp"

namespace quvela::testing {

struct SshdOptions {
    // Programs the remote PATH must not hold at all (a directory of links to
    // everything else replaces /usr/bin and /usr/local/bin on it).
    std::vector<std::string> missing_programs;
    // Further variables every remote command sees (sshd's SetEnv), after
    // PATH and the peer tag; values must hold no white space or quote.
    std::vector<std::pair<std::string, std::string>> environment;
    // Directories on the remote PATH right after the fakes (a scheduler's
    // client commands).
    std::vector<std::string> path_after_fakes;
    // The client configuration shares one connection between the commands
    // to this server (ControlMaster auto, a ControlPath in the server's
    // directory, ControlPersist), as a user may set it in ~/.ssh/config.
    bool connection_sharing = false;
};

class PrivateSshd {
public:
    explicit PrivateSshd(SshdOptions options = {});
    ~PrivateSshd();
    PrivateSshd(const PrivateSshd&) = delete;
    PrivateSshd& operator=(const PrivateSshd&) = delete;

    int port() const { return port_; }
    const std::filesystem::path& directory() const { return dir_; }
    // The remote work area, owned by quvtest: T/remote.
    std::filesystem::path remote_root() const { return dir_ / "remote"; }
    // known_hosts holding exactly this server's key for [127.0.0.1]:PORT.
    std::filesystem::path known_hosts() const { return dir_ / "client" / "known_hosts"; }
    std::filesystem::path client_config() const { return dir_ / "client" / "ssh_config"; }
    // Wrappers that run /usr/bin/ssh and /usr/bin/sftp with -F client_config()
    // (so the client reads no other configuration and offers only the test's
    // key). The sftp one keeps the batch line of each run, the rsync one
    // (plain /usr/bin/rsync) the arguments of each run.
    std::filesystem::path ssh_program() const { return dir_ / "client" / "ssh"; }
    std::filesystem::path sftp_program() const { return dir_ / "client" / "sftp"; }
    std::filesystem::path rsync_program() const { return dir_ / "client" / "rsync"; }
    std::vector<std::string> sftp_batches() const;
    std::vector<std::string> rsync_runs() const;
    // Where remote programs placed by add_fake_program are found first.
    std::filesystem::path fake_bin() const { return dir_ / "fake-bin"; }
    // A shell script placed first on the remote PATH (owned by quvtest).
    void add_fake_program(const std::string& name, const std::string& script) const;
    void remove_fake_program(const std::string& name) const;

    // 127.0.0.1, quvtest, this port, remote_root(), known_hosts().
    compute::ssh::SshConnectionConfig connection() const;
    compute::ssh::OpenSshRunner runner() const { return compute::ssh::OpenSshRunner(ssh_program().string()); }

    // Hands a path below remote_root() (or any path) to quvtest.
    void give_to_remote_user(const std::filesystem::path& path) const;
    // A fresh ed25519 public key line for [127.0.0.1]:PORT that is not this
    // server's, for known_hosts files that must report a changed key.
    std::string foreign_known_hosts_line() const;

private:
    void start(const SshdOptions& options);
    void stop();

    std::filesystem::path dir_;
    int port_ = 0;
    process::Child daemon_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace quvela::testing

namespace quvela::testing {
// One server for the whole test binary, started at first use and stopped
// when the tests end.
PrivateSshd& shared_sshd();
}  // namespace quvela::testing
