// quvela-pvc-transfer: the volume transfer helper of users' Kubernetes
// images. Every result is one line on standard output; a failure is one line
// on standard error naming only its class (no path or message leaves the
// Pod) and exit status 70; a usage error exits with 2, SIGINT with 130.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "transfer/transfer_io.hpp"

namespace {

using namespace quvela;

constexpr std::string_view PROGRAM = "quvela-pvc-transfer";
constexpr std::string_view MAIN_USAGE =
    "usage: quvela-pvc-transfer [-h] {serve,receive,receive-status,send,cleanup} ...\n";

// Set by the signal handler and never cleared, so every later check throws as well.
volatile sig_atomic_t interrupted = 0;

// Not derived from std::exception, so the general handler in main cannot take it for a failure.
struct Interrupted {};

void on_interrupt(int) { interrupted = 1; }

void throw_when_interrupted() {
    if (interrupted) throw Interrupted{};
}

// Every option takes one value; the only plain flags are -h and --help, which main handles itself.
struct Option {
    std::string_view name;
    bool required;
    bool integer;
};

struct Command {
    std::string_view name;
    std::vector<Option> options;
};

const std::vector<Command>& commands() {
    // Built once and kept for the life of the process, since main holds pointers into it. It
    // drives parsing, usage and help, while run picks the action by name.
    static const std::vector<Command> table = {
        {"serve", {}},
        {"receive",
         {{"--root", true, false},
          {"--subpath", true, false},
          {"--manifest-sha256", true, false},
          {"--archive-size", false, true},
          {"--archive-sha256", false, false}}},
        {"receive-status",
         {{"--root", true, false},
          {"--subpath", true, false},
          {"--manifest-sha256", true, false},
          {"--archive-size", true, true},
          {"--archive-sha256", true, false}}},
        {"send", {{"--root", true, false}, {"--subpath", true, false}, {"--selection", true, false}}},
        {"cleanup", {{"--root", true, false}, {"--subpath", true, false}}},
    };
    return table;
}

std::string metavar(std::string_view option) {
    // Drops the two dashes, so the option must begin with them: "--archive-size" gives
    // ARCHIVE_SIZE.
    std::string name(option.substr(2));
    for (char& c : name) c = c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return name;
}

std::string command_usage(const Command& command) {
    std::string usage = "usage: " + std::string(PROGRAM) + " " + std::string(command.name) + " [-h]";
    for (const auto& option : command.options) {
        const std::string part = std::string(option.name) + " " + metavar(option.name);
        // Required options stand bare, as in " --root ROOT"; others are bracketed, as in "
        // [--archive-size ARCHIVE_SIZE]".
        usage += option.required ? " " + part : " [" + part + "]";
    }
    return usage + "\n";
}

void write_out(int fd, std::string_view text) {
    // Errors are dropped because this prints help and failure text, where a closed stream must not
    // change the exit status.
    try {
        transfer::write_all(fd, text);
    } catch (...) {
    }
}

int usage_error(std::string_view usage, std::string_view prefix, std::string_view message) {
    write_out(2, std::string(usage) + std::string(prefix) + ": error: " + std::string(message) + "\n");
    return 2;
}

// An integer as the command line gives it: an optional sign and digits.
// Values beyond 64 bits stay out of every range the commands accept.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tested before multiplying, so nothing overflows. 922337203685477580 followed by 7 still
        // gives INT64_MAX exactly; followed by 8 it is clamped, and further digits keep it there.
        // The negation below cannot overflow either.
        if (value > (INT64_MAX - (c - '0')) / 10) value = INT64_MAX;
        else value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Waits until the descriptor is ready (or, without one, for `limit`). SIGINT
// is let through only inside the wait, so that one that came just before it
// ends the command instead of leaving it blocked on a pipe for ever.
void wait_ready(int fd, short events, const timespec* limit = nullptr) {
    sigset_t interrupt, old;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::sigprocmask(SIG_BLOCK, &interrupt, &old);
    // With SIGINT held back, the flag cannot change between this test and the wait. ppoll swaps in
    // the mask that admits SIGINT as one step with waiting, so a signal arriving in between ends
    // the wait.
    if (!interrupted) {
        // Taken from the previous mask with SIGINT removed, so the wait can be interrupted even if
        // the process started with it blocked.
        sigset_t during = old;
        sigdelset(&during, SIGINT);
        pollfd descriptor {fd, events, 0};
        ::ppoll(fd >= 0 ? &descriptor : nullptr, fd >= 0 ? 1 : 0, limit, &during);
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    // The result of ppoll is not looked at: after a timeout or early return the caller goes on or
    // waits again, and only an interrupt is told apart here.
    throw_when_interrupted();
}

class StandardInput : public transfer::ByteSource {
public:
    // Gives 0 at the end of input. A read that was interrupted or not yet ready is tried again;
    // other errors end the command.
    std::size_t read_some(char* data, std::size_t size) override {
        for (;;) {
            wait_ready(0, POLLIN);
            const ssize_t n = ::read(0, data, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR && errno != EAGAIN) transfer::fail_os("read", errno);
        }
    }
};

class StandardOutput : public transfer::LineWriter {
public:
    void write(std::string_view line) override {
        // Waiting first lets SIGINT end a command whose reader has stopped taking lines.
        wait_ready(1, POLLOUT);
        transfer::write_all(1, line);
    }
    // Lines go straight to the descriptor, so nothing is held back to flush.
    void flush() override {}
};

[[noreturn]] void serve() {
    const timespec step {3600, 0};
    // Each wait lasts up to an hour and then starts again; the loop is left only by the exception
    // that SIGINT causes.
    for (;;) wait_ready(-1, 0, &step);
}

int run(const Command& command, const std::map<std::string, std::string, std::less<>>& values) {
    const auto value = [&](std::string_view name) -> std::optional<std::string> {
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    const auto integer = [&](std::string_view name) -> std::optional<std::int64_t> {
        const auto text = value(name);
        return text ? parse_integer(*text) : std::nullopt;
    };
    // Comes first because serve has no --root or --subpath, which the next lines dereference.
    if (command.name == "serve") serve();
    // main has checked required options and integer syntax before this, so required values can be
    // dereferenced. For receive, --archive-size and --archive-sha256 may be absent and are passed
    // on as optionals.
    const std::filesystem::path root = *value("--root");
    const std::string subpath = *value("--subpath");
    if (command.name == "receive-status") {
        const pvc::ReceiveStatus status = pvc::receive_status(root, subpath, *value("--manifest-sha256"),
                                                              *integer("--archive-size"), *value("--archive-sha256"));
        transfer::write_all(1, std::string(R"({"ok":true,"complete":)") + (status.complete ? "true" : "false") +
                                   R"(,"offset":)" + std::to_string(status.offset) + "}\n");
    } else if (command.name == "receive") {
        StandardInput source;
        transfer::LineReader input(source);
        const bool reused = pvc::receive(root, subpath, *value("--manifest-sha256"), integer("--archive-size"),
                                         value("--archive-sha256"), input);
        transfer::write_all(1, reused ? "{\"ok\":true,\"reused\":true}\n" : "{\"ok\":true,\"reused\":false}\n");
    } else if (command.name == "send") {
        StandardOutput output;
        // Standard output carries the archive lines alone here; run adds no "ok" line.
        pvc::send(root, subpath, *value("--selection"), output);
    } else {
        // The last branch takes whatever the others did not, so a command added to the table needs
        // its own branch above, or it would run cleanup.
        pvc::cleanup(root, subpath);
        transfer::write_all(1, "{\"ok\":true}\n");
    }
    return 0;
}

std::string help_text(const Command* command) {
    if (!command)
        return std::string(MAIN_USAGE) +
               "\nQuvela Kubernetes PVC transfer helper\n\npositional arguments:\n"
               "  {serve,receive,receive-status,send,cleanup}\n\noptions:\n"
               "  -h, --help            show this help message and exit\n";
    std::string text = command_usage(*command) + "\noptions:\n  -h, --help            show this help message and exit\n";
    for (const auto& option : command->options)
        text += "  " + std::string(option.name) + " " + metavar(option.name) + "\n";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a blocked read returns and the command unwinds
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Gives the transfer code the same check, so that long work between waits can also stop on
    // SIGINT.
    transfer::set_interruption_check(throw_when_interrupted);

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return usage_error(MAIN_USAGE, PROGRAM, "the following arguments are required: command");
    if (args[0] == "-h" || args[0] == "--help") {
        write_out(1, help_text(nullptr));
        return 0;
    }
    const Command* command = nullptr;
    for (const auto& candidate : commands())
        if (candidate.name == args[0]) command = &candidate;
    if (!command) return usage_error(MAIN_USAGE, PROGRAM, "argument command: invalid choice");

    const std::string usage = command_usage(*command);
    const std::string prefix = std::string(PROGRAM) + " " + std::string(command->name);
    std::map<std::string, std::string, std::less<>> values;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            write_out(1, help_text(command));
            return 0;
        }
        std::optional<std::string_view> inline_value;
        // Splits at the first '=', so a value may hold more of them: "--selection=abc=" gives
        // "abc=".
        if (const std::size_t equals = arg.find('='); arg.substr(0, 2) == "--" && equals != std::string_view::npos) {
            inline_value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
        }
        const Option* option = nullptr;
        for (const auto& candidate : command->options)
            if (candidate.name == arg) option = &candidate;
        if (!option) return usage_error(usage, prefix, "unrecognized arguments");
        std::string_view text;
        if (inline_value) {
            text = *inline_value;
        } else {
            // A word beginning with '-' does not count as a value unless it is a lone "-" or an
            // integer such as -5. The "=" form has no such limit.
            if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-' && !parse_integer(args[i + 1])))
                return usage_error(usage, prefix, "argument " + std::string(option->name) + ": expected one argument");
            text = args[++i];
        }
        // Checked here so that run can dereference the parsed integer.
        if (option->integer && !parse_integer(text))
            return usage_error(usage, prefix, "argument " + std::string(option->name) + ": invalid int value");
        // A repeated option overwrites the earlier value, so the last one counts.
        values[std::string(option->name)] = std::string(text);
    }
    // Gathers all missing names for one message, joined as "--root, --subpath".
    std::string missing;
    for (const auto& option : command->options)
        if (option.required && !values.count(option.name)) missing += (missing.empty() ? "" : ", ") + std::string(option.name);
    if (!missing.empty()) return usage_error(usage, prefix, "the following arguments are required: " + missing);

    std::string_view kind;
    // The order of the handlers matters: filesystem_error and bad_alloc derive from
    // std::exception, so after the general handler they would be reported as RuntimeError.
    try {
        return run(*command, values);
    } catch (const Interrupted&) {
        return 130;
    } catch (const worker::WorkerError& error) {
        kind = error.kind();
    } catch (const std::filesystem::filesystem_error&) {
        kind = transfer::OS_ERROR;
    } catch (const std::bad_alloc&) {
        kind = "MemoryError";
    } catch (const std::exception&) {
        kind = "RuntimeError";
    }
    write_out(2, "Quvela PVC transfer failed (" + std::string(kind) + ").\n");
    return 70;
}
