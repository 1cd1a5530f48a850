/*
 * Turns untrusted text into values that can go on an ssh command line, and ssh's replies back into
 * typed errors. A connection starts as two profile blocks that profile_connection joins and
 * domain::build checks through the functions in checks, which throw ValueError or a kind of it.
 * Remote paths pass through validate_remote_path, which both remote_child and quote_remote_argv
 * call, so a single rule set decides what a path may hold. After a command fails, its standard
 * error either classifies as a host-key refusal, with fixed text and an audit event, or supplies
 * the diagnostic of an SshCommandError. The only shared state is the compiled patterns, built on
 * first use and then read.
 */
#include "compute/ssh/connection.hpp"

#include "core/fs_guards.hpp"
#include "core/guards.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace quvela::compute::ssh {

namespace {

// The first character must be a letter or digit, so a host can't begin with "-" and be read by ssh
// as an option. Leaving out "@" and ":" refuses "u@h" and "::1". The length is 1 + 252 = 253 at
// most, the same limit as the host field's schema.
const Regex& host_pattern() {
    static const Regex pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,252}$");
    return pattern;
}

// Needs at least one character after the leading slash, so "/" fails here while "//" passes.
// validate_remote_path handles both cases itself.
const Regex& remote_path_pattern() {
    static const Regex pattern("^/[A-Za-z0-9._/-]+$");
    return pattern;
}

// Plain ASCII ranges, independent of the locale: every byte of a multi-byte UTF-8 character fails.
// "/" is left out so that one component can't add a directory level.
bool is_safe_component_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Characters that may stay unquoted in a shell word. "~", "$", "*", blanks and quotes are absent
// because a shell would expand or split on them.
bool is_shell_safe_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%' || c == '+' ||
           c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '@' || c == '_';
}

// The expanded path is used for this test and then dropped; the caller's text is not changed.
bool absolute_after_expansion(const std::string& path) {
    return expand_user(std::filesystem::path(path)).is_absolute();
}

// For error messages only. It escapes nothing, so text bound for a shell goes through shell_quote
// instead.
std::string single_quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

// ------------------------------------------------------------------ errors

namespace {
std::string command_error_message(int returncode, std::string_view stderr_text) {
    std::string diagnostic = text::strip(stderr_text);
    if (diagnostic.empty()) diagnostic = "remote command failed without diagnostic output";
    return "SSH command failed with exit code " + std::to_string(returncode) + ": " +
           std::string(text::cut(diagnostic, 1000));
}

std::string host_key_message(HostKeyState state) {
    if (state == HostKeyState::changed)
        return "SSH host key changed. Connection is blocked. Verify the new fingerprint with the site administrator "
               "before updating known_hosts.";
    return "SSH host key is not trusted. Verify its fingerprint outside Quvela, add it to known_hosts, and retry.";
}
}  // namespace

// The base class is initialised before the members, so the message is built from stderr_text while
// it still holds its text; the move into stderr_ comes after and keeps the full output.
SshCommandError::SshCommandError(std::vector<std::string> argv, int returncode, std::string stderr_text)
    : SshError(command_error_message(returncode, stderr_text)),
      argv_(std::move(argv)),
      returncode_(returncode),
      stderr_(std::move(stderr_text)) {}

std::string_view host_key_state_text(HostKeyState state) {
    switch (state) {
        case HostKeyState::verified: return "verified";
        case HostKeyState::unknown: return "unknown";
        case HostKeyState::changed: return "changed";
    }
    // Reached only for a value outside the enumerators; it gives every path a return.
    return "unknown";
}

SshHostKeyError::SshHostKeyError(HostKeyState state) : SshError(host_key_message(state)), state_(state) {}

Json SshHostKeyError::audit_event() const { return ssh_host_key_audit_event(state_); }

// ----------------------------------------------------------------- records

