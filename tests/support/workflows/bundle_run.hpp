// Test support: runs a job bundle's command the way a backend does, as a real
// child process of Debian's python3 in the bundle root, with a plain
// environment (no PYTHONPATH: a bundle must carry everything it imports).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quvela::workflows::testing {

struct BundleRun {
    int exit_code = -1;  // the exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A file that cannot be opened yields an empty string, not an error.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline BundleRun run_bundle_command(const std::filesystem::path& root,
                                    const std::vector<std::string>& arguments = {"workflow/entrypoint.py"}) {
    // The logs sit beside the bundle, so the run adds nothing to it: /t/b logs to /t/b.logs.
    const std::filesystem::path logs = root.parent_path() / (root.filename().string() + ".logs");
    std::filesystem::create_directories(logs);
    const std::string out_path = (logs / "stdout").string(), err_path = (logs / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to files because the parent reads only after the child has ended; a full pipe
    // would block both.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order added, so relative log paths are opened before the directory
    // changes.
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    std::vector<std::string> argv_text{"/usr/bin/python3"};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers refer into argv_text, which must not change or go away before the spawn.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // This list replaces the parent's environment. Without the bytecode setting python could write
    // __pycache__ into the bundle.
    std::vector<std::string> env_text{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "PYTHONDONTWRITEBYTECODE=1"};
    if (const char* home = std::getenv("HOME")) env_text.push_back(std::string("HOME=") + home);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not report through errno.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start python3: ") + std::strerror(rc));
    int status = 0;
    // A signal handled by the test process can interrupt the wait, which is then repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    BundleRun run;
    // A child killed by SIGKILL (9) gives 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    return run;
}

}  // namespace quvela::workflows::testing
