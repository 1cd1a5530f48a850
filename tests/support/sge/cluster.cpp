/*
 * Builds a private Grid Engine cell in a temporary directory and runs a qmaster, an execution
 * daemon and an sshd for it. start() writes the cell's files, spools the defaults as sgeadmin,
 * starts the qmaster, configures it through qconf and waits until the queue can take jobs. Clients
 * and daemons share cell_environment(), which makes them agree on root, cell and ports. stop()
 * takes down the sshd, execd, qmaster and directory in that order, after a failed start as well as
 * on destruction. shared_grid_engine() keeps one cluster for the whole test program.
 */
#include "support/sge/cluster.hpp"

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

#include "support/eventually.hpp"

namespace quvela::testing {

namespace fs = std::filesystem;

namespace {

const fs::path SGE_BINARIES = "/usr/lib/gridengine";
const fs::path SGE_RESOURCES = "/usr/share/gridengine/util/resources";

void write_sge_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the check brings out errors that appear only when the buffer is flushed. The
    // fixed mode then lets sgeadmin read the file whatever the umask of the test.
    out.close();
    if (!out) throw std::runtime_error("grid engine harness: cannot write " + path.string());
    fs::permissions(path, fs::perms(0644));
}

// A file that cannot be opened reads as an empty string, which kill_pid_file and the error
// messages in start() rely on.
std::string read_sge_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int free_sge_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("grid engine harness: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 makes the kernel choose a free port, and getsockname tells which one it was.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("grid engine harness: cannot bind 127.0.0.1:0");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string sge_host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) throw std::runtime_error("grid engine harness: gethostname failed");
    // The zeroed buffer with one byte held back keeps the name terminated. The domain is cut off,
    // so node7.example.org becomes node7, in line with ignore_fqdn in the bootstrap file.
    std::string host = name;
    if (auto dot = host.find('.'); dot != std::string::npos) host.resize(dot);
    return host;
}

void chown_tree_to(const fs::path& root, const char* user) {
    const passwd* entry = ::getpwnam(user);
    if (!entry) throw std::runtime_error(std::string("grid engine harness: user ") + user + " is missing");
    auto own = [&](const fs::path& path) {
        // lchown changes a symbolic link itself and not the file it points to.
        if (::lchown(path.c_str(), entry->pw_uid, entry->pw_gid) != 0)
            throw std::runtime_error("grid engine harness: chown " + path.string());
    };
    // The iterator lists what is below root but not root itself, so root is changed on its own.
    own(root);
    for (const auto& entry_path : fs::recursive_directory_iterator(root)) own(entry_path.path());
}

// The lines of a Grid Engine configuration text with the values of the
// named keys replaced (a key is a line's first word).
std::string with_values(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values) {
    std::istringstream in(text);
    std::string out;
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = line.substr(0, line.find_first_of(" \t"));
        // The key was taken before the loop, so a replaced line is still compared by its old first
        // word. With slots set to 4, the line "slots  1" becomes "slots 4"; a name that the text
        // lacks is not added.
        for (const auto& [name, value] : values)
            if (key == name) line = name + " " + value;
        out += line + "\n";
    }
    return out;
}

