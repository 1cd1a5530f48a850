/*
 * Copies job bundles to an SSH host and fetches results back, comparing sizes and SHA-256 digests
 * of both sides. Staging checks the local bundle, derives the remote name from its content,
 * uploads a private copy into an assembly directory, verifies it and publishes it with one mv.
 * Fetching measures a remote file first and then downloads it through a journal, so that a cut
 * transfer can resume. Remote commands go through the runner and file contents through an sftp
 * child; hashing and copying are handed to offload to keep them out of the coroutines.
 */
#include "compute/ssh/workspace.hpp"

#include <boost/asio/experimental/parallel_group.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <set>

#include "core/async.hpp"
#include "core/async_join.hpp"
#include "compute/resume/journals.hpp"
#include "core/digest.hpp"
#include "core/duration.hpp"
#include "core/files.hpp"
#include "core/fs_guards.hpp"
#include "core/process_async.hpp"
#include "core/text.hpp"

namespace quvela::compute::ssh {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Both limits are inclusive: 32 files or exactly 1 MiB still pass. The messages in
// staging_fingerprint spell the numbers out, so they have to change along with these.
constexpr std::size_t MAX_ADAPTER_FILES = 32;
constexpr std::size_t MAX_ADAPTER_BYTES = 1048576;
// The slowest remote hashing the digest's time limit allows for.
constexpr double REMOTE_HASH_BYTES_PER_SECOND = 20e6;

// For error messages only. A quote inside the text is not escaped, so the result is not a shell
// word.
std::string single_quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Accepts both cases of hex digits, so a digest has to be brought to lower case before it is
// compared as text.
bool hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Turns {"out", "log.txt"} into "out/log.txt". There is no leading slash, so that the result can
// be appended to a root with the path operator; an absolute path would replace the root.
std::string joined(const std::vector<std::string>& components) {
    std::string out;
    for (const auto& c : components) out += (out.empty() ? "" : "/") + c;
    return out;
}

// The constructor names copies with this prefix and the sweep finds them by it. After a change,
// copies left under the old prefix are no longer swept.
constexpr std::string_view STAGE_COPY_PREFIX = "quvela-ssh-stage-";

// A private directory below the system's temporary location for the local
// copy of a bundle; removed by remove() or, failing that, the destructor.
// It holds an exclusive lock on the directory while it lives (locks end with
// their process), so that a copy left by a control plane that was killed can
// be told from one that a live staging is still sending.
class StageCopy {
public:
    // Returns only with a directory that exists under its name and is locked. If either fails, the
    // attempt is undone and a new name is tried, nine times at most.
    StageCopy() {
        for (int attempt = 0;; ++attempt) {
            std::string pattern = (fs::temp_directory_path() / (std::string(STAGE_COPY_PREFIX) + "XXXXXX")).string();
            // mkdtemp replaces the six X's in the buffer itself with the name it chose and creates
            // the directory for this user alone.
            if (!::mkdtemp(pattern.data())) throw FileError("cannot create a staging directory in " + pattern);
            path_ = pattern;
            // The lock belongs to the open file description. Without O_CLOEXEC, an ssh or sftp
            // child started meanwhile would inherit it and keep the directory locked after this
            // object is gone.
            lock_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (lock_ >= 0 && flock_retrying(lock_, LOCK_EX)) {
                // A sweep may have taken it between mkdtemp and flock: then
                // the locked directory is not the one under the name.
                struct stat held {}, named {};
                // A removed directory makes lstat fail, and one made anew under the name has
                // another inode or device. Only when both match does the lock protect what path_
                // names.
                if (::fstat(lock_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
                    held.st_dev == named.st_dev)
                    return;
            }
            remove();
            if (attempt >= 8) throw FileError("cannot keep a staging directory in " + fs::temp_directory_path().string());
        }
    }
    ~StageCopy() { remove(); }
    StageCopy(const StageCopy&) = delete;
    StageCopy& operator=(const StageCopy&) = delete;
    const fs::path& path() const { return path_; }
    // Deletes the tree first and closes the descriptor last, so that the lock covers the deletion.
    // Cleared members make a second call harmless: the destructor runs it again after an explicit
    // removal.
    void remove() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
            path_.clear();
        }
        if (lock_ >= 0) ::close(lock_);
        lock_ = -1;
    }

