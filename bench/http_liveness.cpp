// The liveness route under load from wrk, beside the same load against
// Python's static http.server on this machine in the same run, and the time
// from starting the program to its first liveness answer. Programs given as
// arguments are measured in place of this build's (an earlier build beside
// this one, for a before-and-after on one machine).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/api/http_client.hpp"
#include "support/api/token.hpp"
#include "support/eventually.hpp"
#include "support/programs.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using quvela::api::testing::TEST_TOKEN;

using quvela::api::testing::free_loopback_port;

pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env) {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// One GET; true on a 200 answer.
bool get_ok(unsigned short port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                              TEST_TOKEN + "\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[256];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ok = n > 12 && std::string(buffer, 12).find(" 200") != std::string::npos;
    }
    ::close(fd);
    return ok;
}

// Polled every millisecond: a refused connection costs microseconds, and a
// coarser poll would add up to its period to every start measured.
void wait_ready(unsigned short port, const std::string& path) {
    quvela::testing::eventually([&] { return get_ok(port, path); }, std::chrono::seconds(20), std::chrono::milliseconds(1));
}

struct Load {
    double requests_per_second = 0;
    std::string p99;
};

Load run_wrk(unsigned short port, const std::string& path) {
    std::string command = "wrk -t2 -c32 -d4s --latency -H 'Authorization: Bearer " + TEST_TOKEN + "' http://127.0.0.1:" +
                          std::to_string(port) + path + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) ::pclose(pipe);
    Load load;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) load.requests_per_second = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+\w+))"))) load.p99 = m[1];
    return load;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Programs given as arguments (an earlier build beside this one, say)
    // are started in turn, so that the machine's changing load falls on
    // each alike; the load figures are of the first.
    std::vector<std::string> programs(argv + 1, argv + argc);
    if (programs.empty()) programs.push_back(quvela::testing::control_plane_program().string());
    const std::string& program = programs.front();
    std::filesystem::path data = std::filesystem::temp_directory_path() / ("quvela-bench-" + std::to_string(::getpid()));
    std::vector<std::string> env = {"QUVELA_LAUNCH_TOKEN=" + TEST_TOKEN, "QUVELA_DATA_DIR=" + data.string()};

    // A first start makes the database, unmeasured; the others open it, as
    // every start after the first does.
    constexpr int STARTS = 31;
    std::vector<std::vector<double>> starts(programs.size());
    for (int i = 0; i <= STARTS; ++i) {
        for (std::size_t p = 0; p < programs.size(); ++p) {
            unsigned short port = free_loopback_port();
            auto begin = Clock::now();
            pid_t pid = spawn({programs[p], "--port", std::to_string(port)}, env);
            wait_ready(port, "/api/v1/health/live");
            if (i > 0) starts[p].push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            stop(pid);
        }
    }
    for (std::size_t p = 0; p < programs.size(); ++p) {
        std::vector<double>& times = starts[p];
        std::sort(times.begin(), times.end());
        std::printf("start to first liveness answer: median %.1f ms (min %.1f, max %.1f, %d starts)%s%s\n",
                    times[times.size() / 2], times.front(), times.back(), STARTS, programs.size() > 1 ? " " : "",
                    programs.size() > 1 ? programs[p].c_str() : "");
        if (p > 0)
            std::printf("  ratio: %.2fx the first program's median\n", times[times.size() / 2] / starts[0][starts[0].size() / 2]);
    }

    if (::system("command -v wrk >/dev/null 2>&1") != 0) {
        std::printf("wrk is not installed: no load figures\n");
        return 0;
    }
    unsigned short port = free_loopback_port();
    pid_t service = spawn({program, "--port", std::to_string(port)}, env);
    wait_ready(port, "/api/v1/health/live");
    Load ours = run_wrk(port, "/api/v1/health/live");
    stop(service);

    std::filesystem::path site = data / "static";
    std::filesystem::create_directories(site);
    std::ofstream(site / "live") << R"({"status":"ok"})";
    unsigned short static_port = free_loopback_port();
    pid_t baseline = spawn({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(static_port),
                            "--directory", site.string()},
                           {});
    wait_ready(static_port, "/live");
    Load python = run_wrk(static_port, "/live");
    stop(baseline);
    std::filesystem::remove_all(data);

    std::printf("liveness under wrk (2 threads, 32 connections, 4 s):\n");
    std::printf("  quvela-control-plane /api/v1/health/live: %.0f req/s, p99 %s\n", ours.requests_per_second,
                ours.p99.c_str());
    std::printf("  python3 -m http.server /live (static):    %.0f req/s, p99 %s\n", python.requests_per_second,
                python.p99.c_str());
    if (python.requests_per_second > 0)
        std::printf("  ratio: %.1fx the static server's requests per second\n",
                    ours.requests_per_second / python.requests_per_second);
    return 0;
}
