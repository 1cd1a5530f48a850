#include "compute/ssh/runner.hpp"

#include <array>
#include <chrono>
#include <cmath>

#include "core/duration.hpp"
#include "core/fs_guards.hpp"
#include "core/process_async.hpp"
#include "core/text.hpp"

namespace quvela::compute::ssh {

namespace {

// What OpenSSH, its agent, Kerberos and a ProxyCommand's shell read; nothing
// of the control plane's own.
constexpr std::array<std::string_view, 12> SSH_ENVIRONMENT_NAMES = {
    "HOME", "PATH", "USER", "LOGNAME", "SHELL", "SSH_AUTH_SOCK", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR",
    "KRB5CCNAME", "XDG_RUNTIME_DIR"};

}  // namespace

process::Environment ssh_child_environment(const process::Environment& base) {
    process::Environment environment;
    for (const auto& [name, value] : base) {
        if (name == process::LAUNCH_TOKEN_VARIABLE) continue;
        for (auto allowed : SSH_ENVIRONMENT_NAMES)
            if (name == allowed) process::set_variable(environment, name, value);
    }
    return environment;
}

std::optional<HostKeyState> host_key_refusal(std::int64_t returncode, std::string_view stderr_text) {
    if (returncode != 255) return std::nullopt;
    return classify_ssh_host_key_failure(stderr_text);
}

std::string decode_output(std::string_view bytes) { return text::to_valid_utf8(bytes); }

std::string diagnostic_prefix(std::string_view bytes, std::size_t limit) {
    return std::string(text::cut(text::strip(decode_output(bytes)), limit));
}

namespace {

// OpenSSH expands "%" tokens in file names and in ProxyCommand; "%%" reads
// as one "%".
std::string percent_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// One word for the shell that OpenSSH starts a ProxyCommand with; the
// record refuses the backslashes that would unbalance OpenSSH's own reading
// of the quotes.
std::string proxy_shell_word(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    return out + "'";
}

}  // namespace

std::vector<std::string> ssh_check_options(const SshConnectionConfig& config, const std::string& jump_executable) {
    std::vector<std::string> options = {"-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
                                        "-o", "ConnectTimeout=" + std::to_string(config.connect_timeout_seconds)};
    if (config.known_hosts_file) {
        // OpenSSH splits the value at white space into several files unless
        // it is quoted.
        options.push_back("-o");
        options.push_back("UserKnownHostsFile=\"" + percent_escaped(expand_user(*config.known_hosts_file).string()) +
                          "\"");
    }
    if (config.proxy_jump) {
        // -J would start the jump hop with none of the options above (no
        // strict host-key check, no batch mode, no time-out, the default
        // known-hosts files): the hop is this command line of its own.
        std::string command = proxy_shell_word(percent_escaped(jump_executable));
        for (const std::string& option : options) command += " " + proxy_shell_word(percent_escaped(option));
        command += " -W '[%h]:%p' " + proxy_shell_word(*config.proxy_jump);
        options.push_back("-o");
        options.push_back("ProxyCommand=" + command);
    }
    return options;
}

std::vector<std::string> OpenSshRunner::connection_arguments(const SshConnectionConfig& config) const {
    std::vector<std::string> arguments = ssh_check_options(config, executable_);
    arguments.push_back("-p");
    arguments.push_back(std::to_string(config.port));
    arguments.push_back(ssh_target(config));
    return arguments;
}

boost::asio::awaitable<SshCommandResult> OpenSshRunner::run(SshConnectionConfig config, SshCommand command) const {
    std::string command_text = quote_remote_argv(command.argv, command.cwd);

    process::Options options;
    options.executable = executable_;
    options.arguments = connection_arguments(config);
    options.arguments.push_back(std::move(command_text));
    options.environment = ssh_child_environment();
    options.standard_input = command.stdin_bytes ? process::Stream::pipe() : process::Stream::null();
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    options.grouping = process::Grouping::process_group;

    double seconds = command.timeout_seconds.value_or(0.0);
    if (!(seconds > 0.0)) seconds = static_cast<double>(config.connect_timeout_seconds);
    process::Limits limits;
    limits.time_limit = record_seconds(seconds);
    limits.max_output_bytes = max_output_bytes_;
    limits.end_when_capped = true;
    if (command.stdin_bytes) limits.input = *command.stdin_bytes;

    process::Completed completed = co_await process::run_async(std::move(options), std::move(limits));
    if (completed.timed_out) throw SshError("SSH command timed out");
    if (completed.capped || completed.output_truncated || completed.error_truncated)
        throw SshError("SSH command output exceeded the configured safety limit");

    SshCommandResult result;
    result.argv = command.argv;
    result.returncode = completed.exit_status;
    result.stdout_text = decode_output(completed.output);
    result.stderr_text = decode_output(completed.error);
    if (command.check && result.returncode != 0) {
        if (auto state = classify_ssh_host_key_failure(result.stderr_text)) throw SshHostKeyError(*state);
        throw SshCommandError(result.argv, static_cast<int>(result.returncode), result.stderr_text);
    }
    co_return result;
}

}  // namespace quvela::compute::ssh
