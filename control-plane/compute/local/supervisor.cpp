#include "compute/local/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "compute/local/journal.hpp"
#include "compute/local/supervisor_files.hpp"
#include "compute/protocol/contract_records.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "portable/json.hpp"

namespace quvela::compute::local {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr Duration POLL_INTERVAL = 100ms;
// While the child runs quietly the main loop sleeps until something wakes it
// (a line, the child's end, a cancel request, a signal); this bounds the
// sleep in case a wake-up is missed. A hundred quiet jobs woke their
// supervisors a hundred times a second at one second.
constexpr Duration WOKEN_WAIT_LIMIT = 5000ms;
// Without those wake-ups the child's end and a cancel request are looked for
// at most this far apart.
constexpr Duration QUIET_WAIT_LIMIT = 1000ms;
constexpr Duration KILL_GRACE = 5s;

// Set by SIGTERM, SIGINT or SIGHUP sent to the supervisor itself.
volatile sig_atomic_t stop_signal = 0;
// The write end of the pipe that tells the reader thread a signal came.
volatile sig_atomic_t signal_pipe = -1;

void wake_on_signal() {
    const int saved = errno;
    if (signal_pipe >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t ignored = ::write(signal_pipe, &byte, 1);
    }
    errno = saved;
}

void note_stop_signal(int signal) {
    stop_signal = signal;
    wake_on_signal();
}

// A supervisor told to stop must not die with its child's group still
// running unseen: the signal becomes a failure of its own, which stops the
// group before the failed status is published.
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

files::Fd pipe_end(int (&ends)[2], int which) { return files::Fd(ends[which]); }

struct Pipe {
    files::Fd read, write;
    static Pipe make() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            throw FileError(errno_message("cannot create a pipe", errno));
        return {pipe_end(ends, 0), pipe_end(ends, 1)};
    }
};

void drain_pipe(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

// Output lines from the reader thread to the main loop. Bounded: a reader
// that gets ahead of the journal waits, and so does the child's pipe.
class LineQueue {
public:
    struct Item {
        std::string line;
        bool end = false;
    };

    // False once the queue was closed (the main loop gave up).
    bool push(Item item) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return closed_ || items_.size() < OUTPUT_QUEUE_CAPACITY; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        not_empty_.notify_one();
        return true;
    }

    // Every item there is (at least one), or nothing once woken or after
    // `wait`.
    std::vector<Item> pop_all(Duration wait) {
        std::unique_lock lock(mutex_);
        not_empty_.wait_for(lock, wait, [&] { return !items_.empty() || woken_; });
        woken_ = false;
        std::vector<Item> taken(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
        items_.clear();
        if (!taken.empty()) not_full_.notify_one();
        return taken;
    }

    // Ends the main loop's wait without an item: something it looks at
    // may have changed.
    void wake() {
        std::lock_guard lock(mutex_);
        woken_ = true;
        not_empty_.notify_one();
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            not_full_.notify_all();
        }
        const char byte = 1;
        [[maybe_unused]] ssize_t ignored = ::write(closing_.write.get(), &byte, 1);
    }
    int closing_fd() const { return closing_.read.get(); }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable not_empty_, not_full_;
    std::deque<Item> items_;
    bool closed_ = false;
    bool woken_ = false;
    Pipe closing_ = Pipe::make();
};

std::string decode_line(std::string_view bytes, bool strip_line_end) {
    if (strip_line_end)
        while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
    return text::to_valid_utf8(bytes);
}

// Where to split a line that reached the cap: never inside a UTF-8 sequence.
std::size_t split_point(std::string_view pending) {
    std::size_t cut = MAX_OUTPUT_LINE_BYTES;
    for (int back = 0; back < 3 && cut > 1; ++back) {
        auto byte = static_cast<unsigned char>(pending[cut]);
        if ((byte & 0xC0) != 0x80) break;  // `cut` starts a sequence
        --cut;
    }
    return cut;
}

// What the reader thread waits on besides the output: signals to the
// supervisor, the child's end, and changes in the stage directory (a cancel
// request).
struct Wakers {
    int signals = -1;
    int child = -1;      // a pidfd of the child, or -1 without one
    int directory = -1;  // an inotify instance, or -1 without one
};

// True when the changes read from the watch may include a cancel request.
bool cancel_may_have_come(int fd) {
    alignas(inotify_event) char buffer[4096];
    bool found = false;
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return found;
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if ((event->mask & IN_Q_OVERFLOW) ||
                (event->len > 0 && std::string_view(event->name) == CANCEL_FILE))
                found = true;
            at += sizeof(inotify_event) + event->len;
        }
    }
}

