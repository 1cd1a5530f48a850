// The runner against a real OpenSSH server on 127.0.0.1 (tests/support/ssh).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <thread>

#include "compute/ssh/runner.hpp"
#include "support/error_text.hpp"
#include "support/run_loop.hpp"
#include "support/ssh/jump_host.hpp"
#include "support/ssh/sshd.hpp"
#include "support/temp_dir.hpp"
#include "core/text.hpp"

namespace quvela::compute::ssh {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::shared_sshd;

// Drives the coroutine to its end, so that the tests read as plain calls. What the runner throws
// comes out here, which error_text and the try blocks below rely on.
SshCommandResult run_remote(const SshRunner& runner, const SshConnectionConfig& config, SshCommand command) {
    return testing::run(runner.run(config, std::move(command)));
}

// Runs one command on the shared server. With `check` left true a non-zero exit status throws;
// tests that want to read the status pass false.
SshCommandResult run_remote(std::vector<std::string> argv, bool check = true) {
    auto& sshd = shared_sshd();
    auto runner = sshd.runner();
    SshCommand command;
    command.argv = std::move(argv);
    command.check = check;
    command.timeout_seconds = 300;  // 4 MiB through ssh on a busy machine
    return run_remote(runner, sshd.connection(), std::move(command));
}

// The temporary stream closes at the end of its own statement. The text is then written out and no
// writer is left when the script is started, since Linux refuses to execute a file that is open
// for writing.
void write_script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(0755));
}

