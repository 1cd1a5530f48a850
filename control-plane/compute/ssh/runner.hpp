// The runner of remote commands: one OpenSSH `ssh` child per command, started
// through the process toolkit in batch mode with strict host-key checking,
// each stream capped while it is read, the child's group killed at the time
// limit. It holds no state, so any number of commands may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "compute/ssh/connection.hpp"
#include "core/process.hpp"

namespace quvela::compute::ssh {

// One remote command. `timeout_seconds` absent or zero means the
// connection's connect time-out.
struct SshCommand {
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    std::optional<std::string> stdin_bytes;
    std::optional<double> timeout_seconds;
    bool check = true;
};

class SshRunner {
public:
    virtual ~SshRunner() = default;
    virtual boost::asio::awaitable<SshCommandResult> run(SshConnectionConfig config, SshCommand command) const = 0;
};

// The environment every ssh, sftp and rsync child gets: only the variables
// OpenSSH and its agent need, so that the launch token and the control
// plane's other variables never reach ProxyCommand, Match exec or a remote
// host through SendEnv.
process::Environment ssh_child_environment(const process::Environment& base = process::inherited_environment());

// A host-key refusal in the diagnostics of a command that ended with ssh's
// own failure status (255); nothing otherwise. For callers that run
// unchecked commands and must not mistake a changed key for a flaky network.
std::optional<HostKeyState> host_key_refusal(std::int64_t returncode, std::string_view stderr_text);

// The checks every OpenSSH hop gets, a jump host's included: strict host
// keys, batch mode, the connect time-out and the profile's known-hosts file
// (quoted, so that white space in its name stays part of it). With a jump
// host, a ProxyCommand that starts `jump_executable` with the same options
// replaces -J. For ssh, sftp and rsync alike; no port, no target.
std::vector<std::string> ssh_check_options(const SshConnectionConfig& config, const std::string& jump_executable);

class OpenSshRunner final : public SshRunner {
public:
    static constexpr std::size_t DEFAULT_MAX_OUTPUT_BYTES = 4194304;

    explicit OpenSshRunner(std::string executable = "ssh", std::size_t max_output_bytes = DEFAULT_MAX_OUTPUT_BYTES)
        : executable_(std::move(executable)), max_output_bytes_(max_output_bytes) {}

    const std::string& executable() const { return executable_; }
    std::size_t max_output_bytes() const { return max_output_bytes_; }

    // ssh_check_options(config, executable()), -p PORT, TARGET
    std::vector<std::string> connection_arguments(const SshConnectionConfig& config) const;

    boost::asio::awaitable<SshCommandResult> run(SshConnectionConfig config, SshCommand command) const override;

private:
    std::string executable_;
    std::size_t max_output_bytes_;
};

// Bytes a child wrote, as UTF-8 with each invalid byte replaced by U+FFFD.
std::string decode_output(std::string_view bytes);
// The decoded text trimmed, then its first `limit` code points.
std::string diagnostic_prefix(std::string_view bytes, std::size_t limit = 1000);

}  // namespace quvela::compute::ssh
