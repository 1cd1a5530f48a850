/*
 * Launches the control plane as a child process and ends it again. start_control_plane runs the
 * steps in order: port, token, data directory, executable, spawn. Each step reports failure by
 * throwing LaunchError, which is turned into the result's text there. On success a ControlPlane
 * owns the child, and stop or the destructor passes it to terminate_process, which signals the
 * child's process group and reaps the child. That relies on the spawn having made the child the
 * leader of its own group. Separately, a signal handler and a polling watcher share one atomic
 * flag to turn SIGTERM into an exit request.
 */
#include "launch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

extern char** environ;

namespace quvela::desktop {

namespace fs = std::filesystem;

std::atomic<bool> TERMINATION_REQUESTED{false};

// Stores a flag and nothing more, because a signal handler may not lock, allocate or call into the
// event loop. A second signal stores the same value again.
void request_termination(int) {
    TERMINATION_REQUESTED.store(true, std::memory_order_seq_cst);
}

// Polls because the handler cannot notify a condition variable. It blocks its thread until the
// flag is set, calls request_exit once and returns.
void run_termination_watcher(const std::function<void()>& request_exit) {
    while (!TERMINATION_REQUESTED.load(std::memory_order_seq_cst))
        std::this_thread::sleep_for(STOP_POLL);
    request_exit();
}

std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

namespace {

[[noreturn]] void fail(std::string text) {
    throw LaunchError{std::move(text)};
}

// Callers pass errno at once or from a saved copy, since any later call may overwrite it.
[[noreturn]] void fail_os(int error) {
    fail(os_error_text(error));
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Marks the owner poisoned when an exception leaves the guarded section.
class PoisonGuard {
public:
    // Compares exception counts instead of testing for any exception: a guard built while one is
    // already unwinding starts at 1, and leaving normally at 1 does not poison.
    explicit PoisonGuard(bool& poisoned) : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonGuard() {
        if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
    }

private:
    bool& poisoned_;
    int exceptions_;
};

std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail_os(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port at bind; getsockname then reads which one. The
    // socket is closed before returning, so that the child can bind the number itself.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // close may change errno, so the cause is saved first.
        int error = errno;
        ::close(fd);
        fail_os(error);
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Creates every missing component; the ones made here are private to the
// user, since the database and the job bundles live below.
void create_private_directories(const fs::path& directory) {
    fs::path current;
    // For /home/u/.config the parts are "/", "home", "u" and ".config", and mkdir is tried on each
    // growing prefix. Prefixes that exist answer EEXIST and are passed over with their mode
    // unchanged.
    for (const fs::path& part : directory) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        int error = errno;
        struct stat st {};
        // stat follows links, so a link to a directory is accepted as a component.
        if (error == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // EEXIST here means that something other than a directory is in the way, and ENOTDIR tells
        // the user so.
        fail_os(error == EEXIST ? ENOTDIR : error);
    }
}

// Follows symbolic links: a link to a regular file counts, while a dangling link or a directory
// does not.
bool regular_file_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string desktop_config_json(const DesktopConfig& config) {
    std::string out = "{\"apiRoot\":";
    append_json_string(out, config.api_root);
    out += ",\"launchToken\":";
    append_json_string(out, config.launch_token);
    out += '}';
    return out;
}

// Draws 64 characters by rejection sampling. The shift leaves 0 to 63 but there are 62 characters,
// so values whose top bits are 62 or 63, one in 32, are discarded and drawn again. The largest
// value kept, limit - 1, shifts to 61 and gives '9'.
std::string generate_launch_token(const std::function<std::uint32_t()>& random_u32) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // 62 × 2^26 values map evenly onto the 62 characters through the top 6
    // bits; the rest would favour the first two.
    constexpr std::uint32_t limit = 62u << 26;
    std::string token;
    token.reserve(64);
    while (token.size() < 64) {
        std::uint32_t value = random_u32();
        if (value >= limit) continue;
        token += alphabet[value >> 26];
    }
    return token;
}

fs::path resolve_data_directory() {
    // XDG: a relative XDG_CONFIG_HOME is invalid and ignored.
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (config_home && config_home[0] == '/') {
        base = config_home;
    } else {
        const char* home = std::getenv("HOME");
        std::string home_text = home ? home : "";
        // An unset or empty HOME falls back to the user database. A relative HOME does not: it
        // goes on to the failure below.
        if (home_text.empty()) {
            if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) home_text = entry->pw_dir;
        }
        if (home_text.empty() || home_text[0] != '/') fail("unknown path: the home directory cannot be resolved");
        base = fs::path(home_text) / ".config";
    }
    return base / APP_IDENTIFIER;
}

// Turns /opt/app/bin/quvela-desktop into /opt/app/lib/quvela-desktop. The ".." is removed from the
// text alone, without looking at the disk.
fs::path resource_directory(const fs::path& executable) {
    return (executable.parent_path() / ".." / "lib" / "quvela-desktop").lexically_normal();
}

fs::path find_control_plane(const Platform& platform) {
    // A variable that is set wins even if it is empty or names no file. It is not checked here, so
    // a wrong value shows up as the spawn's error.
    if (const char* configured = std::getenv("QUVELA_CONTROL_PLANE_BIN")) return fs::path(configured);
    fs::path executable = platform.current_executable();
    // A bare file name has no parent, and the root directory is its own parent; neither gives a
    // folder to search.
    if (!executable.has_parent_path() || executable.parent_path() == executable) fail(std::string(NO_PARENT_DIRECTORY));
    fs::path own = executable.parent_path() / "quvela-control-plane";
    if (regular_file_at(own)) return own;
    fs::path packaged = resource_directory(executable) / "quvela-control-plane";
    if (regular_file_at(packaged)) return packaged;
    fail(std::string(MISSING_EXECUTABLE));
}

Platform real_platform() {
    Platform platform;
    platform.current_executable = [] {
        std::error_code error;
        fs::path path = fs::read_symlink("/proc/self/exe", error);
        if (error) fail_os(error.value());
        return path;
    };
    platform.random_u32 = [] {
        std::uint32_t value = 0;
        std::size_t have = 0;
        auto* bytes = reinterpret_cast<unsigned char*>(&value);
        // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from
        // what it has until all four are filled.
        while (have < sizeof value) {
            ssize_t got = ::getrandom(bytes + have, sizeof value - have, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                std::abort();  // no entropy source: nothing safe to hand out
            }
            have += static_cast<std::size_t>(got);
        }
        return value;
    };
    return platform;
}

StopHooks real_stop_hooks() {
    return StopHooks{
        [](pid_t pid, int signal_number) { return ::kill(pid, signal_number); },
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::milliseconds period) { std::this_thread::sleep_for(period); },
    };
}

// Also runs from ControlPlane's destructor, so nothing a hook throws may escape. However it ends,
// child.pid is left at -1, which makes a repeated call return at once.
void terminate_process(ChildProcess& child, const StopHooks& hooks) {
    // Negating 0 or -1 would aim the signal at the shell's own group or at process 1.
    if (child.pid <= 0) return;
    try {
        // A negative pid addresses the whole group, which has the child's pid as its id.
        hooks.send_signal(-child.pid, SIGTERM);
        auto deadline = hooks.now() + STOP_GRACE;
        for (;;) {
            int status = 0;
            // The first poll comes before any sleep, so a child that has already exited costs no
            // delay.
            pid_t done = ::waitpid(child.pid, &status, WNOHANG);
            if (done == child.pid) {
                // Once reaped, the number may be given to another process, so it is forgotten and
                // no SIGKILL follows.
                child.pid = -1;
                return;
            }
            if (done < 0 && errno == EINTR) continue;
            if (done < 0 || hooks.now() >= deadline) break;
            hooks.sleep(STOP_POLL);
        }
        hooks.send_signal(-child.pid, SIGKILL);
        // Reaches the child by its own pid as well, in case it has moved to another group.
        hooks.send_signal(child.pid, SIGKILL);
        int status = 0;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
    } catch (...) {
    }
    child.pid = -1;
}

ControlPlane::ControlPlane(DesktopConfig config, ChildProcess child, StopHooks hooks)
    : config_(std::move(config)), child_(child), hooks_(std::move(hooks)) {}

// Takes no lock, so no other thread may still be using the object.
ControlPlane::~ControlPlane() {
    if (!poisoned_ && child_) terminate_process(*child_, hooks_);
}

void ControlPlane::stop() {
    std::lock_guard lock(mutex_);
    if (poisoned_) return;
    // Declared after the lock and so destroyed before it: the flag is written while the mutex is
    // still held.
    PoisonGuard guard(poisoned_);
    std::optional<ChildProcess> child;
    // The child leaves child_ before it is terminated, so a later call finds nothing. The mutex
    // stays held throughout, and a concurrent stop or child_pid waits until the termination is
    // over, which can take the full grace period.
    child.swap(child_);
    if (!child) return;
    terminate_process(*child, hooks_);
}

std::optional<pid_t> ControlPlane::child_pid() const {
    std::lock_guard lock(mutex_);
    if (!child_) return std::nullopt;
    return child_->pid;
}

namespace {

// Ties the two spawn objects to a scope, so that they are destroyed when fail_os throws too.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
};

pid_t spawn_control_plane(const fs::path& program, std::uint16_t port, const std::string& token,
                          const fs::path& data_directory) {
    std::string port_text = std::to_string(port);
    std::vector<std::string> arguments{program.string(), "--host", "127.0.0.1", "--port", port_text};

    // The shell's environment, whole, with the three variables replaced.
    const std::string replaced[] = {"QUVELA_LAUNCH_TOKEN=", "QUVELA_DATA_DIR=", "QUVELA_PARENT_PID="};
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        bool drop = false;
        // The prefixes include the equals sign, so a longer name such as QUVELA_DATA_DIR_OLD is
        // kept. Old entries are removed because a duplicate name would leave it to the child which
        // one it reads.
        for (const std::string& prefix : replaced) drop = drop || text.starts_with(prefix);
        if (!drop) environment.emplace_back(text);
    }
    environment.push_back("QUVELA_LAUNCH_TOKEN=" + token);
    environment.push_back("QUVELA_DATA_DIR=" + data_directory.string());
    environment.push_back("QUVELA_PARENT_PID=" + std::to_string(::getpid()));

