#include "api/server_mode.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "api/app.hpp"
#include "api/server.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "persistence/repository.hpp"
#include "core/text.hpp"

namespace quvela::api {

namespace fs = std::filesystem;

namespace {

constexpr auto WATCHDOG_POLL = Duration(250);
// Linux keeps 15 bytes of a thread name.
constexpr const char* WATCHDOG_THREAD_NAME = "quvela-parent-watchdog";

bool process_exists(pid_t pid) {
    // Signal 0 sends nothing; a process we may not signal still exists.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

unsigned short parse_port(const std::string& text) {
    std::string trimmed = text::strip(text);
    long long value = 0;
    const char* begin = trimmed.data();
    const char* end = begin + trimmed.size();
    if (begin != end && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (trimmed.empty() || ec != std::errc() || ptr != end)
        throw ArgumentError("argument --port: invalid int value: '" + text + "'");
    if (value < 1 || value > 65535)
        throw ArgumentError("argument --port: the port must be an integer from 1 to 65535");
    return static_cast<unsigned short>(value);
}

std::string home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    throw RuntimeError("cannot find the home directory");
}

fs::path expand_user(const std::string& text) {
    if (text.empty() || text.front() != '~') return text;
    std::size_t slash = text.find('/');
    std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
    std::string home;
    if (user.empty()) {
        home = home_directory();
    } else {
        const passwd* entry = ::getpwnam(user.c_str());
        if (!entry || !entry->pw_dir) return text;  // as Python leaves an unknown user
        home = entry->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + rest;
}

// Every connection, store connection and child pipe is a descriptor; the
// usual soft limit of 1,024 is far below what the hard limit allows.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // keeping the old limit is no reason not to serve
}

}  // namespace

std::string server_usage() {
    return "usage: quvela-control-plane [-h] [--host {127.0.0.1,::1,localhost}] [--port PORT]\n"
           "\n"
           "Run the Quvela desktop control plane\n"
           "\n"
           "options:\n"
           "  -h, --help            show this help message and exit\n"
           "  --host {127.0.0.1,::1,localhost}\n"
           "  --port PORT\n";
}

ServerCommandLine parse_server_command_line(const std::vector<std::string>& args) {
    ServerCommandLine line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::optional<std::string> value;
        if (std::size_t eq = option.find('='); option.starts_with("--") && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option = option.substr(0, eq);
        }
        if (option == "-h" || option == "--help") {
            line.help = true;
            continue;
        }
        if (option != "--host" && option != "--port")
            throw ArgumentError("unrecognized arguments: " + args[i]);
        if (!value) {
            if (i + 1 >= args.size()) throw ArgumentError("argument " + option + ": expected one argument");
            value = args[++i];
        }
        if (option == "--host") {
            if (*value != "127.0.0.1" && *value != "::1" && *value != "localhost")
                throw ArgumentError("argument --host: invalid choice: '" + *value +
                                    "' (choose from '127.0.0.1', '::1', 'localhost')");
            line.host = *value;
        } else {
            line.port = parse_port(*value);
        }
    }
    return line;
}

bool start_parent_watchdog() {
    const char* raw = std::getenv("QUVELA_PARENT_PID");
    if (!raw) return false;
    std::string text = text::strip(raw);
    long long value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    bool negative = begin != end && *begin == '-';
    if (begin != end && (*begin == '+' || *begin == '-')) ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    bool digits = begin != end && ptr == end && (ec == std::errc() || ec == std::errc::result_out_of_range);
    if (!digits) throw RuntimeError("QUVELA_PARENT_PID must be a decimal process identifier");
    // Beyond the range of process ids no parent can have that id.
    if (negative || ec != std::errc() || value <= 1 || value > std::numeric_limits<pid_t>::max() ||
        static_cast<pid_t>(value) == ::getpid())
        throw RuntimeError("QUVELA_PARENT_PID is invalid");

    const pid_t parent = static_cast<pid_t>(value);
    std::thread watchdog([parent] {
        while (process_exists(parent)) std::this_thread::sleep_for(WATCHDOG_POLL);
        ::kill(::getpid(), SIGTERM);
    });
    std::string name(WATCHDOG_THREAD_NAME);
    ::pthread_setname_np(watchdog.native_handle(), name.substr(0, 15).c_str());
    // Detached: it must not keep the process alive, and it is never joined.
    watchdog.detach();
    return true;
}

std::string take_launch_token() {
    const char* raw = std::getenv("QUVELA_LAUNCH_TOKEN");
    std::string token = raw ? raw : "";
    ::unsetenv("QUVELA_LAUNCH_TOKEN");
    return token;
}

fs::path data_directory_from_environment() {
    if (const char* raw = std::getenv("QUVELA_DATA_DIR")) {
        fs::path path = expand_user(raw);
        return path.empty() ? fs::current_path() : path;
    }
    return fs::path(home_directory()) / ".quvela";
}

fs::path prepare_data_directory(const fs::path& given) {
    // Users move their data to another disk and leave a link behind, and on
    // some systems /tmp and /var are links themselves. The links on the way
    // are followed here, once; below the resolved directory every path the
    // service builds is real, so links met inside it are still refused.
    std::error_code ec;
    fs::path absolute = fs::absolute(given, ec);
    if (ec) throw FileError("cannot resolve the data directory " + given.string() + ": " + ec.message());
    // The part that exists is resolved; missing folders below it are made
    // as they are named. A link at the end that leads nowhere stays a link
    // and is refused when the folders are created.
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) throw FileError("cannot resolve the data directory " + given.string() + ": " + ec.message());
    files::create_private_directories(resolved);
    fs::path real = fs::canonical(resolved, ec);
    if (ec) throw FileError("cannot resolve the data directory " + given.string() + ": " + ec.message());
    return real;
}

