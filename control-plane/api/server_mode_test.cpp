// The server mode of the real program: exit statuses of bad command lines
// and refused starts, the token length rule, the parent watchdog against a
// real parent process, and the orderly stop on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "api/server_mode.hpp"
#include "core/errors.hpp"
#include "persistence/sqlite.hpp"
#include "portable/json.hpp"
#include "support/api/http_client.hpp"
#include "support/eventually.hpp"
#include "support/persistence/database_files.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

// Runs the built control plane program as a child process and judges it from outside: by exit
// status, captured output, HTTP replies and the files it leaves. A test that serves follows one
// order: spawn() with a controlled environment, wait_live() until the service answers, a signal,
// then wait_exit() to reap it. The ServerMode fixture gives each test its own temporary directory,
// shared by the data directory and the children's output files. The ServerEnvironment and
// ServerCommandLine tests call the functions in this process instead, and ServerPorts checks the
// port helper the others rely on.
extern char** environ;

namespace quvela::api {
namespace {

using ::testing::HasSubstr;
using SteadyClock = std::chrono::steady_clock;

const std::string PROGRAM = quvela::testing::control_plane_program().string();
// Exactly the shortest length build_desktop_app accepts, so every start that serves with it also
// tests the limit from the accepted side.
const std::string TOKEN_32(32, 'k');

using testing::free_loopback_port;

// What spawn() hands to its caller. It has no destructor that ends the process, so the test itself
// must reap the pid with wait_exit or waitpid.
struct Child {
    pid_t pid = -1;
    std::string err_path;
    std::string out_path;
};

// Starts `argv` with this environment minus the QUVELA_ variables plus
// `env`; standard output and error go to files in `dir`.
Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& dir) {
    std::vector<std::string> entries;
    // Inherited QUVELA_ variables are dropped so that a setting in the developer's shell cannot
    // change a result; those a test asks for are appended after this filter.
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("QUVELA_", 0) != 0) entries.emplace_back(*e);
    // Leaks checks at exit would only slow every start and stop down.
    entries.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    // Both arrays borrow the strings' own buffers, so they are filled only once the string vectors
    // have their final size. A later push_back could move the strings and leave dangling pointers.
    // The null entry at the end is what tells posix_spawn where each array stops.
    std::vector<char*> envp, args;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn wants pointers to non-const characters, which the const argument cannot give.
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    // Numbers the output files across all calls in this process. It is incremented for the first
    // name alone, so the first child gets out-1 and err-1, the next out-2 and err-2, and children
    // sharing a directory never truncate each other's output.
    static int counter = 0;
    Child child;
    child.out_path = (dir / ("out-" + std::to_string(++counter))).string();
    child.err_path = (dir / ("err-" + std::to_string(counter))).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reads end of file at once, so a child cannot wait for terminal input. Output goes to files
    // rather than pipes, so nobody has to read it while the child runs.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // No PATH search is done: args[0] must be a usable path such as /bin/sh. The result is an
    // error number, not -1 with errno.
    int rc = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return child;
}

// The exit status, or -1 when it did not end in time (then it is killed).
int wait_exit(pid_t pid, Duration limit) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, which also
    // reaps it. So call this once per process: a later call could never see the pid again and
    // would wait out the limit. An end by signal is reported as a shell does it, for example 128 +
    // 9 = 137 for SIGKILL.
    if (quvela::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit,
                                    std::chrono::milliseconds(5)))
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // No real exit status is negative, so a timeout fails any comparison with an expected status.
    return -1;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Any status but 200 counts as not ready yet. The request carries TOKEN_32, so this works only for
// children started with that token. On false the child is left as it is, and callers print its
// error file to show why.
bool wait_live(unsigned short port, Duration limit) {
    return quvela::testing::eventually(
        [&] {
            return testing::request(port, "GET", "/api/v1/health/live", {{"Authorization", "Bearer " + TOKEN_32}})
                       .status == 200;
        },
        limit);
}

