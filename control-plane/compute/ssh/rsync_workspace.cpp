/*
 * Moves files to and from an SSH host with rsync, and routes each workspace call to the data path
 * its connection asks for. RsyncSshWorkspace overrides the steps of OpenSshWorkspace that differ
 * for rsync: the check before data moves, the upload, the download, the local path and the error
 * texts. Both directions end in rsync_transfer, which runs the local rsync over the ssh command
 * built by remote_shell. An upload verifies size and digest itself, while download_file only fills
 * the partial file. RoutedSshWorkspace moves no data itself and forwards to one of the workspaces
 * it holds.
 */
#include "compute/ssh/rsync_workspace.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/async.hpp"
#include "core/digest.hpp"
#include "core/duration.hpp"
#include "core/fs_guards.hpp"
#include "core/process_async.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace quvela::compute::ssh {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// "protocol version 31" gives 31. Text that is not valid UTF-8 is treated like text without a
// match, and both end in the same ValueError.
int parse_rsync_protocol(std::string_view output) {
    static const Regex pattern("protocol version[:\\s]+([0-9]+)", {.search = true, .caseless = true});
    const std::string text(output);
    auto match = text::is_valid_utf8(text) ? pattern.find(text) : std::nullopt;
    if (!match) throw ValueError("rsync version output does not contain a protocol version");
    const std::string digits(match->group(text, 1));
    // Nine digits are at most 999999999, which fits a 32-bit int, so std::stoi cannot overflow.
    if (digits.size() > 9) throw ValueError("rsync version output does not contain a protocol version");
    return std::stoi(digits);
}

// The base is initialised before the members, so it takes a copy of runner and the member moves
// from it afterwards. Both then share one runner.
RsyncSshWorkspace::RsyncSshWorkspace(std::shared_ptr<const OpenSshRunner> runner, std::string rsync_executable,
                                     double transfer_timeout_seconds)
    : OpenSshWorkspace(runner, "sftp", transfer_timeout_seconds),
      ssh_runner_(std::move(runner)),
      rsync_executable_(std::move(rsync_executable)) {}

asio::awaitable<void> RsyncSshWorkspace::validate_compatibility(SshConnectionConfig connection) const {
    process::Options options;
    options.executable = rsync_executable_;
    options.arguments = {"--version"};
    options.environment = ssh_child_environment();
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    process::Limits limits;
    // The local probe has no connection to wait for but borrows the connect timeout as its limit,
    // so a hanging rsync cannot hold up the check without end.
    limits.time_limit = std::chrono::seconds(connection.connect_timeout_seconds);
    limits.max_output_bytes = 1 << 20;
    process::Completed local = co_await process::run_async(std::move(options), std::move(limits));
    if (local.timed_out || local.exit_status != 0)
        throw SshError("local rsync capability probe failed: " + diagnostic_prefix(local.error));

    std::vector<std::string> version = {"rsync", "--version"};
    SshCommandResult remote = co_await run_checked(connection, version);
    // The weaker side decides: 31 here and 29 there gives 29 and passes, 31 and 28 gives 28 and is
    // refused. An unreadable version on either side becomes the same SshError.
    int lowest = 0;
    try {
        lowest = std::min(parse_rsync_protocol(decode_output(local.output)), parse_rsync_protocol(remote.stdout_text));
    } catch (const ValueError&) {
        throw SshError("rsync capability probe returned an invalid version");
    }
    if (lowest < 29) throw SshError("rsync protocol 29 or newer is required");
}

std::string RsyncSshWorkspace::remote_shell(const SshConnectionConfig& connection) const {
    // rsync takes the -e command as one string and splits it into words itself, hence the quoting
    // of each word. This relies on connection_arguments putting the target last; with another
    // order, pop_back would drop an option instead.
    std::vector<std::string> arguments = ssh_runner_->connection_arguments(connection);
    arguments.pop_back();  // the target is rsync's to give
    std::string shell = shell_quote(ssh_runner_->executable());
    for (const auto& argument : arguments) shell += " " + shell_quote(argument);
    return shell;
}

