// The terminal identity probes with fake programs on a test PATH: each
// state from a real child process, a hanging one killed at its time-out,
// and nothing a program printed anywhere in the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "api/terminal_identities.hpp"
#include "portable/json.hpp"
#include "support/temp_dir.hpp"

namespace quvela::api {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests look for this value in the JSON text of a snapshot, so it must not occur in a fixed
// label, detail or login command; otherwise the check would fail without anything having leaked.
const std::string SECRET = "PRINTED-TOKEN-3f9a1c";

// The temporary stream is destroyed at the end of its statement, which closes the file before
// chmod and before a probe starts it. Linux refuses to execute a file that is still open for
// writing.
void write_program(const fs::path& path, const std::string& body) {
    std::ofstream(path) << body;
    ::chmod(path.c_str(), 0755);
}

template <class T>
T run_on_loop(boost::asio::awaitable<T> work) {
    boost::asio::io_context loop;
    // co_spawn only queues the coroutine; run() then drives it on this thread and returns when no
    // work is left. By then the future is ready, and get() hands over the result or rethrows what
    // the coroutine threw, which the range test relies on.
    auto future = boost::asio::co_spawn(loop, std::move(work), boost::asio::use_future);
    loop.run();
    return future.get();
}

// Looks programs up in `bin` alone, so tools installed on the test machine cannot change a result.
// The empty runner selects run_fixed_command, so real child processes are started.
TerminalIdentitySnapshot probe_with_path(const fs::path& bin, double timeout) {
    std::string search = bin.string();
    ProgramResolver resolver = [search](std::string_view name) -> std::optional<std::string> {
        fs::path candidate = fs::path(search) / std::string(name);
        // X_OK looks at the file's permissions, not at whether its interpreter exists. A script
        // with a bad interpreter line therefore resolves and fails only when it is started.
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        return std::nullopt;
    };
    return run_on_loop(probe_terminal_identities(timeout, resolver, {}));
}

TEST(TerminalIdentities, EveryStateFromRealProgramsAndNoPrintedText) {
    quvela::testing::TempDir dir;
    fs::path bin = dir / "bin";
    fs::create_directory(bin);
    fs::path args_seen = dir / "ssh-add-args";
    // Each program prints a secret on both streams; none of it may surface.
    std::string noise = "echo " + SECRET + "; echo " + SECRET + " >&2\n";
    // The output of ssh-add goes to the null device, so the fake one leaves its arguments in a
    // file, where the test can read them afterwards.
    write_program(bin / "ssh-add", "#!/bin/sh\n" + noise + "echo \"$@\" > " + args_seen.string() + "\nexit 0\n");
    write_program(bin / "aws", "#!/bin/sh\n" + noise + "exit 255\n");
    // Thirty seconds is far beyond the 1.5 second time-out and the 4 second bound below, so the
    // test passes only if the probe does not wait for the sleep to end.
    write_program(bin / "gcloud", "#!/bin/sh\n" + noise + "sleep 30\n");
    // The file is executable, so the resolver finds it, but the kernel cannot load its
    // interpreter. That gives check_failed, whereas a program that was not found gives
    // cli_missing.
    write_program(bin / "az", "#!/nonexistent/interpreter\n");
    // kubectl is not installed.

    auto started = std::chrono::steady_clock::now();
    TerminalIdentitySnapshot snapshot = probe_with_path(bin, 1.5);
    auto elapsed = std::chrono::steady_clock::now() - started;
    // The hanging program is killed at its time-out; the rows ran at once.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
    EXPECT_LT(elapsed, std::chrono::milliseconds(4000));

    // Stops the test here on a wrong count, because the loop below indexes five rows. The order of
    // `expected` is the order in which the rows must come.
    ASSERT_EQ(snapshot.results.size(), 5u);
    struct Expected {
        TerminalIdentityProvider provider;
        TerminalIdentityState state;
        std::string cli, detail;
    } expected[] = {
        {TerminalIdentityProvider::ssh, TerminalIdentityState::ready, "ssh-add",
         "The OpenSSH agent has at least one key available. Each remote host still requires strict host-key and "
         "authorization checks."},
        {TerminalIdentityProvider::aws, TerminalIdentityState::login_required, "aws",
         "aws could not use its default identity. Sign in or refresh the terminal session, then check again. No "
         "command output was captured."},
        {TerminalIdentityProvider::gcp, TerminalIdentityState::timed_out, "gcloud",
         "The fixed gcloud identity check exceeded 1.5 seconds. No command output was captured."},
        {TerminalIdentityProvider::azure, TerminalIdentityState::check_failed, "az",
         "The fixed az identity check could not start. No command output was captured."},
        {TerminalIdentityProvider::kubernetes, TerminalIdentityState::cli_missing, "kubectl",
         "kubectl is not installed or is outside the desktop process PATH. SDK, environment, or managed identities "
         "may still work and are verified per compute profile."},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        const TerminalIdentityResult& r = snapshot.results[i];
        EXPECT_EQ(r.provider, expected[i].provider) << i;
        EXPECT_EQ(r.state, expected[i].state) << i;
        EXPECT_EQ(r.cli, expected[i].cli);
        EXPECT_EQ(r.detail, expected[i].detail);
    }
    EXPECT_EQ(snapshot.results[1].login_command, "aws sso login --profile <profile>");
    EXPECT_EQ(snapshot.results[0].label, "OpenSSH agent");
    EXPECT_EQ(snapshot.timeout_seconds, 1.5);
    std::ifstream seen(args_seen);
    std::string line;
    std::getline(seen, line);
    // The script joins its arguments with spaces, so this equality also shows that nothing
    // followed -l.
    EXPECT_EQ(line, "-l");

    // Searching the serialized snapshot covers every text field of all five rows at once.
    std::string answer = domain::to_json_text(snapshot);
    EXPECT_THAT(answer, Not(HasSubstr(SECRET)));
}

TEST(TerminalIdentities, DefaultTimeoutIsSixSecondsAndAHangingProgramIsKilledThen) {
    quvela::testing::TempDir dir;
    fs::create_directory(dir / "bin");
    fs::path pid_file = dir / "pid";
    // The shell writes its own process id before it sleeps, so the id is on disk by the time the
    // probe kills it.
    write_program(dir / "bin" / "kubectl", "#!/bin/sh\necho $$ > " + pid_file.string() + "\nsleep 60\n");
    auto started = std::chrono::steady_clock::now();
    TerminalIdentitySnapshot snapshot = probe_with_path(dir / "bin", 6);
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, std::chrono::milliseconds(5900));
    EXPECT_LT(elapsed, std::chrono::seconds(8));
    EXPECT_EQ(snapshot.results[4].state, TerminalIdentityState::timed_out);
    // The time-out appears in the text as "6", without a decimal part, while 1.5 appears as "1.5".
    EXPECT_EQ(snapshot.results[4].detail,
              "The fixed kubectl identity check exceeded 6 seconds. No command output was captured.");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(snapshot.results[i].state, TerminalIdentityState::cli_missing);
    std::string pid;
    std::ifstream(pid_file) >> pid;
    // With an empty id the paths below would name /proc/cmdline and /proc/stat, which describe the
    // system and not the killed program.
    ASSERT_FALSE(pid.empty());
    // Passes when the process is gone or is a zombie that nobody has reaped yet. If it vanishes
    // between the two reads, the text is empty, no parenthesis is found and the check still
    // passes.
    EXPECT_FALSE(fs::exists("/proc/" + pid + "/cmdline") && [&] {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The program name stands in parentheses and may itself contain one, so the last one is
        // taken. In "812 (kubectl) Z 1" the state letter is two characters after it.
        auto close = text.rfind(')');
        return close != std::string::npos && text[close + 2] != 'Z';
    }());
}