// The remote program sends its arguments back as a JSON array, which keeps the borders between
// them visible: an empty word, a line break or a blank inside a word would be lost in plain
// output.
TEST(OpenSshRunnerPeer, ArgumentsArriveExactlyAsGiven) {
    const std::vector<std::string> arguments = {"",      "'",      "a\nb", "$(id)",      "*",  "\xc3\xa9\xe6\xbc\xa2",
                                                "a b\tc", "\"x\"\\", "--",   "-c",  "~", "`id`;|&<>"};
    // With -c, sys.argv[0] is "-c" itself, so the slice holds just the words under test.
    // ensure_ascii=False sends the non-ASCII word as raw UTF-8, which puts the decoding of stdout
    // to the test as well.
    std::vector<std::string> argv = {"python3", "-c",
                                     "import json, sys; sys.stdout.write(json.dumps(sys.argv[1:], ensure_ascii=False))"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto result = run_remote(argv);
    EXPECT_EQ(result.returncode, 0) << result.stderr_text;
    JsonArray expected;
    for (const auto& a : arguments) expected.emplace_back(a);
    EXPECT_EQ(parse_json(result.stdout_text), Json(expected)) << result.stdout_text;
    // The result carries the words as the caller gave them, not the quoted line that went to the
    // remote shell.
    EXPECT_EQ(result.argv, argv);
}

TEST(OpenSshRunnerPeer, WorkingDirectoryInputAndExitStatus) {
    auto& sshd = shared_sshd();
    auto runner = sshd.runner();
    SshCommand command;
    command.argv = {"sh", "-c", "pwd; cat"};
    // The trailing "/./" must not show in what pwd prints, as the expected output holds the plain
    // root.
    command.cwd = sshd.remote_root().string() + "/./";
    command.stdin_bytes = std::string("from stdin");
    auto result = run_remote(runner, sshd.connection(), command);
    EXPECT_EQ(result.stdout_text, sshd.remote_root().string() + "\nfrom stdin");

    // The message trims the diagnostics to "broke", while stderr_text() below keeps the blanks and
    // the line end as they came.
    EXPECT_EQ(error_text([] { run_remote({"sh", "-c", "echo '  broke  ' >&2; exit 7"}); }),
              "SshCommandError: SSH command failed with exit code 7: broke");
    // The expectation above has already shown that this command throws, so this second run only
    // serves to read the fields of the exception.
    try {
        run_remote({"sh", "-c", "echo '  broke  ' >&2; exit 7"});
    } catch (const SshCommandError& e) {
        EXPECT_EQ(e.returncode(), 7);
        EXPECT_EQ(e.stderr_text(), "  broke  \n");
        EXPECT_EQ(e.argv()[0], "sh");
    }
    auto unchecked = run_remote({"sh", "-c", "exit 7"}, false);
    EXPECT_EQ(unchecked.returncode, 7);
    // Invalid UTF-8 comes back with U+FFFD in its place.
    auto bytes = run_remote({"printf", "a\\377b"});
    // The remote printf turns \377 into the byte 0xFF, which cannot occur in UTF-8; U+FFFD is EF
    // BF BD. The literal is in two parts because a "b" right after \xbd would be read as another
    // hex digit.
    EXPECT_EQ(bytes.stdout_text, "a\xef\xbf\xbd" "b");
}

// Takes the server's key through three states: not listed, listed with another key, and never
// reached because the port is closed. Only the first two may surface as SshHostKeyError.
TEST(OpenSshRunnerPeer, HostKeyStatesFromRealOpenSsh) {
    auto& sshd = shared_sshd();
    testing::TempDir dir;
    auto runner = sshd.runner();
    SshCommand command;
    command.argv = {"true"};

    auto empty = sshd.connection();
    // The file has to exist and be empty, so that the host is missing from a readable list.
    // Opening and closing the stream creates it.
    std::ofstream(dir / "empty_known_hosts").close();
    empty.known_hosts_file = (dir / "empty_known_hosts").string();
    try {
        run_remote(runner, empty, command);
        ADD_FAILURE() << "an unknown host key was accepted";
    } catch (const SshHostKeyError& e) {
        EXPECT_EQ(e.state(), HostKeyState::unknown);
        EXPECT_EQ(e.audit_event().at("outcome").as_string(), "unknown");
        EXPECT_STREQ(e.what(),
                     "SSH host key is not trusted. Verify its fingerprint outside Quvela, add it to known_hosts, and "
                     "retry.");
    }
    // Unchecked: the result comes back, unclassified by the runner; callers
    // that must tell a refused key from a flaky network ask host_key_refusal.
    command.check = false;
    auto unchecked = run_remote(runner, empty, command);
    // 255 is the status ssh uses for its own failures. host_key_refusal reads the diagnostics only
    // for that status, so both values are handed on together.
    EXPECT_EQ(unchecked.returncode, 255);
    EXPECT_EQ(host_key_refusal(unchecked.returncode, unchecked.stderr_text), HostKeyState::unknown);
    command.check = true;

    auto changed = sshd.connection();
    // Here the server is listed, but with a key other than the one it presents, which OpenSSH
    // reports differently from a missing entry.
    std::ofstream(dir / "changed_known_hosts") << sshd.foreign_known_hosts_line();
    changed.known_hosts_file = (dir / "changed_known_hosts").string();
    try {
        run_remote(runner, changed, command);
        ADD_FAILURE() << "a changed host key was accepted";
    } catch (const SshHostKeyError& e) {
        EXPECT_EQ(e.state(), HostKeyState::changed);
        EXPECT_EQ(write_json(e.audit_event(), JsonFormat::compact_utf8()),
                  R"({"event":"ssh_host_key_verification","outcome":"changed","blocking":true,)"
                  R"("message":"OpenSSH blocked a changed host key."})");
        // "Offending" comes from OpenSSH's own diagnostics. Its absence shows that the message is
        // the fixed text and not a copy of stderr.
        EXPECT_EQ(std::string(e.what()).find("Offending"), std::string::npos);
    }

    // A refused connection is no host-key failure.
    auto closed = sshd.connection();
    // Nothing is expected to listen on port 1. The comparison stops after 51 characters, just
    // before the exit code, because what matters is the exception's type and not ssh's wording.
    closed.port = 1;
    EXPECT_EQ(error_text([&] { run_remote(runner, closed, command); }).substr(0, 51),
              "SshCommandError: SSH command failed with exit code ");
}

// Goes through a jump host with different known-hosts files. If the hop ignored the profile's
// file, the cases with an unknown or changed jump key would not fail as expected, and the target's
// own line is valid in all of them.
TEST(OpenSshRunnerPeer, AJumpHostIsCheckedLikeTheTarget) {
    auto& sshd = shared_sshd();
    testing::JumpHostClient client(sshd);
    const OpenSshRunner runner = client.runner();
    fs::create_directories(client.directory() / "key files");
    struct Case {
        std::string name;
        std::string file;   // below the client's directory
        std::string lines;  // of the profile's known-hosts file
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"both keys known, a name with spaces", "key files/known hosts",
         client.target_line() + "\n" + client.jump_line() + "\n", "ok"},
        {"a name with a percent sign", "key files/known%hosts", client.target_line() + "\n" + client.jump_line() + "\n",
         "ok"},
        {"the jump host's key unknown", "key files/target only", client.target_line() + "\n",
         "SshHostKeyError: SSH host key is not trusted. Verify its fingerprint outside Quvela, add it to known_hosts, "
         "and retry."},
        {"the jump host's key changed", "key files/jump changed",
         client.target_line() + "\n" + "quvela-jump" +
             [&] {
                 // Cuts the host field off the foreign line and keeps the rest from the first
                 // space on. With "quvela-jump" in front, the foreign key is then listed under the
                 // jump host's name.
                 const std::string foreign = sshd.foreign_known_hosts_line();
                 return foreign.substr(foreign.find(' '));
             }(),
         "SshHostKeyError: SSH host key changed. Connection is blocked. Verify the new fingerprint with the site "
         "administrator before updating known_hosts."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = client.directory() / c.file;
        std::ofstream(file) << c.lines;
        SshConnectionConfig config = sshd.connection();
        config.known_hosts_file = file.string();
        config.proxy_jump = "jumphost";
        // The value comes back as ConnectTimeout=60 in the hop's command line expected below, so
        // the two must change together.
        config.connect_timeout_seconds = 60;
        SshCommand command;
        command.argv = {"echo", "ok"};
        std::string outcome;
        // On success the outcome is the trimmed output, "ok". After a failure the command is run a
        // second time, because error_text needs the call itself to turn its exception into type
        // and message.
        try {
            outcome = text::strip(run_remote(runner, config, command).stdout_text);
        } catch (const std::exception&) {
            outcome = error_text([&] { run_remote(runner, config, command); });
        }
        EXPECT_EQ(outcome, c.outcome);
    }
    // The hop ran with the target's checks, the known-hosts file whole.
    const std::string hop = "-o StrictHostKeyChecking=yes -o BatchMode=yes -o ConnectTimeout=60 -o "
                            "UserKnownHostsFile=\"" + (client.directory() / "key files/known hosts").string() +
                            "\" -W [127.0.0.1]:" + std::to_string(sshd.port()) + " jumphost";
    // The client's record of program starts, searched for the hop because other runs are in it
    // too. OpenSSH has replaced %h and %p by then, so the expected line names the server's address
    // and port.
    const std::vector<std::string> runs = client.runs();
    EXPECT_NE(std::find(runs.begin(), runs.end(), hop), runs.end()) << text::join(runs, "\n");
}

// Exactly 4194304 bytes must pass on either stream and one more must fail. This pins the
// comparison at the limit, where an off-by-one would otherwise go unnoticed.
TEST(OpenSshRunnerPeer, OutputLimitIsExactPerStream) {
    const std::string limit = std::to_string(OpenSshRunner::DEFAULT_MAX_OUTPUT_BYTES);
    // `count` is pasted into the Python source as an expression, so the extra byte is added
    // remotely. The parentheses around "limit + 1" are needed: without them Python would repeat
    // the bytes first and then try to add 1 to them.
    auto writer = [](const std::string& stream, const std::string& count) {
        return std::vector<std::string>{"python3", "-c",
                                        "import sys; sys." + stream + ".buffer.write(b'x' * " + count + ")"};
    };
    EXPECT_EQ(run_remote(writer("stdout", limit)).stdout_text.size(), OpenSshRunner::DEFAULT_MAX_OUTPUT_BYTES);
    EXPECT_EQ(run_remote(writer("stderr", limit)).stderr_text.size(), OpenSshRunner::DEFAULT_MAX_OUTPUT_BYTES);
    for (const char* stream : {"stdout", "stderr"})
        EXPECT_EQ(error_text([&] { run_remote(writer(stream, "(" + limit + " + 1)")); }),
                  "SshError: SSH command output exceeded the configured safety limit")
            << stream;
}

// Reads the state letter from /proc. The program name stands in parentheses and may hold a ")"
// itself, hence the search from the end; in "12 (sleep) Z 1" the letter is two places after it. A
// zombie counts as gone, since it has ended and merely waits to be reaped.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(OpenSshRunnerPeer, TimeLimitKillsTheWholeGroup) {
    auto& sshd = shared_sshd();
    testing::TempDir dir;
    // A local companion in the ssh child's group stands for what ssh itself
    // starts (a ProxyCommand, a control master).
    write_script(dir / "ssh", "#!/bin/sh\nsleep 300 &\necho $! > " + (dir / "companion.pid").string() + "\nexec " +
                                  sshd.ssh_program().string() + " \"$@\"\n");
    // The runner starts the wrapper script, which leaves a sleeping process behind and then
    // becomes the real ssh through exec. Killing just the direct child would therefore leave the
    // companion running.
    OpenSshRunner runner((dir / "ssh").string());
    SshCommand command;
    command.argv = {"sleep", "60"};
    command.timeout_seconds = 2;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text([&] { run_remote(runner, sshd.connection(), command); }), "SshError: SSH command timed out");
    // The remote command sleeps for 60 seconds, so returning in under 50 shows that the time limit
    // ended the wait and not the command itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
    pid_t companion = 0;
    std::ifstream(dir / "companion.pid") >> companion;
    // The pid stays 0 if the wrapper never wrote its file. The test stops here then, instead of
    // looking for a process that was never started.
    ASSERT_GT(companion, 0);
    bool gone = false;
    // Polls for up to 300 times 50 ms, about 15 seconds, because a killed process can still be
    // listed for a moment after the runner has thrown.
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = process_gone(companion);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the ssh child's group outlived the time limit";
}