    std::vector<char*> argv;
    // These pointers go into the strings' own storage, so neither vector of strings may change
    // before the spawn.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const char* diagnostic = std::getenv("QUVELA_DESKTOP_DIAGNOSTIC_STDIO");
    bool inherit_output = diagnostic && std::string_view(diagnostic) == "1";

    SpawnAttributes spawn;
    // File actions run in the child in the order added: descriptor 1 must be open before it is
    // copied to 2, and closing from 3 up comes last.
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    if (!inherit_output) {
        posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&spawn.actions, 1, 2);
    }
    // Nothing of the window system's or WebKit's descriptors reaches it.
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);

    // Its own process group, default signal handling and an empty mask,
    // whatever the shell set for itself.
    sigset_t defaults;
    sigfillset(&defaults);
    // The handling of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to
    // reset.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t empty;
    sigemptyset(&empty);
    // Group 0 means a new group numbered by the child's own pid, which terminate_process depends
    // on when it signals -pid.
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
    posix_spawnattr_setsigmask(&spawn.attributes, &empty);
    // The values set above take effect only for the flags named here.
    posix_spawnattr_setflags(&spawn.attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int error = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv.data(), envp.data());
    // posix_spawn returns the error number and does not report it through errno. The program is
    // taken as a path, with no search of PATH.
    if (error != 0) fail_os(error);
    return pid;
}

}  // namespace

// Success means that the process was created; nothing here waits until it accepts connections.
LaunchResult start_control_plane(const Platform& platform) {
    LaunchResult result;
    try {
        std::uint16_t port = free_loopback_port();
        std::string token = generate_launch_token(platform.random_u32);
        fs::path data_directory = resolve_data_directory();
        create_private_directories(data_directory);
        fs::path program = find_control_plane(platform);
        pid_t pid = spawn_control_plane(program, port, token, data_directory);
        // The token is moved only now, after the spawn has copied it into the child's environment.
        DesktopConfig config{"http://127.0.0.1:" + std::to_string(port) + "/api/v1", std::move(token)};
        result.plane = std::make_unique<ControlPlane>(std::move(config), ChildProcess{pid});
    } catch (const LaunchError& error) {
        result.error = error.text;
    }
    return result;
}

}  // namespace quvela::desktop