TEST(TerminalIdentities, TimeoutOutsideItsRangeIsRefused) {
    // Zero checks that the lower bound is exclusive, and 15.5 lies just above the upper one.
    for (double timeout : {0.0, -1.0, 15.5}) {
        try {
            probe_with_path("/nonexistent", timeout);
            ADD_FAILURE() << timeout;
        } catch (const ArgumentError& e) {
            EXPECT_STREQ(e.what(), "timeout_seconds must be greater than 0 and at most 15");
        }
    }
}

TEST(TerminalIdentities, RunnerAnswersMapToStates) {
    // The outcome lists return code, timed_out and failed, in that order. Code 0 means ready and
    // any other code, even -9, means login_required. Without a code the state is check_failed,
    // unless timed_out is set.
    struct Case {
        CommandProbeResult outcome;
        bool throws;
        TerminalIdentityState state;
    } cases[] = {
        {{0, false, false}, false, TerminalIdentityState::ready},
        {{1, false, false}, false, TerminalIdentityState::login_required},
        {{-9, false, false}, false, TerminalIdentityState::login_required},
        {{std::nullopt, false, false}, false, TerminalIdentityState::check_failed},
        {{std::nullopt, false, true}, false, TerminalIdentityState::check_failed},
        {{std::nullopt, true, false}, false, TerminalIdentityState::timed_out},
        {{}, true, TerminalIdentityState::check_failed},
    };
    for (const Case& c : cases) {
        // The captures of a coroutine lambda live in the closure, not in the coroutine frame, so
        // the runner must outlive its calls. It does, since run_on_loop returns only after the
        // probe has finished.
        CommandRunner runner = [c](std::string, std::vector<std::string>,
                                   double) -> boost::asio::awaitable<CommandProbeResult> {
            // The message carries the secret, so the search below also covers exception text.
            if (c.throws) throw std::runtime_error("runner broke: " + SECRET);
            co_return c.outcome;
        };
        // Finds every program, so no row ends as cli_missing before the runner is asked. The paths
        // are never executed, because the runner is a fake.
        ProgramResolver everywhere = [](std::string_view name) -> std::optional<std::string> {
            return "/usr/bin/" + std::string(name);
        };
        TerminalIdentitySnapshot snapshot = run_on_loop(probe_terminal_identities(6, everywhere, runner));
        for (const TerminalIdentityResult& r : snapshot.results) EXPECT_EQ(r.state, c.state);
        EXPECT_THAT(domain::to_json_text(snapshot), Not(HasSubstr(SECRET)));
    }
}

}  // namespace
}  // namespace quvela::api
