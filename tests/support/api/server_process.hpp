// For tests and benchmarks that drive the real program: quvela-control-plane
// serving on a free loopback port over its own data directory, with one
// project and one profile for this computer, and a blocking run of a job
// from creation over submission to its end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "portable/json.hpp"
#include "support/api/http_client.hpp"
#include "support/api/token.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace quvela::api::testing {

inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct FinishedJob {
    std::string id;
    std::string state;
    Json artifacts;  // the job's ArtifactView list
    Json events;
};

class ServerProcess {
public:

    // `extra_environment`: NAME=VALUE entries added to the program's own
    // (an agent socket for SSH targets, for one); one replaces a default of
    // the same name, and a bare NAME removes that default.
    ServerProcess(const std::filesystem::path& program, const std::filesystem::path& dir,
                  const std::vector<std::string>& extra_environment = {})
        : dir_(dir), port_(free_loopback_port()) {
        namespace fs = std::filesystem;
        fs::create_directories(dir_ / "home");
        // One engine thread per run keeps a small machine's cores shared
        // fairly between runs.
        std::vector<std::string> env{"PATH=/usr/bin:/bin",
                                     "LANG=C.UTF-8",
                                     "HOME=" + (dir_ / "home").string(),
                                     "MPLCONFIGDIR=" + (dir_ / "home/matplotlib").string(),
                                     "OMP_NUM_THREADS=1",
                                     "PYTHONDONTWRITEBYTECODE=1",
                                     std::string("QUVELA_LAUNCH_TOKEN=") + TEST_TOKEN,
                                     "QUVELA_DATA_DIR=" + (dir_ / "data").string(),
                                     "QUVELA_SCIENTIFIC_PYTHON=/usr/bin/python3"};
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("ASAN_OPTIONS=") || entry.starts_with("UBSAN_OPTIONS=")) env.emplace_back(entry);
        }
        for (const std::string& extra : extra_environment) {
            const std::string name = extra.substr(0, extra.find('='));
            std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
            if (extra.find('=') != std::string::npos) env.push_back(extra);
        }
        // The program ends with the test that started it, even one that aborts.
        std::vector<std::string> args{"/usr/bin/setpriv", "--pdeathsig=SIGTERM", program.string(),
                                      "--host", "127.0.0.1", "--port", std::to_string(port_)};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = (dir_ / "server.out").string(), err = (dir_ / "server.err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error(std::string("cannot start the control plane: ") + std::strerror(rc));
        const quvela::testing::Deadline deadline(std::chrono::seconds(30));
        while (get("/api/v1/health/live").status != 200) {
            if (deadline.passed())
                throw std::runtime_error("the control plane did not come up: " + read_text_file(err));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        project_ = created(post("/api/v1/projects", R"({"name":"Real science"})")).at("id").as_string();
        profile_ = created(post("/api/v1/compute-profiles",
                                R"({"name":"This computer","backend_type":"local",)"
                                R"("config":{"scientific_python":"/usr/bin/python3"}})"))
                       .at("id")
                       .as_string();
    }

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    ~ServerProcess() { stop(); }

    // Stops the program as the desktop does, with SIGTERM, and gives its
    // exit status; -1 when it had to be killed after 10 s (or was gone).
    int stop() {
        if (pid_ <= 0) return -1;
        const pid_t pid = pid_;
        pid_ = -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        const quvela::testing::Deadline deadline(std::chrono::seconds(10));
        pid_t reaped = 0;
        while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && !deadline.passed())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (reaped == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    Reply get(const std::string& target) const {
        return request(port_, "GET", target, auth());
    }
    Reply post(const std::string& target, const std::string& body) const {
        HeaderList headers = auth();
        headers.emplace_back("Content-Type", "application/json");
        return request(port_, "POST", target, headers, body);
    }

    Reply send(const std::string& method, const std::string& target, const std::string& body) const {
        HeaderList headers = auth();
        headers.emplace_back("Content-Type", "application/json");
        return request(port_, method, target, headers, body);
    }

    // Creates a real-mode job (inputs, parameters and, when given, its
    // resources as JSON texts), submits it to this computer's profile and
    // follows it until it ends.
    FinishedJob run(const std::string& workflow, const std::string& inputs, const std::string& parameters,
                    std::chrono::seconds limit = std::chrono::minutes(8), const std::string& resources = "") const {
        const std::string body = R"({"project_id":")" + project_ + R"(","workflow_id":")" + workflow +
                                 R"(","mode":"real","inputs":)" + inputs + R"(,"parameters":)" + parameters +
                                 (resources.empty() ? "" : R"(,"resources":)" + resources) + "}";
        const std::string id = created(post("/api/v1/jobs", body)).at("job").at("id").as_string();
        const Reply submitted = post("/api/v1/jobs/" + id + "/submit", R"({"profile_id":")" + profile_ + R"("})");
        if (submitted.status != 200) throw std::runtime_error("submit answered " + submitted.raw);
        FinishedJob job{id, "", Json(), Json()};
        const quvela::testing::Deadline deadline(limit);
        while (!deadline.passed()) {
            job.state = parse_json(get("/api/v1/jobs/" + id).body).at("state").as_string();
            if (job.state == "succeeded" || job.state == "failed" || job.state == "canceled") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        job.artifacts = parse_json(get("/api/v1/jobs/" + id + "/artifacts").body);
        job.events = parse_json(get("/api/v1/jobs/" + id + "/events").body);
        return job;
    }

    // The bytes of one artifact through the download route.
    Reply download(const FinishedJob& job, const Json& artifact) const {
        return get("/api/v1/jobs/" + job.id + "/artifacts/" + artifact.at("id").as_string() + "/download");
    }

    // The job's stored events and the supervisors' journals in the stage
    // directories, for failure messages.
    std::string describe(const FinishedJob& job) const {
        namespace fs = std::filesystem;
        std::string text = "job " + job.id + " ended " + job.state + "\nevents: " + write_json(job.events) + "\n";
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "data/local-jobs", ec))
            if (entry.is_regular_file() && entry.path().filename() == ".quvela-local-events.jsonl")
                text += "--- " + entry.path().string() + "\n" + read_text_file(entry.path()).substr(0, 20000);
        return text + "--- server stderr\n" + read_text_file(dir_ / "server.err");
    }

    const std::filesystem::path& dir() const { return dir_; }
    const std::string& project_id() const { return project_; }
    pid_t pid() const { return pid_; }

    // Ends the program at once, as a crash or a power cut would.
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    static Json created(const Reply& reply) {
        if (reply.status != 201) throw std::runtime_error("expected 201, got " + reply.raw);
        return parse_json(reply.body);
    }

    std::filesystem::path dir_;
    unsigned short port_;
    pid_t pid_ = -1;
    std::string project_, profile_;
};

}  // namespace quvela::api::testing