    // Removes the copies that earlier lives of the control plane left (a
    // kill -9 in the middle of a staging): every one of this user's that no
    // live staging holds. A copy must also have stayed unchanged for an hour,
    // since a program that takes no lock (an older build beside this one)
    // may still be sending it. Blocking; errors are ignored and the sweep is
    // tried again at the next staging.
    static void sweep_abandoned() {
        std::error_code ec;
        const fs::path temporary = fs::temp_directory_path(ec);
        if (ec) return;
        const auto now = std::chrono::system_clock::now();
        // The error_code forms are used so that an unreadable entry or directory ends the sweep
        // quietly and does not fail the staging that called it.
        for (fs::directory_iterator it(temporary, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->path().filename().string().starts_with(STAGE_COPY_PREFIX)) continue;
            struct stat entry {};
            // lstat does not follow links, so a symbolic link that carries the prefix is no
            // directory here and is passed over, as are the directories of other users.
            if (::lstat(it->path().c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode) || entry.st_uid != ::geteuid())
                continue;
            // The age is checked before the lock is tried, so a copy changed within the hour is
            // left alone even if its maker has not locked it yet.
            if (now - std::chrono::system_clock::from_time_t(entry.st_mtime) < std::chrono::hours(1)) continue;
            // The descriptor lives to the end of the iteration, so the lock is still held while
            // the tree is removed below. LOCK_NB makes a held lock an answer instead of a wait.
            files::Fd held(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live staging's
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }

private:
    // A signal can interrupt a waiting flock with EINTR, which says nothing about the lock, so the
    // call is repeated. Other errors are reported as false.
    static bool flock_retrying(int fd, int operation) {
        while (::flock(fd, operation) != 0)
            if (errno != EINTR) return false;
        return true;
    }

    // An empty path and a descriptor of -1 mean that nothing is held; remove() leaves both in that
    // state.
    fs::path path_;
    int lock_ = -1;
};

// Every regular file below `root`, by relative path compared component by
// component.
std::vector<std::vector<std::string>> regular_files_below(const fs::path& root) {
    std::vector<std::vector<std::string>> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // is_regular_file() looks through a symbolic link at its target, so the is_symlink() check
        // is what keeps links to files out of the list.
        if (!it->is_regular_file(/*no follow*/) || it->is_symlink()) continue;
        std::vector<std::string> components;
        for (const auto& part : it->path().lexically_relative(root)) components.push_back(part.string());
        files.push_back(std::move(components));
    }
    // Comparing components puts a/b before a-b, because "a" is shorter than "a-b". As joined
    // strings they would be the other way round, since "-" sorts before "/".
    std::sort(files.begin(), files.end());
    return files;
}

// The directories below the root that hold no entry (a bundle's outputs and
// environment folders are created empty; jobs and transfers rely on them).
std::vector<std::vector<std::string>> empty_directories_below(const fs::path& root) {
    std::vector<std::vector<std::string>> directories;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Only the innermost empty directories are listed. A directory that contains another one
        // is not empty, and mkdir -p creates it on the way to its child.
        if (it->is_symlink() || !it->is_directory() || !fs::is_empty(it->path())) continue;
        std::vector<std::string> components;
        for (const auto& part : it->path().lexically_relative(root)) components.push_back(part.string());
        directories.push_back(std::move(components));
    }
    std::sort(directories.begin(), directories.end());
    return directories;
}

}  // namespace

// ----------------------------------------------------------------- planning

std::vector<std::string> safe_relative_path(std::string_view name) {
    // Splits a name into components and drops what has no effect: "a//./b" gives {"a", "b"}. An
    // absolute name, a ".." anywhere, a character outside the permitted set and a name with
    // nothing left, such as ".", are refused with the same message.
    auto refuse = [&] { return ValueError("unsafe relative workspace path: " + single_quoted(name)); };
    if (name.empty() || name.front() == '/' || !text::is_valid_utf8(name)) throw refuse();
    std::vector<std::string> components;
    std::size_t start = 0;
    // `start` ends up one past the size after the last component, which stops the loop. After a
    // trailing slash it equals the size, and the empty part found then is skipped.
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string part(name.substr(start, end - start));
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") throw refuse();
        // Checked by code point and not by byte, so that a letter of several bytes is judged as
        // one character. Blanks, quotes, backslashes and line ends do not pass.
        for (char32_t c : text::decode(part))
            if (!(c == '.' || c == '_' || c == '-' || text::is_alnum(c))) throw refuse();
        components.push_back(std::move(part));
    }
    if (components.empty()) throw refuse();
    return components;
}