asio::awaitable<void> RsyncSshWorkspace::rsync_transfer(SshConnectionConfig connection, std::string source,
                                                        std::string destination, bool append) const {
    const double limit_seconds = transfer_timeout_seconds();
    process::Options options;
    options.executable = rsync_executable_;
    // --partial keeps what arrived when a transfer breaks off, which gives a later --append
    // something to continue from.
    options.arguments = {"--partial", "--timeout=" + std::to_string(static_cast<std::int64_t>(limit_seconds)), "-e",
                         remote_shell(connection)};
    // --append continues after the bytes the destination already has and need not compare them, so
    // the caller has to check the whole file afterwards.
    if (append) options.arguments.push_back("--append");
    // Ends the options, so a path that begins with a dash is still read as a path.
    options.arguments.push_back("--");
    options.arguments.push_back(std::move(source));
    options.arguments.push_back(std::move(destination));
    options.environment = ssh_child_environment();
    options.standard_error = process::Stream::pipe();
    // rsync starts ssh as a child of its own; a shared process group lets both be stopped
    // together.
    options.grouping = process::Grouping::process_group;
    process::Limits limits;
    // rsync's --timeout counts seconds without traffic, while this limit covers the whole run. For
    // a limit of 600, rsync gives up after 600 idle seconds and the process is ended at 605.
    limits.time_limit = record_seconds(limit_seconds + 5);
    process::Completed done = co_await process::run_async(std::move(options), std::move(limits));
    if (done.timed_out) throw SshError("rsync transfer timed out");
    if (done.exit_status != 0) {
        // The cut to 1000 bytes serves the message only. The host key test reads the whole error
        // text, and asks for status 255 because that is what ssh exits with on errors of its own.
        const std::string diagnostic = decode_output(std::string_view(done.error).substr(0, 1000));
        // ssh's own refusal of a changed key, through rsync: reported as such.
        if (auto state = classify_ssh_host_key_failure(decode_output(done.error));
            state && done.exit_status == 255)
            throw SshHostKeyError(*state);
        throw SshError("rsync transfer failed: " + text::strip(diagnostic));
    }
}

// Returns only once the remote file has the local size and digest, otherwise throws. For a local
// file of 100 bytes, a remote one of 40 is resumed, one of 120 or of 100 with another digest is
// removed and sent whole, and an equal one is left alone.
asio::awaitable<void> RsyncSshWorkspace::upload_verified_file(SshConnectionConfig connection, fs::path local,
                                                              std::string remote) const {
    remote = assert_descendant(connection, remote);
    const fs::path resolved = resolve_path(local);
    if (!fs::is_regular_file(resolved)) throw ValueError("rsync upload source must be a regular non-symlink file");
    auto measure = [resolved] {
        return std::pair<std::int64_t, std::string>(static_cast<std::int64_t>(fs::file_size(resolved)),
                                                    sha256_file(resolved));
    };
    // Hashing reads the whole file, so it is handed to offload. Size and digest are taken once,
    // before any transfer, and every later check compares with these values.
    auto [size, digest] = co_await offload(measure);
    const std::string target = ssh_target(connection) + ":" + remote;

    bool resume = false;
    if (co_await remote_test(connection, "-f", remote)) {
        const std::int64_t remote_bytes = co_await remote_size(connection, remote);
        // The digest is asked for only when the sizes agree, which spares the host from hashing a
        // file that cannot match.
        if (remote_bytes == size && co_await remote_digest(connection, remote, size) == digest) co_return;
        if (remote_bytes >= size) {
            std::vector<std::string> rm = {"rm", "-f", "--", remote};
            co_await run_checked(connection, rm);
        } else {
            // Nothing has shown yet that the shorter file is a true beginning of the local one. If
            // it is not, the digest check after the transfer fails and the file is sent again
            // whole.
            resume = true;
        }
    }
    // An exception from this transfer leaves the method at once. The second attempt below is for a
    // transfer that finished but left the wrong content.
    co_await rsync_transfer(connection, resolved.string(), target, resume);
    if (co_await remote_size(connection, remote) == size && co_await remote_digest(connection, remote, size) == digest)
        co_return;

    // The file is removed first so that the last attempt builds on none of the mismatched bytes.
    std::vector<std::string> rm = {"rm", "-f", "--", remote};
    co_await run_checked(connection, rm);
    co_await rsync_transfer(connection, resolved.string(), target, false);
    if (co_await remote_size(connection, remote) != size) throw SshError("rsync upload ended before the expected size");
    if (co_await remote_digest(connection, remote, size) != digest)
        throw SshError("rsync upload failed remote checksum verification");
}

