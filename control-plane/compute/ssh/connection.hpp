// The SSH control channel's vocabulary: the connection record every
// SSH-family backend builds from its profile, the rules for remote paths, the
// quoting that turns an argument vector into the one command text ssh sends,
// the error kinds, and the classification of OpenSSH's host-key refusals with
// the audit event the service shows users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/uuid.hpp"
#include "domain/record.hpp"
#include "portable/json.hpp"

namespace quvela::compute::ssh {

enum class TransferMode { sftp, rsync };
constexpr domain::EnumTable<TransferMode, 2> enum_table(TransferMode) { return {"TransferMode", {"sftp", "rsync"}}; }

enum class ArtifactFetchMode { ssh, globus };
constexpr domain::EnumTable<ArtifactFetchMode, 2> enum_table(ArtifactFetchMode) {
    return {"ArtifactFetchMode", {"ssh", "globus"}};
}

// -------------------------------------------------------------------- errors

// Every control and transfer failure; raised as such for time-outs, oversized
// output, malformed remote replies and failed transfers.
QUVELA_ERROR_KIND(SshError, RuntimeError);

// A checked remote command ended with a non-zero status for a reason other
// than the host key.
class SshCommandError : public SshError {
public:
    SshCommandError(std::vector<std::string> argv, int returncode, std::string stderr_text);
    std::string_view kind_name() const noexcept override { return "SshCommandError"; }
    const std::vector<std::string>& argv() const noexcept { return argv_; }
    int returncode() const noexcept { return returncode_; }
    const std::string& stderr_text() const noexcept { return stderr_; }

private:
    std::vector<std::string> argv_;
    int returncode_;
    std::string stderr_;
};

enum class HostKeyState { verified, unknown, changed };
std::string_view host_key_state_text(HostKeyState state);

// OpenSSH refused the host's key. The text is fixed by state and never
// carries OpenSSH's own output.
class SshHostKeyError : public SshError {
public:
    explicit SshHostKeyError(HostKeyState state);
    std::string_view kind_name() const noexcept override { return "SshHostKeyError"; }
    HostKeyState state() const noexcept { return state_; }
    Json audit_event() const;

private:
    HostKeyState state_;
};

// A remote path or path component outside the safe subset. A value error by
// kind; callers that handle SSH failures catch it beside SshError (one class
// cannot be both without making `catch (const Error&)` ambiguous).
QUVELA_ERROR_KIND(UnsafeRemotePathError, ValueError);

// ------------------------------------------------------------------ records

// The login fields every SSH-family profile configuration carries, with the
// rules a profile reads them by; the connection's own rules (host and user
// shapes, the remote root's normal form, an absolute known-hosts file) apply
// when the profile builds its SshConnectionConfig. A profile derives from it
// and splices its fields() where its field order has them.
struct SshLoginProfileFields {
    std::string host;
    std::optional<std::string> user;
    std::int64_t port = 22;
    std::string remote_root;
    std::optional<std::string> known_hosts_file;  // kept as written, "~" included
    std::optional<std::string> proxy_jump;
    std::int64_t connect_timeout_seconds = 15;

    bool operator==(const SshLoginProfileFields&) const = default;
    static constexpr auto fields();
};

// The transfer-selection fields every SSH-family profile configuration
// carries, without the connection's record rules (they apply when the
// profile builds its SshConnectionConfig). Spliced like the login fields.
struct SshTransferProfileFields {
    TransferMode transfer_mode = TransferMode::sftp;
    ArtifactFetchMode artifact_fetch_mode = ArtifactFetchMode::ssh;
    std::optional<Uuid> globus_source_collection;
    std::optional<std::string> globus_source_path_root;
    std::optional<Uuid> globus_destination_collection;
    std::optional<std::string> globus_destination_path_root;
    std::optional<std::string> globus_destination_filesystem_root;

    bool operator==(const SshTransferProfileFields&) const = default;
    static constexpr auto fields();
    static constexpr auto schema();
    // The seven fields as a JSON object keyed by field name.
    Json transfer_connection_values() const;
};

// The connection an SSH-family backend builds from its profile: the login
// and transfer fields, each declared once in its block. Construction (read
// or build) normalises remote_root and checks the record rules, which are
// the connection's own beside the blocks' (host, user and proxy shapes, the
// remote root's normal form, an absolute known-hosts file, a complete
// Globus route).
struct SshConnectionConfig : SshLoginProfileFields, SshTransferProfileFields {
    bool operator==(const SshConnectionConfig&) const = default;
    static constexpr auto schema();
};

// The connection of a profile's login and transfer fields, under the
// connection's rules (ValidationError with the fields' locations).
SshConnectionConfig profile_connection(const SshLoginProfileFields& login, const SshTransferProfileFields& transfer);

// What one remote command gave back. `argv` is the remote vector, never the
// local ssh command line; `returncode` is negative for a signal.
struct SshCommandResult {
    std::vector<std::string> argv;
    std::int64_t returncode = 0;
    std::string stdout_text;
    std::string stderr_text;