class ServerMode : public ::testing::Test {
protected:
    // Returns a new map on each call, so a test may change or erase entries without affecting the
    // next child. The data directory is named but not created here; creating it is left to the
    // service or to the test.
    std::map<std::string, std::string> env() {
        return {{"QUVELA_LAUNCH_TOKEN", TOKEN_32}, {"QUVELA_DATA_DIR", (dir_ / "data").string()}};
    }
    // GoogleTest builds a new fixture object for each test, so stores last from one child to the
    // next within a test but not between tests.
    quvela::testing::TempDir dir_;
};

TEST_F(ServerMode, UsageErrorsExitWithStatus2) {
    // Each of these makes parse_server_command_line throw before the data directory is touched. 0
    // and 65536 lie just outside the accepted range of 1 to 65535, and a lone --port lacks its
    // value. --local-supervisor and --database-rollback come after a valid server option here, and
    // must then be refused as unrecognized.
    const std::vector<std::vector<std::string>> cases = {
        {"--host", "0.0.0.0"},
        {"--host", "example.org"},
        {"--port", "0"},
        {"--port", "65536"},
        {"--port", "http"},
        {"--port"},
        {"--port", "9000", "--local-supervisor"},
        {"--host", "127.0.0.1", "--database-rollback"},
        {"--verbose"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        Child child = spawn(argv, env(), dir_.path());
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        EXPECT_EQ(wait_exit(child.pid, std::chrono::seconds(20)), 2);
        std::string err = slurp(child.err_path);
        EXPECT_THAT(err, HasSubstr("usage: quvela-control-plane"));
        EXPECT_THAT(err, HasSubstr("error:"));
    }
    // Help is no error: it goes to standard output with status 0, while usage errors print the
    // same usage text to standard error.
    Child help = spawn({PROGRAM, "--help"}, env(), dir_.path());
    EXPECT_EQ(wait_exit(help.pid, std::chrono::seconds(20)), 0);
    EXPECT_THAT(slurp(help.out_path), HasSubstr("Run the Quvela desktop control plane"));
}

TEST_F(ServerMode, TokenLengthRule) {
    auto short_env = env();
    // One character below the limit. The status is 1 and not 2 because the command line is fine;
    // build_desktop_app throws later, and run_server_mode turns that into a refused start.
    short_env["QUVELA_LAUNCH_TOKEN"] = std::string(31, 'k');
    unsigned short port = free_loopback_port();
    Child refused = spawn({PROGRAM, "--port", std::to_string(port)}, short_env, dir_.path());
    EXPECT_EQ(wait_exit(refused.pid, std::chrono::seconds(20)), 1);
    EXPECT_THAT(slurp(refused.err_path),
                HasSubstr("QUVELA_LAUNCH_TOKEN must contain a fresh token of at least 32 characters"));

    auto no_token = env();
    // An unset variable becomes a token of length 0 in take_launch_token, so the same length check
    // refuses it.
    no_token.erase("QUVELA_LAUNCH_TOKEN");
    Child unset = spawn({PROGRAM, "--port", std::to_string(port)}, no_token, dir_.path());
    EXPECT_EQ(wait_exit(unset.pid, std::chrono::seconds(20)), 1);

    // The port is still free: both refused children failed in build_desktop_app, before an
    // HttpServer was constructed.
    Child served = spawn({PROGRAM, "--host", "127.0.0.1", "--port", std::to_string(port)}, env(), dir_.path());
    ASSERT_TRUE(wait_live(port, std::chrono::seconds(20))) << slurp(served.err_path);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
    // Nothing in this test made the directory, so the mode is the service's doing. The mask strips
    // the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "quvela.db"));
    testing::Reply ready =
        testing::request(port, "GET", "/api/v1/health/ready", {{"Authorization", "Bearer " + TOKEN_32}});
    EXPECT_EQ(ready.status, 200);
    // Matches the whole body, so an added field would fail here. The schema version must be a
    // number from 1 up without leading zeros.
    EXPECT_THAT(ready.body, ::testing::MatchesRegex(R"(\{"status":"ready","database_schema":[1-9][0-9]*\})"));

    auto started = SteadyClock::now();
    ::kill(served.pid, SIGTERM);
    EXPECT_EQ(wait_exit(served.pid, std::chrono::seconds(5)), 0);
    // Stays below the default stop_grace of 3000 ms, so an idle service that sat out the whole
    // grace period would fail here although it still exits with 0.
    EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(slurp(served.err_path), "");
}

TEST_F(ServerMode, ParentPidTable) {
    struct Case {
        std::string value;
        std::string message;
    };
    // The first three fail as text: no digits, or a character left over, as the "a" in "12a". The
    // others are numbers no parent can have. "-5" parses as 5 with the sign remembered and is
    // refused for the sign. The twenty nines overflow a long long, but from_chars still consumes
    // all of the digits, so that value is reported as invalid and not as non-decimal.
    const std::vector<Case> cases = {
        {"", "QUVELA_PARENT_PID must be a decimal process identifier"},
        {"abc", "QUVELA_PARENT_PID must be a decimal process identifier"},
        {"12a", "QUVELA_PARENT_PID must be a decimal process identifier"},
        {"1", "QUVELA_PARENT_PID is invalid"},
        {"0", "QUVELA_PARENT_PID is invalid"},
        {"-5", "QUVELA_PARENT_PID is invalid"},
        {"99999999999999999999", "QUVELA_PARENT_PID is invalid"},
    };
    for (const Case& c : cases) {
        auto e = env();
        e["QUVELA_PARENT_PID"] = c.value;
        Child child = spawn({PROGRAM, "--port", std::to_string(free_loopback_port())}, e, dir_.path());
        SCOPED_TRACE("QUVELA_PARENT_PID=" + c.value);
        EXPECT_EQ(wait_exit(child.pid, std::chrono::seconds(20)), 1);
        EXPECT_THAT(slurp(child.err_path), HasSubstr(c.message));
    }
    // Its own process id: the shell's $$ becomes the program's through exec.
    Child own = spawn({"/bin/sh", "-c", "QUVELA_PARENT_PID=$$ exec \"$0\" --port 1", PROGRAM}, env(), dir_.path());
    EXPECT_EQ(wait_exit(own.pid, std::chrono::seconds(20)), 1);
    EXPECT_THAT(slurp(own.err_path), HasSubstr("QUVELA_PARENT_PID is invalid"));
    // The watchdog is started before the token is checked, but a bad value
    // refuses the start in any case.
    auto no_token = env();
    no_token["QUVELA_LAUNCH_TOKEN"] = "short";
    no_token["QUVELA_PARENT_PID"] = "x";
    Child both = spawn({PROGRAM, "--port", "1"}, no_token, dir_.path());
    EXPECT_EQ(wait_exit(both.pid, std::chrono::seconds(20)), 1);
    EXPECT_THAT(slurp(both.err_path), HasSubstr("QUVELA_PARENT_PID must be a decimal"));
}

TEST_F(ServerMode, AGoneParentStopsTheServer) {
    // Orphans come back to this process, so that the service can be reaped
    // (and its exit seen) once its parent shell is gone.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    unsigned short port = free_loopback_port();
    // Without exec the shell stays the parent, and $$ is its own pid even in the background job.
    // The echo writes the service's pid to the output file, and wait keeps the shell alive until
    // the test kills it. PROGRAM arrives as $0 and the port as $1, which avoids quoting them into
    // the script.
    Child parent = spawn({"/bin/sh", "-c", "QUVELA_PARENT_PID=$$ \"$0\" --port \"$1\" & echo $! ; wait", PROGRAM,
                          std::to_string(port)},
                         env(), dir_.path());
    ASSERT_TRUE(wait_live(port, std::chrono::seconds(20))) << slurp(parent.err_path);
    // std::stoi stops at the newline that echo adds.
    pid_t service = std::stoi(slurp(parent.out_path));

    auto killed = SteadyClock::now();
    ::kill(parent.pid, SIGKILL);
    ::waitpid(parent.pid, nullptr, 0);  // a zombie still counts as existing
    int status = wait_exit(service, std::chrono::seconds(5));
    auto took = SteadyClock::now() - killed;
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // The watchdog sends SIGTERM, which the service handles as an ordinary stop. Dying from the
    // signal instead would show as 128 + 15 = 143.
    EXPECT_EQ(status, 0);
    // The watchdog looks every 250 ms and the stop takes a few hundred more;
    // on a loaded machine (measured: 800 ms with three copies on two cores)
    // the bound must leave room.
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    std::printf("service ended %lld ms after its parent\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    // A live parent keeps it running.
    Child sleeper = spawn({"/bin/sleep", "60"}, {}, dir_.path());
    auto e = env();
    e["QUVELA_PARENT_PID"] = std::to_string(sleeper.pid);
    // The port and the data directory are used again, which is possible because the first service
    // has been reaped by now.
    Child watched = spawn({PROGRAM, "--port", std::to_string(port)}, e, dir_.path());
    ASSERT_TRUE(wait_live(port, std::chrono::seconds(20))) << slurp(watched.err_path);
    // Long enough for at least two watchdog polls of 250 ms, so a watchdog that misjudges a live
    // parent has had its chance to act.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // 0 means the child is still running. Had it ended, this call would have reaped it and
    // returned its pid.
    EXPECT_EQ(::waitpid(watched.pid, nullptr, WNOHANG), 0);
    ::kill(sleeper.pid, SIGKILL);
    ::waitpid(sleeper.pid, nullptr, 0);
    EXPECT_EQ(wait_exit(watched.pid, std::chrono::seconds(5)), 0);
}

// A server port chosen ahead of its program's start must not be one the
// kernel may meanwhile hand to some client as its local port: the server
// could not bind it then.
TEST(ServerPorts, APortForAServerIsNeverOneGivenToClients) {
    int ephemeral_first = 0, ephemeral_last = 0;
    // The file holds two numbers, the first and last port the kernel picks from for clients. A
    // failed read leaves 0, which the next check catches.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_first >> ephemeral_last;
    ASSERT_GT(ephemeral_first, 0);
    // A client's local port, held by its connection, keeps a server off it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind lets the kernel choose one, and getsockname reports which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int client = testing::connect_loopback(ntohs(address.sin_port));
    ASSERT_GE(client, 0);
    // Overwrites the listener's address with the client's own, so that the bind below aims at
    // exactly the port the connection occupies.
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int taken = ntohs(address.sin_port);
    EXPECT_GE(taken, ephemeral_first);
    EXPECT_LE(taken, ephemeral_last);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Fails even though SO_REUSEADDR is set on the server's socket: the option does not free a
    // port that the client's open connection is using.
    EXPECT_NE(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    for (int fd : {server, client, listener}) ::close(fd);

    // Each call may pick another port, so one good answer would prove little; fifty make a helper
    // that sometimes strays into the client range likely to show itself.
    for (int i = 0; i < 50; ++i) {
        const int port = free_loopback_port();
        EXPECT_GT(port, 0);
        EXPECT_TRUE(port < ephemeral_first || port > ephemeral_last) << port;
    }
}

// Sends the token the fixture's children are started with. The JSON content type is added only
// when there is a body to describe.
testing::Reply authorized(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + TOKEN_32}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return testing::request(port, method, target, headers, body);
}

// Which file a path names now (0 when there is none): a file replaced by a
// rename or removed and made again has another inode.
ino_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link put in the file's place would show as a
    // different inode too.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::filesystem::path only_backup_in(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().extension() == ".sqlite3") found.push_back(entry.path());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The caller has to check for an empty path.
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? std::filesystem::path() : found.front();
}

TEST_F(ServerMode, RollbackRefusesWhileTheServiceRunsAndProceedsAfterItStopped) {
    namespace fs = std::filesystem;
    const fs::path data = dir_ / "data";
    const fs::path db = data / "quvela.db";
    fs::create_directories(data);
    // A store one schema behind: the service upgrades it at start and keeps
    // the pre-migration backup that a rollback would bring back.
    constexpr int current = persistence::CURRENT_SCHEMA_VERSION;
    persistence::testing::make_fixture(db, current - 1);
    unsigned short port = free_loopback_port();
    Child served = spawn({PROGRAM, "--port", std::to_string(port)}, env(), dir_.path());
    ASSERT_TRUE(wait_live(port, std::chrono::seconds(20))) << slurp(served.err_path);
    // Written after the upgrade, so this project is in the live store and not in the backup taken
    // before it.
    ASSERT_EQ(authorized(port, "POST", "/api/v1/projects", R"({"name":"Kept"})").status, 201);
    const fs::path backup = only_backup_in(data / "quvela.db.backups");
    ASSERT_FALSE(backup.empty());

    // A reader of our own keeps the write-ahead log and its index in place,
    // as the service's own connections do while it works.
    persistence::ConnectionSettings settings;
    settings.create = false;
    persistence::Connection reader = persistence::Connection::open(db, settings);
    reader.prepare("SELECT count(*) FROM projects").step();
    // The database with the write-ahead log and shared-memory index SQLite keeps beside it.
    const std::vector<fs::path> files = {db, data / "quvela.db-wal", data / "quvela.db-shm"};
    std::vector<ino_t> before;
    for (const fs::path& file : files) {
        before.push_back(inode_of(file));
        // inode_of gives 0 for a missing file, so without this check two missing files would later
        // compare as unchanged.
        EXPECT_NE(before.back(), 0u) << file;
    }

    // The same command runs twice, refused and then successful, so what differs is whether the
    // service is running. Both paths are given as arguments because these children get no QUVELA_
    // variables.
    const std::vector<std::string> rollback = {PROGRAM, "--database-rollback", "--database", db.string(),
                                               "--backup", backup.string(), "--execute"};
    Child refused = spawn(rollback, {}, dir_.path());
    EXPECT_EQ(wait_exit(refused.pid, std::chrono::seconds(60)), 1);
    EXPECT_EQ(slurp(refused.out_path), "");
    EXPECT_THAT(slurp(refused.err_path), HasSubstr("in use by a running Quvela control plane"));
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(inode_of(files[i]), before[i]) << files[i];
    // The upgrade left the .sqlite3 backup and one file beside it; a refused rollback must not add
    // a third.
    EXPECT_EQ(persistence::testing::files_in(data / "quvela.db.backups").size(), 2u);  // nothing new
    testing::Reply ready = authorized(port, "GET", "/api/v1/health/ready");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(parse_json(ready.body).at("database_schema").as_int64(), current);
    // And it goes on writing to the file it opened.
    EXPECT_EQ(authorized(port, "POST", "/api/v1/projects", R"({"name":"After"})").status, 201);
    // The reader was opened before the refused rollback. If it sees both projects, it and the
    // service are still on the same file.
    persistence::Statement count = reader.prepare("SELECT count(*) FROM projects WHERE name IN ('Kept', 'After')");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.int64(0), 2);
    // The statement goes first, then the connection it was prepared on, so that this test has no
    // connection to the store when the second rollback runs.
    count = persistence::Statement();
    reader = persistence::Connection();

    // Once the service has ended its hold ends with it.
    ::kill(served.pid, SIGTERM);
    // The rollback must wait for the process to be gone, not just signalled: the service lock
    // lives in DesktopApp and is released when run_server_mode leaves its scope.
    ASSERT_EQ(wait_exit(served.pid, std::chrono::seconds(10)), 0);
    Child restored = spawn(rollback, {}, dir_.path());
    EXPECT_EQ(wait_exit(restored.pid, std::chrono::seconds(60)), 0) << slurp(restored.err_path);
    EXPECT_THAT(slurp(restored.out_path),
                HasSubstr("\"restored_schema_version\": " + std::to_string(current - 1)));
}

