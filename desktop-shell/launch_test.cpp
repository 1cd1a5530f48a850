/*
 * Tests the launch and the stop against real processes: a shell script takes the control plane's
 * place, records what it was given, and then exits, obeys SIGTERM or ignores it. LaunchFixture
 * points the launch at that script through environment variables and restores them afterwards.
 * Tests wait for the record and its ".ready" marker before they send signals, since a signal that
 * arrives earlier would meet a script without its trap. Stop timing is checked with recorded hooks
 * and a simulated clock, and once more on the real clock. The token, JSON and SIGTERM watcher
 * tests need no child.
 */
#include "launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/process_group.hpp"
#include "support/temp_dir.hpp"

namespace quvela::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for quvela-control-plane: writes what it was started with to
// $RECORDER_OUT, then behaves as $RECORDER_MODE says.
constexpr const char* RECORDER = R"SH(#!/bin/sh
out="$RECORDER_OUT"
fd0=$(readlink /proc/$$/fd/0)
fd1=$(readlink /proc/$$/fd/1)
fd2=$(readlink /proc/$$/fd/2)
{
  printf 'argv0=%s\n' "$0"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'token=%s\n' "$QUVELA_LAUNCH_TOKEN"
  printf 'data=%s\n' "$QUVELA_DATA_DIR"
  printf 'parent=%s\n' "$QUVELA_PARENT_PID"
  printf 'inherited=%s\n' "$RECORDER_INHERITED"
  printf 'pid=%s\n' "$$"
  printf 'pgid=%s\n' "$(cut -d' ' -f5 /proc/$$/stat)"
  printf 'fd0=%s\nfd1=%s\nfd2=%s\n' "$fd0" "$fd1" "$fd2"
  for f in /proc/$$/fd/*; do printf 'open=%s\n' "$(readlink "$f")"; done
} > "$out.tmp"
mv "$out.tmp" "$out"
echo recorder-stdout
echo recorder-stderr >&2
case "$RECORDER_MODE" in
  exit) exit 0 ;;
  ignore-term) trap '' TERM; : > "$out.ready"; while :; do sleep 0.05; done ;;
  *) trap 'echo term >> "$out.signals"; exit 0' TERM; : > "$out.ready"; while :; do sleep 0.05; done ;;
esac
)SH";

// Changes the test process's environment, which a launched child inherits, and puts it back on
// destruction.
class Environment {
public:
    void set(const char* name, const std::string& value) {
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    ~Environment() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        // Only the first value seen is the outside one; a second set of the same name must not
        // overwrite it.
        if (saved_.count(name)) return;
        const char* value = std::getenv(name);
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

fs::path write_recorder(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(path) << RECORDER;
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

bool wait_for_file(const fs::path& path) {
    return quvela::testing::eventually([&] { return fs::exists(path); }, 30s, 10ms);
}

// The recorder's lines, once it has written them and set up its signal
// handling (or, told to exit, once it has written them).
std::multimap<std::string, std::string> wait_for_record(const fs::path& out, bool ready = true) {
    // The script moves a finished file into place, so a record that exists is complete. The
    // ".ready" file comes after the trap is set, and the exit mode does not create one.
    if (!wait_for_file(out) || (ready && !wait_for_file(out.string() + ".ready"))) {
        ADD_FAILURE() << "the recorder did not get going";
        return {};
    }
    std::multimap<std::string, std::string> lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first equals sign, so a value may contain others. Lines with the same key
        // stay in the order written, which keeps the arguments in command-line order.
        auto equals = line.find('=');
        lines.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return lines;
}

std::string one(const std::multimap<std::string, std::string>& record, const std::string& key) {
    auto [begin, end] = record.equal_range(key);
    // A placeholder makes a missing key fail its comparison with a readable value.
    if (begin == end) return "<missing>";
    return begin->second;
}

std::vector<std::string> all(const std::multimap<std::string, std::string>& record, const std::string& key) {
    std::vector<std::string> values;
    auto [begin, end] = record.equal_range(key);
    for (auto it = begin; it != end; ++it) values.push_back(it->second);
    return values;
}

// A file that cannot be opened reads as empty text.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct LaunchFixture : ::testing::Test {
    // Declared first because the recorder and record paths are built from it, and destroyed last,
    // after the environment has been restored.
    testing::TempDir dir;
    Environment env;
    fs::path recorder = write_recorder(dir / "bin" / "recorder.sh");
    fs::path out = dir / "record.txt";

    void SetUp() override {
        env.set("QUVELA_CONTROL_PLANE_BIN", recorder.string());
        env.set("RECORDER_OUT", out.string());
        // Neither directory exists yet, so the launch has to create both.
        env.set("XDG_CONFIG_HOME", (dir / "config" / "nested").string());
        env.unset("QUVELA_DESKTOP_DIAGNOSTIC_STDIO");
        env.unset("RECORDER_MODE");
    }

    std::unique_ptr<ControlPlane> start() {
        LaunchResult result = start_control_plane();
        // A fatal assertion cannot be used in a function that returns a value, so callers check
        // the pointer themselves.
        EXPECT_TRUE(result.plane) << result.error;
        return std::move(result.plane);
    }
};

TEST_F(LaunchFixture, ChildGetsItsCommandLineEnvironmentStreamsAndGroup) {
    env.set("RECORDER_INHERITED", "kept");
    // Planted values that the launch must replace, while RECORDER_INHERITED must pass through
    // untouched.
    env.set("QUVELA_LAUNCH_TOKEN", "stale-token-from-outside");
    env.set("QUVELA_PARENT_PID", "1");
    // A descriptor without close-on-exec must not reach the child.
    int marker = ::open((dir / "leak-marker").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(marker, 0);

    auto plane = start();
    ASSERT_TRUE(plane);
    auto record = wait_for_record(out);
    ::close(marker);

    const DesktopConfig& config = plane->config();
    std::vector<std::string> args = all(record, "arg");
    // The script's own path is recorded as argv0, which leaves two options with their values.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_THAT(std::vector(args.begin(), args.begin() + 3), ElementsAre("--host", "127.0.0.1", "--port"));
    EXPECT_THAT(args[3], ::testing::MatchesRegex("[1-9][0-9]*"));
    // The port the child was told and the one the page will use must be the same number.
    EXPECT_EQ(config.api_root, "http://127.0.0.1:" + args[3] + "/api/v1");
    EXPECT_EQ(one(record, "argv0"), recorder.string());

    EXPECT_EQ(one(record, "token"), config.launch_token);
    EXPECT_THAT(config.launch_token, ::testing::MatchesRegex("[A-Za-z0-9]{64}"));
    fs::path data = dir / "config" / "nested" / "com.quvela.desktop";
    EXPECT_EQ(one(record, "data"), data.string());
    EXPECT_EQ(one(record, "parent"), std::to_string(::getpid()));
    EXPECT_EQ(one(record, "inherited"), "kept");

    // Made private with every missing parent.
    for (const fs::path& made : {dir / "config", dir / "config" / "nested", data}) {
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
        // The mask takes in the set-id and sticky bits as well, so the mode must be exactly 0700.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }

    // A pid equal to the group id means that the child leads its own group, which stopping by -pid
    // requires.
    EXPECT_EQ(one(record, "pgid"), one(record, "pid"));
    EXPECT_EQ(one(record, "pid"), std::to_string(*plane->child_pid()));
    EXPECT_EQ(one(record, "fd0"), "/dev/null");
    EXPECT_EQ(one(record, "fd1"), "/dev/null");
    EXPECT_EQ(one(record, "fd2"), "/dev/null");
    EXPECT_THAT(all(record, "open"), Not(::testing::Contains(HasSubstr("leak-marker"))));

    // Copied before the stop, after which the plane no longer gives a pid.
    pid_t pid = *plane->child_pid();
    plane->stop();
    EXPECT_FALSE(plane->child_pid());
    // The script appends a line for each SIGTERM it handles, so this also shows that there was
    // just one.
    EXPECT_EQ(read_file(out.string() + ".signals"), "term\n");
    EXPECT_TRUE(testing::group_gone(pid));
    plane->stop();  // nothing left to stop
    EXPECT_EQ(read_file(out.string() + ".signals"), "term\n");
}

TEST_F(LaunchFixture, EachStartHasANewPortAndToken) {
    // Both children write to the same record path, so the test compares the configurations alone.
    // The destructors stop the children.
    auto first = start();
    auto second = start();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->config().api_root, second->config().api_root);
    EXPECT_NE(first->config().launch_token, second->config().launch_token);
}

TEST_F(LaunchFixture, OutputIsTheShellsOnlyForExactlyOne) {
    char own[4096] = {};
    // readlink adds no terminator; the zeroed buffer and the spare byte provide it.
    ASSERT_GT(::readlink("/proc/self/fd/1", own, sizeof own - 1), 0);
    struct Case {
        std::optional<std::string> value;
        bool inherits;
    };
    // Near misses such as "01" and "1 " with its trailing space show that the comparison is of
    // text, not of a number.
    const Case cases[] = {{"1", true}, {"true", false}, {"01", false}, {"1 ", false}, {"", false}, {std::nullopt, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
        if (c.value) env.set("QUVELA_DESKTOP_DIAGNOSTIC_STDIO", *c.value);
        else env.unset("QUVELA_DESKTOP_DIAGNOSTIC_STDIO");
        // Files left from the previous case would satisfy the wait before the new child had
        // written anything.
        fs::remove(out);
        fs::remove(out.string() + ".ready");
        auto plane = start();
        ASSERT_TRUE(plane);
        auto record = wait_for_record(out);
        std::string expected = c.inherits ? std::string(own) : "/dev/null";
        EXPECT_EQ(one(record, "fd1"), expected);
        EXPECT_EQ(one(record, "fd2"), expected);
        EXPECT_EQ(one(record, "fd0"), "/dev/null");
        plane->stop();
    }
}

TEST_F(LaunchFixture, ExecutableLookupOrder) {
    env.unset("QUVELA_CONTROL_PLANE_BIN");
    fs::path app = dir / "app";
    fs::path executable = app / "bin" / "quvela-desktop";
    fs::path own = app / "bin" / "quvela-control-plane";
    fs::path packaged = app / "lib" / "quvela-desktop" / "quvela-control-plane";
    Platform platform = real_platform();
    // Captures by reference, so every lookup uses the path held by the local variable.
    platform.current_executable = [&] { return executable; };
    // Folds the path and the error into one string, so that each step below is a single
    // comparison.
    auto lookup = [&]() -> std::string {
        try {
            return find_control_plane(platform).string();
        } catch (const LaunchError& error) {
            return "error: " + error.text;
        }
    };

    fs::create_directories(own.parent_path());
    // The folder exists but holds nothing, and the packaged location has not been created either.
    EXPECT_EQ(lookup(), "error: " + std::string(MISSING_EXECUTABLE));
    // Not a regular file: a miss.
    fs::create_directories(own);
    EXPECT_EQ(lookup(), "error: " + std::string(MISSING_EXECUTABLE));
    fs::remove(own);
    // With the neighbour gone, the copy in ../lib/quvela-desktop is the next candidate.
    write_recorder(packaged);
    EXPECT_EQ(lookup(), packaged.lexically_normal().string());
    // A symbolic link to a regular file counts as one; a dangling one does not.
    fs::create_symlink(dir / "nowhere", own);
    EXPECT_EQ(lookup(), packaged.lexically_normal().string());
    fs::remove(own);
    fs::create_symlink(recorder, own);
    // The result is the link's own path, not the path of its target.
    EXPECT_EQ(lookup(), own.string());

    // A bare name has an empty parent path, so the lookup fails before it tries any candidate.
    platform.current_executable = [] { return fs::path("quvela-desktop"); };
    EXPECT_EQ(lookup(), "error: " + std::string(NO_PARENT_DIRECTORY));

    // The whole launch through the packaged copy.
    fs::remove(own);
    platform.current_executable = [&] { return executable; };
    LaunchResult result = start_control_plane(platform);
    ASSERT_TRUE(result.plane) << result.error;
    EXPECT_EQ(one(wait_for_record(out), "argv0"), packaged.lexically_normal().string());
    result.plane->stop();

    fs::remove(packaged);
    // Here the lookup failure travels through start_control_plane, which returns the text instead
    // of throwing.
    result = start_control_plane(platform);
    EXPECT_FALSE(result.plane);
    EXPECT_EQ(result.error, MISSING_EXECUTABLE);
}

TEST_F(LaunchFixture, ConfiguredExecutableIsUsedUnchangedAndOnlyIt) {
    // A packaged copy beside the running executable is not tried.
    Platform platform = real_platform();
    fs::path executable = dir / "app" / "quvela-desktop";
    write_recorder(dir / "app" / "quvela-control-plane");
    platform.current_executable = [&] { return executable; };
    // The empty string counts as configured too: it is passed to the spawn unchanged and fails
    // like a missing path.
    for (const std::string& configured : {(dir / "missing").string(), std::string()}) {
        SCOPED_TRACE("QUVELA_CONTROL_PLANE_BIN=\"" + configured + "\"");
        env.set("QUVELA_CONTROL_PLANE_BIN", configured);
        LaunchResult result = start_control_plane(platform);
        EXPECT_FALSE(result.plane);
        EXPECT_EQ(result.error, "No such file or directory (os error 2)");
        // No record means that the copy beside the executable was not started in place of the
        // configured one.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(LaunchFixture, DataDirectoryThatExistsOrCannotBeMade) {
    fs::path data = dir / "config" / "nested" / "com.quvela.desktop";
    fs::create_directories(data);
    // Mode 0750, deliberately different from the 0700 that the launch gives to directories it
    // creates.
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    auto plane = start();
    ASSERT_TRUE(plane);
    plane->stop();
    // An existing directory keeps its bits.
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    std::ofstream(dir / "plain-file") << "x";
    // The first component that is not a directory is now the file itself: mkdir answers EEXIST
    // there, which the launch reports as error 20.
    env.set("XDG_CONFIG_HOME", (dir / "plain-file").string());
    LaunchResult result = start_control_plane();
    EXPECT_FALSE(result.plane);
    EXPECT_EQ(result.error, "Not a directory (os error 20)");

    // A relative XDG_CONFIG_HOME is ignored for ~/.config.
    env.set("XDG_CONFIG_HOME", "relative/config");
    env.set("HOME", (dir / "home").string());
    EXPECT_EQ(resolve_data_directory(), dir / "home" / ".config" / "com.quvela.desktop");
}

// Feeds a scripted sequence instead of random values, so that the mapping and the rejection can be
// checked exactly.
TEST(LaunchToken, DrawsTheTopSixBitsOfValuesBelowTheLimit) {
    constexpr std::uint32_t limit = 62u << 26;
    struct Case {
        std::uint32_t value;
        std::optional<char> drawn;  // nothing: discarded
    };
    // The top six bits are the index into A-Z, a-z, 0-9: 26 gives 'a', 52 gives '0', and limit - 1
    // gives 61, the final '9'. Just below 1u << 26 the index is still 0.
    const Case cases[] = {
        {0, 'A'},
        {(1u << 26) - 1, 'A'},
        {1u << 26, 'B'},
        {26u << 26, 'a'},
        {52u << 26, '0'},
        {limit - 1, '9'},
        {limit, std::nullopt},
        {limit + 1, std::nullopt},
        {0xFFFFFFFFu, std::nullopt},
    };
    std::vector<std::uint32_t> values;
    std::string expected;
    // Each pass adds nine values, of which six give a character. Ten passes make 60, and the
    // eleventh supplies the remaining four.
    while (expected.size() < 64) {
        for (const Case& c : cases) {
            values.push_back(c.value);
            if (c.drawn && expected.size() < 64) expected += *c.drawn;
        }
    }
    std::size_t next = 0;
    // at() throws if the generator draws more values than the script holds, so a wrong rejection
    // rule cannot run on unnoticed.
    std::string token = generate_launch_token([&] { return values.at(next++); });
    EXPECT_EQ(token, expected);

    // The real source is random, so only the token's form and the difference between two tokens
    // can be checked.
    Platform platform = real_platform();
    std::string a = generate_launch_token(platform.random_u32);
    std::string b = generate_launch_token(platform.random_u32);
    EXPECT_THAT(a, ::testing::MatchesRegex("[A-Za-z0-9]{64}"));
    EXPECT_NE(a, b);
}

TEST(DesktopConfigReply, IsTheCompactTwoKeyObject) {
    DesktopConfig config{"http://127.0.0.1:54321/api/v1", std::string(64, 'x')};
    // Compares the whole text, which fixes the order of the keys and the absence of spaces as well
    // as the values.
    EXPECT_EQ(desktop_config_json(config),
              "{\"apiRoot\":\"http://127.0.0.1:54321/api/v1\",\"launchToken\":\"" + std::string(64, 'x') + "\"}");
}

// A child started the way the launch starts one, for the stop tests.
pid_t spawn_recorder_group(const fs::path& recorder) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Makes the child a group leader, as the launch does; without that, the stop's signal to -pid
    // would find no such group.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::string program = recorder.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    // The child receives the test's environment, so RECORDER_MODE has to be set before this call.
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv, environ), 0);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// Records what a stop does. Its clock moves only when the stop sleeps, so five seconds of grace
// pass in far less real time, while the signals are really sent. The hooks keep a pointer to this
// object, so it must outlive any ControlPlane that uses them.
struct RecordedStop {
    std::vector<std::pair<pid_t, int>> signals;
    std::chrono::steady_clock::time_point clock{};
    std::vector<std::chrono::milliseconds> sleeps;

    StopHooks hooks() {
        return StopHooks{
            [this](pid_t pid, int signal_number) {
                signals.emplace_back(pid, signal_number);
                return ::kill(pid, signal_number);
            },
            [this] { return clock; },
            [this](std::chrono::milliseconds period) {
                sleeps.push_back(period);
                clock += period;
                // A short real pause lets the child run between polls although the simulated clock
                // has already moved by the full period.
                std::this_thread::sleep_for(1ms);
            },
        };
    }
};

TEST_F(LaunchFixture, ChildAlreadyGoneGetsNoKill) {
    env.set("RECORDER_MODE", "exit");
    pid_t pid = spawn_recorder_group(recorder);
    siginfo_t info{};
    // WNOWAIT leaves the exited child unreaped, so its pid stays valid and the stop still has
    // something to collect.
    ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);  // exited, not yet reaped

    RecordedStop recorded;
    ControlPlane plane({"", ""}, ChildProcess{pid}, recorded.hooks());
    plane.stop();
    // The first poll reaps the child, so neither a sleep nor a SIGKILL follows.
    EXPECT_THAT(recorded.signals, ElementsAre(std::pair(-pid, SIGTERM)));
    EXPECT_TRUE(recorded.sleeps.empty());
    // With the child already collected, waitpid has nothing to wait for and reports ECHILD.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped by the stop
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(LaunchFixture, ChildIgnoringTermIsKilledAtTheDeadline) {
    env.set("RECORDER_MODE", "ignore-term");
    pid_t pid = spawn_recorder_group(recorder);
    // Waits for the trap; before it is set, SIGTERM would end the script and the deadline would
    // not be reached.
    wait_for_record(out);

    RecordedStop recorded;
    ControlPlane plane({"", ""}, ChildProcess{pid}, recorded.hooks());
    plane.stop();
    EXPECT_THAT(recorded.signals,
                ElementsAre(std::pair(-pid, SIGTERM), std::pair(-pid, SIGKILL), std::pair(pid, SIGKILL)));
    // Polls at 0 ms and then every 20 ms until 5 s have passed.
    EXPECT_EQ(recorded.sleeps.size(), 250u);
    EXPECT_TRUE(std::all_of(recorded.sleeps.begin(), recorded.sleeps.end(), [](auto s) { return s == 20ms; }));
    // The sleep commands started by the script belong to its group, so they must be gone as well.
    EXPECT_TRUE(testing::group_gone(pid));
}

TEST_F(LaunchFixture, ChildIgnoringTermOnTheRealClock) {
    env.set("RECORDER_MODE", "ignore-term");
    auto plane = start();
    ASSERT_TRUE(plane);
    wait_for_record(out);
    pid_t pid = *plane->child_pid();
    auto began = std::chrono::steady_clock::now();
    plane->stop();
    auto took = std::chrono::steady_clock::now() - began;
    // The lower bound is the grace period; the upper one is wide, to allow for a slow machine.
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 60s);
    EXPECT_TRUE(testing::group_gone(pid));
}

TEST_F(LaunchFixture, DestroyingAHeldControlPlaneStopsItsChild) {
    auto plane = start();
    ASSERT_TRUE(plane);
    wait_for_record(out);
    pid_t pid = *plane->child_pid();
    // No stop was called, so the destructor must terminate the child, and with SIGTERM first.
    plane.reset();
    EXPECT_EQ(read_file(out.string() + ".signals"), "term\n");
    EXPECT_TRUE(testing::group_gone(pid));
}

TEST(TerminationWatcher, TwoSigtermsMakeOneExitRequest) {
    struct sigaction action {};
    action.sa_handler = request_termination;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGTERM, &action, &previous), 0);
    // The flag belongs to the whole process, so it is cleared before the watcher starts and again
    // at the end for later tests.
    TERMINATION_REQUESTED = false;
    std::atomic<int> exits{0};
    std::thread watcher([&] { run_termination_watcher([&] { ++exits; }); });
    // Longer than two polls of 20 ms, so a watcher that fired without a signal would be noticed.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(exits, 0);
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGTERM);
    watcher.join();  // it ends after its one request
    EXPECT_EQ(exits, 1);
    ::sigaction(SIGTERM, &previous, nullptr);
    TERMINATION_REQUESTED = false;
}

}  // namespace
}  // namespace quvela::desktop
