// The control plane's server mode: the `--host`/`--port` command line, the
// watchdog that ends the service when the desktop shell that started it is
// gone, the launch token and data directory from the environment, and the
// HTTP server run until SIGTERM or SIGINT.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "persistence/maintenance_lock.hpp"

namespace quvela::ai {
class JSONTransport;
}

namespace quvela::api {

class Application;

// What a program built on this mode may give the service besides its
// environment: only C++ code can set it, so no setting, variable or argument
// of the control plane reaches it. The control plane's own program gives
// nothing; the test build of the program gives a transport that trusts the
// tests' certificate authority.
struct ServerCustomization {
    std::shared_ptr<ai::JSONTransport> ai_transport;
};

inline constexpr unsigned short DEFAULT_PORT = 8765;

struct ServerCommandLine {
    std::string host = "127.0.0.1";
    unsigned short port = DEFAULT_PORT;
    bool help = false;
};

// Throws ArgumentError with the usage error's text.
ServerCommandLine parse_server_command_line(const std::vector<std::string>& args);
std::string server_usage();

// Reads QUVELA_PARENT_PID. Unset: false, no watchdog. Otherwise starts a
// detached thread that polls every 0.25 s whether the parent still exists
// and sends SIGTERM to this process once it does not; returns true. Throws
// RuntimeError when the variable is not a usable process id.
bool start_parent_watchdog();

// Reads QUVELA_LAUNCH_TOKEN once and removes it from the environment, so
// that no child process started later inherits it. Empty when unset.
std::string take_launch_token();

// QUVELA_DATA_DIR with a leading "~" expanded (empty: the working
// directory), else ~/.quvela.
std::filesystem::path data_directory_from_environment();

// The data directory as the service uses it: made absolute, created (mode
// 0700) when missing, and with symbolic links on the way to it and at it
// resolved, once. Links inside it are still refused where files are placed.
std::filesystem::path prepare_data_directory(const std::filesystem::path& given);

// The assembled desktop service. The database's service lock is held shared
// for as long as this lives, so that the offline rollback refuses to replace
// the file under a serving control plane; it is released after the
// application (and with it every user of the store) is gone.
struct DesktopApp {
    persistence::DatabaseServiceLock service_lock;
    std::unique_ptr<Application> app;
};

// Checks the token, prepares the data directory, takes the database's
// service lock (waiting while a rollback holds it), opens the store and
// assembles the application with the worker enabled.
DesktopApp build_desktop_app(const std::string& launch_token, const ServerCustomization& customization = {});

// The whole server mode; returns the exit status (2 usage, 1 refused start).
int run_server_mode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    const ServerCustomization& customization = {});

}  // namespace quvela::api
