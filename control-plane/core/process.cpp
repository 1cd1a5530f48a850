/*
 * Starts programs through posix_spawn and follows them to their end. Child::spawn prepares
 * descriptors, attributes, environment and arguments in the parent, and the Child it returns owns
 * the pid and the parent's pipe ends. The decoded status is cached once the child is reaped, and
 * waiting and signalling consult that cache because the pid may then belong to another process.
 * spawn_detached uses the same path but takes the pid out of the Child, so no destructor kills it.
 * run drives a Child with one poll loop until its output is closed and it is reaped, or a limit
 * ends it.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace quvela::process {

namespace {

// glibc hands back a failed chdir or exec in the child through the same return value, so ENOENT
// here can stand for the working directory as well as for the executable.
[[noreturn]] void fail_spawn(const std::string& executable, int error) {
    const std::string text = errno_message("cannot start " + executable, error);
    switch (error) {
        case ENOENT: case EACCES: case ENOTDIR: case ENOEXEC: case ELOOP:
        case ENAMETOOLONG: case EISDIR: case EPERM: case ETXTBSY:
            throw FileError(text);
        default:
            throw RuntimeError(text);
    }
}

// A descriptor at 3 or above, close-on-exec, so that a dup2 onto 0..2 in the
// child always replaces it and never leaves a stray copy.
files::Fd above_standard(int fd) {
    if (fd >= 3) return files::Fd(fd);
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // Saved before the close, which may overwrite errno. The original descriptor is closed whether
    // or not the move worked.
    int error = errno;
    ::close(fd);
    if (moved < 0) throw RuntimeError(errno_message("cannot move descriptor", error));
    return files::Fd(moved);
}

std::pair<files::Fd, files::Fd> make_pipe() {
    int fds[2];
    // Close-on-exec is set as the pipe is created, so a program started by another thread in
    // between cannot inherit an end. A stray copy of the write end would keep the reader from
    // seeing the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw RuntimeError(errno_message("cannot create pipe", errno));
    files::Fd read_end = above_standard(fds[0]);
    files::Fd write_end = above_standard(fds[1]);
    return {std::move(read_end), std::move(write_end)};
}

// Files are opened in the parent, so a relative stream path is taken from this process's
// directory, not the child's working directory, and a failure is thrown before any child exists.
files::Fd open_for_child(const Stream& stream, bool for_input) {
    if (stream.kind == StreamKind::null) {
        // Read and write access lets the one call serve input and output alike.
        int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) throw RuntimeError(errno_message("cannot open /dev/null", errno));
        return above_standard(fd);
    }
    // O_NOCTTY keeps a terminal opened by path from becoming this process's controlling terminal.
    int flags = O_CLOEXEC | O_NOCTTY;
    if (for_input) flags |= O_RDONLY;
    else flags |= O_WRONLY | O_CREAT | (stream.append ? O_APPEND : O_TRUNC);
    // The mode counts only when the file is created; an existing file keeps its permissions. An
    // input file must exist, since O_CREAT is set for output alone.
    int fd = ::open(stream.path.c_str(), flags, 0600);
    if (fd < 0)
        throw errno_error("cannot open", stream.path, errno);
    return above_standard(fd);
}

// Ties both posix_spawn objects to a scope, so a check that throws halfway through the preparation
// still releases them.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// The posix_spawn setup functions return the error number instead of setting errno, so `rc` itself
// goes into the message.
void check(int rc, const char* what) {
    if (rc != 0) throw RuntimeError(errno_message(std::string("cannot prepare child process (") + what + ")", rc));
}

bool is_launch_token(std::string_view name) { return name == LAUNCH_TOKEN_VARIABLE; }

// Repeats the wait when a signal handler interrupts it. A result other than `pid` is a real
// failure, and `status` then holds nothing to decode.
pid_t reap_blocking(pid_t pid, int* status) {
    pid_t got;
    do got = ::waitpid(pid, status, 0);
    while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace

Environment inherited_environment() {
    Environment out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // The first "=" splits the entry, so "A=b=c" gives the name "A" and the value "b=c".
        // Entries without one are dropped.
        auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = text.substr(0, eq);
        if (is_launch_token(name)) continue;
        out.emplace_back(std::string(name), std::string(text.substr(eq + 1)));
    }
    return out;
}

void set_variable(Environment& environment, std::string_view name, std::string_view value) {
    for (auto& [key, current] : environment) {
        if (key == name) {
            current = std::string(value);
            return;
        }
    }
    environment.emplace_back(std::string(name), std::string(value));
}

// Keeps going after a match so that the last entry for a name wins. The pointer refers into
// `environment` and holds only until that vector changes.
const std::string* find_variable(const Environment& environment, std::string_view name) {
    const std::string* found = nullptr;
    for (const auto& [key, value] : environment)
        if (key == name) found = &value;
    return found;
}

int open_pidfd(pid_t pid) {
    // glibc 2.36 declares pidfd_open without C linkage for C++.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// Exit code 3 gives 3 and death by SIGKILL gives -9. The value -1 is shared: it is signal 1 as
// well as the mark for a status that could not be learned.
int decode_wait_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// ---- Child -------------------------------------------------------------

Child Child::spawn(const Options& options) {
    if (options.executable.empty()) throw ValueError("the executable is empty");
    // The program receives C strings, so an argument would end at its first NUL and arrive
    // shortened.
    for (const std::string& argument : options.arguments)
        if (argument.find('\0') != std::string::npos) throw ValueError("an argument holds a NUL character");

    // Parent-side descriptors for the child's 0, 1, 2; they close (O_CLOEXEC)
    // in the child after the dup2 and here when this function returns.
    files::Fd child_ends[3];
    // The pid stays -1 until the spawn succeeds, so an exception on the way closes the pipe ends
    // and signals nobody.
    Child child;
    bool inherit_fd[3] = {false, false, false};
    const Stream* streams[3] = {&options.standard_input, &options.standard_output, &options.standard_error};
    for (int fd = 0; fd < 3; ++fd) {
        const Stream& stream = *streams[fd];
        switch (stream.kind) {
            case StreamKind::null:
            case StreamKind::file:
                child_ends[fd] = open_for_child(stream, fd == 0);
                break;
            case StreamKind::inherit:
                inherit_fd[fd] = true;
                break;
            case StreamKind::pipe: {
                auto [read_end, write_end] = make_pipe();
                // The child reads its standard input and writes the other two, so the end it gets
                // is swapped for 0. The parent must drop its copy of the child's end, or reading
                // the output would not come to an end.
                if (fd == 0) {
                    child_ends[0] = std::move(read_end);
                    child.stdin_ = std::move(write_end);
                } else {
                    child_ends[fd] = std::move(write_end);
                    (fd == 1 ? child.stdout_ : child.stderr_) = std::move(read_end);
                }
                break;
            }
            case StreamKind::merged:
                if (fd != 2) throw ValueError("only standard error can be merged");
                break;
        }
    }

    SpawnAttributes sa;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.grouping == Grouping::process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group numbered by the child's own pid, which is what lets
        // signal_group address it as -pid_.
        check(posix_spawnattr_setpgroup(&sa.attr, 0), "process group");
    } else if (options.grouping == Grouping::session) {
        // A new session also makes the child leader of a group with its own pid, so both groupings
        // count as leading one.
        flags |= POSIX_SPAWN_SETSID;
    }
    check(posix_spawnattr_setflags(&sa.attr, flags), "flags");
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A signal ignored or blocked here (SIGPIPE in tests and servers) must not
    // stay ignored in the program.
    check(posix_spawnattr_setsigmask(&sa.attr, &none), "signal mask");
    check(posix_spawnattr_setsigdefault(&sa.attr, &all), "signal defaults");

    // The child carries out these actions in the order they are added. Descriptor 1 is in place
    // before 2, so a merged standard error copies the final standard output, even an inherited
    // one.
    for (int fd = 0; fd < 3; ++fd) {
        if (inherit_fd[fd]) continue;
        if (fd == 2 && options.standard_error.kind == StreamKind::merged) {
            check(posix_spawn_file_actions_adddup2(&sa.actions, 1, 2), "merge");
            continue;
        }
        // The copy made by dup2 is not close-on-exec, so it survives into the program while its
        // source does not.
        check(posix_spawn_file_actions_adddup2(&sa.actions, child_ends[fd].get(), fd), "dup2");
    }
    // Must follow the dup2 actions, whose sources all lie at 3 or above and would otherwise be
    // closed before they are copied.
    check(posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3), "closefrom");
    if (options.working_directory)
        check(posix_spawn_file_actions_addchdir_np(&sa.actions, options.working_directory->c_str()), "chdir");

    std::vector<std::string> env_text;
    Environment environment = options.environment ? *options.environment : inherited_environment();
    Environment unique;
    for (const auto& [name, value] : environment) {
        // Applies to an environment given by the caller too, not just to the inherited one.
        if (is_launch_token(name)) continue;
        // A name holding "=" would be split differently by the child: "A=B" with the value "c"
        // would be read as "A" with the value "B=c".
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
            value.find('\0') != std::string::npos)
            throw ValueError("invalid environment entry for a child process");
        // Collapses duplicates while keeping the first position: A=1, B=2, A=3 becomes A=3, B=2.
        set_variable(unique, name, value);
    }
    for (const auto& [name, value] : unique) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only after `env_text` is complete, because growth may move the strings
    // and leave earlier pointers dangling. The arguments below are built in the same two steps.
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text;
    argv_text.push_back(options.executable);
    argv_text.insert(argv_text.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& entry : argv_text) argv.push_back(entry.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    bool search = options.executable.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, options.executable.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data())
                    : posix_spawn(&pid, options.executable.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
    if (rc != 0) fail_spawn(options.executable, rc);
    child.pid_ = pid;
    child.leads_group_ = options.grouping != Grouping::inherit;
    return child;
}

// The source is left with pid -1, so its destructor does nothing. The status is exchanged because
// a moved-from optional would still hold a value.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(other.leads_group_),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended first; once its pid is overwritten nothing here could
        // reap it.
        if (running()) kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        leads_group_ = other.leads_group_;
        status_ = std::exchange(other.status_, std::nullopt);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

Child::~Child() {
    // running() means not yet reaped, so a child that has ended unnoticed is collected here too.
    // After an earlier reap, descendants left in its group are not touched.
    if (running()) kill_and_reap();
}

std::optional<int> Child::try_wait() {
    // A known status is final: after the reap the pid may be reused, so waitpid must not be asked
    // again.
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    pid_t got;
    // With WNOHANG a result of 0 means the child still runs, and the status stays empty.
    do got = ::waitpid(pid_, &status, WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got == pid_) status_ = decode_wait_status(status);
    else if (got < 0 && errno == ECHILD) status_ = -1;  // reaped elsewhere
    return status_;
}

// Blocks without limit. If waitpid fails, the status is recorded as -1, so later calls return at
// once.
int Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) throw RuntimeError("no child to wait for");
    int status = 0;
    if (reap_blocking(pid_, &status) == pid_) status_ = decode_wait_status(status);
    else status_ = -1;
    return *status_;
}

std::optional<int> Child::wait_for(Duration limit) {
    if (try_wait()) return status_;
    // A pidfd turns the wait into one poll instead of a sleep loop.
    int pidfd = open_pidfd(pid_);
    if (pidfd >= 0) {
        files::Fd guard(pidfd);
        // A pidfd turns readable when the process ends but does not reap it, hence the try_wait
        // after the loop.
        struct pollfd p {pidfd, POLLIN, 0};
        auto deadline = steady_clock_now() + limit;
        while (true) {
            // Worked out afresh on each pass, so interruptions by signals do not lengthen the
            // wait. poll takes milliseconds, so Duration must count them.
            auto left = std::chrono::duration_cast<Duration>(deadline - steady_clock_now());
            int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
            if (rc > 0 || left.count() <= 0) break;
            if (rc < 0 && errno != EINTR) break;
        }
        return try_wait();
    }
    // Without a pidfd the child is checked at short intervals, and at least once even with a limit
    // of zero.
    auto deadline = steady_clock_now() + limit;
    while (!try_wait() && steady_clock_now() < deadline)
        std::this_thread::sleep_for(Duration(5));
    return status_;
}

void Child::signal(int sig) {
    // Until it is reaped the pid cannot be reused, so this reaches our child.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool Child::signal_group(int sig) {
    if (pid_ <= 0) return false;
    if (!leads_group_) {
        // With no group to address, a reaped child leaves only a pid that may now name another
        // process.
        if (status_) return false;
        return ::kill(pid_, sig) == 0;
    }
    // The group id stays reserved while any member lives, so after the
    // child's end this still reaches only its own descendants.
    return ::kill(-pid_, sig) == 0;
}

bool Child::group_alive() const {
    if (pid_ <= 0) return false;
    if (!leads_group_) return !status_;
    // Signal 0 only tests for existence, and EPERM still proves a member exists. An ended but
    // unreaped child counts as a member, so reap it before relying on this.
    return ::kill(-pid_, 0) == 0 || errno == EPERM;
}

void Child::kill_and_reap() {
    if (pid_ <= 0) return;
    // The signal goes out before the reap, while the pid is still reserved. SIGKILL cannot be
    // caught or blocked, so the wait that follows is not held up by the program. If the child had
    // already ended, its own status is kept.
    signal_group(SIGKILL);
    if (!status_) wait();
}

// ---- DetachedProcess -----------------------------------------------------

DetachedProcess::DetachedProcess(DetachedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

DetachedProcess& DetachedProcess::operator=(DetachedProcess&& other) noexcept {
    if (this != &other) {
        hand_to_reaper();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

DetachedProcess::~DetachedProcess() { hand_to_reaper(); }

std::optional<int> DetachedProcess::try_wait() {
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    pid_t got;
    do got = ::waitpid(pid_, &status, WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got == pid_) status_ = decode_wait_status(status);
    else if (got < 0 && errno == ECHILD) status_ = -1;
    return status_;
}

void DetachedProcess::hand_to_reaper() {
    // A child that has already ended is reaped right here and needs no thread.
    if (pid_ <= 0 || try_wait()) return;
    // The thread gets its own copy of the pid, since this object may be gone long before the child
    // ends.
    pid_t pid = std::exchange(pid_, -1);
    // Supervisors run for hours; a sleeping thread per unfinished one is
    // cheaper than a SIGCHLD handler that would compete with other waits.
    std::thread([pid] {
        int status = 0;
        reap_blocking(pid, &status);
    }).detach();
}

DetachedProcess spawn_detached(Options options) {
    options.grouping = Grouping::session;
    Child child = Child::spawn(options);
    // Taking the pid leaves the Child with -1; otherwise its destructor would kill the new process
    // on return.
    DetachedProcess detached(std::exchange(child.pid_, -1));
    return detached;
}

// ---- run ---------------------------------------------------------------

std::optional<std::filesystem::path> find_on_search_path(std::string_view name, std::optional<std::string> path) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    if (!path) {
        const char* value = std::getenv("PATH");
        if (!value) return std::nullopt;
        path = value;
    }
    std::size_t start = 0;
    // For "/a:/b", of size 5, the passes start at 0 and 3, and the next start, 6, ends the loop.
    while (start <= path->size()) {
        std::size_t end = path->find(':', start);
        if (end == std::string::npos) end = path->size();
        std::string directory = path->substr(start, end - start);
        start = end + 1;
        // Empty entries are skipped, although shells traditionally read them as the current
        // directory.
        if (directory.empty()) continue;
        std::filesystem::path candidate = std::filesystem::path(directory) / std::string(name);
        struct stat st {};
        // The file type is tested as well because a directory can also pass the X_OK check.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// Reads on past the cap and drops the surplus, so the writer is not stuck on a full pipe. A read
// error ends it like the end of the stream, so `fd` should be blocking. `truncated` may be null
// and is only ever set to true.
std::string read_capped(int fd, std::size_t cap, bool* truncated) {
    std::string out;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // With a cap of 100, 90 bytes held and 30 read, the room is 10: ten bytes are kept and the
        // output counts as truncated.
        std::size_t room = cap > out.size() ? cap - out.size() : 0;
        std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(got));
        out.append(buffer, keep);
        if (keep < static_cast<std::size_t>(got) && truncated) *truncated = true;
    }
    return out;
}

Completed run(const Options& given, const Limits& limits) {
    Options options = given;
    // A time limit must be able to end the child's descendants without
    // reaching this process's own group.
    if ((limits.time_limit || limits.end_when_capped) && options.grouping == Grouping::inherit) options.grouping = Grouping::process_group;
    // Checked before the spawn, so a refused call starts nothing.
    if (!limits.input.empty() && options.standard_input.kind != StreamKind::pipe)
        throw ValueError("input needs a piped standard input");
    Child child = Child::spawn(options);
    Completed done;

    // A plain time point beside a flag: g++ 12 at -O2 takes the value of an
    // engaged optional time point for one that may be read uninitialised.
    const bool timed = limits.time_limit.has_value();
    const auto deadline = timed ? steady_clock_now() + *limits.time_limit
                                : SteadyTime::max();
    files::Fd pidfd(open_pidfd(child.pid()));
    if (child.standard_input()) {
        ::fcntl(child.standard_input().get(), F_SETFL, O_NONBLOCK);
        // With nothing to send, closing at once lets the child see the end of its input.
        if (limits.input.empty()) child.standard_input() = files::Fd();
    }
    std::size_t written = 0;
    // Non-blocking reads let drain empty one pipe and return, rather than hang on it while the
    // other fills up.
    for (files::Fd* fd : {&child.standard_output(), &child.standard_error()})
        if (*fd) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);

    char buffer[65536];
    // Called after each poll whatever was ready; an empty pipe simply returns. At the end of the
    // stream or on an error the descriptor is reset, which takes it out of the poll set and lets
    // the outer loop finish.
    auto drain = [&](files::Fd& fd, std::string& into, bool& truncated) {
        while (true) {
            ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (got <= 0) {
                fd = files::Fd();
                return;
            }
            std::size_t room = limits.max_output_bytes > into.size() ? limits.max_output_bytes - into.size() : 0;
            std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(got));
            into.append(buffer, keep);
            if (keep < static_cast<std::size_t>(got)) truncated = true;
        }
    };

    // Goes on until both outputs are closed and the child is reaped; either alone is not enough.
    while (child.standard_output() || child.standard_error() || !child.try_wait()) {
        std::vector<struct pollfd> fds;
        if (child.standard_output()) fds.push_back({child.standard_output().get(), POLLIN, 0});
        if (child.standard_error()) fds.push_back({child.standard_error().get(), POLLIN, 0});
        if (child.standard_input()) fds.push_back({child.standard_input().get(), POLLOUT, 0});
        // A pidfd stays readable after the end, so polling it once the child is reaped would make
        // the loop spin.
        if (pidfd && !child.exit_status()) fds.push_back({pidfd.get(), POLLIN, 0});
        // Without a pidfd nothing wakes poll when the child ends, so it returns every 20 ms to
        // look. With 7 ms left before the deadline, the wait is cut to 7.
        int timeout = pidfd ? -1 : 20;
        if (timed) {
            auto left = std::chrono::duration_cast<Duration>(deadline - steady_clock_now()).count();
            if (left <= 0) {
                done.timed_out = true;
                break;
            }
            timeout = timeout < 0 ? static_cast<int>(left) : std::min<int>(timeout, static_cast<int>(left));
        }
        if (fds.empty()) {
            // Output closed, child still running, no pidfd: plain waiting.
            if (child.wait_for(Duration(timeout < 0 ? 1000 : timeout))) break;
            continue;
        }
        int rc = ::poll(fds.data(), fds.size(), timeout);
        if (rc < 0 && errno != EINTR) throw RuntimeError(errno_message("poll failed", errno));
        if (child.standard_output()) drain(child.standard_output(), done.output, done.output_truncated);
        if (child.standard_error()) drain(child.standard_error(), done.error, done.error_truncated);
        if (limits.end_when_capped && (done.output_truncated || done.error_truncated)) {
            done.capped = true;
            break;
        }
        if (child.standard_input()) {
            // Writes as much as the pipe takes. `written` keeps the place across passes, and a
            // full pipe leaves the rest for the next POLLOUT, so output is still drained in
            // between.
            while (written < limits.input.size()) {
                ssize_t n = ::write(child.standard_input().get(), limits.input.data() + written,
                                    limits.input.size() - written);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                // A closed pipe arrives here as EPIPE only if SIGPIPE does not end this process
                // first, so it must be ignored, blocked or handled.
                if (n < 0) {  // the child closed its input
                    written = limits.input.size();
                    break;
                }
                written += static_cast<std::size_t>(n);
            }
            if (written >= limits.input.size()) child.standard_input() = files::Fd();
        }
        // Reaping here makes the next pass leave the pidfd out of the poll set.
        child.try_wait();
        // Descendants may keep the pipes open after the child ended; without
        // a time limit that would wait for them, which callers expect.
    }
    // The output gathered so far is kept. If the child had ended and only descendants held the
    // pipes, the group is still killed, but the status is the child's own.
    if (done.timed_out || done.capped) {
        child.kill_and_reap();
    } else {
        child.wait();
    }
    // Both branches above leave a status set, so the optional can be read directly.
    done.exit_status = *child.exit_status();
    return done;
}

}  // namespace quvela::process
