// Child processes, the one way the control plane starts programs: an argument
// vector (never a shell), an explicit environment without the launch token,
// chosen standard streams, every other descriptor closed, optionally a process
// group or session of its own, output caps enforced while reading, and time
// limits that end the child's whole group. The asynchronous forms live in
// process_async.hpp so that this header stays free of Asio.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duration.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"

namespace quvela::process {

// The variable that carries the per-launch token; no child ever receives it.
inline constexpr std::string_view LAUNCH_TOKEN_VARIABLE = "QUVELA_LAUNCH_TOKEN";

// Ordered name/value entries; a later entry for a name replaces an earlier one.
using Environment = std::vector<std::pair<std::string, std::string>>;

// This process's environment, in its order, without the launch token.
Environment inherited_environment();
// Replaces the entry for `name` in place, or appends it.
void set_variable(Environment& environment, std::string_view name, std::string_view value);
const std::string* find_variable(const Environment& environment, std::string_view name);

enum class StreamKind {
    null,     // the null device
    inherit,  // this process's own descriptor
    pipe,     // a pipe whose other end the parent holds
    merged,   // standard error only: the same target as standard output
    file,     // a file, created 0600 when missing
};

struct Stream {
    StreamKind kind = StreamKind::null;
    std::filesystem::path path;  // file only
    bool append = false;         // file only: append instead of truncating

    static Stream null() { return {}; }
    static Stream inherit() { return {StreamKind::inherit, {}, false}; }
    static Stream pipe() { return {StreamKind::pipe, {}, false}; }
    static Stream merged() { return {StreamKind::merged, {}, false}; }
    static Stream file(std::filesystem::path path, bool append = false) {
        return {StreamKind::file, std::move(path), append};
    }
};

enum class Grouping {
    inherit,        // stays in this process's group
    process_group,  // leads a new process group
    session,        // leads a new session (no controlling terminal)
};

struct Options {
    // A path, or a bare name looked up on this process's PATH. A relative
    // path is taken relative to the working directory.
    std::string executable;
    std::vector<std::string> arguments;  // argv[1...]; argv[0] is the executable
    std::optional<Environment> environment;  // absent: inherited_environment()
    std::optional<std::filesystem::path> working_directory;
    Stream standard_input = Stream::null();
    Stream standard_output = Stream::null();
    Stream standard_error = Stream::null();
    Grouping grouping = Grouping::inherit;
};

// The first PATH entry holding an executable regular file of that name
// (links followed), as found there; nullopt when none does. A name with a
// "/" is not searched. `path` defaults to this process's PATH.
std::optional<std::filesystem::path> find_on_search_path(std::string_view name,
                                                         std::optional<std::string> path = std::nullopt);

// A descriptor that becomes readable when the process ends (-1 when the
// kernel offers none). Close-on-exec.
int open_pidfd(pid_t pid);

// An exit status as Python reports it: the exit code, or the negated number
// of the signal that ended the process.
int decode_wait_status(int status);

class DetachedProcess;

// A started child that this process owns. Its destructor ends a child that
// is still running (SIGKILL to its group when it leads one) and reaps it, so
// an owned child is never left behind or a zombie. Use spawn_detached for a
// child that must outlive its starter.
class Child {
public:
    // Throws FileError when the program cannot be started (missing
    // executable, working directory or file stream), RuntimeError otherwise.
    static Child spawn(const Options& options);

    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    bool leads_group() const { return leads_group_; }
    // The parent's ends of the pipes asked for (invalid otherwise); the
    // caller may take them.
    files::Fd& standard_input() { return stdin_; }
    files::Fd& standard_output() { return stdout_; }
    files::Fd& standard_error() { return stderr_; }

    // The exit status once the child has ended (reaping it), else nullopt.
    std::optional<int> try_wait();
    int wait();
    // Waits at most `limit`; nullopt when the child still runs.
    std::optional<int> wait_for(Duration limit);
    std::optional<int> exit_status() const { return status_; }
    bool running() const { return pid_ > 0 && !status_; }

    // Sends `signal` to the child alone; nothing once it has been reaped.
    void signal(int signal);
    // Sends `signal` to the child's whole group (the child alone when it
    // leads none). Works after the child was reaped, for descendants left in
    // its group. True when some process received it.
    bool signal_group(int signal);
    // True while any process is left in the child's group.
    bool group_alive() const;
    // SIGKILL to the group and reap.
    void kill_and_reap();

private:
    pid_t pid_ = -1;
    bool leads_group_ = false;
    std::optional<int> status_;
    files::Fd stdin_, stdout_, stderr_;

    friend class DetachedProcess;
    friend DetachedProcess spawn_detached(Options options);
};

// A child started in a session of its own that outlives every object here:
// nothing ever signals it on destruction. While this object lives, try_wait
// tells whether it has ended; when it is destroyed first, a background thread
// reaps it, so it never becomes a zombie of this process.
class DetachedProcess {
public:
    DetachedProcess() = default;
    explicit DetachedProcess(pid_t pid) : pid_(pid) {}
    DetachedProcess(DetachedProcess&& other) noexcept;
    DetachedProcess& operator=(DetachedProcess&& other) noexcept;
    DetachedProcess(const DetachedProcess&) = delete;
    DetachedProcess& operator=(const DetachedProcess&) = delete;
    ~DetachedProcess();

    pid_t pid() const { return pid_; }
    std::optional<int> try_wait();
    std::optional<int> exit_status() const { return status_; }

private:
    void hand_to_reaper();
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Starts the program in a new session with all three standard streams as
// given (by default the null device). The grouping of `options` is ignored.
DetachedProcess spawn_detached(Options options);

struct Limits {
    std::optional<Duration> time_limit;
    std::size_t max_output_bytes = 16 * 1024 * 1024;  // per piped stream
    std::string input {};  // written to a piped standard input, then closed
    // When a piped stream passes its cap, stop reading and kill the child's
    // group at once instead of dropping what it still writes: a runaway
    // child then costs neither memory nor the rest of its time limit.
    bool end_when_capped = false;
};

struct Completed {
    int exit_status = 0;  // see decode_wait_status
    std::string output;   // piped standard output (with standard error when merged)
    std::string error;    // piped standard error
    bool output_truncated = false;  // bytes beyond the cap were read and dropped
    bool error_truncated = false;
    bool timed_out = false;  // the time limit ended the child's group
    bool capped = false;     // end_when_capped ended the child's group
};

// Runs the program to its end (blocking), reading piped output under the
// caps. When the time limit passes, the child's group (the child alone when
// it leads none) is killed and the child reaped; `timed_out` tells.
Completed run(const Options& options, const Limits& limits = {});

// Reads a pipe end until it reaches its end, keeping at most `cap` bytes.
// Used by callers that hold a Child's pipe themselves.
std::string read_capped(int fd, std::size_t cap, bool* truncated);

}  // namespace quvela::process
