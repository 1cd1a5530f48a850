/*
 * Runs a throwaway single-node Slurm cluster below a temporary directory, with every daemon a
 * direct child of the test process. The constructor makes the directory and names, then start()
 * brings up munged, writes slurm.conf, launches slurmctld, slurmd and the private sshd, and waits
 * until the node reports idle. Clients and daemons find this cluster through the SLURM_CONF
 * variable, which points at the generated file. stop() undoes it in reverse and serves both the
 * destructor and a constructor that failed halfway. A shared instance is built on demand and torn
 * down by a GoogleTest environment.
 */
#include "support/slurm/cluster.hpp"

#include "support/eventually.hpp"
#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace quvela::testing {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the check makes a failed flush of buffered data show up in the stream state
    // too.
    out.close();
    if (!out) throw std::runtime_error("slurm harness: cannot write " + path.string());
    fs::permissions(path, perms);
}

// A file that cannot be opened gives an empty string, so the error messages built from daemon logs
// work even if a daemon never wrote one.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string short_host_name() {
    char name[256] = {};
    // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
    // cut short.
    if (::gethostname(name, sizeof name - 1) != 0) throw std::runtime_error("slurm harness: gethostname failed");
    std::string host = name;
    if (auto dot = host.find('.'); dot != std::string::npos) host.resize(dot);
    return host;
}

// Sets both the owner and the group, the latter being the user's primary group from the password
// database.
void own_by(const fs::path& path, const char* user) {
    const passwd* entry = ::getpwnam(user);
    if (!entry) throw std::runtime_error(std::string("slurm harness: user ") + user + " is missing");
    if (::chown(path.c_str(), entry->pw_uid, entry->pw_gid) != 0)
        throw std::runtime_error("slurm harness: chown " + path.string());
}

std::string random_suffix() {
    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 35);
    std::string out;
    for (int i = 0; i < 6; ++i) {
        int d = digit(device);
        // Maps 0-9 to digits and 10-35 to letters: 7 gives '7', 10 gives 'a', 35 gives 'z'.
        out += static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    }
    return out;
}

// Whether something accepts TCP connections on 127.0.0.1:`port` now.
bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<unsigned short>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Asks with SIGTERM and waits up to 15 seconds before killing. A child that is not running is left
// alone, which stop() relies on after a partial start or an earlier stop_controller().
void stop_child(process::Child& child) {
    if (!child.running()) return;
    child.signal(SIGTERM);
    if (!child.wait_for(std::chrono::seconds(15))) child.kill_and_reap();
}

}  // namespace

