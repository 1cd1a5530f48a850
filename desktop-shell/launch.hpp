// Starting and stopping the one quvela-control-plane process that
// quvela-desktop owns: a free loopback port, a fresh launch token, the
// per-user data directory, the executable lookup, the child's command line,
// environment, streams and process group; and the stop at exit.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quvela::desktop {

inline constexpr std::string_view APP_IDENTIFIER = "com.quvela.desktop";
inline constexpr std::string_view MISSING_EXECUTABLE = "the packaged Quvela control-plane executable is missing";
inline constexpr std::string_view NO_PARENT_DIRECTORY = "the desktop executable has no parent directory";

// What the page needs to reach the control plane.
struct DesktopConfig {
    std::string api_root;
    std::string launch_token;
};

// {"apiRoot":...,"launchToken":...}: compact, these two keys in this order.
std::string desktop_config_json(const DesktopConfig& config);

// The started control plane: its process id and the duty to reap it.
struct ChildProcess {
    pid_t pid = -1;
};

// Seams for the stop: how signals are sent, how the clock reads and sleeps.
// The defaults are the real ones; tests record or fast-forward them.
struct StopHooks {
    std::function<int(pid_t, int)> send_signal;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
StopHooks real_stop_hooks();

inline constexpr std::chrono::seconds STOP_GRACE{5};
inline constexpr std::chrono::milliseconds STOP_POLL{20};

// SIGTERM to the child's group; polls every 20 ms for 5 s; then SIGKILL to
// the group and to the child, and a blocking wait. Reaps only the child.
// Every error is swallowed.
void terminate_process(ChildProcess& child, const StopHooks& hooks = real_stop_hooks());

// The shell's state for the running control plane. The config is fixed after
// the launch and read without a lock; the child sits behind the one mutex.
class ControlPlane {
public:
    ControlPlane(DesktopConfig config, ChildProcess child, StopHooks hooks = real_stop_hooks());
    ~ControlPlane();
    ControlPlane(const ControlPlane&) = delete;
    ControlPlane& operator=(const ControlPlane&) = delete;

    const DesktopConfig& config() const { return config_; }
    // Takes the child out and terminates it; later calls do nothing.
    void stop();
    // The child's process id while it is held, for tests and diagnostics.
    std::optional<pid_t> child_pid() const;

private:
    DesktopConfig config_;
    mutable std::mutex mutex_;
    // Set when an exception left a section that held the mutex: the child is
    // then left where it is.
    bool poisoned_ = false;
    std::optional<ChildProcess> child_;
    StopHooks hooks_;
};

// What the shell resolves through its platform: the running executable and
// a source of 32-bit random values. Tests replace either.
struct Platform {
    std::function<std::filesystem::path()> current_executable;  // throws LaunchError
    std::function<std::uint32_t()> random_u32;                  // OS-seeded CSPRNG
};
Platform real_platform();

// A launch failure, with the text the shell ends with.
struct LaunchError {
    std::string text;
};

struct LaunchResult {
    std::unique_ptr<ControlPlane> plane;  // set on success
    std::string error;                    // its display text otherwise
};

LaunchResult start_control_plane(const Platform& platform = real_platform());

// The pieces of the launch, each usable on its own.
std::string generate_launch_token(const std::function<std::uint32_t()>& random_u32);
std::filesystem::path resolve_data_directory();            // throws LaunchError
std::filesystem::path resource_directory(const std::filesystem::path& executable);
std::filesystem::path find_control_plane(const Platform& platform);  // throws LaunchError
std::string os_error_text(int error);

// The SIGTERM path: the handler stores one flag; the watcher thread notices
// it within 20 ms and asks the event loop to exit once.
extern std::atomic<bool> TERMINATION_REQUESTED;
void request_termination(int signal_number);
void run_termination_watcher(const std::function<void()>& request_exit);

}  // namespace quvela::desktop
