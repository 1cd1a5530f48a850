/*
 * Exercises the process toolkit by running real programs, mostly short shell scripts, and checking
 * their output, exit status and traces under /proc. The tests cover blocking runs, owned and
 * detached children, and the coroutine form, which a private event loop drives to its end. Scripts
 * that start a background sleep report its pid, so that a test can tell whether a kill reached the
 * whole group or just the shell.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.hpp"
#include "core/process_async.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace quvela::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Alive and not a zombie: in a container nobody may reap orphans, so a
// killed orphan can linger as a zombie; it runs nothing any more.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // A process that has vanished has no stat file, so the read yields nothing.
    if (text.empty()) return false;
    // The command name stands in parentheses and may itself hold spaces or ")", so the search runs
    // from the end. In "42 (a) b) S 1" the last ")" is followed by a space and then the state, S.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Polls because a killed descendant is not this process's child: it can't be waited for and may
// take a moment to go.
bool gone_within(pid_t pid, Duration limit) {
    return quvela::testing::eventually([&] { return !alive(pid); }, limit, 10ms);
}

// Only standard output is piped here; a test that needs input, errors or a group sets them on the
// result.
Options shell(std::string script) {
    Options o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", std::move(script)};
    o.standard_output = Stream::pipe();
    return o;
}

TEST(Process, ArgumentsReachTheProgramUnparsed) {
    Options o;
    o.executable = "printf";  // looked up on PATH
    // printf repeats its format for each argument, so every argument shows up in its own brackets,
    // the empty one as "[]".
    o.arguments = {"[%s]", "a; b", "$HOME", "`id`", "*", ""};
    o.standard_output = Stream::pipe();
    Completed done = run(o);
    EXPECT_EQ(done.exit_status, 0);
    EXPECT_EQ(done.output, "[a; b][$HOME][`id`][*][]");
}

TEST(Process, EnvironmentIsExplicitAndNeverCarriesTheLaunchToken) {
    ::setenv("QUVELA_LAUNCH_TOKEN", "inherited-token", 1);
    ::setenv("QUVELA_PROCESS_TEST", "inherited", 1);
    // The form ${NAME-unset} prints "unset" only for a variable that doesn't exist, so an empty
    // value would not pass for a missing one.
    Options o = shell("echo \"${QUVELA_LAUNCH_TOKEN-unset}|${QUVELA_PROCESS_TEST-unset}|${ONLY-unset}\"");
    EXPECT_EQ(run(o).output, "unset|inherited|unset\n");
    // A given environment replaces the inherited one entirely, the later of two equal names wins,
    // and the launch token is dropped even when given explicitly.
    o.environment = Environment{{"ONLY", "one"}, {"QUVELA_LAUNCH_TOKEN", "given"}, {"ONLY", "two"}};
    EXPECT_EQ(run(o).output, "unset|unset|two\n");
    EXPECT_EQ(find_variable(inherited_environment(), "QUVELA_LAUNCH_TOKEN"), nullptr);
    ::unsetenv("QUVELA_LAUNCH_TOKEN");
}

TEST(Process, WorkingDirectoryAndStreams) {
    testing::TempDir dir;
    Options o = shell("pwd; echo to-err >&2");
    o.working_directory = dir.path();
    // Merging sends both streams into one pipe, so the two lines arrive in the order they were
    // written.
    o.standard_error = Stream::merged();
    EXPECT_EQ(run(o).output, dir.path().string() + "\nto-err\n");

    o.standard_output = Stream::file(dir / "out.txt");
    o.standard_error = Stream::pipe();
    Completed done = run(o);
    EXPECT_EQ(done.output, "");
    EXPECT_EQ(done.error, "to-err\n");
    EXPECT_EQ(files::read_file(dir / "out.txt"), dir.path().string() + "\n");
    // This run starts the file afresh and the next one appends, so two lines are expected; three
    // would mean that the plain form appends too.
    run(o);
    o.standard_output = Stream::file(dir / "out.txt", true);
    run(o);
    EXPECT_EQ(files::read_file(dir / "out.txt"), dir.path().string() + "\n" + dir.path().string() + "\n");

    o = shell("cat");  // standard input is the null device by default
    EXPECT_EQ(run(o).output, "");
}

TEST(Process, NoOtherDescriptorIsInherited) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    // A number below 3 would be a standard stream, which the child is expected to have, and the
    // test would prove nothing.
    ASSERT_GE(leaked, 3);
    // The shell's pid is named rather than "self", so that the directory handle ls opens for its
    // own listing doesn't count.
    Completed done = run(shell("ls /proc/$$/fd"));
    ::close(leaked);
    EXPECT_EQ(done.output, "0\n1\n2\n");
}

TEST(Process, IgnoredSignalsAreRestoredForTheChild) {
    // An ignored signal stays ignored across exec, unlike one with a handler, so the child would
    // inherit this setting unless it were reset.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    Completed done = run(shell("grep SigIgn /proc/self/status"));
    ::sigaction(SIGPIPE, &previous, nullptr);
    // The mask is hexadecimal and signal n has bit n - 1: SIGPIPE is 13, so an ignored one would
    // show as 0x1000.
    unsigned long long mask = std::stoull(done.output.substr(done.output.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << done.output;
}

// A normal exit gives its code and death by a signal gives the negated signal number, so SIGTERM
// reads as -15.
TEST(Process, ExitStatusesAsPythonReportsThem) {
    struct Case { const char* script; int status; } cases[] = {
        {"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", -SIGTERM}, {"kill -KILL $$", -SIGKILL}};
    for (const Case& c : cases) EXPECT_EQ(run(shell(c.script)).exit_status, c.status) << c.script;
}

TEST(Process, StartFailuresAreFileErrors) {
    testing::TempDir dir;
    Options o;
    o.executable = (dir / "missing").string();
    EXPECT_THROW(Child::spawn(o), FileError);
    o.executable = "quvela-no-such-program";
    EXPECT_THROW(Child::spawn(o), FileError);
    o.executable = "/bin/true";
    o.working_directory = dir / "missing-dir";
    EXPECT_THROW(Child::spawn(o), FileError);
    // Cleared so that the missing input file is the only thing left that can fail.
    o.working_directory.reset();
    o.standard_input = Stream::file(dir / "missing-input");
    EXPECT_THROW(Child::spawn(o), FileError);
}

TEST(Process, OutputCapIsEnforcedWhileReading) {
    // 64 MB through the pipe while only 1000 bytes are kept: the child is
    // never blocked and memory stays small.
    Options o = shell("head -c 67108864 /dev/zero; echo done >&2");
    o.standard_error = Stream::pipe();
    Limits limits;
    limits.max_output_bytes = 1000;
    Completed done = run(o, limits);
    EXPECT_EQ(done.exit_status, 0);
    EXPECT_EQ(done.output.size(), 1000u);
    EXPECT_TRUE(done.output_truncated);
    // The script prints this only after head has finished, so it shows that the pipe was drained
    // past the cap. It also shows that each stream is capped on its own.
    EXPECT_EQ(done.error, "done\n");
    EXPECT_FALSE(done.error_truncated);
}

TEST(Process, EndWhenCappedKillsTheWriterAtOnce) {
    // A writer that would go on for its whole time limit is ended as soon
    // as either stream passes the cap.
    for (std::string script : {"while :; do echo xxxxxxxxxxxxxxxx; done", "while :; do echo yyyyyyyy >&2; done"}) {
        Options o = shell(script);
        o.standard_error = Stream::pipe();
        Limits limits;
        limits.max_output_bytes = 4096;
        limits.end_when_capped = true;
        // Set far above the 10 seconds allowed below, so that a writer stopped by the time limit
        // instead of the cap fails the test.
        limits.time_limit = 60s;
        auto started = std::chrono::steady_clock::now();
        Completed done = run(o, limits);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << script;
        EXPECT_TRUE(done.capped) << script;
        EXPECT_FALSE(done.timed_out) << script;
        EXPECT_EQ(done.exit_status, -SIGKILL) << script;
        EXPECT_LE(done.output.size(), 4096u);
        EXPECT_LE(done.error.size(), 4096u);
    }
}

TEST(Process, InputIsWrittenWhileOutputIsRead) {
    Options o;
    o.executable = "cat";
    o.standard_input = Stream::pipe();
    o.standard_output = Stream::pipe();
    Limits limits;
    // Three megabytes exceed what the pipes can hold, so writing all the input before reading any
    // output would deadlock with cat. The "end" shows that the tail arrives too.
    limits.input = std::string(3 * 1024 * 1024, 'q') + "end";
    Completed done = run(o, limits);
    EXPECT_EQ(done.output, limits.input);
}

TEST(Process, TimeLimitEndsTheWholeGroup) {
    Limits limits;
    limits.time_limit = 300ms;
    auto started = std::chrono::steady_clock::now();
    // The background sleep holds the output pipe open as well, so killing the shell alone could
    // leave the reader waiting up to 30 seconds.
    Completed done = run(shell("sleep 30 & echo $!; wait"), limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(done.timed_out);
    EXPECT_EQ(done.exit_status, -SIGKILL);
    pid_t grandchild = std::stoi(done.output);
    EXPECT_TRUE(gone_within(grandchild, 2s));
}

TEST(Process, OwnedChildIsKilledAndReapedOnDestruction) {
    pid_t pid;
    pid_t grandchild;
    {
        Options o = shell("sleep 30 & echo $!; wait");
        o.grouping = Grouping::process_group;
        Child child = Child::spawn(o);
        pid = child.pid();
        EXPECT_EQ(::getpgid(pid), pid);
        char buffer[32] = {};
        // Blocks until the script has printed the pid, so the grandchild exists before the scope
        // ends. One byte is left unread to keep the text terminated.
        ssize_t n = ::read(child.standard_output().get(), buffer, sizeof buffer - 1);
        ASSERT_GT(n, 0);
        grandchild = std::atoi(buffer);
    }
    // No polling is needed: the destructor reaps the child before the scope is left, while the
    // grandchild below has to be waited for.
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));  // reaped, not a zombie
    EXPECT_TRUE(gone_within(grandchild, 2s));
}

TEST(Process, GroupSignalReachesDescendantsAfterTheChildEnded) {
    testing::TempDir dir;
    Options o;
    o.executable = "/bin/sh";
    // The pid file is written before the shell exits, so it is complete once wait() returns.
    o.arguments = {"-c", "sleep 30 >/dev/null 2>&1 & echo $! > pid; exit 0"};
    o.working_directory = dir.path();
    o.grouping = Grouping::process_group;
    Child child = Child::spawn(o);
    EXPECT_EQ(child.wait(), 0);
    pid_t grandchild = std::stoi(files::read_file(dir / "pid"));
    // The group outlives its leader while any member remains, so it can still be signalled after
    // the child was reaped.
    EXPECT_TRUE(child.group_alive());
    EXPECT_TRUE(child.signal_group(SIGTERM));
    EXPECT_TRUE(gone_within(grandchild, 2s));
}

TEST(Process, DetachedChildLeadsItsSessionOutlivesItsHandleAndIsReaped) {
    testing::TempDir dir;
    Options o;
    o.executable = "/bin/sh";
    // The short sleep keeps the child running while its session is checked and its handle
    // destroyed; the file then proves that it ran to its end.
    o.arguments = {"-c", "sleep 0.3; echo finished > done"};
    o.working_directory = dir.path();
    pid_t pid;
    {
        DetachedProcess detached = spawn_detached(o);
        pid = detached.pid();
        EXPECT_EQ(::getsid(pid), pid);
        EXPECT_FALSE(detached.try_wait());
    }
    EXPECT_TRUE(alive(pid));  // the handle's end did not signal it
    quvela::testing::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, 5s, 10ms);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));  // reaped: no zombie
    EXPECT_EQ(files::read_file(dir / "done"), "finished\n");
}

TEST(Process, DetachedExitStatusIsSeenWhileTheHandleLives) {
    DetachedProcess detached = spawn_detached(shell("exit 7"));
    // try_wait is what notices the end, so it is polled until it has a value and exit_status is
    // read after that.
    quvela::testing::eventually([&] { return detached.try_wait().has_value(); }, 5s, 5ms);
    EXPECT_EQ(detached.exit_status(), 7);
}

// Drives one coroutine to its end on a loop of its own and returns its value or rethrows its
// exception. T must be default constructible, because the completion handler is passed a value
// even on failure.
template <class T>
T run_on_loop(asio::awaitable<T> task) {
    asio::io_context loop;
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result = std::move(value);
    });
    loop.run();
    // Rethrown here, after the loop has stopped, so that the exception reaches the test; past this
    // line result is set.
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

TEST(ProcessAsync, RunsOnTheLoopWithCapsAndInput) {
    Options o = shell("cat; echo err >&2; exit 4");
    o.standard_input = Stream::pipe();
    o.standard_error = Stream::pipe();
    Limits limits;
    // Twice the cap goes through cat, so the excess must be read and dropped for the shell to
    // reach "exit 4".
    limits.input = std::string(2 * 1024 * 1024, 'z');
    limits.max_output_bytes = 1024 * 1024;
    Completed done = run_on_loop(run_async(o, limits));
    EXPECT_EQ(done.exit_status, 4);
    EXPECT_EQ(done.output.size(), 1024u * 1024u);
    EXPECT_TRUE(done.output_truncated);
    EXPECT_EQ(done.error, "err\n");
    EXPECT_FALSE(done.timed_out);
}

TEST(ProcessAsync, TimeLimitEndsTheWholeGroup) {
    Limits limits;
    limits.time_limit = 300ms;
    Completed done = run_on_loop(run_async(shell("sleep 30 & echo $!; wait"), limits));
    EXPECT_TRUE(done.timed_out);
    EXPECT_EQ(done.exit_status, -SIGKILL);
    EXPECT_TRUE(gone_within(std::stoi(done.output), 2s));
}

TEST(ProcessAsync, CancellingTheAwaiterEndsTheChild) {
    using namespace asio::experimental::awaitable_operators;
    testing::TempDir dir;
    Options o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", "sleep 30 & echo $! > pid; wait"};
    o.working_directory = dir.path();
    // Set explicitly: without a time limit run_async leaves the grouping as it is, and the kill
    // would then miss the background sleep.
    o.grouping = Grouping::process_group;
    auto race = [&]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        // The timer wins after 300 ms and cancels run_async, whose pending waits then throw;
        // unwinding destroys the Child, which kills the group.
        auto winner = co_await (run_async(o) || timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(winner.index());
    };
    EXPECT_EQ(run_on_loop(race()), 1);
    EXPECT_TRUE(gone_within(std::stoi(files::read_file(dir / "pid")), 2s));
}

}  // namespace
}  // namespace quvela::process
