/*
 * Runs one private keyring per process by talking to a helper script over pipes. First use starts
 * the script, waits for its ready line and publishes the bus address in the environment. Starting
 * and restarting share one pattern: write a line to the script's input, then wait for a one-line
 * answer. Lookup and locking run separate command-line programs instead, each under a time limit.
 */
#include "support/ai/keyring.hpp"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "core/files.hpp"
#include "core/process.hpp"
#include "support/eventually.hpp"

namespace quvela::ai::testing {

namespace {

// One line from `fd`, waiting at most `limit` in all.
std::string read_line(int fd, Duration limit) {
    // Reads one byte at a time so that nothing after the newline is taken from the pipe and lost
    // to the next call. Time-out, end of file and read error all return what has arrived so far,
    // so callers must check the text.
    std::string line;
    const quvela::testing::Deadline deadline(limit);
    while (true) {
        const Duration left = deadline.left();
        if (left.count() <= 0) return line;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return line;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

process::Completed run_tool(const std::string& executable, std::vector<std::string> arguments) {
    process::Options options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    process::Limits limits;
    limits.time_limit = std::chrono::seconds(30);
    return process::run(options, limits);
}

}  // namespace

PrivateKeyring& PrivateKeyring::shared() {
    // Never destroyed: see the header.
    static PrivateKeyring* keyring = [] {
        auto* k = new PrivateKeyring();
        char pattern[] = "/tmp/quvela-keyring-XXXXXX";
        // mkdtemp fills in the local array and returns a pointer into it; work_ keeps a copy.
        const char* made = ::mkdtemp(pattern);
        if (!made) ADD_FAILURE() << "mkdtemp failed";
        k->work_ = made ? made : "/tmp";
        process::Options options;
        options.executable = QUVELA_TEST_SUPPORT_AI_DIR "/private-keyring.sh";
        options.arguments = {k->work_.string()};
        options.standard_input = process::Stream::pipe();
        options.standard_output = process::Stream::pipe();
        options.standard_error = process::Stream::file(k->work_ / "script.log");
        options.grouping = process::Grouping::process_group;
        auto* child = new process::Child(process::Child::spawn(options));
        k->script_ = child;
        files::write_all(child->standard_input().get(), "quvela-test-keyring\n", "keyring stdin");
        const std::string line = read_line(child->standard_output().get(), std::chrono::seconds(60));
        if (!line.starts_with("ready ")) {
            ADD_FAILURE() << "the private keyring did not start: " << line << " (see " << k->work_ << ")";
        } else {
            // "ready " is six characters long: "ready unix:path=/tmp/b" leaves "unix:path=/tmp/b".
            k->bus_address_ = line.substr(6);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", k->bus_address_.c_str(), 1);
        }
        // The child object is left alive on purpose: its pipe to the script
        // closes when this process ends.
        return k;
    }();
    return *keyring;
}

PrivateKeyring::Lookup PrivateKeyring::secret_tool_lookup(const std::vector<std::string>& attributes) const {
    std::vector<std::string> arguments{"lookup"};
    arguments.insert(arguments.end(), attributes.begin(), attributes.end());
    process::Completed result = run_tool("secret-tool", arguments);
    return {result.exit_status, result.output};
}

// --print-reply makes dbus-send wait for the answer, so a refused call shows in the exit status. A
// failed ASSERT leaves only this function; the calling test runs on.
void PrivateKeyring::lock_default_collection() const {
    process::Completed result = run_tool(
        "dbus-send", {"--session", "--dest=org.freedesktop.secrets", "--print-reply", "/org/freedesktop/secrets",
                      "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"});
    ASSERT_EQ(result.exit_status, 0) << result.error;
}

void PrivateKeyring::restart_daemon() const {
    ASSERT_NE(script_, nullptr);
    // script_ is a void pointer in the header; shared() stored a process::Child in it, so the cast
    // must name that same type.
    auto* child = static_cast<process::Child*>(script_);
    files::write_all(child->standard_input().get(), "restart-keyring\n", "keyring stdin");
    const std::string line = read_line(child->standard_output().get(), std::chrono::seconds(60));
    ASSERT_EQ(line, "restarted") << "see " << work_;
}

// Also undoes the address set by shared(), which sets it only on its first call and will not
// restore it.
void forget_session_bus() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    // GDBus would also try $XDG_RUNTIME_DIR/bus.
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent-quvela-runtime", 1);
}

}  // namespace quvela::ai::testing