TEST_F(ServerMode, ServesADataDirectoryReachedThroughSymbolicLinks) {
    namespace fs = std::filesystem;
    const fs::path disk = dir_ / "other-disk";
    fs::create_directories(disk / "moved");
    fs::create_directory_symlink(disk, dir_ / "disk-link");
    fs::create_directory_symlink(disk / "moved", dir_ / "data-link");
    struct Case {
        std::string name;
        fs::path given;
        fs::path real;
    };
    // The first two cases lead to the same real directory, so the second start serves the store
    // the first one left. In the third, new/data does not exist and has to be created behind the
    // link.
    const std::vector<Case> cases = {
        {"the directory itself is a link", dir_ / "data-link", disk / "moved"},
        {"an ancestor is a link, the directory exists", dir_ / "disk-link/moved", disk / "moved"},
        {"an ancestor is a link, the directory is new", dir_ / "disk-link/new/data", disk / "new/data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = env();
        e["QUVELA_DATA_DIR"] = c.given.string();
        unsigned short port = free_loopback_port();
        Child served = spawn({PROGRAM, "--port", std::to_string(port)}, e, dir_.path());
        ASSERT_TRUE(wait_live(port, std::chrono::seconds(20))) << slurp(served.err_path);
        EXPECT_EQ(authorized(port, "POST", "/api/v1/projects", R"({"name":"Linked"})").status, 201);
        EXPECT_EQ(authorized(port, "GET", "/api/v1/health/ready").status, 200);
        ::kill(served.pid, SIGTERM);
        EXPECT_EQ(wait_exit(served.pid, std::chrono::seconds(10)), 0);
        EXPECT_EQ(slurp(served.err_path), "");
        // Checked through the real path, which shows that the files landed behind the link and the
        // link was not replaced by a directory.
        EXPECT_TRUE(fs::is_regular_file(c.real / "quvela.db"));
        EXPECT_TRUE(fs::is_directory(c.real / "local-jobs"));
    }

    // Links inside the data directory are still refused.
    fs::create_directories(disk / "elsewhere");
    // Replaces the real bundles folder of the earlier runs with a link. The data directory is
    // again given as a link, so one start shows both rules: links leading to it are followed,
    // links inside it are not.
    fs::remove_all(disk / "moved/bundles");
    fs::create_directory_symlink(disk / "elsewhere", disk / "moved/bundles");
    auto e = env();
    e["QUVELA_DATA_DIR"] = (dir_ / "data-link").string();
    Child refused = spawn({PROGRAM, "--port", std::to_string(free_loopback_port())}, e, dir_.path());
    EXPECT_EQ(wait_exit(refused.pid, std::chrono::seconds(20)), 1);
    EXPECT_THAT(slurp(refused.err_path), HasSubstr("symbolic link"));
}

TEST(ServerEnvironment, PreparedDataDirectoryIsRealAndAbsolute) {
    namespace fs = std::filesystem;
    quvela::testing::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    fs::create_directory_symlink(dir / "nowhere", dir / "dangling");
    // The temporary directory may itself be reached through a link, so the expected paths are
    // resolved as well.
    const fs::path real = fs::canonical(dir / "real");
    EXPECT_EQ(prepare_data_directory(dir / "link"), real);
    // The folders a and b are missing before the call. The result comes from fs::canonical, which
    // fails on a missing path, so the equality also shows that they were created.
    EXPECT_EQ(prepare_data_directory(dir / "link/a/b"), real / "a/b");
    // The dots go as well: real/.. is the temporary directory, link leads to real, and c is
    // created there.
    EXPECT_EQ(prepare_data_directory(dir / "real/../link/./c"), real / "c");
    // A link that leads nowhere is not made into a directory.
    EXPECT_THROW(prepare_data_directory(dir / "dangling"), FileError);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// "Max open files" of a running process: its soft and hard limits.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
    // Such a line reads "Max open files 1024 4096 files" with wider gaps. The label contains
    // spaces, so it is cut off before the words are split. The values stay text because a limit
    // may also read "unlimited".
    std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("Max open files")) {
            std::istringstream words(line.substr(std::string("Max open files").size()));
            std::string soft, hard;
            words >> soft >> hard;
            return {soft, hard};
        }
    // Also the result when the process is gone, since its limits file then reads as empty; two
    // empty strings match no expected limits.
    return {};
}