asio::awaitable<void> RsyncSshWorkspace::before_data_moves(SshConnectionConfig connection) const {
    co_await validate_compatibility(std::move(connection));
}

// No separator is put between port and path, so the remote path should be absolute: port 22 and
// "/work/a" end in ":22/work/a".
std::string RsyncSshWorkspace::journal_source(const SshConnectionConfig& connection, const std::string& remote) const {
    return "rsync+ssh://" + ssh_target(connection) + ":" + std::to_string(connection.port) + remote;
}

fs::path RsyncSshWorkspace::local_result_path(const fs::path& destination,
                                              const std::vector<std::string>& components) const {
    fs::path local = destination;
    for (const auto& c : components) local /= c;
    const fs::path parent = resolve_path(local.parent_path());
    const fs::path root = resolve_path(destination);
    // The paths are compared component by component, and all of root must be matched. With root
    // /data/out, the parent /data/out/a passes, but /data/outer differs at its second name and is
    // refused, though a plain text prefix would accept it.
    auto [root_end, parent_at] = std::mismatch(root.begin(), root.end(), parent.begin(), parent.end());
    if (root_end != root.end()) throw ValueError("artifact destination escapes the selected directory");
    // Directories are created only after the check, so a refused path leaves nothing behind.
    fs::create_directories(parent);
    return parent / local.filename();
}

asio::awaitable<void> RsyncSshWorkspace::download_file(SshConnectionConfig connection, std::string remote,
                                                       fs::path partial, bool resume) const {
    // The source text is built first because the next statement moves connection away.
    const std::string source = ssh_target(connection) + ":" + assert_descendant(connection, remote);
    co_await rsync_transfer(std::move(connection), source, partial.string(), resume);
}

std::string RsyncSshWorkspace::size_mismatch_message(const std::string& name) const {
    return "rsync artifact size mismatch for " + name;
}

std::string RsyncSshWorkspace::checksum_mismatch_message(const std::string& name) const {
    return "rsync artifact checksum mismatch for " + name;
}

// ------------------------------------------------------------------ router

RoutedSshWorkspace::RoutedSshWorkspace(std::shared_ptr<const OpenSshWorkspace> sftp,
                                       std::shared_ptr<const RsyncSshWorkspace> rsync,
                                       std::shared_ptr<const RemoteWorkspace> globus_fetch)
    : sftp_(std::move(sftp)), rsync_(std::move(rsync)), globus_fetch_(std::move(globus_fetch)) {}

// Any mode other than rsync falls to sftp. The reference points to an object this router shares
// ownership of, so the router has to live until a call made through it has finished.
const OpenSshWorkspace& RoutedSshWorkspace::selected(const SshConnectionConfig& connection) const {
    if (connection.transfer_mode == TransferMode::rsync) return *rsync_;
    return *sftp_;
}

asio::awaitable<std::string> RoutedSshWorkspace::stage_bundle(JobBundle bundle, SshConnectionConfig connection,
                                                              ExtraFiles extra_files) const {
    const OpenSshWorkspace& workspace = selected(connection);
    co_return co_await workspace.stage_bundle(std::move(bundle), std::move(connection), std::move(extra_files));
}

asio::awaitable<SyncResult> RoutedSshWorkspace::fetch_files(SshConnectionConfig connection, std::string remote_root,
                                                            ArtifactSelection selection, fs::path destination) const {
    // The fetch mode is looked at before the transfer mode, and only here: staging and cleanup
    // follow the transfer mode even when artifacts come through Globus.
    if (connection.artifact_fetch_mode == ArtifactFetchMode::globus) {
        // The Globus workspace is optional at construction, so its absence shows at the first
        // fetch that needs it.
        if (!globus_fetch_) throw RuntimeError("Globus artifact fetch is not configured");
        co_return co_await globus_fetch_->fetch_files(std::move(connection), std::move(remote_root),
                                                      std::move(selection), std::move(destination));
    }
    const OpenSshWorkspace& workspace = selected(connection);
    co_return co_await workspace.fetch_files(std::move(connection), std::move(remote_root), std::move(selection),
                                             std::move(destination));
}

asio::awaitable<bool> RoutedSshWorkspace::cleanup_directory(SshConnectionConfig connection,
                                                            std::string remote_root) const {
    const OpenSshWorkspace& workspace = selected(connection);
    co_return co_await workspace.cleanup_directory(std::move(connection), std::move(remote_root));
}

}  // namespace quvela::compute::ssh