SlurmCluster::SlurmCluster(SlurmClusterOptions options) : options_(options) {
    if (::geteuid() != 0) throw std::runtime_error("slurm harness: the cluster's daemons are started as root");
    std::string pattern = (fs::temp_directory_path() / "quvela-slurm-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("slurm harness: mkdtemp failed");
    dir_ = pattern;
    const std::string suffix = random_suffix();
    // Node and cluster share one suffix: "a1b2c3" gives node "quvna1b2c3" and cluster "quva1b2c3".
    node_ = "quvn" + suffix;
    cluster_ = "quv" + suffix;
    try {
        start();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so daemons already
        // started and the directory have to be cleaned up here.
        stop();
        throw;
    }
}

SlurmCluster::~SlurmCluster() { stop(); }

// The argument list starts with setpriv's own options, followed by the daemon's path and
// arguments. setpriv replaces itself with the daemon, so the returned child is the daemon itself
// and can be signalled directly. Output and errors go together to log/<name>.out.
process::Child SlurmCluster::spawn_daemon(const std::string& name, std::vector<std::string> argv) {
    process::Options options;
    options.executable = "/usr/bin/setpriv";
    options.arguments = std::move(argv);
    process::Environment environment = process::inherited_environment();
    process::set_variable(environment, "SLURM_CONF", conf_path().string());
    options.environment = std::move(environment);
    options.standard_output = process::Stream::file(dir_ / "log" / (name + ".out"));
    options.standard_error = process::Stream::merged();
    options.grouping = process::Grouping::process_group;
    return process::Child::spawn(options);
}

void SlurmCluster::start() {
    // mkdtemp creates the directory for its owner only. Search permission for others lets munge
    // and quvtest reach known paths inside without listing it.
    fs::permissions(dir_, fs::perms(0711));
    const fs::path munge = dir_ / "munge";
    fs::create_directories(munge / "sock");
    fs::create_directories(dir_ / "log");
    fs::create_directories(dir_ / "ctld");
    fs::create_directories(dir_ / "slurmd" / node_);
    fs::permissions(dir_ / "log", fs::perms(0755));

    // munge: a key of our own, and a socket the clients (root and quvtest) reach.
    std::string key(1024, '\0');
    std::random_device device;
    for (char& c : key) c = static_cast<char>(device());
    write_file(munge / "munge.key", key, fs::perms(0600));
    // munged runs as the munge user, so it must own the key it reads and the directories where it
    // creates its socket, pid, log and seed files.
    own_by(munge / "munge.key", "munge");
    own_by(munge, "munge");
    own_by(munge / "sock", "munge");
    fs::permissions(munge, fs::perms(0711));
    fs::permissions(munge / "sock", fs::perms(0755));
    const fs::path socket = munge / "sock" / "munge.socket";
    // Started by root, setpriv switches to the munge user before running the daemon; -F keeps
    // munged in the foreground so it remains our child. With --pdeathsig it gets SIGTERM if the
    // test process dies without cleaning up.
    munged_ = spawn_daemon("munged", {"--reuid=munge", "--regid=munge", "--init-groups", "--pdeathsig=SIGTERM",
                                      "/usr/sbin/munged", "-F", "--socket=" + socket.string(),
                                      "--key-file=" + (munge / "munge.key").string(),
                                      "--pid-file=" + (munge / "munged.pid").string(),
                                      "--log-file=" + (munge / "munged.log").string(),
                                      "--seed-file=" + (munge / "munged.seed").string()});
    // An early exit of munged also ends the wait, so a startup failure is reported at once instead
    // of after 60 seconds; the socket check below tells the two cases apart.
    quvela::testing::eventually([&] { return fs::exists(socket) || munged_.try_wait().has_value(); },
                                std::chrono::seconds(60), std::chrono::milliseconds(50));
    if (!fs::exists(socket))
        throw std::runtime_error("slurm harness: munged did not start: " + read_file(dir_ / "log" / "munged.out") +
                                 read_file(munge / "munged.log"));

    const std::string host = short_host_name();
    const int ctld_port = quvela::testing::free_server_port();
    // Kept beyond start() because start_controller() polls the same port after a restart.
    ctld_port_ = ctld_port;
    // The second request may return the first port again, as nothing is listening on it yet.
    int slurmd_port = quvela::testing::free_server_port();
    while (slurmd_port == ctld_port) slurmd_port = quvela::testing::free_server_port();
    const std::string s = dir_.string();
    // RealMemory: room for two jobs of the default 4 GiB request (the
    // machine has more, which Slurm accepts).
    std::ostringstream conf;
    conf << "ClusterName=" << cluster_ << "\n"
         << "SlurmctldHost=" << host << "(127.0.0.1)\n"
         << "SlurmctldPort=" << ctld_port << "\n"
         << "SlurmdPort=" << slurmd_port << "\n"
         << "SlurmUser=root\nSlurmdUser=root\n"
         << "AuthType=auth/munge\nAuthInfo=socket=" << socket.string() << "\n"
         << "CredType=cred/munge\n"
         << "StateSaveLocation=" << s << "/ctld\n"
         << "SlurmdSpoolDir=" << s << "/slurmd/%n\n"
         << "SlurmctldPidFile=" << s << "/log/slurmctld.pid\n"
         << "SlurmdPidFile=" << s << "/log/slurmd-%n.pid\n"
         << "SlurmctldLogFile=" << s << "/log/slurmctld.log\n"
         << "SlurmdLogFile=" << s << "/log/slurmd-%n.log\n"
         << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
         << "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
         << "JobCompType=jobcomp/filetxt\nJobCompLoc=" << s << "/log/jobcomp.txt\n"
         << "MpiDefault=none\nMailProg=/bin/true\nSwitchType=switch/none\n"
         << "SchedulerType=sched/backfill\nSchedulerParameters=batch_sched_delay=0\n"
         << "SelectType=select/cons_tres\nSelectTypeParameters=CR_Core\n"
         << "ReturnToService=2\nSlurmctldTimeout=30\nSlurmdTimeout=30\nInactiveLimit=0\n"
         << "MinJobAge=" << options_.min_job_age_seconds << "\nKillWait=5\nWaittime=0\n"
         << "NodeName=" << node_ << " NodeHostname=" << host << " NodeAddr=127.0.0.1 Port=" << slurmd_port
         << " CPUs=2 RealMemory=8192 State=UNKNOWN\n"
         << "PartitionName=" << partition_ << " Nodes=" << node_ << " Default=YES MaxTime=INFINITE State=UP\n";
    // Readable by all, since quvtest's remote commands load it as well.
    write_file(conf_path(), conf.str(), fs::perms(0644));

    slurmctld_ = spawn_daemon("slurmctld", {"--pdeathsig=SIGTERM", "/usr/sbin/slurmctld", "-D", "-f",
                                            conf_path().string()});
    // -N tells slurmd which configured node it is, as that name differs from the host name.
    slurmd_ = spawn_daemon("slurmd", {"--pdeathsig=SIGTERM", "/usr/sbin/slurmd", "-D", "-N", node_, "-f",
                                      conf_path().string()});

    // The login host starts while the daemons do.
    SshdOptions options;
    options.environment = {{"SLURM_CONF", conf_path().string()}};
    sshd_ = std::make_unique<PrivateSshd>(options);

    // Ready once the node reports idle (the controller answers and the node
    // has registered). A client started before the controller listens
    // spends a second or more in its own retries, so sinfo is asked only once
    // the controller's port takes connections.
    bool ready = quvela::testing::eventually(
        [&] {
            // A daemon that has exited ends the polling early; the running() checks afterwards
            // turn that into an error with the daemons' output.
            if (slurmctld_.try_wait() || slurmd_.try_wait()) return true;
            if (!accepts_connections(ctld_port)) return false;
            auto done = client("sinfo", {"-h", "-n", node_, "-o", "%T"});
            return done.exit_status == 0 && done.output.find("idle") != std::string::npos;
        },
        std::chrono::seconds(90), std::chrono::milliseconds(50));
    if (!ready || !slurmctld_.running() || !slurmd_.running())
        throw std::runtime_error("slurm harness: the cluster did not become ready: " +
                                 read_file(dir_ / "log" / "slurmctld.out") + read_file(dir_ / "log" / "slurmd.out"));
    // The script takes the id after --jobs and ignores other arguments. The space after the id in
    // the grep keeps job 7 from matching 71, and tail picks the newest record. A line with
    // JobId=7, JobState=COMPLETED and ExitCode=0:0 becomes "7|COMPLETED|0:0". An unreadable log or
    // an unknown job prints nothing.
    sshd_->add_fake_program(
        "quvela-sacct",
        "#!/bin/sh\n"
        "job=\"\"\n"
        "while [ $# -gt 0 ]; do\n"
        "  case \"$1\" in --jobs) job=\"$2\"; shift ;; esac\n"
        "  shift\n"
        "done\n"
        "log=" + (dir_ / "log" / "jobcomp.txt").string() + "\n"
        "test -r \"$log\" || exit 0\n"
        "grep \"^JobId=$job \" \"$log\" | tail -n 1 |\n"
        "  sed -n 's/^JobId=\\([0-9_]*\\) .* JobState=\\([A-Z_]*\\) .* ExitCode=\\([0-9:-]*\\).*$/\\1|\\2|\\3/p'\n");
}

std::filesystem::path SlurmCluster::accounting_program() const { return sshd_->fake_bin() / "quvela-sacct"; }

void SlurmCluster::stop() {
    // sshd first (it kills what remote commands left behind), then the
    // daemons in the order that lets each shut down cleanly.
    sshd_.reset();
    // munged goes last because the Slurm daemons authenticate through its socket.
    stop_child(slurmd_);
    stop_child(slurmctld_);
    stop_child(munged_);
    if (!dir_.empty()) {
        std::error_code ignored;
        // The error code overload reports a failed removal without a filesystem exception, as this
        // also runs from the destructor. Clearing the path makes a second call skip the removal.
        fs::remove_all(dir_, ignored);
        dir_.clear();
    }
}

// Takes a bare program name from /usr/bin and captures both output streams. The 60 second limit
// bounds a client that keeps retrying an unreachable controller; callers judge success by the exit
// status.
process::Completed SlurmCluster::client(const std::string& program, std::vector<std::string> arguments) const {
    process::Options options;
    options.executable = "/usr/bin/" + program;
    options.arguments = std::move(arguments);
    process::Environment environment = process::inherited_environment();
    process::set_variable(environment, "SLURM_CONF", conf_path().string());
    options.environment = std::move(environment);
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    process::Limits limits;
    limits.time_limit = std::chrono::seconds(60);
    return process::run(options, limits);
}

// Finished jobs are listed too until MinJobAge purges them. The exit status is not consulted, so
// an empty list can also mean that squeue got no answer.
std::vector<std::string> SlurmCluster::jobs() const {
    auto done = client("squeue", {"-h", "-t", "all", "-o", "%i|%T"});
    std::vector<std::string> lines;
    std::istringstream in(done.output);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

void SlurmCluster::stop_controller() { stop_child(slurmctld_); }

// Does nothing while the controller runs. The unchanged slurm.conf gives the new process the same
// port and StateSaveLocation, from which it recovers its jobs. The separate "slurmctld-again" name
// keeps the first run's output file intact.
void SlurmCluster::start_controller() {
    if (slurmctld_.running()) return;
    slurmctld_ = spawn_daemon("slurmctld-again", {"--pdeathsig=SIGTERM", "/usr/sbin/slurmctld", "-D", "-f",
                                                  conf_path().string()});
    const bool ready = quvela::testing::eventually(
        [&] {
            if (slurmctld_.try_wait()) return true;
            if (!accepts_connections(ctld_port_)) return false;
            // An open port alone is not enough: a successful squeue shows that the controller
            // answers requests.
            return client("squeue", {"-h"}).exit_status == 0;
        },
        std::chrono::seconds(90), std::chrono::milliseconds(50));
    if (!ready || !slurmctld_.running())
        throw std::runtime_error("slurm harness: the controller did not start again: " +
                                 read_file(dir_ / "log" / "slurmctld-again.out"));
}

// A stopped process acts on SIGTERM only once continued, so release the daemon before the cluster
// is stopped, or stop_child() waits out its 15 seconds and kills it.
void SlurmCluster::hold_node_daemon() { slurmd_.signal(SIGSTOP); }

void SlurmCluster::release_node_daemon() { slurmd_.signal(SIGCONT); }

namespace {
// A function-local static is built on first use, so it does not depend on the initialization order
// of other globals.
std::unique_ptr<SlurmCluster>& shared_cluster_slot() {
    static std::unique_ptr<SlurmCluster> slot;
    return slot;
}
// Stops the shared cluster when GoogleTest tears down its environments, after the tests but before
// static destruction. If no test asked for the cluster, the slot is empty and the reset does
// nothing.
class SharedSlurmEnvironment : public ::testing::Environment {
public:
    void TearDown() override { shared_cluster_slot().reset(); }
};
// The initializer registers the environment as a side effect during static initialization;
// GoogleTest takes ownership of the object, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const shared_slurm_environment =
    ::testing::AddGlobalTestEnvironment(new SharedSlurmEnvironment);
}  // namespace

SlurmCluster& shared_slurm_cluster() {
    auto& slot = shared_cluster_slot();
    // If the constructor throws, the slot stays empty and the next caller tries again.
    if (!slot) slot = std::make_unique<SlurmCluster>();
    return *slot;
}

}  // namespace quvela::testing
