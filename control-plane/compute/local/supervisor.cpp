#include "compute/local/supervisor.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "compute/contract_records.hpp"
#include "compute/local/journal.hpp"
#include "compute/local/supervisor_files.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "json.hpp"
#include "process.hpp"
#include "redaction.hpp"
#include "text.hpp"

namespace quvela::compute::local {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto POLL_INTERVAL = 100ms;
constexpr auto KILL_GRACE = 5s;

// Set by SIGTERM, SIGINT or SIGHUP sent to the supervisor itself.
volatile sig_atomic_t stop_signal = 0;

void note_stop_signal(int signal) { stop_signal = signal; }

// A supervisor told to stop must not die with its child's group still
// running unseen: the signal becomes a failure of its own, which stops the
// group before the failed status is published.
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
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

    std::optional<Item> pop(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!not_empty_.wait_for(lock, wait, [&] { return !items_.empty(); })) return std::nullopt;
        Item item = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return item;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        not_full_.notify_all();
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable not_empty_, not_full_;
    std::deque<Item> items_;
    bool closed_ = false;
};

std::string decode_line(std::string_view bytes, bool strip_line_end) {
    if (strip_line_end)
        while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
    return text::encode(text::decode(bytes));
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

// The reader thread: the child's merged output, line by line.
void read_output(int fd, LineQueue& queue) {
    std::string pending;
    char buffer[65536];
    auto emit = [&](std::string_view bytes, bool strip) { return queue.push({decode_line(bytes, strip), false}); };
    while (true) {
        // Polling instead of a blocking read lets a closed queue end the thread
        // even while an escaped descendant keeps the pipe open.
        struct pollfd p {fd, POLLIN, 0};
        int rc = ::poll(&p, 1, 100);
        if (rc < 0 && errno == EINTR) continue;
        if (queue.closed()) return;
        if (rc == 0) continue;
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // end of output, or a read error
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
    if (!pending.empty() && !emit(pending, true)) return;
    queue.push({{}, true});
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
    child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(KILL_GRACE));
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
    std::thread reader([&] { read_output(output.get(), queue); });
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
        std::optional<std::chrono::steady_clock::time_point> cancel_started;
        while (!child.try_wait() || !output_ended) {
            if (stop_signal)
                throw RuntimeError("local supervisor received signal " + std::to_string(stop_signal));
            if (auto item = queue.pop(POLL_INTERVAL)) {
                if (item->end) output_ended = true;
                else journal.append("stdout", item->line);
            }
            if (!cancel_started && child.running() && fs::exists(stage_dir / CANCEL_FILE, ec)) {
                cancel_started = std::chrono::steady_clock::now();
                journal.append("state", "Cancellation requested", "canceling");
                child.signal_group(SIGTERM);
            }
            // Until the whole group is gone: a descendant that ignores SIGTERM
            // would otherwise keep running, and the output open, after the
            // child itself has exited.
            if (cancel_started && std::chrono::steady_clock::now() - *cancel_started >= KILL_GRACE &&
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