DesktopApp build_desktop_app(const std::string& launch_token, const ServerCustomization& customization) {
    if (text::length(launch_token) < 32)
        throw RuntimeError("QUVELA_LAUNCH_TOKEN must contain a fresh token of at least 32 characters");
    fs::path data_directory = prepare_data_directory(data_directory_from_environment());
    const fs::path database = data_directory / "quvela.db";
    // Before the store is opened: a rollback that runs now finishes first.
    persistence::DatabaseServiceLock service_lock = persistence::hold_database_service_lock(database);
    AppOptions options;
    // Brings the schema to the current version under the maintenance lock,
    // with a verified backup before an upgrade.
    options.repository = std::make_shared<persistence::SQLiteRepository>(database);
    options.launch_token = launch_token;
    options.data_directory = data_directory;
    options.local_work_root = data_directory / "local-jobs";
    options.bundle_root = data_directory / "bundles";
    options.artifact_root = data_directory / "artifacts";
    options.enable_worker = true;
    options.ai_transport = customization.ai_transport;
    std::unique_ptr<Application> app = create_app(std::move(options));
    return DesktopApp{std::move(service_lock), std::move(app)};
}

int run_server_mode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    const ServerCustomization& customization) {
    // First of all, before any thread or child exists.
    const std::string token = take_launch_token();
    ServerCommandLine line;
    try {
        line = parse_server_command_line(args);
    } catch (const ArgumentError& e) {
        err << server_usage() << "quvela-control-plane: error: " << e.what() << "\n";
        return 2;
    }
    if (line.help) {
        out << server_usage();
        return 0;
    }
    raise_descriptor_limit();
    try {
        start_parent_watchdog();
        // The application outlives the server and its event loop: the tasks
        // a stop left waiting are destroyed with the loop and still refer to
        // it. Nothing the application keeps may need the loop after that;
        // what waits on the loop belongs to the tasks.
        DesktopApp desktop = build_desktop_app(token, customization);
        ServerOptions options;
        options.host = line.host;
        options.port = line.port;
        HttpServer server(*desktop.app, options);
        server.run();
        return 0;
    } catch (const std::exception& e) {
        err << "quvela-control-plane: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace quvela::api