    bool operator==(const SshCommandResult&) const = default;
    static constexpr auto schema();
};

// ------------------------------------------------------------- remote paths

// The normalised absolute path; UnsafeRemotePathError otherwise.
std::string validate_remote_path(std::string_view path, bool allow_root = false);
// The normalised path of `components` below `root` (root refused).
std::string remote_child(std::string_view root, const std::vector<std::string>& components);
// The target: "user@host" or the host alone.
std::string ssh_target(const SshConnectionConfig& config);

// ----------------------------------------------------------------- commands

// A word for a POSIX shell: '' for empty, unchanged when it holds only
// [A-Za-z0-9%+,./:=@_-], else single-quoted with each ' as '"'"'.
std::string shell_quote(std::string_view word);
// "exec" and the quoted words, behind "cd DIR && " with a working directory.
std::string quote_remote_argv(const std::vector<std::string>& argv, const std::optional<std::string>& cwd = {});

// ---------------------------------------------------------------- host keys

// "unknown", "changed" or nothing, from ssh's standard error.
std::optional<HostKeyState> classify_ssh_host_key_failure(std::string_view stderr_text);
// The audit map {event, outcome, blocking, message}.
Json ssh_host_key_audit_event(HostKeyState state);

// ------------------------------------------------------------------ schemas

namespace checks {
void ssh_host(std::string& value);
void ssh_user(std::string& value);
void ssh_proxy_jump(std::string& value);
void ssh_remote_root(std::string& value);
void connection_known_hosts_absolute(const SshConnectionConfig& config);
void connection_globus_complete(const SshConnectionConfig& config);
void connection_globus_absent(const SshConnectionConfig& config);
void connection_globus_collections_differ(const SshConnectionConfig& config);
void connection_globus_path_roots(const SshConnectionConfig& config);
void connection_globus_filesystem_root(const SshConnectionConfig& config);
}  // namespace checks

constexpr auto SshLoginProfileFields::fields() {
    using R = SshLoginProfileFields;
    using domain::field;
    return domain::FieldBlock{std::tuple(
        field("host", &R::host, {.required = true, .min_length = 1, .max_length = 253}),
        field("user", &R::user, {.max_length = 64}), field("port", &R::port, {.min = 1, .max = 65535}),
        field("remote_root", &R::remote_root, {.required = true, .min_length = 2, .max_length = 1024}),
        field("known_hosts_file", &R::known_hosts_file), field("proxy_jump", &R::proxy_jump, {.max_length = 253}),
        field("connect_timeout_seconds", &R::connect_timeout_seconds, {.min = 1, .max = 300}))};
}

constexpr auto SshTransferProfileFields::fields() {
    using R = SshTransferProfileFields;
    using domain::field;
    return domain::FieldBlock{std::tuple(
        field("transfer_mode", &R::transfer_mode), field("artifact_fetch_mode", &R::artifact_fetch_mode),
        field("globus_source_collection", &R::globus_source_collection),
        field("globus_source_path_root", &R::globus_source_path_root, {.max_length = 1024}),
        field("globus_destination_collection", &R::globus_destination_collection),
        field("globus_destination_path_root", &R::globus_destination_path_root, {.max_length = 1024}),
        field("globus_destination_filesystem_root", &R::globus_destination_filesystem_root))};
}

constexpr auto SshTransferProfileFields::schema() {
    return domain::record<SshTransferProfileFields>("SshTransferProfileFields", fields());
}

constexpr auto SshConnectionConfig::schema() {
    using R = SshConnectionConfig;
    using domain::with_field_check;
    auto login = domain::splice<R, SshLoginProfileFields>();
    login = with_field_check(login, "host", checks::ssh_host);
    login = with_field_check(login, "user", checks::ssh_user);
    login = with_field_check(login, "remote_root", checks::ssh_remote_root);
    login = with_field_check(login, "proxy_jump", checks::ssh_proxy_jump);
    return domain::record<R>("SshConnectionConfig", login, domain::splice<R, SshTransferProfileFields>())
        .checks(checks::connection_known_hosts_absolute, checks::connection_globus_complete,
                checks::connection_globus_absent, checks::connection_globus_collections_differ,
                checks::connection_globus_path_roots, checks::connection_globus_filesystem_root);
}

constexpr auto SshCommandResult::schema() {
    using R = SshCommandResult;
    using domain::field;
    return domain::record<R>("SshCommandResult", field("argv", &R::argv), field("returncode", &R::returncode),
                             field("stdout", &R::stdout_text), field("stderr", &R::stderr_text));
}

}  // namespace quvela::compute::ssh

extern template struct quvela::domain::RecordIo<quvela::compute::ssh::SshConnectionConfig>;
extern template struct quvela::domain::RecordIo<quvela::compute::ssh::SshTransferProfileFields>;
extern template struct quvela::domain::RecordIo<quvela::compute::ssh::SshCommandResult>;