// Hashes the raw manifest digest and then, for each extra file in order of name, the name, a zero
// byte and the raw digest of its content. The order in which the caller lists the files has no
// influence, but a changed name or content leads to another stage.
std::string staging_fingerprint(std::string_view manifest_sha256, const ExtraFiles& extra_files) {
    if (!hex64(manifest_sha256)) throw ValueError("manifest_sha256 must be a SHA-256 digest");
    if (extra_files.size() > MAX_ADAPTER_FILES)
        throw ValueError("a remote stage cannot add more than 32 adapter files");
    const std::string digest = text::ascii_lower(manifest_sha256);
    std::string digest_bytes;
    // Two hex digits become one byte: "a1" gives 161, and 64 digits give 32 bytes. The hex64 check
    // above guarantees that std::stoi finds valid digits.
    for (std::size_t i = 0; i < 64; i += 2) digest_bytes += static_cast<char>(std::stoi(digest.substr(i, 2), nullptr, 16));

    // Sorts pointers, which leaves the caller's list as it is and copies no file contents.
    std::vector<const std::pair<std::string, std::string>*> sorted;
    for (const auto& file : extra_files) sorted.push_back(&file);
    // UTF-8 byte order is code point order.
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    // After the sort equal names are neighbours, so comparing each with the one before finds every
    // duplicate.
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i]->first == sorted[i - 1]->first)
            throw ValueError("adapter staging file is given twice: " + sorted[i]->first);

    Sha256 hash;
    hash.update(digest_bytes);
    for (const auto* file : sorted) {
        // Called for its refusal alone; the components are not needed here.
        safe_relative_path(file->first);
        if (file->second.size() > MAX_ADAPTER_BYTES) throw ValueError("adapter staging file exceeds 1 MiB: " + file->first);
        hash.update(file->first);
        // Ends the name, so that name and digest cannot run into each other. A checked name holds
        // no zero byte. The explicit length is needed because a view made from the bare literal
        // would be empty.
        hash.update(std::string_view("\0", 1));
        std::string content_digest = sha256_hex(file->second), raw;
        for (std::size_t i = 0; i < 64; i += 2) raw += static_cast<char>(std::stoi(content_digest.substr(i, 2), nullptr, 16));
        hash.update(raw);
    }
    return hash.hex();
}

// The stage is ROOT/RUN_SPEC/EXECUTION-FINGERPRINT with the first 16 hex digits. The attempt's id
// takes precedence over the bundle's, which gives attempts stages of their own. The full
// fingerprint is returned too, as stage_bundle takes 32 digits of it.
RemoteStagePlan plan_remote_stage(const JobBundle& bundle, const SshConnectionConfig& connection,
                                  const ExtraFiles& extra_files) {
    std::string fingerprint = staging_fingerprint(bundle.manifest_sha256, extra_files);
    const Uuid execution = bundle.attempt_id.value_or(bundle.id);
    std::string stage =
        remote_child(connection.remote_root, {bundle.run_spec_id.str(), execution.str() + "-" + fingerprint.substr(0, 16)});
    return {std::move(stage), std::move(fingerprint)};
}

// Adds the hashing time to the connect time-out, rounded up to whole seconds. With a time-out of
// 10 seconds, 50,000,000 bytes at 20,000,000 per second take 2.5, so the limit is 13. An unknown
// or zero size adds nothing.
double remote_digest_timeout_seconds(const SshConnectionConfig& connection, std::optional<std::int64_t> size) {
    double seconds = static_cast<double>(connection.connect_timeout_seconds);
    if (size && *size > 0) seconds += std::ceil(static_cast<double>(*size) / REMOTE_HASH_BYTES_PER_SECOND);
    return seconds;
}

