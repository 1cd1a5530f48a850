// quvela-desktop's start-up: from starting the program to the page's first
// successful liveness answer from the control plane it launched, and the
// shell's resident memory then; beside a bare WebKitGTK window loading the
// same embedded page (start to load finished). All under an Xvfb of its own.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bench.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Empty until start_display has an X server running, then the display string such as ":99" that
// run_once hands to the programs it starts.
std::string display_name;

// Starts a program by the absolute path in argv[0], with no PATH search, and returns its pid,
// which the caller has to wait for. A failed start aborts the whole bench, so callers need not
// check the result.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const posix_spawn_file_actions_t* actions = nullptr) {
    // The bench's environment with the extra variables replacing their names.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // The name keeps its "=", so an extra "HOME=/x" replaces "HOME=/root" but leaves
        // "HOMEPAGE=..." alone.
        std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& extra : extra_env) replaced = replaced || extra.rfind(name, 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> args, envp;
    // posix_spawn wants mutable char pointers, so they point into this local copy and into env.
    // Neither vector may change once its pointers are collected.
    std::vector<std::string> a = argv;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, a[0].c_str(), actions, nullptr, args.data(), envp.data()) != 0) std::abort();
    return pid;
}

// Starts the X server on the first successful call; later calls return at once because
// display_name is set. False means that no pipe could be made or that the server ended without
// naming a display.
bool start_display() {
    if (!display_name.empty()) return true;
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams go to /dev/null, so the server's messages do not mix with the bench's
    // results.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child closes its copy of the read end and keeps the write end, which it inherits under
    // the same descriptor number that -displayfd names.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    std::string fd = std::to_string(fds[1]);
    // With -displayfd the server picks a free display itself and writes its number and a newline
    // to the descriptor once it accepts connections. That avoids clashes with other displays and
    // doubles as the ready signal.
    std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    pid = spawn(argv, {}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end, or the read below would never see end of file if the
    // server died before writing.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return false;
    display_name = ":" + number;
    // atexit takes a plain function, so the lambda cannot capture; a static gives it the pid.
    static pid_t xvfb = pid;
    std::atexit([] {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    });
    return true;
}

// Reads the process's resident set in KiB from /proc. A process that is gone, or has no VmRSS
// line, gives 0.
long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Resident memory of the WebKit helper processes the program started.
long webkit_children_rss_kib(pid_t parent) {
    long total = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        // Process directories have purely numeric names; the rest of /proc is skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The command name in stat stands in parentheses and may itself hold spaces or ")", so the
        // fields are counted from the last ")". For "42 (a) b) S 7 ..." the text after it starts
        // with "S 7", giving state S and parent 7. A process that vanished meanwhile leaves the
        // text empty and is skipped.
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        // The prefix is enough because the kernel cuts comm to 15 characters. Direct children
        // count, deeper descendants do not.
        if (ppid == parent && command.rfind("WebKit", 0) == 0) total += rss_kib(std::stoi(name));
    }
    return total;
}

// One start's figures: seconds until the awaited line appeared, with 0 meaning that it did not,
// and the memory of the program and of its helpers in KiB.
struct Run {
    double seconds;
    long rss;
    long helpers;
};

// Starts the program with its home, configuration and report file inside a directory of this run,
// then polls the report until it contains the line. Needs start_display to have succeeded first.
Run run_once(const std::string& program, const std::string& line) {
    fs::path dir = quvela::bench::make_bench_dir();
    fs::path report = dir / "report.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The clock starts just before the spawn, so process creation is counted and the directory
    // set-up is not.
    auto began = Clock::now();
    pid_t pid = spawn({program},
                      {"DISPLAY=" + display_name, "HOME=" + (dir / "home").string(),
                       "XDG_CONFIG_HOME=" + (dir / "config").string(), "QUVELA_DESKTOP_TEST_REPORT=" + report.string(),
                       "QUVELA_CONTROL_PLANE_BIN=" QUVELA_CONTROL_PLANE_PROGRAM, "QUVELA_SCIENTIFIC_PYTHON=/usr/bin/python3",
                       "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"},
                      &actions);
    posix_spawn_file_actions_destroy(&actions);
    Run run{0, 0, 0};
    // The report is reread whole every 2 ms, which bounds how finely the time resolves. A file not
    // yet created reads as empty text. After 120 seconds the loop gives up and seconds stays 0.
    for (auto deadline = began + std::chrono::seconds(120); Clock::now() < deadline;) {
        std::ifstream in(report);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find(line) != std::string::npos) {
            run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Let the page settle before reading memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.rss = rss_kib(pid);
    // Memory has to be read before the kill, while the helpers still have this pid as their
    // parent.
    run.helpers = webkit_children_rss_kib(pid);
    kill(pid, SIGTERM);
    // Waiting reaps the child and makes sure it has ended before its directory is removed.
    waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
    return run;
}

// Means of the bare window's runs, kept for the desktop benchmark's ratios; 0 until the baseline
// has completed.
double baseline_seconds = 0;
double baseline_rss = 0;

// Runs the program once per iteration and reports the mean figures. The baseline run stores its
// means, and the other run divides by them.
void measure(benchmark::State& state, const std::string& program, const std::string& line, bool baseline) {
    if (!start_display()) {
        state.SkipWithError("Xvfb cannot start");
        return;
    }
    double rss = 0, helpers = 0, seconds = 0;
    for (auto _ : state) {
        Run run = run_once(program, line);
        if (run.seconds == 0) {
            state.SkipWithError("the page never reported");
            return;
        }
        // The registrations use manual time, so this value is what the library reports; the
        // settling pause, shutdown and clean-up stay out of it.
        state.SetIterationTime(run.seconds);
        seconds += run.seconds;
        rss += run.rss;
        helpers += run.helpers;
    }
    double n = static_cast<double>(state.iterations());
    // Sums in KiB become a mean in MiB: 614400 KiB over 3 runs is 200 MiB.
    state.counters["shell_rss_MiB"] = rss / n / 1024;
    state.counters["webkit_helpers_rss_MiB"] = helpers / n / 1024;
    if (baseline) {
        baseline_seconds = seconds / n;
        baseline_rss = rss / n;
    } else if (baseline_seconds > 0 && baseline_rss > 0) {
        // A desktop start of 1.5 s beside a bare window of 0.5 s gives 3. If a filter leaves the
        // baseline out, both ratios are omitted.
        state.counters["time_vs_bare"] = seconds / n / baseline_seconds;
        state.counters["rss_vs_bare"] = rss / n / baseline_rss;
    }
}

void BareWebKitWindowLoadsThePage(benchmark::State& state) {
    measure(state, QUVELA_BARE_WEBVIEW, "loaded", true);
}

void DesktopStartToFirstLiveness(benchmark::State& state) {
    measure(state, QUVELA_DESKTOP_TESTING, "live ", false);
}

// Benchmarks run in the order they are registered, so the bare window has to come first for the
// desktop run to find its means.
BENCHMARK(BareWebKitWindowLoadsThePage)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(DesktopStartToFirstLiveness)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