TEST_F(ServerMode, StartRaisesTheSoftDescriptorLimitToTheHardOne) {
    unsigned short port = free_loopback_port();
    // prlimit sets the limits and then becomes the program: one process id.
    Child served = spawn({"/usr/bin/prlimit", "--nofile=1024:4096", PROGRAM, "--port", std::to_string(port)}, env(),
                         dir_.path());
    ASSERT_TRUE(wait_live(port, std::chrono::seconds(20))) << slurp(served.err_path);
    // Reading the limits after wait_live is late enough, as run_server_mode raises them before it
    // builds the server.
    EXPECT_EQ(open_file_limits(served.pid), std::make_pair(std::string("4096"), std::string("4096")));
    ::kill(served.pid, SIGTERM);
    EXPECT_EQ(wait_exit(served.pid, std::chrono::seconds(5)), 0);
}

// A connection opened by this test, and what it sent.
struct Hog {
    int fd = -1;
    // Set once the server has ended the connection and fd has been closed here. It keeps the
    // number from being polled or closed again, since the system may have given it to another file
    // by then.
    bool closed = false;
};

// Returns a connected socket that the caller must close, or -1 when the connection fails or takes
// longer than the limit.
int connect_within(unsigned short port, std::chrono::seconds limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval value{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);  // bounds connect too
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(ServerMode, IdleAndHalfSentConnectionsDoNotStarveTheService) {
    // More than the 1024 descriptors the service gets below, so it cannot hold all of them at once
    // and has to close some to go on.
    constexpr std::size_t HOGS = 1500;
    // This process holds every hog and then some.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // Applies to the whole test process and is not undone, so later tests in the same run keep the
    // higher limit.
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_cur, HOGS + 256) << "this test needs a hard descriptor limit above " << HOGS + 256;

    unsigned short port = free_loopback_port();
    // The hard limit equals the soft one, so raise_descriptor_limit has nothing to gain and the
    // service must manage within 1024.
    Child served = spawn({"/usr/bin/prlimit", "--nofile=1024:1024", PROGRAM, "--port", std::to_string(port)}, env(),
                         dir_.path());
    ASSERT_TRUE(wait_live(port, std::chrono::seconds(20))) << slurp(served.err_path);
    ASSERT_EQ(open_file_limits(served.pid).second, "1024");

    const std::string auth = "Authorization: Bearer " + TOKEN_32 + "\r\n";
    // Five states a connection can be stuck in, dealt out in turn, 300 hogs each. By the defaults
    // in ServerOptions the first three run into the 10 s header limit, the half body (4 of 64
    // bytes sent) into the 30 s body limit, and the answered one into the 5 s idle limit, unless
    // they are closed earlier to make room.
    const std::vector<std::string> halves = {
        "",                                                      // connected, silent
        "GET /api/v1/hea",                                       // half a request line
        "GET /api/v1/health/live HTTP/1.1\r\nHost: x\r\nAuth",  // half a header
        "POST /api/v1/projects HTTP/1.1\r\nHost: x\r\n" + auth +
            "Content-Type: application/json\r\nContent-Length: 64\r\n\r\n{\"na",  // half a body
        "GET /api/v1/health/live HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",      // kept alive after its answer
    };
    std::vector<Hog> hogs;
    hogs.reserve(HOGS);
    std::vector<long long> latencies;
    int unanswered = 0;
    // Bounded in connect and in reply, so that a starved service fails the
    // probe instead of stalling the test.
    auto probe = [&] {
        auto started = SteadyClock::now();
        int status = 0;
        if (int fd = connect_within(port, std::chrono::seconds(10)); fd >= 0) {
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            // Connection: close makes the server end the connection after its answer, so that
            // read_all meets the end of the stream instead of the receive timeout.
            testing::send_all(fd, "GET /api/v1/health/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth +
                                      "\r\n");
            status = testing::parse_reply(testing::read_all(fd)).status;
            ::close(fd);
        }
        // Recorded for failed probes too, and measured from before the connect, so time spent
        // waiting to be accepted counts.
        latencies.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count());
        if (status != 200) ++unanswered;
    };
    std::size_t unconnected = 0;
    for (std::size_t i = 0; i < HOGS; ++i) {
        Hog hog;
        hog.fd = connect_within(port, std::chrono::seconds(5));
        if (hog.fd < 0) {
            // The listen queue is full: the service stopped accepting.
            unconnected = HOGS - i;
            break;
        }
        testing::send_all(hog.fd, halves[i % halves.size()]);
        hogs.push_back(hog);
        // Probes after 250, 500 and so on up to 1500 connections, six in all when every hog
        // connects.
        if (i % 250 == 249) probe();
    }
    EXPECT_EQ(unconnected, 0u) << "connections the service never took";
    // Every hog is closed by the server in the end, by its limit or to make
    // room, and liveness answers all the while.
    const quvela::testing::Deadline deadline(std::chrono::seconds(90));
    std::size_t open = hogs.size();
    std::optional<quvela::testing::Deadline> next_probe;
    char buffer[4096];
    while (open > 0 && !deadline.passed()) {
        // Empty at first, so the first probe runs at once; afterwards each waits 250 ms from the
        // end of the one before.
        if (!next_probe || next_probe->passed()) {
            probe();
            next_probe.emplace(std::chrono::milliseconds(250));
        }
        std::vector<pollfd> entries;
        // Maps a place in the shortened poll list back to its hog, since closed hogs are left out
        // of the list.
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < hogs.size(); ++i)
            if (!hogs[i].closed) {
                entries.push_back({hogs[i].fd, POLLIN, 0});
                which.push_back(i);
            }
        // Wakes after at most 100 ms, so the loop still reaches the next probe and the deadline
        // when no hog has news.
        if (::poll(entries.data(), entries.size(), 100) <= 0) continue;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (!entries[k].revents) continue;
            // Readable need not mean closed: a hog with a complete request first gets its answer,
            // and the next rounds read on until the end. A result of 0 is an orderly close; an
            // error other than "nothing to read" is a reset and counts as closed too.
            ssize_t n = ::recv(entries[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                hogs[which[k]].closed = true;
                ::close(entries[k].fd);
                --open;
            }
        }
    }
    for (const Hog& hog : hogs)
        if (!hog.closed) ::close(hog.fd);
    long long slowest = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    std::printf("%zu liveness probes during %zu hogs, slowest %lld ms; %zu hogs left open\n", latencies.size(),
                hogs.size(), slowest, open);
    EXPECT_EQ(open, 0u);
    EXPECT_EQ(unanswered, 0);
    // The connecting loop alone makes six probes, so this guards against zero unanswered probes
    // meaning that hardly any were sent.
    EXPECT_GE(latencies.size(), 6u);
    // Once more with all hogs gone, to see that the service is still answering after the pressure
    // ends. The counter is cumulative, so it must still be 0.
    probe();
    EXPECT_EQ(unanswered, 0);
    ::kill(served.pid, SIGTERM);
    EXPECT_EQ(wait_exit(served.pid, std::chrono::seconds(10)), 0);
    EXPECT_EQ(slurp(served.err_path), "");
}

