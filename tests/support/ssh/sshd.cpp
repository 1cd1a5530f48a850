#include "support/ssh/sshd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <memory>

#include "core/files.hpp"
#include "support/eventually.hpp"
#include "support/ports.hpp"

namespace quvela::testing {

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    fs::permissions(path, perms);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void run_or_throw(std::string executable, std::vector<std::string> arguments) {
    process::Options options;
    options.executable = std::move(executable);
    options.arguments = std::move(arguments);
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::merged();
    process::Limits limits;
    limits.time_limit = std::chrono::seconds(60);
    auto done = process::run(options, limits);
    if (done.exit_status != 0)
        throw std::runtime_error("sshd harness: " + options.executable + " failed: " + done.output);
}

int free_port() {
    const unsigned short port = quvela::testing::free_server_port();
    if (port == 0) throw std::runtime_error("sshd harness: no free loopback port");
    return port;
}

void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
    if (::lchown(root.c_str(), uid, gid) != 0) throw std::runtime_error("sshd harness: chown " + root.string());
    if (!fs::is_directory(fs::symlink_status(root))) return;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (::lchown(entry.path().c_str(), uid, gid) != 0)
            throw std::runtime_error("sshd harness: chown " + entry.path().string());
}

std::string public_key_of(const fs::path& private_key) {
    std::string line = read_text(fs::path(private_key.string() + ".pub"));
    // "ssh-ed25519 AAAA... comment": type and key only.
    std::istringstream words(line);
    std::string type, key;
    words >> type >> key;
    return type + " " + key;
}

// An ed25519 key pair ("name" and "name.pub") made once and kept for the
// later test processes of this machine: ctest runs every case of a test
// program as its own process, so a server per process used to cost two
// ssh-keygen runs per case. Each server still has its own port,
// authorized_keys and known_hosts; a key that must not be this server's
// (foreign_known_hosts_line) is always made fresh. The keys live in a
// directory that only this user may use; when that cannot be had, the pair is
// made fresh in `fresh`.
fs::path kept_key_pair(const std::string& name, const std::string& comment, const fs::path& fresh) {
    const fs::path keep = fs::temp_directory_path() / ("quvela-sshd-keys-" + std::to_string(::geteuid()));
    ::mkdir(keep.c_str(), 0700);
    struct stat info {};
    const bool usable = ::lstat(keep.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
                        (info.st_mode & 077) == 0;
    const fs::path kept = keep / name;
    if (usable && fs::exists(kept / "key") && fs::exists(kept / "key.pub")) return kept / "key";
    const fs::path made = usable ? keep / (name + ".new-" + std::to_string(::getpid())) : fresh / (name + ".new");
    std::error_code ignored;
    fs::remove_all(made, ignored);
    fs::create_directories(made);
    run_or_throw("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", (made / "key").string()});
    if (!usable) return made / "key";
    // Whole or not at all: a directory renamed into place. Another process
    // that got there first wins, and its pair is used.
    if (::rename(made.c_str(), kept.c_str()) != 0) fs::remove_all(made, ignored);
    return kept / "key";
}

// Copies a kept key pair to `target` and `target`.pub, the private key 0600.
void place_key_pair(const fs::path& source, const fs::path& target) {
    write_text(target, read_text(source), fs::perms(0600));
    write_text(fs::path(target.string() + ".pub"), read_text(fs::path(source.string() + ".pub")));
}

// Every process whose environment names this peer's directory: what remote
// commands left behind (sshd spares children that detached themselves).
void kill_tagged_processes(const std::string& tag) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string environ = read_text(entry.path() / "environ");
        if (environ.find(std::string("QUV_TEST_PEER=") + tag + '\0') == std::string::npos) continue;
        ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
    }
}

}  // namespace