void kill_pid_file(const fs::path& path) {
    std::istringstream in(read_sge_file(path));
    long pid = 0;
    // Values up to 1 are refused because kill gives 0 and negative numbers a meaning for whole
    // groups, and 1 is init. An empty or missing file yields no number and nothing is signalled.
    if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace

GridEngineCluster::GridEngineCluster() {
    if (::geteuid() != 0) throw std::runtime_error("grid engine harness: the daemons are started as root");
    std::string pattern = (fs::temp_directory_path() / "quvela-sge-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("grid engine harness: mkdtemp failed");
    dir_ = pattern;
    host_ = sge_host_name();
    // The destructor does not run for an object whose constructor throws, so whatever start() had
    // already launched must be stopped here.
    try {
        start();
    } catch (...) {
        stop();
        throw;
    }
}

GridEngineCluster::~GridEngineCluster() { stop(); }

// Holds the ports as they are at the time of the call, so start() must have chosen both before any
// program is run with it.
process::Environment GridEngineCluster::cell_environment() const {
    process::Environment environment = process::inherited_environment();
    process::set_variable(environment, "SGE_ROOT", (dir_ / "root").string());
    process::set_variable(environment, "SGE_CELL", "quv");
    process::set_variable(environment, "SGE_ARCH", "lx-amd64");
    process::set_variable(environment, "SGE_QMASTER_PORT", std::to_string(qmaster_port_));
    process::set_variable(environment, "SGE_EXECD_PORT", std::to_string(execd_port_));
    const char* path = std::getenv("PATH");
    process::set_variable(environment, "PATH", SGE_BINARIES.string() + ":" + (path ? path : "/usr/bin:/bin"));
    return environment;
}

// Runs a Grid Engine command under the test's own user and returns its result even when it fails;
// callers must look at exit_status. The limit of 60 seconds keeps an unresponsive qmaster from
// blocking a test forever.
process::Completed GridEngineCluster::client(const std::string& program, std::vector<std::string> arguments) const {
    process::Options options;
    options.executable = (SGE_BINARIES / program).string();
    options.arguments = std::move(arguments);
    options.environment = cell_environment();
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    process::Limits limits;
    limits.time_limit = std::chrono::seconds(60);
    return process::run(options, limits);
}

process::Completed GridEngineCluster::run_as_admin(const std::string& program, std::vector<std::string> arguments) const {
    process::Options options;
    options.executable = "/usr/bin/setpriv";
    // setpriv takes on the user, group and supplementary groups of sgeadmin and then executes the
    // program, so the spool files it creates belong to the account the daemons use.
    options.arguments = {"--reuid=sgeadmin", "--regid=sgeadmin", "--init-groups", (SGE_BINARIES / program).string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = cell_environment();
    options.standard_output = process::Stream::pipe();
    // Standard error is merged into the output so that the exception below carries the program's
    // own message.
    options.standard_error = process::Stream::merged();
    process::Limits limits;
    limits.time_limit = std::chrono::seconds(60);
    process::Completed done = process::run(options, limits);
    if (done.exit_status != 0)
        throw std::runtime_error("grid engine harness: " + program + " failed: " + done.output);
    return done;
}

process::Child GridEngineCluster::spawn_daemon(const std::string& name) {
    // SGE_ND keeps the daemon in the foreground: the child is the daemon.
    process::Options options;
    options.executable = (SGE_BINARIES / name).string();
    process::Environment environment = cell_environment();
    process::set_variable(environment, "SGE_ND", "1");
    options.environment = std::move(environment);
    // The log directory must exist by now; start() quotes these files when a daemon does not come
    // up.
    options.standard_output = process::Stream::file(dir_ / "log" / (name + ".out"));
    options.standard_error = process::Stream::merged();
    options.grouping = process::Grouping::process_group;
    return process::Child::spawn(options);
}

void GridEngineCluster::start() {
    // mkdtemp creates the directory for its owner alone. Mode 0711 lets sgeadmin and the users of
    // jobs pass through to the paths below without listing it.
    fs::permissions(dir_, fs::perms(0711));
    const fs::path root = dir_ / "root";
    const fs::path common = root / "quv" / "common";
    const fs::path qmaster_spool = dir_ / "spool" / "qmaster";
    fs::create_directories(common);
    fs::create_directories(qmaster_spool);
    fs::create_directories(dir_ / "spool" / "execd");
    fs::create_directories(dir_ / "log");
    fs::create_directories(dir_ / "tmp");
    // World-writable with the sticky bit, as /tmp is: jobs of any user can create their
    // directories here but not remove those of others.
    fs::permissions(dir_ / "tmp", fs::perms(01777));
    // The root looks like a full installation, but its programs and utilities are links to the
    // system's; the cell directory quv is real and private to this cluster.
    fs::create_symlink("/usr/share/gridengine/util", root / "util");
    for (const char* name : {"bin", "lib", "utilbin"})
        fs::create_symlink(fs::path("/var/lib/gridengine") / name, root / name);
    // Each port is released before the next one is chosen, so the kernel can offer the same one
    // twice; the execd port is drawn again until the two differ.
    qmaster_port_ = free_sge_port();
    execd_port_ = free_sge_port();
    while (execd_port_ == qmaster_port_) execd_port_ = free_sge_port();

    // The same string goes into the bootstrap file and to spoolinit, so the qmaster later opens
    // the very spool that was initialised: configuration in common, the rest in the qmaster's
    // spool directory.
    const std::string spooling = common.string() + ";" + qmaster_spool.string();
    write_sge_file(common / "bootstrap", "admin_user sgeadmin\n"
                                         "default_domain none\n"
                                         "ignore_fqdn true\n"
                                         "spooling_method classic\n"
                                         "spooling_lib libspoolc\n"
                                         "spooling_params " + spooling + "\n"
                                         "binary_path /usr/sbin\n"
                                         "qmaster_spool_dir " + qmaster_spool.string() + "\n"
                                         "security_mode none\n"
                                         "listener_threads 2\n"
                                         "worker_threads 2\n"
                                         "scheduler_threads 1\n");
    // Clients and the execd look in act_qmaster for the host that runs the qmaster.
    write_sge_file(common / "act_qmaster", host_ + "\n");
    // 127.0.0.1 resolves to "localhost", which the qmaster would refuse as
    // another host than the one it runs on.
    write_sge_file(common / "host_aliases", host_ + " localhost\n");
    // Job tracking group ids must differ between cells running side by side.
    std::random_device device;
    // Picks one of 4000 blocks of ten ids: a draw of 12 gives 20120-20129, and the last, 3999,
    // gives 59990-59999. Two blocks are either equal or disjoint.
    const int gid_base = 20000 + 10 * std::uniform_int_distribution<int>(0, 3999)(device);
    // Starts from the packaged configuration and changes just these keys. /bin/true as the mailer
    // discards job mail, and a flush time of one second makes accounting records appear soon after
    // a job ends.
    write_sge_file(dir_ / "global.conf",
                   with_values(read_sge_file("/usr/share/gridengine/default-configuration"),
                               {{"execd_spool_dir", (dir_ / "spool" / "execd").string()},
                                {"mailer", "/bin/true"},
                                {"gid_range", std::to_string(gid_base) + "-" + std::to_string(gid_base + 9)},
                                {"reporting_params", "accounting=true reporting=false flush_time=00:00:01 "
                                                     "joblog=false sharelog=00:00:00"}}));
    // The files so far were written as root. They must change owner before the next steps, which
    // write to the spool as sgeadmin.
    chown_tree_to(root / "quv", "sgeadmin");
    chown_tree_to(dir_ / "spool", "sgeadmin");
    // spoolinit creates the empty spool that the spooldefaults calls fill, so it comes first. All
    // of this must be done before the qmaster starts, since it loads its configuration from there.
    run_as_admin("spoolinit", {"classic", "libspoolc", spooling, "init"});
    run_as_admin("spooldefaults", {"configuration", (dir_ / "global.conf").string()});
    run_as_admin("spooldefaults", {"complexes", (SGE_RESOURCES / "centry").string()});
    run_as_admin("spooldefaults", {"usersets", (SGE_RESOURCES / "usersets").string()});
    run_as_admin("spooldefaults", {"managers", "sgeadmin"});

    qmaster_ = spawn_daemon("sge_qmaster");

    // The login host starts while the qmaster does.
    SshdOptions options;
    options.path_after_fakes = {SGE_BINARIES.string()};
    // Sessions on the login host do not inherit the test's environment, so the cell's variables
    // are repeated here and must match those in cell_environment().
    options.environment = {{"SGE_ROOT", root.string()},
                           {"SGE_CELL", "quv"},
                           {"SGE_ARCH", "lx-amd64"},
                           {"SGE_QMASTER_PORT", std::to_string(qmaster_port_)},
                           {"SGE_EXECD_PORT", std::to_string(execd_port_)}};
    sshd_ = std::make_unique<PrivateSshd>(options);

    // A successful qstat proves that the qmaster answers. The wait also ends when the qmaster has
    // exited, and the running() check then reports the failure with its log instead of sitting out
    // the 90 seconds.
    if (!quvela::testing::eventually(
            [&] { return qmaster_.try_wait().has_value() || client("qstat", {}).exit_status == 0; },
            std::chrono::seconds(90), std::chrono::milliseconds(100)) ||
        !qmaster_.running())
        throw std::runtime_error("grid engine harness: the qmaster did not start: " +
                                 read_sge_file(dir_ / "log" / "sge_qmaster.out"));
    // Each configuration step depends on the ones before it, so a failing qconf stops the start
    // with the name of the step.
    auto configure = [&](const std::string& what, std::vector<std::string> arguments) {
        process::Completed done = client("qconf", std::move(arguments));
        if (done.exit_status != 0)
            throw std::runtime_error("grid engine harness: " + what + ": " + done.output + done.error);
    };
    configure("submit host", {"-as", host_});
    // The execd registers with the qmaster, so it is started only once that one answers.
    execd_ = spawn_daemon("sge_execd");

    // The scheduler runs every second (its default of 15 s keeps jobs
    // waiting in qw).
    process::Completed scheduler = client("qconf", {"-ssconf"});
    // -Msconf takes a complete configuration, so the current one is read, altered and given back.
    // The two flush values also ask for a scheduling run one second after a job is submitted or
    // finishes.
    write_sge_file(dir_ / "scheduler.conf", with_values(scheduler.output, {{"schedule_interval", "0:0:1"},
                                                                           {"flush_submit_sec", "1"},
                                                                           {"flush_finish_sec", "1"}}));
    configure("scheduler", {"-Msconf", (dir_ / "scheduler.conf").string()});
    // $pe_slots places all slots of a job on a single host. The environment allows 16 slots, but
    // the queue below has 4, so 4 is what jobs can hold at once.
    write_sge_file(dir_ / "smp.pe", "pe_name smp\n"
                                    "slots 16\n"
                                    "user_lists NONE\n"
                                    "xuser_lists NONE\n"
                                    "start_proc_args NONE\n"
                                    "stop_proc_args NONE\n"
                                    "allocation_rule $pe_slots\n"
                                    "control_slaves FALSE\n"
                                    "job_is_first_task TRUE\n"
                                    "urgency_slots min\n"
                                    "accounting_summary FALSE\n"
                                    "qsort_args NONE\n");
    configure("parallel environment", {"-Ap", (dir_ / "smp.pe").string()});
    // Without a queue name, -sq prints a template with every attribute that -Aq needs. The smp
    // environment must already exist, because pe_list refers to it. Without load thresholds a busy
    // machine does not close the queue, and unix_behavior lets a script's own interpreter line
    // choose its shell.
    process::Completed queue_template = client("qconf", {"-sq"});
    write_sge_file(dir_ / "queue.conf", with_values(queue_template.output, {{"qname", queue_},
                                                                            {"hostlist", host_},
                                                                            {"slots", "4"},
                                                                            {"pe_list", "smp"},
                                                                            {"load_thresholds", "NONE"},
                                                                            {"tmpdir", (dir_ / "tmp").string()},
                                                                            {"shell_start_mode", "unix_behavior"}}));
    configure("queue", {"-Aq", (dir_ / "queue.conf").string()});
    // Ready once the queue instance on this host is listed without a state
    // (no "au": the execd has registered).
    const bool ready = quvela::testing::eventually(
        [&] {
            // An execd that has exited ends the wait early; the check after the loop then turns
            // that into the error.
            if (execd_.try_wait()) return true;
            process::Completed listing = client("qstat", {"-f", "-q", queue_});
            std::istringstream lines(listing.output);
            std::string line;
            while (std::getline(lines, line)) {
                std::istringstream words(line);
                std::vector<std::string> fields;
                for (std::string w; words >> w;) fields.push_back(w);
                // A queue line has name, type, slots, load and architecture, followed by a state
                // if there is one. "BIP 0/0/4 0.10 lx-amd64" after the name makes five fields,
                // while a trailing "au" makes six and keeps the wait going.
                if (fields.size() == 5 && fields[0] == queue_ + "@" + host_) return true;
            }
            return false;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(100));
    if (!ready || !execd_.running())
        throw std::runtime_error("grid engine harness: the execution host did not become ready: " +
                                 client("qstat", {"-f"}).output + read_sge_file(dir_ / "log" / "sge_execd.out"));

}

// A stopped daemon still exists as a process but does nothing until SIGCONT, so running() stays
// true while tests see an execution host that has gone silent.
void GridEngineCluster::hold_execution_daemon() { execd_.signal(SIGSTOP); }

void GridEngineCluster::release_execution_daemon() { execd_.signal(SIGCONT); }

// Must work from whatever point start() reached, so each step first checks that its process or
// directory exists. The sshd goes first, which closes the login host before the daemons behind it
// disappear.
void GridEngineCluster::stop() {
    sshd_.reset();
    // A test may have left the daemon held, and a stopped execd could not act on the shutdown
    // request below.
    if (execd_.running()) execd_.signal(SIGCONT);
    if (execd_.running() && qmaster_.running()) {
        // The execd ends its jobs and itself when the qmaster tells it to.
        client("qconf", {"-kej", host_});
        // An execd that is still there after 20 seconds is not an error here: its jobs and then
        // the daemon itself are killed below.
        execd_.wait_for(std::chrono::seconds(20));
    }
    // What a stuck execd left: the shepherds and jobs it recorded.
    std::error_code ignored;
    const fs::path execd_spool = dir_ / "spool" / "execd";
    // With an empty dir_ the path would be the relative spool/execd, which could match something
    // in the working directory.
    if (!dir_.empty() && fs::is_directory(execd_spool, ignored)) {
        // The spool has a directory for each host, with one directory for each active job under
        // active_jobs. The error codes keep a missing directory from throwing, since this also
        // runs in the destructor. The process ids have to be read before remove_all deletes them.
        for (const auto& host : fs::directory_iterator(execd_spool, ignored)) {
            const fs::path active = host.path() / "active_jobs";
            if (!fs::is_directory(active, ignored)) continue;
            for (const auto& job : fs::directory_iterator(active, ignored)) {
                kill_pid_file(job.path() / "job_pid");
                kill_pid_file(job.path() / "pid");
            }
        }
    }
    if (execd_.running()) execd_.kill_and_reap();
    // SIGTERM takes the qmaster seconds to honour; nothing of it is kept.
    if (qmaster_.running()) qmaster_.kill_and_reap();
    if (!dir_.empty()) {
        // remove_all deletes symbolic links without following them, so the system's Grid Engine
        // files behind root/util and root/bin stay. Clearing dir_ makes a second call skip the
        // file steps.
        fs::remove_all(dir_, ignored);
        dir_.clear();
    }
}

namespace {
std::unique_ptr<GridEngineCluster>& shared_grid_engine_slot() {
    // A static inside the function exists from its first use, so the slot does not depend on the
    // order in which global objects are initialised.
    static std::unique_ptr<GridEngineCluster> slot;
    return slot;
}
class SharedGridEngineEnvironment : public ::testing::Environment {
public:
    // Takes the cluster down when all tests have run, while the program is still fully alive,
    // rather than during the destruction of statics. If no test asked for a cluster, the slot is
    // empty and nothing happens.
    void TearDown() override { shared_grid_engine_slot().reset(); }
};
// Registration happens during static initialisation, before the tests run; GoogleTest owns the
// object and deletes it.
[[maybe_unused]] ::testing::Environment* const shared_grid_engine_environment =
    ::testing::AddGlobalTestEnvironment(new SharedGridEngineEnvironment);
}  // namespace

// The first caller waits for the whole start and later ones get the same cluster, including
// whatever jobs and settings earlier tests left. If the constructor throws, the slot stays empty
// and the next call tries again.
GridEngineCluster& shared_grid_engine() {
    auto& slot = shared_grid_engine_slot();
    if (!slot) slot = std::make_unique<GridEngineCluster>();
    return *slot;
}

}  // namespace quvela::testing
