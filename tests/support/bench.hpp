// What several benchmarks need around the code they measure: a scratch
// directory, a large file of reproducible random bytes, a command or a
// pipeline run to completion as the baseline it is compared with, and the
// times of a run kept for the ratios printed after it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace quvela::bench {

// A new private directory under the system's temporary directory.
inline std::filesystem::path make_bench_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quvela-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// `bytes` (a whole number of MiB) of random bytes from a fixed seed, so every
// run measures the same content; files that must differ take other seeds.
inline void write_random_file(const std::filesystem::path& path, std::int64_t bytes, unsigned seed = 1) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    std::ofstream out(path, std::ios::binary);
    for (std::int64_t written = 0; written < bytes; written += 1 << 20) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
}

// Runs a command found on PATH with its output discarded; a command that
// cannot start or fails ends the benchmark, whose figures would be wrong.
inline void run_quietly(std::vector<std::string> argv_text) {
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

// A pipeline of argument vectors, each one's output the next one's input,
// the last one's output discarded.
inline void run_pipeline(const std::vector<std::vector<std::string>>& commands) {
    std::vector<pid_t> pids;
    int input = -1;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        int fds[2] = {-1, -1};
        const bool last = i + 1 == commands.size();
        if (!last && ::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
        if (last) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        else posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<std::string> text = commands[i];
        std::vector<char*> argv;
        for (auto& a : text) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        pids.push_back(pid);
        if (input >= 0) ::close(input);
        if (!last) ::close(fds[1]);
        input = fds[0];
    }
    for (const pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    }
}

// The console report, keeping each benchmark's adjusted real time by name.
// Whether the long cases run (QUVELA_BENCH_LONG=1, see tools/run-benchmarks).
inline bool long_runs() {
    const char* value = std::getenv("QUVELA_BENCH_LONG");
    return value != nullptr && std::string(value) == "1";
}

// How many times a case that moves a GiB (or a thousand files) through an
// emulator runs: `wanted` in a long run, once otherwise, so that the whole
// `make bench` stays within minutes. Once gives that run's time, not a mean.
inline int heavy_iterations(int wanted) { return long_runs() ? wanted : 1; }

class TimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) times[without_iterations(run.benchmark_name())] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // A run's real time, 0 when it did not run (filtered out or failed). The
    // name's "/iterations:N" is not compared: a case's count depends on the
    // kind of run.
    double time_of(const std::string& name) const {
        const auto found = times.find(without_iterations(name));
        return found == times.end() ? 0.0 : found->second;
    }
    std::map<std::string, double> times;

private:
    static std::string without_iterations(std::string name) {
        const std::string mark = "/iterations:";
        const std::size_t at = name.find(mark);
        if (at == std::string::npos) return name;
        std::size_t end = at + mark.size();
        while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
        return name.erase(at, end - at);
    }
};

}  // namespace quvela::bench