namespace checks {

void ssh_host(std::string& value) {
    if (!host_pattern().matches(value)) throw ValueError("host must be an OpenSSH host alias, DNS name, or IPv4 address");
}

// A leading "-" is refused as for hosts, and "@" is refused so that ssh_target's result has
// exactly one separator. The length limit is 1 + 63 = 64.
void ssh_user(std::string& value) {
    static const Regex pattern("^[A-Za-z_][A-Za-z0-9_.-]{0,63}$");
    if (!pattern.matches(value)) throw ValueError("SSH user contains unsupported characters");
}

// The same pattern as the host, so this is one hop by name: "user@hop", "hop:22" and
// comma-separated chains are refused.
void ssh_proxy_jump(std::string& value) {
    if (!host_pattern().matches(value)) throw ValueError("ProxyJump must be a configured OpenSSH host alias");
}

// The one field check here that rewrites its value: "/scratch/./runs//" is stored as
// "/scratch/runs".
void ssh_remote_root(std::string& value) { value = validate_remote_path(value, false); }

// Blanks, "%" and a "$" without a brace are accepted, so code that puts the name into an ssh
// option still has to quote it and double each "%".
void connection_known_hosts_absolute(const SshConnectionConfig& config) {
    if (config.known_hosts_file && !absolute_after_expansion(*config.known_hosts_file))
        throw ValueError("known_hosts_file must be absolute");
    // The name reaches OpenSSH quoted inside an option and, behind a jump
    // host, inside a ProxyCommand: quotes, backslashes and line breaks would
    // change how it reads, and "${" is an environment expansion there that
    // no escape turns off.
    if (config.known_hosts_file &&
        (config.known_hosts_file->find_first_of("\"'\\\r\n") != std::string::npos ||
         config.known_hosts_file->find("${") != std::string::npos))
        throw ValueError("known_hosts_file must not contain quotes, backslashes, line breaks or '${'");
}

namespace {
int globus_fields_present(const SshConnectionConfig& c) {
    return int(c.globus_source_collection.has_value()) + int(c.globus_source_path_root.has_value()) +
           int(c.globus_destination_collection.has_value()) + int(c.globus_destination_path_root.has_value()) +
           int(c.globus_destination_filesystem_root.has_value());
}
}  // namespace

// Together with connection_globus_absent this leaves two valid shapes: all five Globus fields in
// globus mode, or none in ssh mode. A new Globus field must be added to the count and to the 5
// here.
void connection_globus_complete(const SshConnectionConfig& config) {
    if (config.artifact_fetch_mode == ArtifactFetchMode::globus && globus_fields_present(config) != 5)
        throw ValueError(
            "Globus artifact fetch requires source/destination collections, collection path roots, and a local "
            "filesystem root");
}

void connection_globus_absent(const SshConnectionConfig& config) {
    if (config.artifact_fetch_mode == ArtifactFetchMode::ssh && globus_fields_present(config) != 0)
        throw ValueError("Globus mapping fields require artifact_fetch_mode='globus'");
}

void connection_globus_collections_differ(const SshConnectionConfig& config) {
    if (config.globus_source_collection && config.globus_destination_collection &&
        *config.globus_source_collection == *config.globus_destination_collection)
        throw ValueError("Globus source and destination collections must differ");
}

void connection_globus_path_roots(const SshConnectionConfig& config) {
    // Checked, not normalised: the collection paths stay as the user wrote them.
    if (config.globus_source_path_root) validate_remote_path(*config.globus_source_path_root, true);
    if (config.globus_destination_path_root) validate_remote_path(*config.globus_destination_path_root, true);
}

// This is a path on the local machine, so it gets the local absolute test and not the narrower
// character set of remote paths.
void connection_globus_filesystem_root(const SshConnectionConfig& config) {
    if (config.globus_destination_filesystem_root &&
        !absolute_after_expansion(*config.globus_destination_filesystem_root))
        throw ValueError("Globus destination filesystem root must be absolute");
}

}  // namespace checks

// Each cast picks one base part of the record, so a whole block is copied by one assignment and a
// field added to a block is carried along. Until domain::build returns, the record is unchecked
// and its remote_root is not normalised.
SshConnectionConfig profile_connection(const SshLoginProfileFields& login, const SshTransferProfileFields& transfer) {
    SshConnectionConfig c;
    static_cast<SshLoginProfileFields&>(c) = login;
    static_cast<SshTransferProfileFields&>(c) = transfer;
    return domain::build(std::move(c));
}

// The static type here is the transfer block, so even when called on an SshConnectionConfig the
// result holds no login fields. Unset optionals appear as null.
Json SshTransferProfileFields::transfer_connection_values() const {
    Json all = domain::to_json(*this);
    return all;
}

// ------------------------------------------------------------ remote paths

