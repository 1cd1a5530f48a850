/*
 * Starts a Python child with posix_spawn, feeds it the input and collects both output streams in a
 * single poll loop, then reaps it. run_python hands the exit code back as data and throws when the
 * pipes or the start fail; python_output builds on it and turns a non-zero code into a test
 * failure. The loop ends on end of file from both outputs, so the parent must first close its
 * copies of the child's pipe ends.
 */
#include "support/python.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quvela::testing {

std::string python_executable() { return QUVELA_TEST_PYTHON; }
std::string resource_dir() { return QUVELA_RESOURCE_DIR; }

PythonResult run_python(std::string_view program, std::string_view input,
                        const std::vector<std::string>& args) {
    // A Python that exits before reading all its input must not kill the test.
    static const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose close-on-exec, so the child keeps these pipes as 0, 1 and 2
    // alone. If it inherited the write end of its own input, it would never see end of file there.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    std::vector<std::string> argv_text{python_executable(), "-c", std::string(program)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    // A caller's PYTHONPATH or PYTHONHOME is dropped rather than passed beside ours; 11 is the
    // length of either name with its equals sign.
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "PYTHONPATH=", 11) == 0 || std::strncmp(*e, "PYTHONHOME=", 11) == 0)
            continue;
        env_text.emplace_back(*e);
    }
    env_text.push_back("PYTHONPATH=" + resource_dir());
    env_text.push_back("PYTHONDONTWRITEBYTECODE=1");
    env_text.push_back("PYTHONIOENCODING=utf-8");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error(std::string("cannot start python: ") + std::strerror(rc));
    }

    PythonResult result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // Non-blocking: a blocking write of more than the pipe holds would wait
    // for Python to read while Python waits for us to drain its output.
    fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    // With no input the pipe is closed at once, so a program that reads standard input gets end of
    // file.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char buffer[65536];
    while (out_open || err_open || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        // Open descriptors are packed to the front of fds; an index of -1 marks a stream that is
        // not polled in this round.
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) { out_i = n; fds[n++] = {out_pipe[0], POLLIN, 0}; }
        if (err_open) { err_i = n; fds[n++] = {err_pipe[0], POLLIN, 0}; }
        if (in_fd >= 0) { in_i = n; fds[n++] = {in_fd, POLLOUT, 0}; }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int index, int fd, std::string& sink, bool& open) {
            // A hang-up can arrive with bytes still in the pipe, so it leads to a read too; the
            // stream closes only when read returns 0 or fails for good.
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0) sink.append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR) open = false;
        };
        drain(out_i, out_pipe[0], result.out, out_open);
        drain(err_i, err_pipe[0], result.err, err_open);
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // A write may take part of the input: of 100000 bytes with room for 65536, the next
            // round sends the remaining 34464.
            ssize_t put = write(in_fd, input.data() + written, input.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            // When Python has closed its input, the rest counts as written, so that the descriptor
            // is closed and the loop can end.
            if (put < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
            if (written >= input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gets 128 plus its number, such as 137 for SIGKILL (9).
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string python_output(std::string_view program, std::string_view input,
                          const std::vector<std::string>& args) {
    PythonResult r = run_python(program, input, args);
    if (r.exit_code != 0) {
        // ADD_FAILURE does not leave the test, so the caller carries on with the empty string.
        ADD_FAILURE() << "python3 exited " << r.exit_code << ":\n" << r.err;
        return {};
    }
    return r.out;
}

}  // namespace quvela::testing