// The reader thread: the child's merged output, line by line, and the
// wake-ups of the main loop. It sleeps in poll until one of them has
// something; closing the queue ends it, even while an escaped descendant
// keeps the output open.
void read_output(int fd, LineQueue& queue, Wakers wakers) {
    std::string pending;
    char buffer[65536];
    auto emit = [&](std::string_view bytes, bool strip) { return queue.push({decode_line(bytes, strip), false}); };
    bool output_open = true;
    while (true) {
        struct pollfd p[5] = {{queue.closing_fd(), POLLIN, 0},
                              {wakers.signals, POLLIN, 0},
                              {wakers.child, POLLIN, 0},
                              {wakers.directory, POLLIN, 0},
                              {output_open ? fd : -1, POLLIN, 0}};
        int rc = ::poll(p, 5, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (queue.closed()) return;
        if (rc <= 0) continue;
        bool wake = false;
        if (p[1].revents) {
            drain_pipe(wakers.signals);
            wake = true;
        }
        if (p[2].revents) {
            wakers.child = -1;  // readable for good once the child has ended
            wake = true;
        }
        if (p[3].revents && cancel_may_have_come(wakers.directory)) wake = true;
        if (wake) queue.wake();
        if (!output_open || !p[4].revents) continue;
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {  // end of output, or a read error
            output_open = false;
            if (!pending.empty() && !emit(pending, true)) return;
            if (!queue.push({{}, true})) return;
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        while (true) {
            std::string_view rest(pending.data() + start, pending.size() - start);
            auto newline = rest.find('\n');
            if (newline != std::string_view::npos && newline < MAX_OUTPUT_LINE_BYTES) {
                if (!emit(rest.substr(0, newline + 1), true)) return;
                start += newline + 1;
            } else if (rest.size() > MAX_OUTPUT_LINE_BYTES) {
                std::size_t cut = split_point(rest);
                if (!emit(rest.substr(0, cut), false)) return;
                start += cut;
            } else {
                break;
            }
        }
        pending.erase(0, start);
    }
}

struct Control {
    std::string provider_job_id;
    CommandSpec command;
};

Json read_control_json(const fs::path& stage_dir) {
    std::string bytes = files::read_file_nofollow(stage_dir / CONTROL_FILE);
    text::require_utf8(bytes, "local supervisor control");
    return parse_json(bytes);
}

bool is_local_provider_id(const Json* value) {
    return value && value->is_string() && value->as_string().starts_with(PROVIDER_JOB_PREFIX);
}

Control read_control(const fs::path& stage_dir) {
    Json control = read_control_json(stage_dir);
    if (!control.is_object()) throw ValueError("local supervisor control must be a JSON object");
    const Json* schema = control.find("schema_version");
    if (!schema || !schema->is_string() || schema->as_string() != SUPERVISOR_SCHEMA_VERSION)
        throw ValueError("unsupported local supervisor control schema");
    const Json* provider_job_id = control.find("provider_job_id");
    if (!is_local_provider_id(provider_job_id)) throw ValueError("invalid local provider job identifier");
    const Json* command = control.find("command");
    return {provider_job_id->as_string(), domain::read<CommandSpec>(command ? *command : Json())};
}

std::string code_text(int code) { return "Process exited with code " + std::to_string(code); }

// Stops the child's whole group: SIGTERM, then SIGKILL after the grace time.
void stop_group(process::Child& child) {
    child.signal_group(SIGTERM);
    child.wait_for(KILL_GRACE);
    child.kill_and_reap();
}

}  // namespace

int supervise(const fs::path& given) {
    std::error_code ec;
    fs::path stage_dir = fs::canonical(given, ec);
    if (ec || !fs::is_directory(stage_dir)) throw FileError("stage directory does not exist: " + given.string());

    Control control = read_control(stage_dir);
    // A request left over from an earlier run must not cancel this one.
    fs::remove(stage_dir / CANCEL_FILE, ec);
    Journal journal(stage_dir / EVENTS_FILE, control.provider_job_id);

    process::Environment overrides;
    for (const auto& [name, value] : control.command.environment.as_object())
        overrides.emplace_back(name, value.as_string());
    process::Options options;
    options.executable = control.command.executable;
    options.arguments = control.command.arguments;
    options.environment = sanitized_subprocess_environment(std::nullopt, overrides);
    options.working_directory = stage_dir;
    options.standard_input = process::Stream::null();
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::merged();
    // Its own group, so that a cancel reaches the workflow and engines the
    // entry script starts, not only the script.
    options.grouping = process::Grouping::process_group;
    process::Child child = process::Child::spawn(options);

    LineQueue queue;
    files::Fd output = std::move(child.standard_output());
    Pipe signals = Pipe::make();
    struct SignalPipe {
        explicit SignalPipe(int fd) { signal_pipe = fd; }
        ~SignalPipe() { signal_pipe = -1; }  // before the pipe closes
    } signal_pipe_set(signals.write.get());
    // The child's end and a cancel request (a new file in the stage
    // directory) wake the main loop. Without them (no pidfd, the per-user
    // limit of inotify instances reached) it looks for them by time.
    files::Fd child_end(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    files::Fd directory(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (directory && ::inotify_add_watch(directory.get(), stage_dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0)
        directory = files::Fd();
    const bool woken = child_end && directory;
    std::thread reader(
        [&] { read_output(output.get(), queue, {signals.read.get(), child_end.get(), directory.get()}); });
    auto finish_reader = [&] {
        queue.close();
        if (reader.joinable()) reader.join();
    };

    try {
        StatusRecord status{control.provider_job_id, "running", "RUNNING", std::nullopt, ::getpid(), child.pid(), {}};
        write_status_file(stage_dir, status_json(status));
        journal.append("state", "Detached process submitted", "submitted");
        journal.append("state", "Detached process running", "running");

        bool output_ended = false;
        std::optional<SteadyTime> cancel_started;
        Duration quiet_wait = POLL_INTERVAL;
        // While lines flow the cancel file is looked for once per interval,
        // not once per line; a pass without a line always looks.
        SteadyTime cancel_looked = steady_clock_now();
        // Until both the output and the child have ended; the child is
        // asked for its end once the output has ended, and with each look
        // for a cancel request, not once per line.
        while (!output_ended || !child.try_wait()) {
            if (stop_signal)
                throw RuntimeError("local supervisor received signal " + std::to_string(stop_signal));
            // Short waits while the end is near or a cancel runs its grace
            // time; otherwise the wake-ups say when to look again.
            const bool settling = output_ended || cancel_started;
            bool look_for_cancel = true;
            // The lines printed while the last ones were being synced are
            // journaled together: each its own record, one write, one sync.
            std::vector<LineQueue::Item> items = queue.pop_all(settling ? POLL_INTERVAL : quiet_wait);
            if (!items.empty()) {
                std::vector<std::string> lines;
                lines.reserve(items.size());
                for (LineQueue::Item& item : items) {
                    if (item.end) output_ended = true;
                    else lines.push_back(std::move(item.line));
                }
                journal.append_all("stdout", lines);
                quiet_wait = POLL_INTERVAL;
                look_for_cancel = steady_clock_now() - cancel_looked >= POLL_INTERVAL;
            } else if (!settling) {
                quiet_wait = woken ? WOKEN_WAIT_LIMIT : std::min<Duration>(quiet_wait * 2, QUIET_WAIT_LIMIT);
            }
            if (look_for_cancel) {
                cancel_looked = steady_clock_now();
                child.try_wait();
            }
            if (look_for_cancel && !cancel_started && child.running() && fs::exists(stage_dir / CANCEL_FILE, ec)) {
                cancel_started = steady_clock_now();
                journal.append("state", "Cancellation requested", "canceling");
                child.signal_group(SIGTERM);
            }
            // Until the whole group is gone: a descendant that ignores SIGTERM
            // would otherwise keep running, and the output open, after the
            // child itself has exited.
            if (cancel_started && steady_clock_now() - *cancel_started >= KILL_GRACE &&
                child.group_alive())
                child.signal_group(SIGKILL);
        }
        finish_reader();

        int code = child.wait();
        const char* state = cancel_started ? "canceled" : code == 0 ? "succeeded" : "failed";
        const char* provider_state = cancel_started ? "CANCELED" : code == 0 ? "SUCCEEDED" : "FAILED";
        status.state = state;
        status.provider_state = provider_state;
        status.exit_code = code;
        write_status_file(stage_dir, status_json(status));
        journal.append("state", code_text(code), state);
        return code;
    } catch (...) {
        // Nobody reads the output any more and the job will be reported
        // failed: the science must not go on unseen.
        finish_reader();
        if (child.running() || child.group_alive()) stop_group(child);
        throw;
    }
}

int supervisor_main(const std::vector<std::string>& args, std::ostream& err) {
    if (args.size() != 1) {
        err << "usage: quvela-control-plane --local-supervisor STAGE_DIR\n"
            << (args.empty() ? "error: the stage directory is missing\n" : "error: unexpected extra arguments\n");
        return SUPERVISOR_USAGE_STATUS;
    }
    fs::path stage_dir = args.front();
    catch_stop_signals();
    std::string kind;
    try {
        return supervise(stage_dir);
    } catch (const std::exception& error) {
        kind = std::string(exception_kind_name(error));
    } catch (...) {
        kind = "Exception";
    }
    std::string message = "Local supervisor failed (" + kind + ").";
    std::string provider_job_id = "local-supervisor-error";
    try {
        Json control = read_control_json(stage_dir);
        const Json* id = control.is_object() ? control.find("provider_job_id") : nullptr;
        if (is_local_provider_id(id)) provider_job_id = id->as_string();
    } catch (...) {
    }
    try {
        Journal journal(stage_dir / EVENTS_FILE, provider_job_id);
        journal.append("state", message, "failed");
    } catch (...) {
    }
    try {
        StatusRecord status{provider_job_id, "failed", "SUPERVISOR_FAILED", SUPERVISOR_FAILURE_STATUS, ::getpid(),
                            std::nullopt, message};
        write_status_file(stage_dir, status_json(status));
    } catch (...) {
    }
    return SUPERVISOR_FAILURE_STATUS;
}

}  // namespace quvela::compute::local