std::string validate_remote_path(std::string_view path, bool allow_root) {
    // After this test the path is known to begin with "/", which the scan below relies on when it
    // starts at index 1.
    if (!(allow_root && path == "/") && !remote_path_pattern().matches(path))
        throw UnsafeRemotePathError(
            "remote paths must be absolute and contain only letters, numbers, '.', '_', '-', and '/'");
    std::vector<std::string_view> parts;
    std::size_t start = 1;
    // "<=" allows a last pass with start at the end of the path, where substr gives an empty part.
    // For "/a/" start goes 1, 3, 4: the parts are "a" and "", and the empty one is dropped.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        // Refused instead of resolved, since with symbolic links on the remote side the text alone
        // can't tell where ".." leads. Whole parts are compared, so a name such as "a..b" is
        // accepted.
        if (part == "..") throw UnsafeRemotePathError("remote path must be normalized and cannot contain traversal");
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    // "//" and "/./" match the pattern yet name the root, so the root rule has to be applied after
    // the split.
    if (parts.empty()) {
        if (!allow_root) throw UnsafeRemotePathError("remote root cannot be filesystem root");
        return "/";
    }
    std::string normalized;
    for (auto part : parts) {
        normalized += '/';
        normalized += part;
    }
    return normalized;
}

std::string remote_child(std::string_view root, const std::vector<std::string>& components) {
    std::string joined = validate_remote_path(root, false);
    for (const auto& component : components) {
        // The emptiness test can't be left to the character loop, which would accept an empty
        // component without looking at anything. "." and ".." need naming too, as their characters
        // are allowed.
        bool safe = !component.empty() && component != "." && component != "..";
        for (char c : component) safe = safe && is_safe_component_char(c);
        if (!safe) throw UnsafeRemotePathError("unsafe remote path component: " + single_quoted(component));
        joined += '/';
        joined += component;
    }
    return validate_remote_path(joined, false);
}

std::string ssh_target(const SshConnectionConfig& config) {
    return config.user ? *config.user + "@" + config.host : config.host;
}

// ---------------------------------------------------------------- commands

std::string shell_quote(std::string_view word) {
    // Without the quotes an empty argument would vanish from the command text and shift the later
    // ones.
    if (word.empty()) return "''";
    bool safe = true;
    for (char c : word) safe = safe && is_shell_safe_char(c);
    if (safe) return std::string(word);
    // Inside single quotes a POSIX shell has no escape, so each ' closes the quoting, adds a
    // double-quoted ' and opens it again.
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string quote_remote_argv(const std::vector<std::string>& argv, const std::optional<std::string>& cwd) {
    if (argv.empty()) throw ValueError("remote command cannot be empty");
    // exec replaces the remote shell with the command instead of leaving the shell waiting as its
    // parent.
    std::string command = "exec";
    for (std::size_t i = 0; i < argv.size(); ++i) {
        // Checked before quoting because quoting can't carry every character, NUL for one. The
        // index in the message counts from 0.
        validate_process_text(argv[i], "remote command argument " + std::to_string(i));
        command += ' ';
        command += shell_quote(argv[i]);
    }
    // The directory needs no quoting: every character a validated path can hold is in
    // shell_quote's unquoted set. "&&" keeps the command from running in the wrong directory when
    // cd fails.
    if (cwd) return "cd " + validate_remote_path(*cwd, false) + " && " + command;
    return command;
}

// --------------------------------------------------------------- host keys

std::optional<HostKeyState> classify_ssh_host_key_failure(std::string_view stderr_text) {
    // The needles below must be lower case, as they are compared with lowered text.
    const std::string text = text::ascii_lower(stderr_text);
    auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
    // Tested before unknown because a changed key's output can also contain "Host key verification
    // failed" or "strict checking", which would match the weaker state.
    if (has("remote host identification has changed") || (has("offending ") && has("key in")) ||
        (has("host key for ") && has("has changed")))
        return HostKeyState::changed;
    if (has("host key verification failed") || has("no ed25519 host key is known") ||
        has("no ecdsa host key is known") || has("no rsa host key is known") || has("strict checking"))
        return HostKeyState::unknown;
    // Some other failure, such as a denied login or a refused connection. Only the text is judged
    // here, not the exit status.
    return std::nullopt;
}

Json ssh_host_key_audit_event(HostKeyState state) {
    std::string_view message;
    switch (state) {
        case HostKeyState::verified: message = "OpenSSH verified the destination host key using strict checking."; break;
        case HostKeyState::unknown: message = "OpenSSH blocked an untrusted first-use host key."; break;
        case HostKeyState::changed: message = "OpenSSH blocked a changed host key."; break;
    }
    return Json::object({{"event", "ssh_host_key_verification"},
                         {"outcome", host_key_state_text(state)},
                         {"blocking", state != HostKeyState::verified},
                         {"message", message}});
}

}  // namespace quvela::compute::ssh