TEST(OpenSshRunnerPeer, TheSshChildSeesNoInternalVariables) {
    auto& sshd = shared_sshd();
    testing::TempDir dir;
    // The wrapper writes down the environment it was given and then becomes the real ssh, so the
    // connection works as usual and the command succeeds.
    write_script(dir / "ssh", "#!/bin/sh\nenv > " + (dir / "env").string() + "\nexec " + sshd.ssh_program().string() +
                                  " \"$@\"\n");
    ::setenv("QUVELA_LAUNCH_TOKEN", "launch-token-value", 1);
    ::setenv("QUVELA_DATA_DIR", "/internal", 1);
    ::setenv("SSH_AUTH_SOCK", "/tmp/agent.sock", 1);
    OpenSshRunner runner((dir / "ssh").string());
    SshCommand command;
    command.argv = {"true"};
    run_remote(runner, sshd.connection(), command);
    ::unsetenv("QUVELA_LAUNCH_TOKEN");
    ::unsetenv("QUVELA_DATA_DIR");
    ::unsetenv("SSH_AUTH_SOCK");
    std::ifstream in(dir / "env");
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The token is searched for by its value, which would also find it under another variable
    // name.
    EXPECT_EQ(env.find("launch-token-value"), std::string::npos);
    EXPECT_EQ(env.find("QUVELA_"), std::string::npos);
    EXPECT_NE(env.find("SSH_AUTH_SOCK=/tmp/agent.sock"), std::string::npos);
    // The line break in front keeps the tail of a longer name, such as MY_PATH=, from matching.
    EXPECT_NE(env.find("\nPATH="), std::string::npos);
    EXPECT_NE(env.find("HOME="), std::string::npos);
}

// A program that cannot be started must not look like a failed connection. Only the ten characters
// of "FileError:" are compared, as the rest depends on the system.
TEST(OpenSshRunnerPeer, AMissingProgramIsTheOperatingSystemsError) {
    auto& sshd = shared_sshd();
    OpenSshRunner runner("/nonexistent/ssh");
    SshCommand command;
    command.argv = {"true"};
    EXPECT_EQ(error_text([&] { run_remote(runner, sshd.connection(), command); }).substr(0, 10), "FileError:");
}

}  // namespace
}  // namespace quvela::compute::ssh