// Makes one quoted word for an sftp batch line: a"b becomes "a\"b". Line ends are refused because
// they would end the command and start another.
std::string sftp_quote(std::string_view path) {
    // The length is given so that the leading zero byte counts as part of the set; otherwise the
    // literal would end there.
    if (path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
        throw ValueError("SFTP paths cannot contain control characters");
    std::string out = "\"";
    for (char c : path) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// ---------------------------------------------------------------- workspace

OpenSshWorkspace::OpenSshWorkspace(std::shared_ptr<const SshRunner> runner, std::string sftp_executable,
                                   double transfer_timeout_seconds)
    : runner_(std::move(runner)),
      sftp_executable_(std::move(sftp_executable)),
      transfer_timeout_seconds_(transfer_timeout_seconds) {}

// Returns the normalized path, and callers must go on with that one. The root itself is refused,
// so no operation that passes here can hit the whole root. With root /r/a, the character at index
// 4 is "b" in /r/ab but "/" in /r/a/b.
std::string OpenSshWorkspace::assert_descendant(const SshConnectionConfig& connection, std::string_view path) {
    const std::string normalized = validate_remote_path(path, false);
    const std::string& root = connection.remote_root;
    // Component by component: /r/ab is not below /r/a.
    if (normalized.size() <= root.size() || normalized.compare(0, root.size(), root) != 0 ||
        normalized[root.size()] != '/')
        throw ValueError("remote operation must target a child of the configured remote root");
    return normalized;
}

// SshCommand checks by default, so a non-zero exit status throws. With no time-out set, the
// command gets the connection's connect time-out.
asio::awaitable<SshCommandResult> OpenSshWorkspace::run_checked(SshConnectionConfig connection,
                                                                std::vector<std::string> argv) const {
    SshCommand command;
    command.argv = std::move(argv);
    co_return co_await runner_->run(std::move(connection), std::move(command));
}

// Leaves the exit status to the caller, but still throws for a refused host key. Otherwise a
// changed key would look like an ordinary negative answer.
asio::awaitable<SshCommandResult> OpenSshWorkspace::run_unchecked(SshConnectionConfig connection,
                                                                  std::vector<std::string> argv) const {
    SshCommand command;
    command.argv = std::move(argv);
    command.check = false;
    SshCommandResult result = co_await runner_->run(std::move(connection), std::move(command));
    if (auto state = host_key_refusal(result.returncode, result.stderr_text)) throw SshHostKeyError(*state);
    co_return result;
}

// Any status other than 0 reads as false, a failed connection included. False therefore does not
// prove that the path is missing.
asio::awaitable<bool> OpenSshWorkspace::remote_test(SshConnectionConfig connection, std::string flag,
                                                    std::string path) const {
    std::vector<std::string> argv = {"test", std::move(flag), std::move(path)};
    SshCommandResult result = co_await run_unchecked(std::move(connection), std::move(argv));
    co_return result.returncode == 0;
}

asio::awaitable<std::string> OpenSshWorkspace::remote_digest(SshConnectionConfig connection, std::string path,
                                                             std::optional<std::int64_t> size) const {
    path = assert_descendant(connection, path);
    SshCommand command;
    command.argv = {"sha256sum", "--", path};
    command.check = false;
    // `command` is reused for the second program below, so both get the limit that fits the file's
    // size.
    command.timeout_seconds = remote_digest_timeout_seconds(connection, size);
    SshCommandResult result = co_await runner_->run(connection, command);
    if (auto state = host_key_refusal(result.returncode, result.stderr_text)) throw SshHostKeyError(*state);
    // Not every system has sha256sum, and shasum -a 256 prints the same format. The second command
    // is checked, so if both fail the caller gets its error.
    if (result.returncode != 0) {
        command.argv = {"shasum", "-a", "256", "--", path};
        command.check = true;
        result = co_await runner_->run(connection, command);
    }
    // The output is the digest, blanks and then the path, so just the first word counts. It is
    // validated below, because other text on stdout must not pass as a digest.
    std::string word = text::strip(result.stdout_text);
    word = text::ascii_lower(word.substr(0, word.find_first_of(" \t\r\n\v\f")));
    if (!hex64(word)) throw SshError("remote checksum command returned an invalid SHA-256 digest");
    co_return word;
}

// Tries the GNU form of stat first and then the BSD form. Only the second is checked, since a
// failure of the first may just mean the other kind of system.
asio::awaitable<std::int64_t> OpenSshWorkspace::remote_size(SshConnectionConfig connection, std::string path) const {
    path = assert_descendant(connection, path);
    std::vector<std::string> gnu = {"stat", "-c", "%s", "--", path};
    SshCommandResult result = co_await run_unchecked(connection, gnu);
    if (result.returncode != 0) {
        std::vector<std::string> bsd = {"stat", "-f", "%z", "--", path};
        result = co_await run_checked(connection, bsd);
    }
    const std::string digits = text::strip(result.stdout_text);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character that does not fit, so "12abc" is caught by the end
    // pointer. It also accepts a minus sign, which the digits-only test refuses; a number too
    // large sets the error.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        throw SshError("remote stat command returned an invalid file size");
    co_return value;
}

// Runs one sftp child for a single command. Source and destination stand in the order sftp
// expects: local then remote for put and reput, remote then local for get and reget.
asio::awaitable<void> OpenSshWorkspace::sftp_transfer(SshConnectionConfig connection, std::string command_word,
                                                      std::string source, std::string destination) const {
    process::Options options;
    options.executable = sftp_executable_;
    // The jump hop's ssh is the runner's own program where there is one.
    const auto* open_ssh = dynamic_cast<const OpenSshRunner*>(runner_.get());
    // "-b -" reads the commands from standard input. In batch mode sftp gives up at the first
    // failed command and exits with a non-zero status, which the check at the end relies on.
    options.arguments = {"-b", "-"};
    for (std::string& option : ssh_check_options(connection, open_ssh ? open_ssh->executable() : "ssh"))
        options.arguments.push_back(std::move(option));
    // sftp takes the port as capital -P, unlike ssh with its -p; the small letter means something
    // else there.
    options.arguments.push_back("-P");
    options.arguments.push_back(std::to_string(connection.port));
    options.arguments.push_back(ssh_target(connection));
    options.environment = ssh_child_environment();
    options.standard_input = process::Stream::pipe();
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    options.grouping = process::Grouping::process_group;
    process::Limits limits;
    limits.time_limit = record_seconds(transfer_timeout_seconds_);
    limits.input = command_word + " " + sftp_quote(source) + " " + sftp_quote(destination) + "\n";
    process::Completed done = co_await process::run_async(std::move(options), std::move(limits));
    if (done.timed_out) throw SshError("SFTP transfer timed out");
    if (done.exit_status != 0) {
        // A refused key is reported as its own exception type before the general failure, so that
        // callers can tell it from a broken transfer.
        if (auto state = host_key_refusal(done.exit_status, decode_output(done.error))) throw SshHostKeyError(*state);
        throw SshError("SFTP transfer failed: " + diagnostic_prefix(done.error));
    }
}

// Makes the remote file equal to the local one, sending as little as possible. It returns only
// after size and digest have matched on the host; a second failure in a row throws.
asio::awaitable<void> OpenSshWorkspace::upload_verified_file(SshConnectionConfig connection, fs::path local,
                                                             std::string remote) const {
    remote = assert_descendant(connection, remote);
    fs::path resolved = resolve_path(local);
    if (!fs::is_regular_file(resolved)) throw ValueError("SFTP upload source must be a regular non-symlink file");
    auto measure = [resolved] {
        return std::pair<std::int64_t, std::string>(static_cast<std::int64_t>(fs::file_size(resolved)),
                                                    sha256_file(resolved));
    };
    auto [size, digest] = co_await offload(measure);

    bool resume = false;
    if (co_await remote_test(connection, "-f", remote)) {
        std::int64_t remote_bytes = co_await remote_size(connection, remote);
        // For a local file of 100 bytes, a remote one of 100 is kept if its digest matches and
        // removed if not, one of 120 is removed, and one of 60 is resumed from there.
        if (remote_bytes == size) {
            if (co_await remote_digest(connection, remote, size) == digest) co_return;
        }
        if (remote_bytes >= size) {
            std::vector<std::string> rm = {"rm", "-f", "--", remote};
            co_await run_checked(connection, rm);
        } else {
            resume = true;
        }
    }
    // reput sends only what is missing and takes the bytes already there on trust. If they came
    // from other content, only the digest below shows it.
    co_await sftp_transfer(connection, resume ? "reput" : "put", resolved.string(), remote);
    // Two separate ssh commands run side by side, which is possible because the runner keeps no
    // state between them.
    auto [after_size, after_digest] =
        co_await together(remote_size(connection, remote), remote_digest(connection, remote, size));
    if (after_size == size && after_digest == digest) co_return;

    // A wrong result may stem from the resumed beginning, so the second try removes the file and
    // sends all of it with put.
    std::vector<std::string> rm = {"rm", "-f", "--", remote};
    co_await run_checked(connection, rm);
    co_await sftp_transfer(connection, "put", resolved.string(), remote);
    auto [again_size, again_digest] =
        co_await together(remote_size(connection, remote), remote_digest(connection, remote, size));
    if (again_size != size) throw SshError("resumable SFTP upload ended before the expected size");
    if (again_digest != digest) throw SshError("resumable SFTP upload failed remote checksum verification");
}

// Does nothing here. stage_bundle and fetch_files await it before their own first check or remote
// command.
asio::awaitable<void> OpenSshWorkspace::before_data_moves(SshConnectionConfig) const { co_return; }

// Returns the path of the published stage. The same bundle with the same extra files leads to the
// same path, so a repeated call finds the finished stage or goes on with the interrupted upload.
asio::awaitable<std::string> OpenSshWorkspace::stage_bundle(JobBundle bundle, SshConnectionConfig connection,
                                                            ExtraFiles extra_files) const {
    co_await before_data_moves(connection);

    // Local checks, before anything reaches the host.
    const fs::path root = resolve_path(expand_user(bundle.root));
    auto walk = [root] { reject_symlinks(root); };
    co_await offload(walk);
    fs::path manifest_given = bundle.manifest_path;
    if (manifest_given.is_relative()) manifest_given = root / manifest_given;
    const fs::path manifest = resolved_within(root, manifest_given);
    auto measure_manifest = [manifest] {
        return std::pair<std::int64_t, std::string>(static_cast<std::int64_t>(fs::file_size(manifest)),
                                                    sha256_file(manifest));
    };
    auto [manifest_size, manifest_digest] = co_await offload(measure_manifest);
    // The recorded digest may be in upper case. Comparing before the stage is planned matters
    // because the remote name is derived from the recorded digest and not from the file.
    if (manifest_digest != text::ascii_lower(bundle.manifest_sha256))
        throw ValueError("bundle manifest checksum mismatch");

    const RemoteStagePlan plan = plan_remote_stage(bundle, connection, extra_files);
    std::vector<std::vector<std::string>> adapter_components;
    std::vector<std::string> adapter_digests;
    for (const auto& [name, content] : extra_files) {
        auto components = safe_relative_path(name);
        std::error_code ignored;
        // symlink_status does not follow links, so a link whose target is missing also counts as
        // existing content. A name that is not there comes back as a status, not as an exception.
        if (fs::exists(fs::symlink_status(root / joined(components), ignored)))
            throw ValueError("extra staging file would replace bundle content: " + name);
        adapter_components.push_back(std::move(components));
        adapter_digests.push_back(sha256_hex(content));
    }
    std::vector<std::string> manifest_components;
    for (const auto& part : manifest.lexically_relative(root)) manifest_components.push_back(part.string());

    // A published stage of this bundle and these files is reused whole.
    const std::string& stage = plan.remote_root;
    // Asked separately from the manifest, so that a directory without one is recognized as a
    // leftover and cleared in the branch below.
    const bool stage_present = co_await remote_test(connection, "-d", stage);
    const std::string staged_manifest = remote_child(stage, manifest_components);
    if (co_await remote_test(connection, "-f", staged_manifest)) {
        // Comparing the manifest and the extra files is enough here, because the stage gets its
        // name only from the mv at the end, after the upload of its files has been verified.
        bool complete = co_await remote_digest(connection, staged_manifest, manifest_size) == manifest_digest;
        for (std::size_t i = 0; complete && i < extra_files.size(); ++i) {
            const std::string remote = remote_child(stage, adapter_components[i]);
            const auto size = static_cast<std::int64_t>(extra_files[i].second.size());
            complete = co_await remote_test(connection, "-f", remote) &&
                       co_await remote_digest(connection, remote, size) == adapter_digests[i];
        }
        if (complete) co_return stage;
        // The old directory has to go before the mv below: given an existing directory as its
        // target, mv would place the assembly inside it.
        co_await cleanup_directory(connection, stage);
    } else if (stage_present) {
        co_await cleanup_directory(connection, stage);
    }

    // The assembly directory may hold the files of an interrupted stage of the
    // same bundle: each is resumed or kept by the verified upload.
    const std::string run_directory = remote_child(connection.remote_root, {bundle.run_spec_id.str()});
    // The name depends on the fingerprint and not on the execution, so a later attempt of the same
    // run with the same content can pick up these files. It lies beside the stage, which keeps the
    // final mv a rename within one directory.
    const std::string assembly =
        remote_child(connection.remote_root, {bundle.run_spec_id.str(), ".stage-" + plan.staging_fingerprint.substr(0, 32)});
    std::vector<std::string> mkdir_assembly = {"mkdir", "-p", assembly};
    co_await run_checked(connection, mkdir_assembly);

    // Shared, so that the removal handed to offload below owns the copy for as long as it runs.
    auto copy = std::make_shared<StageCopy>();
    // co_await is not allowed inside a catch handler. The exception is kept, the copy is removed
    // by offload, and only then is it thrown again.
    std::exception_ptr failure;
    try {
        const fs::path bundle_copy = copy->path() / "bundle";
        std::vector<std::vector<std::string>> empty_directories;
        // Runs outside the coroutine but borrows variables from it by reference. They stay valid
        // because the coroutine is suspended until the work is done.
        auto make_copy = [root, bundle_copy, &extra_files, &adapter_components, &empty_directories] {
            StageCopy::sweep_abandoned();
            files::copy_tree_synced(root, bundle_copy);
            for (std::size_t i = 0; i < extra_files.size(); ++i) {
                const fs::path target = bundle_copy / joined(adapter_components[i]);
                fs::create_directories(target.parent_path());
                // The local copy is only read back for sending and then deleted, so the file does
                // not need to be synced to disk.
                files::write_atomic(target, extra_files[i].second, {.mode = 0600, .sync = false});
            }
            // Collected after the extra files are written, since one of them may have landed in a
            // folder that was empty in the bundle.
            empty_directories = empty_directories_below(bundle_copy);
            return regular_files_below(bundle_copy);
        };
        const auto files_to_send = co_await offload(make_copy);
        // Empty folders are no files to send: all of them in one command.
        if (!empty_directories.empty()) {
            std::vector<std::string> mkdir_empty = {"mkdir", "-p", "--"};
            for (const auto& components : empty_directories) {
                safe_relative_path(joined(components));
                mkdir_empty.push_back(remote_child(assembly, components));
            }
            co_await run_checked(connection, mkdir_empty);
        }

        // The assembly directory exists already, so files directly in it need no mkdir of their
        // own.
        std::set<std::string> made = {assembly};
        for (const auto& components : files_to_send) {
            // Bundle names have to meet the same rules as extra files; one that does not stops the
            // staging before that file is sent.
            safe_relative_path(joined(components));
            const std::string remote = remote_child(assembly, components);
            const std::string parent = remote.substr(0, remote.rfind('/'));
            // Each parent once per call: mkdir -p of a made directory is a no-op.
            if (made.insert(parent).second) {
                std::vector<std::string> mkdir = {"mkdir", "-p", parent};
                co_await run_checked(connection, mkdir);
            }
            co_await upload_verified_file(connection, bundle_copy / joined(components), remote);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    auto remove_copy = [copy] { copy->remove(); };
    co_await offload(remove_copy);
    if (failure) std::rethrow_exception(failure);

    // The manifest is checked again in the directory about to be published. From here on a failure
    // leaves the assembly in place for the next call to work with.
    if (co_await remote_digest(connection, remote_child(assembly, manifest_components), manifest_size) !=
        manifest_digest)
        throw SshError("staged bundle failed remote checksum verification");
    for (std::size_t i = 0; i < extra_files.size(); ++i) {
        const auto size = static_cast<std::int64_t>(extra_files[i].second.size());
        if (co_await remote_digest(connection, remote_child(assembly, adapter_components[i]), size) !=
            adapter_digests[i])
            throw SshError("adapter file failed remote checksum verification: " + extra_files[i].first);
    }
    std::vector<std::string> mkdir_run = {"mkdir", "-p", run_directory};
    co_await run_checked(connection, mkdir_run);
    // The rename makes the stage appear whole under its final name. Being interrupted before it
    // leaves no directory that could be taken for a finished stage.
    std::vector<std::string> publish = {"mv", "--", assembly, stage};
    co_await run_checked(connection, publish);
    co_return stage;
}

// The remote path begins with a slash, so it follows the port directly. Target and port are part
// of the text, so that a partial file from one host is not continued from another.
std::string OpenSshWorkspace::journal_source(const SshConnectionConfig& connection, const std::string& remote) const {
    return "ssh://" + ssh_target(connection) + ":" + std::to_string(connection.port) + remote;
}

// The path is confined to the destination before its parent directories are created, so a refused
// name leaves no folders behind.
fs::path OpenSshWorkspace::local_result_path(const fs::path& destination,
                                             const std::vector<std::string>& components) const {
    const fs::path local = resolved_within(destination, destination / joined(components));
    fs::create_directories(local.parent_path());
    return local;
}

// Sends the whole file or continues the partial one. It judges nothing but sftp's exit;
// fetch_files checks the content afterwards.
asio::awaitable<void> OpenSshWorkspace::download_file(SshConnectionConfig connection, std::string remote,
                                                      fs::path partial, bool resume) const {
    co_await sftp_transfer(std::move(connection), resume ? "reget" : "get", std::move(remote), partial.string());
}

// Reads the same as the digest message below. fetch_files asks for the two separately, according
// to which check failed.
std::string OpenSshWorkspace::size_mismatch_message(const std::string& name) const {
    return "artifact checksum or size mismatch for " + name;
}

std::string OpenSshWorkspace::checksum_mismatch_message(const std::string& name) const {
    return "artifact checksum or size mismatch for " + name;
}

// Fetches the selected files one after another, resuming where a journal permits it. Names that
// were already complete are listed as skipped. An error ends the call, but the files finished
// before it stay in place.
asio::awaitable<SyncResult> OpenSshWorkspace::fetch_files(SshConnectionConfig connection, std::string remote_root,
                                                          ArtifactSelection selection, fs::path destination) const {
    co_await before_data_moves(connection);
    const std::string stage = assert_descendant(connection, remote_root);

    std::vector<std::string> names;
    if (selection.include_all) {
        SshCommand list;
        // Started inside the stage, find prints "./a/b", and the prefix is cut off below. -type f
        // leaves out directories and symbolic links.
        list.argv = {"find", ".", "-type", "f", "-print"};
        list.cwd = stage;
        SshCommandResult listed = co_await runner_->run(connection, list);
        std::size_t start = 0;
        const std::string& out = listed.stdout_text;
        while (start < out.size()) {
            // The last line may lack its line end; it then runs to the end of the text.
            auto end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            std::string line = out.substr(start, end - start);
            start = end + 1;
            if (line.rfind("./", 0) == 0) line.erase(0, 2);
            if (!line.empty()) names.push_back(std::move(line));
        }
    } else {
        names = selection.logical_names;
    }

    const fs::path local_root = resolve_path(expand_user(destination));
    fs::create_directories(local_root);

    SyncResult result;
    for (const std::string& name : names) {
        // Names listed by the host go through the same check as those given by the caller, before
        // they become part of a remote or local path.
        const auto components = safe_relative_path(name);
        const std::string remote = remote_child(stage, components);
        // The size first: it bounds how long hashing the file may take.
        const std::int64_t size = co_await remote_size(connection, remote);
        const std::string digest = co_await remote_digest(connection, remote, size);
        const fs::path local = local_result_path(local_root, components);
        // Binds the partial file to its source, size and digest, so that the journal can tell
        // whether earlier bytes belong to this very file.
        auto journal = std::make_shared<ResumableDownload>(local, TransferIdentity(journal_source(connection, remote),
                                                                                   size, digest));
        std::int64_t transferred = 0;
        // The first pass may build on bytes from an earlier fetch. If the finished file is
        // refused, it is discarded and the second pass starts over; a second refusal is final.
        for (int pass = 0; pass < 2; ++pass) {
            auto prepare = [journal] { return journal->prepare(); };
            const ResumeState state = co_await offload(prepare);
            if (state.complete) {
                result.skipped.push_back(local.string());
                break;
            }
            // What the copying program wrote becomes trusted once synced and
            // recorded, also when it was cut off, so that the next fetch resumes.
            auto record = [journal] { return journal->record_partial(); };
            // Nothing is downloaded if all bytes arrived earlier and only the final step was
            // missing. The pass then goes straight on to recording and finishing.
            if (state.offset < size) {
                const bool resume = fs::exists(fs::symlink_status(journal->partial()));
                std::exception_ptr cut;
                try {
                    co_await download_file(connection, remote, journal->partial(), resume);
                } catch (const std::exception&) {
                    cut = std::current_exception();
                }
                // Handled after the catch block because co_await is not allowed inside it. What
                // has arrived is recorded first, and then the original error goes on to the
                // caller.
                if (cut) {
                    // A failure to record is swallowed so that it cannot replace the transfer's
                    // own error; the cost is at most a later fetch that resumes less.
                    auto keep = [journal] {
                        try {
                            journal->record_partial();
                        } catch (const std::exception&) {
                        }
                    };
                    co_await offload(keep);
                    std::rethrow_exception(cut);
                }
            }
            // Counts only what this call had to fetch: with a size of 100 and an offset of 60 that
            // is 40. A second pass from 0 adds another 100, so the total can exceed the file's
            // size.
            transferred += size - state.offset;
            const ResumeState received = co_await offload(record);
            if (received.complete || received.offset != size) throw SshError(size_mismatch_message(name));
            // Only a ValueError from finish() counts as refused content and leads to another pass.
            // Other exceptions, such as a full disk, leave the function at once.
            std::exception_ptr refused;
            try {
                auto finish = [journal] { return journal->finish(); };
                co_await offload(finish);
            } catch (const ValueError&) {
                refused = std::current_exception();
            }
            if (!refused) {
                result.transferred.push_back(local.string());
                result.bytes_transferred += transferred;
                break;
            }
            auto discard = [journal] { journal->discard(); };
            co_await offload(discard);
            if (pass == 1) throw SshError(checksum_mismatch_message(name));
        }
    }
    // Reached only if no file threw on the way, so each name was either complete already or
    // accepted by finish(). An empty selection also ends here.
    result.verified = true;
    co_return result;
}

// Removes a directory below the root and tells whether rm succeeded. A missing directory counts as
// success, because rm -f does not complain about it. The descendant check keeps the root itself
// from being deleted.
asio::awaitable<bool> OpenSshWorkspace::cleanup_directory(SshConnectionConfig connection,
                                                          std::string remote_root) const {
    const std::string directory = assert_descendant(connection, remote_root);
    std::vector<std::string> rm = {"rm", "-rf", "--", directory};
    SshCommandResult result = co_await run_unchecked(std::move(connection), std::move(rm));
    co_return result.returncode == 0;
}

}  // namespace quvela::compute::ssh