PrivateSshd::PrivateSshd(SshdOptions options) {
    if (::geteuid() != 0) throw std::runtime_error("sshd harness: the private sshd is started as root (setpriv)");
    const passwd* user = ::getpwnam("quvtest");
    if (!user) throw std::runtime_error("sshd harness: user quvtest is missing (tools/install-deps creates it)");
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
    std::string pattern = (fs::temp_directory_path() / "quvela-sshd-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("sshd harness: mkdtemp failed");
    dir_ = pattern;
    try {
        start(options);
    } catch (...) {
        stop();
        throw;
    }
}

PrivateSshd::~PrivateSshd() { stop(); }

void PrivateSshd::start(const SshdOptions& options) {
    const fs::path client = dir_ / "client";
    fs::create_directories(client);
    fs::create_directories(dir_ / "remote");
    fs::create_directories(fake_bin());
    place_key_pair(kept_key_pair("host_ed25519", "quvela-test-host", dir_), dir_ / "host_ed25519");
    place_key_pair(kept_key_pair("id_ed25519", "quvela-test-client", dir_), client / "id_ed25519");
    write_text(dir_ / "authorized_keys", public_key_of(client / "id_ed25519") + "\n");

    std::string fakes = fake_bin().string();
    for (const std::string& directory : options.path_after_fakes) fakes += ":" + directory;
    std::string remote_path = fakes + ":/usr/local/bin:/usr/bin:/bin";
    if (!options.missing_programs.empty()) {
        // Links to every program of the usual directories but the missing ones.
        const fs::path links = dir_ / "path";
        fs::create_directories(links);
        for (const char* directory : {"/usr/local/bin", "/usr/bin"}) {
            if (!fs::is_directory(directory)) continue;
            for (const auto& entry : fs::directory_iterator(directory)) {
                const std::string name = entry.path().filename().string();
                bool missing = false;
                for (const auto& m : options.missing_programs) missing = missing || m == name;
                if (missing || fs::exists(fs::symlink_status(links / name))) continue;
                fs::create_symlink(entry.path(), links / name);
            }
        }
        remote_path = fakes + ":" + links.string();
    }

    // The client: its own key, known_hosts and configuration; -F shuts out
    // every other configuration file, IdentityAgent none any agent.
    write_text(client / "ssh_config",
               "Host *\n"
               "  IdentityFile " + (client / "id_ed25519").string() + "\n"
               "  IdentitiesOnly yes\n"
               "  IdentityAgent none\n"
               "  GlobalKnownHostsFile /dev/null\n"
               "  UpdateHostKeys no\n"
               "  LogLevel ERROR\n" +
                   (options.connection_sharing
                        ? "  ControlMaster auto\n  ControlPath " + (dir_ / "cm-%C").string() + "\n  ControlPersist 60\n"
                        : std::string()));
    write_text(client / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + (client / "ssh_config").string() + " \"$@\"\n",
               fs::perms(0755));
    // The sftp wrapper keeps each run's batch line (one per run).
    write_text(client / "sftp",
               "#!/bin/sh\nbatch=$(cat)\nprintf '%s\\n' \"$batch\" >> " + (client / "sftp-runs").string() +
                   "\nprintf '%s\\n' \"$batch\" | /usr/bin/sftp -F " + (client / "ssh_config").string() +
                   " \"$@\"\n",
               fs::perms(0755));
    // A local rsync that logs its arguments, one run a line.
    write_text(client / "rsync",
               "#!/bin/sh\necho \"$*\" >> " + (client / "rsync-runs").string() + "\nexec /usr/bin/rsync \"$@\"\n",
               fs::perms(0755));

    std::string extra_environment;
    for (const auto& [name, value] : options.environment) extra_environment += " " + name + "=" + value;

    for (int attempt = 0;; ++attempt) {
        port_ = free_port();
        write_text(client / "known_hosts",
                   "[127.0.0.1]:" + std::to_string(port_) + " " + public_key_of(dir_ / "host_ed25519") + "\n");
        write_text(dir_ / "sshd_config",
                   "ListenAddress 127.0.0.1\n"
                   "Port " + std::to_string(port_) + "\n"
                   "HostKey " + (dir_ / "host_ed25519").string() + "\n"
                   "PidFile " + (dir_ / "sshd.pid").string() + "\n"
                   "AuthorizedKeysFile " + (dir_ / "authorized_keys").string() + "\n"
                   "AllowUsers quvtest\n"
                   "PasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\n"
                   "UsePAM no\n"
                   "StrictModes no\n"
                   "UseDNS no\n"
                   // Each connection costs hundreds of milliseconds of CPU on
                   // these machines (page faults and forks are slow under the
                   // hypervisor), most of it the client's post-quantum key
                   // exchange and sshd's re-exec of itself: the classic
                   // curve25519 exchange and -r below take a third of it off.
                   // What the client sends is unchanged.
                   "KexAlgorithms curve25519-sha256\n"
                   "MaxStartups 64:30:128\n"
                   "MaxSessions 64\n"
                   "LogLevel VERBOSE\n"
                   "Subsystem sftp internal-sftp\n"
                   "SetEnv PATH=" + remote_path + " QUV_TEST_PEER=" + dir_.string() + extra_environment + "\n");
        chown_tree(dir_, uid_, gid_);
        chown_tree(client, 0, 0);
        fs::permissions(dir_, fs::perms(0711));
        fs::permissions(client, fs::perms(0755));

        process::Options options;
        options.executable = "/usr/bin/setpriv";
        options.arguments = {"--reuid=quvtest", "--regid=quvtest", "--init-groups", "--pdeathsig=SIGTERM", "/usr/sbin/sshd",
                             "-D", "-e", "-r", "-f", (dir_ / "sshd_config").string()};
        options.standard_error = process::Stream::file(dir_ / "sshd.log");
        options.grouping = process::Grouping::process_group;
        daemon_ = process::Child::spawn(options);

        const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
        const quvela::testing::Deadline deadline(std::chrono::seconds(60));
        bool listening = false;
        while (!deadline.passed()) {
            if (read_text(dir_ / "sshd.log").find(ready) != std::string::npos) {
                listening = true;
                break;
            }
            if (daemon_.try_wait()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (listening) return;
        std::string log = read_text(dir_ / "sshd.log");
        daemon_.kill_and_reap();
        // Another program may have taken the port between the probe and the bind.
        if (attempt < 3 && log.find("Address already in use") != std::string::npos) continue;
        throw std::runtime_error("sshd harness: sshd did not start: " + log);
    }
}

void PrivateSshd::stop() {
    if (daemon_.running()) {
        daemon_.signal(SIGTERM);
        if (!daemon_.wait_for(std::chrono::seconds(10))) daemon_.kill_and_reap();
    }
    if (!dir_.empty()) {
        kill_tagged_processes(dir_.string());
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        dir_.clear();
    }
}

namespace {
std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}
}  // namespace

std::vector<std::string> PrivateSshd::sftp_batches() const { return lines_of(dir_ / "client" / "sftp-runs"); }
std::vector<std::string> PrivateSshd::rsync_runs() const { return lines_of(dir_ / "client" / "rsync-runs"); }

void PrivateSshd::add_fake_program(const std::string& name, const std::string& script) const {
    write_text(fake_bin() / name, script, fs::perms(0755));
    give_to_remote_user(fake_bin() / name);
}

void PrivateSshd::remove_fake_program(const std::string& name) const { fs::remove(fake_bin() / name); }

compute::ssh::SshConnectionConfig PrivateSshd::connection() const {
    compute::ssh::SshConnectionConfig config;
    config.host = "127.0.0.1";
    config.user = "quvtest";
    config.port = port_;
    config.remote_root = remote_root().string();
    config.known_hosts_file = known_hosts().string();
    // Generous: a busy machine takes seconds per connection and per MiB.
    config.connect_timeout_seconds = 120;
    return domain::build(config);
}

void PrivateSshd::give_to_remote_user(const fs::path& path) const { chown_tree(path, uid_, gid_); }

std::string PrivateSshd::foreign_known_hosts_line() const {
    const fs::path key = dir_ / "client" / ("foreign_" + std::to_string(::getpid()));
    fs::remove(key);
    fs::remove(fs::path(key.string() + ".pub"));
    run_or_throw("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key.string()});
    return "[127.0.0.1]:" + std::to_string(port_) + " " + public_key_of(key) + "\n";
}

}  // namespace quvela::testing

namespace quvela::testing {
namespace {
std::unique_ptr<PrivateSshd>& shared_slot() {
    static std::unique_ptr<PrivateSshd> slot;
    return slot;
}
class SharedSshdEnvironment : public ::testing::Environment {
public:
    void TearDown() override { shared_slot().reset(); }
};
[[maybe_unused]] ::testing::Environment* const shared_environment =
    ::testing::AddGlobalTestEnvironment(new SharedSshdEnvironment);
}  // namespace

PrivateSshd& shared_sshd() {
    auto& slot = shared_slot();
    if (!slot) slot = std::make_unique<PrivateSshd>();
    return *slot;
}
}  // namespace quvela::testing