TEST(ServerCommandLine, DefaultsAndForms) {
    ServerCommandLine none = parse_server_command_line({});
    EXPECT_EQ(none.host, "127.0.0.1");
    EXPECT_EQ(none.port, 8765);
    // Covers both ways to give a value, joined with = and as the next argument. The ports 65535
    // here and 1 below are the two ends of the accepted range.
    ServerCommandLine given = parse_server_command_line({"--host=::1", "--port", "65535"});
    EXPECT_EQ(given.host, "::1");
    EXPECT_EQ(given.port, 65535);
    EXPECT_EQ(parse_server_command_line({"--host", "localhost", "--port=1"}).port, 1);
    // The argument after --port is taken as its value even when it starts with a dash. So "-1"
    // parses as a number and is refused by the range check, not as an unknown option.
    EXPECT_THROW(parse_server_command_line({"--port", "-1"}), ArgumentError);
}

TEST(ServerEnvironment, TokenIsTakenOutOfTheEnvironment) {
    ::setenv("QUVELA_LAUNCH_TOKEN", "secret-token-value", 1);
    EXPECT_EQ(take_launch_token(), "secret-token-value");
    EXPECT_EQ(std::getenv("QUVELA_LAUNCH_TOKEN"), nullptr);
    // The first call removed the variable, so whatever needs the token has to keep the string that
    // call returned.
    EXPECT_EQ(take_launch_token(), "");
}

TEST(ServerEnvironment, DataDirectory) {
    const char* home = std::getenv("HOME");
    // home_directory prefers HOME over the password database, so the expected paths hold only when
    // it is set.
    ASSERT_NE(home, nullptr);
    ::setenv("QUVELA_DATA_DIR", "~/quvela-data", 1);
    EXPECT_EQ(data_directory_from_environment(), std::filesystem::path(home) / "quvela-data");
    ::setenv("QUVELA_DATA_DIR", "", 1);
    // Set but empty is not the same as unset: it selects the working directory, while the unset
    // variable below falls back to the folder in the home directory.
    EXPECT_EQ(data_directory_from_environment(), std::filesystem::current_path());
    ::unsetenv("QUVELA_DATA_DIR");
    EXPECT_EQ(data_directory_from_environment(), std::filesystem::path(home) / ".quvela");
}

}  // namespace
}  // namespace quvela::api
