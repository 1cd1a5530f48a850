// An OpenSSH agent holding the private sshd's client key, for programs that
// run the plain `ssh` with no configuration of the test's own: the control
// plane finds the key through SSH_AUTH_SOCK, as a user's agent hands it over.
// The agent is stopped by its id.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/ssh/sshd.hpp"

extern char** environ;

namespace quvela::testing {

class SshAgent {
public:
    SshAgent(const PrivateSshd& sshd, const std::filesystem::path& dir) : socket_(dir / "agent.sock") {
        std::filesystem::create_directories(dir);
        pid_ = spawn({"/usr/bin/ssh-agent", "-D", "-a", socket_.string()});
        const quvela::testing::Deadline deadline(std::chrono::seconds(20));
        while (!std::filesystem::exists(socket_)) {
            if (deadline.passed()) throw std::runtime_error("ssh-agent did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const pid_t add = spawn({"/usr/bin/ssh-add", "-q", (sshd.directory() / "client" / "id_ed25519").string()},
                                {environment_entry()});
        int status = 0;
        ::waitpid(add, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ssh-add failed");
    }
    ~SshAgent() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    SshAgent(const SshAgent&) = delete;
    SshAgent& operator=(const SshAgent&) = delete;

    // SSH_AUTH_SOCK=...
    std::string environment_entry() const { return "SSH_AUTH_SOCK=" + socket_.string(); }

private:
    static pid_t spawn(std::vector<std::string> args, std::vector<std::string> env = {}) {
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        env.push_back("PATH=/usr/bin:/bin");
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("cannot start " + args[0]);
        return pid;
    }

    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

}  // namespace quvela::testing
