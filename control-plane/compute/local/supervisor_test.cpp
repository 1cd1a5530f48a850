// The supervisor as the local backend starts it: the real program in its
// --local-supervisor mode on a stage directory, real children and signals.
#include "compute/local/supervisor.hpp"

#include <signal.h>
#include <cerrno>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "compute/local/supervisor_files.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "portable/json.hpp"
#include "support/eventually.hpp"
#include "support/process_group.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

using quvela::testing::control_plane_program;

// True while the pid names a process that is not a zombie. The state letter stands two characters
// after the parenthesis that closes the program name; the name may itself hold parentheses, so the
// last one is sought: in "42 (a) b) S 1" that finds S. With no such process the file cannot be
// read, the text stays empty and the answer is false.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    return !text.empty() && close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

Json command(std::string executable, std::vector<std::string> arguments, JsonObject environment = {}) {
    JsonArray args;
    for (auto& a : arguments) args.emplace_back(std::move(a));
    return Json::object({{"executable", Json(std::move(executable))},
                         {"arguments", Json(std::move(args))},
                         {"environment", Json(std::move(environment))}});
}

Json shell(std::string script, JsonObject environment = {}) {
    return command("/bin/sh", {"-c", std::move(script)}, std::move(environment));
}

// Writes the control file that the supervisor reads at its start, so it must come before the
// spawn. The defaults are values the supervisor accepts; the failure tests replace one of them at
// a time.
void write_control(const fs::path& dir, const Json& cmd, std::string provider_job_id = "local-test-job",
                   std::string schema = "1.0") {
    Json control = Json::object({{"command", cmd},
                                 {"provider_job_id", Json(std::move(provider_job_id))},
                                 {"schema_version", Json(std::move(schema))},
                                 {"submitted_at", Json("2026-01-02T03:04:05+00:00")}});
    files::write_atomic(dir / CONTROL_FILE, supervisor_json_text(control));
}

// Options for the real program in its supervisor mode. Empty `args` stands for the usual single
// argument, the stage directory, so a call with no argument after the flag cannot be asked for
// here; the usage test overwrites `arguments` for that.
process::Options supervisor_options(const fs::path& dir, std::vector<std::string> args = {}) {
    process::Options o;
    o.executable = control_plane_program().string();
    o.arguments = {"--local-supervisor"};
    if (args.empty()) o.arguments.push_back(dir.string());
    else o.arguments.insert(o.arguments.end(), args.begin(), args.end());
    o.working_directory = dir;
    // Piped so that a test can look at the error text, as the usage test does, or print it when a
    // run fails.
    o.standard_error = process::Stream::pipe();
    o.grouping = process::Grouping::session;
    return o;
}

// Runs the supervisor to its end. The limit of 60 seconds keeps a supervisor that hangs from
// blocking the whole test program.
process::Completed run_supervisor(const fs::path& dir) {
    process::Limits limits;
    limits.time_limit = 60s;
    return process::run(supervisor_options(dir), limits);
}

// The journal's records in file order; a missing journal gives an empty list. Lines that do not
// parse are passed over, because the restart test plants some on purpose, so a count taken from
// this list is a count of readable records and not of lines.
std::vector<Json> events(const fs::path& dir) {
    std::vector<Json> out;
    std::string text = files::read_file_if_exists(dir / EVENTS_FILE).value_or("");
    for (const std::string& line : text::split(text, '\n')) {
        if (line.empty()) continue;
        try {
            out.push_back(parse_json(line));
        } catch (const Error&) {
        }
    }
    return out;
}

// Needs a string `message` in every record it is given. The bare records that the restart test
// plants have none, so that test reads its fields one by one instead.
std::vector<std::string> messages(const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const Json& r : records) out.push_back(r.at("message").as_string());
    return out;
}

using quvela::testing::group_gone;

// May be called while the supervisor still runs: the status file is replaced whole, so a reader
// gets the old record or the new one and not a half-written mix.
Json read_status(const fs::path& dir) { return parse_json(files::read_file(dir / STATUS_FILE)); }

TEST(Supervisor, ExitCodesBecomeFinalStatesAndEvents) {
    struct Case {
        const char* script;
        int code;
        const char* state;
        const char* provider_state;
    } cases[] = {{"echo hello; exit 0", 0, "succeeded", "SUCCEEDED"}, {"echo hello; exit 3", 3, "failed", "FAILED"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        quvela::testing::TempDir dir;
        write_control(dir.path(), shell(c.script));
        EXPECT_EQ(run_supervisor(dir.path()).exit_status, c.code);
        Json s = read_status(dir.path());
        EXPECT_EQ(s.at("state").as_string(), c.state);
        EXPECT_EQ(s.at("provider_state").as_string(), c.provider_state);
        EXPECT_EQ(s.at("exit_code").as_int64(), c.code);
        EXPECT_EQ(s.at("provider_job_id").as_string(), "local-test-job");
        EXPECT_EQ(s.at("schema_version").as_string(), "1.0");
        EXPECT_TRUE(s.at("child_pid").is_int64());
        EXPECT_FALSE(s.contains("message"));
        std::vector<Json> journal = events(dir.path());
        EXPECT_THAT(messages(journal),
                    ElementsAre("Detached process submitted", "Detached process running", "hello",
                                "Process exited with code " + std::to_string(c.code)));
        std::vector<std::string> kinds, states;
        for (std::size_t i = 0; i < journal.size(); ++i) {
            // Numbering starts at 1 in a fresh directory and has no gaps, and output lines share
            // the one sequence with the state changes: "hello" is number 3.
            EXPECT_EQ(journal[i].at("sequence").as_int64(), static_cast<std::int64_t>(i + 1));
            EXPECT_EQ(journal[i].at("provider_job_id").as_string(), "local-test-job");
            kinds.push_back(journal[i].at("kind").as_string());
            // An output record carries a null state; "-" stands for it in the comparison below.
            states.push_back(journal[i].at("state").is_null() ? "-" : journal[i].at("state").as_string());
        }
        EXPECT_THAT(kinds, ElementsAre("state", "state", "stdout", "state"));
        EXPECT_THAT(states, ElementsAre("submitted", "running", "-", c.state));
        // Compact, sorted, ASCII, no final line feed: the control plane reads
        // these bytes.
        EXPECT_EQ(files::read_file(dir / STATUS_FILE), supervisor_json_text(s));
    }
}

// The failures here come before a child runs, hence the null child_pid. The expected job id shows
// when the control file's own id is used: it is reported once the file has parsed and the id has
// the "local-" prefix, even if the schema or command is then refused. Otherwise
// "local-supervisor-error" takes its place, also for the cut-off JSON, though an id can be seen in
// its text.
TEST(Supervisor, OwnFailuresEndWith125AndOneFailedEvent) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        const char* kind;
        const char* provider_job_id;
    } cases[] = {
        {"missing executable",
         [](const fs::path& d) { write_control(d, command((d / "no-such-program").string(), {})); }, "FileError",
         "local-test-job"},
        {"other schema", [](const fs::path& d) { write_control(d, shell("true"), "local-test-job", "2.0"); },
         "ValueError", "local-test-job"},
        {"provider id without prefix", [](const fs::path& d) { write_control(d, shell("true"), "job-1"); },
         "ValueError", "local-supervisor-error"},
        {"no control file", [](const fs::path&) {}, "FileError", "local-supervisor-error"},
        {"control not JSON",
         [](const fs::path& d) { files::write_atomic(d / CONTROL_FILE, "{\"provider_job_id\": \"local-x\""); },
         "ValueError", "local-supervisor-error"},
        {"invalid command", [](const fs::path& d) { write_control(d, command("", {})); }, "ValidationError",
         "local-test-job"},
        {"credential-like override refused",
         [](const fs::path& d) { write_control(d, shell("true", {{"SSH_AUTH_SOCK", Json("/tmp/agent")}})); },
         "ValueError", "local-test-job"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quvela::testing::TempDir dir;
        c.prepare(dir.path());
        EXPECT_EQ(run_supervisor(dir.path()).exit_status, 125);
        // The public message names the kind of error and nothing more, so paths and values from
        // the control file do not reach the journal or the status.
        std::string message = std::string("Local supervisor failed (") + c.kind + ").";
        std::vector<Json> journal = events(dir.path());
        // A single record means that no "submitted" or "running" was journaled before the failure,
        // not even for a missing executable, which comes to light when the child is to be started.
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].at("message").as_string(), message);
        EXPECT_EQ(journal[0].at("state").as_string(), "failed");
        EXPECT_EQ(journal[0].at("provider_job_id").as_string(), c.provider_job_id);
        Json s = read_status(dir.path());
        EXPECT_EQ(s.at("state").as_string(), "failed");
        EXPECT_EQ(s.at("provider_state").as_string(), "SUPERVISOR_FAILED");
        EXPECT_EQ(s.at("exit_code").as_int64(), 125);
        EXPECT_TRUE(s.at("child_pid").is_null());
        EXPECT_EQ(s.at("message").as_string(), message);
        EXPECT_EQ(s.at("provider_job_id").as_string(), c.provider_job_id);
    }
}

TEST(Supervisor, UsageErrorsEndWith2) {
    quvela::testing::TempDir dir;
    // No stage directory, then two of them: exactly one is required.
    for (std::vector<std::string> args : {std::vector<std::string>{"--local-supervisor"},
                                          std::vector<std::string>{"--local-supervisor", "a", "b"}}) {
        process::Options o = supervisor_options(dir.path());
        o.arguments = args;
        process::Completed done = process::run(o);
        EXPECT_EQ(done.exit_status, 2);
        EXPECT_THAT(done.error, ::testing::HasSubstr("usage: quvela-control-plane --local-supervisor STAGE_DIR"));
    }
    // Both runs had this directory as their working directory, so a status written there by
    // mistake would show up.
    EXPECT_FALSE(fs::exists(dir / STATUS_FILE));
}

TEST(Supervisor, StaleCancelFileIsRemovedAndIgnored) {
    quvela::testing::TempDir dir;
    // The sleep leaves the supervisor time to notice a cancel file that it had failed to remove; a
    // script that ended at once could succeed by luck.
    write_control(dir.path(), shell("sleep 0.3; echo done"));
    files::write_atomic(dir / CANCEL_FILE, "");
    EXPECT_EQ(run_supervisor(dir.path()).exit_status, 0);
    EXPECT_EQ(read_status(dir.path()).at("state").as_string(), "succeeded");
    EXPECT_FALSE(fs::exists(dir / CANCEL_FILE));
}

TEST(Supervisor, RestartContinuesTheJournalAfterItsLargestSequence) {
    quvela::testing::TempDir dir;
    // An earlier run's records, a line that is not JSON, and a final record
    // cut off by a crash: numbering continues after 7, and the new first
    // record is not swallowed by the cut line.
    files::write_atomic(dir / EVENTS_FILE,
                        "{\"sequence\":3}\n{\"sequence\":7}\nnot json\n{\"sequence\":5}\n{\"sequence\":9,\"kind\":\"st");
    write_control(dir.path(), shell("echo again"));
    EXPECT_EQ(run_supervisor(dir.path()).exit_status, 0);
    std::vector<Json> journal = events(dir.path());
    // Three of the planted lines parse (3, 7 and 5) and the new run adds four: submitted, running,
    // the output line and the exit. The new records therefore start at index 3, and they are
    // numbered from 8 because the largest readable sequence counts, not the last one. The 9 in the
    // cut line does not count.
    ASSERT_EQ(journal.size(), 7u);
    std::vector<std::int64_t> sequences;
    for (std::size_t i = 3; i < journal.size(); ++i) sequences.push_back(journal[i].at("sequence").as_int64());
    EXPECT_THAT(sequences, ElementsAre(8, 9, 10, 11));
    EXPECT_EQ(journal[3].at("message").as_string(), "Detached process submitted");
}

TEST(Supervisor, LineEndsAreStrippedAndOutputIsRedactedAndDecoded) {
    quvela::testing::TempDir dir;
    // The doubled backslashes reach the shell's printf as escapes. They give a line ending in
    // "\r\n", a secret, a byte 0xFF that is not valid UTF-8, and a last line with no line feed,
    // which must still become an event.
    write_control(dir.path(), shell("printf 'one\\r\\npassword=hunter2\\n\\377bad\\ntwo'"));
    EXPECT_EQ(run_supervisor(dir.path()).exit_status, 0);
    std::vector<std::string> lines = messages(events(dir.path()));
    ASSERT_EQ(lines.size(), 7u);
    // Drops the two opening state messages and the closing one. The invalid byte has become
    // U+FFFD, three bytes in UTF-8. The literal is split after it because "bad" consists of hex
    // digits and would otherwise be read as part of the last \x escape.
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.end() - 1),
                ElementsAre("one", "password=[REDACTED]", "\xEF\xBF\xBD" "bad", "two"));
}

TEST(Supervisor, EnvironmentIsSanitizedWithTheCommandsOverrides) {
    quvela::testing::TempDir dir;
    // The form ${NAME-none} prints "none" for an unset variable but nothing for an empty one, so
    // the test tells a removed variable from a blanked one. $PWD shows that the child runs in the
    // stage directory.
    write_control(dir.path(), shell("echo \"${QUVELA_LAUNCH_TOKEN-none}|${KUBECONFIG-none}|${EXTRA-none}|$PWD\"",
                                    {{"EXTRA", Json("given")}}));
    process::Options o = supervisor_options(dir.path());
    // Filled before the changes below, which dereference it; starting from the inherited variables
    // keeps the rest of the supervisor's environment as usual.
    o.environment = process::inherited_environment();
    process::set_variable(*o.environment, "KUBECONFIG", "/secret/kubeconfig");
    o.environment->emplace_back("QUVELA_LAUNCH_TOKEN", "x");  // the toolkit drops it anyway
    EXPECT_EQ(process::run(o).exit_status, 0);
    std::vector<std::string> lines = messages(events(dir.path()));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "none|none|given|" + dir.path().string());
}

// Progress printed with "\r" and never "\n": the line is split, every byte
// kept, and the supervisor never holds the whole line. On tmpfs, where a
// sync costs nothing, so that a thousand records stay quick.
TEST(Supervisor, TenMegabyteLineWithoutLineFeedIsSplitIntoBoundedEvents) {
    const fs::path root = quvela::testing::memory_backed_root();
    // The pid keeps test programs that run at the same time out of each other's directory.
    fs::path dir = root / ("quvela-supervisor-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    write_control(dir, command("/usr/bin/python3",
                               {"-c", "import sys\nfor i in range(1000): sys.stdout.write('\\r' + 'é' * 5000)"}));
    process::Completed done = run_supervisor(dir);
    EXPECT_EQ(done.exit_status, 0) << done.error;
    std::vector<Json> journal = events(dir);
    std::string joined;
    std::size_t pieces = 0;
    for (const Json& r : journal) {
        if (r.at("kind").as_string() != "stdout") continue;
        ++pieces;
        const std::string& m = r.at("message").as_string();
        EXPECT_LE(m.size(), MAX_OUTPUT_LINE_BYTES);
        // Each é takes two bytes, so a cut made purely by byte count could fall inside one; a
        // piece must end between characters.
        EXPECT_TRUE(text::is_valid_utf8(m));
        joined += m;
    }
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        expected += "\r";
        for (int j = 0; j < 5000; ++j) expected += "é";
    }
    // The sizes are compared first because they make a readable failure; the plain boolean below
    // keeps gtest from printing two texts of ten megabytes.
    EXPECT_EQ(joined.size(), expected.size());
    EXPECT_TRUE(joined == expected);
    // The output is 1000 times 1 + 5000 * 2 bytes, 10,001,000 in all; divided by 8192 that gives
    // at least 1220 pieces.
    EXPECT_GE(pieces, expected.size() / MAX_OUTPUT_LINE_BYTES);
    EXPECT_EQ(read_status(dir).at("state").as_string(), "succeeded");
    // This directory is not a TempDir and must be removed by hand; a failed EXPECT above still
    // lets the test get here.
    fs::remove_all(dir);
}

struct Running {
    process::Child supervisor;
    // The pid that the script wrote to the file "grandchild". In the test whose child exits with a
    // code it is the shell's own pid, and nobody looks at it.
    pid_t grandchild = 0;
};

// Starts a supervisor on the script and asks for a cancel once the script has written its pid. The
// script must create "grandchild" in its working directory, the stage directory, after setting any
// trap, since the cancel may follow right away.
Running start_and_cancel(const fs::path& dir, const std::string& script) {
    write_control(dir, shell(script));
    Running r{process::Child::spawn(supervisor_options(dir))};
    quvela::testing::eventually([&] { return fs::exists(dir / "grandchild"); }, 10s, 10ms);
    // The shell creates the file before echo writes into it, so it can exist and still be empty,
    // and std::stoi throws on empty text. The pause also lets the script's next output come before
    // the cancel.
    std::this_thread::sleep_for(50ms);
    r.grandchild = std::stoi(files::read_file(dir / "grandchild"));
    // Written after the child is known to run: a cancel file found at the start counts as stale
    // and is removed.
    files::write_atomic(dir / CANCEL_FILE, "");
    return r;
}

TEST(Supervisor, CancelEndsTheChildsWholeGroup) {
    quvela::testing::TempDir dir;
    // The sleep runs in the background as a process of its own, so a signal sent to the shell
    // alone would leave it running for 30 seconds.
    Running r = start_and_cancel(dir.path(), "sleep 30 & echo $! > grandchild; echo started; wait");
    auto started = std::chrono::steady_clock::now();
    // The supervisor's result is -15, but an exit status keeps the low eight bits, so the parent
    // sees 241. The status file below holds the -15 itself.
    EXPECT_EQ(r.supervisor.wait(), 256 - SIGTERM);
    // Well under the five seconds after which a group is killed, so SIGTERM alone did the work.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(alive(r.grandchild));
    Json s = read_status(dir.path());
    EXPECT_TRUE(group_gone(static_cast<pid_t>(s.at("child_pid").as_int64())));
    EXPECT_EQ(s.at("state").as_string(), "canceled");
    EXPECT_EQ(s.at("provider_state").as_string(), "CANCELED");
    EXPECT_EQ(s.at("exit_code").as_int64(), -SIGTERM);
    std::vector<Json> journal = events(dir.path());
    EXPECT_THAT(messages(journal), ElementsAre("Detached process submitted", "Detached process running", "started",
                                               "Cancellation requested", "Process exited with code -15"));
    EXPECT_EQ(journal[3].at("state").as_string(), "canceling");
    EXPECT_EQ(journal[4].at("state").as_string(), "canceled");
}

// The cancel decides the state, not the code: exit code 3 without a cancel ends as "failed", here
// it ends as "canceled" with the 3 kept in exit_code.
TEST(Supervisor, ChildExitingWithACodeAfterCancelEndsCanceled) {
    quvela::testing::TempDir dir;
    // A shell runs its trap once the foreground command has ended, so the loop sleeps in short
    // steps to answer the signal quickly.
    Running r = start_and_cancel(dir.path(),
                                 "trap 'exit 3' TERM; echo $$ > grandchild; while true; do sleep 0.05; done");
    EXPECT_EQ(r.supervisor.wait(), 3);
    Json s = read_status(dir.path());
    EXPECT_EQ(s.at("state").as_string(), "canceled");
    EXPECT_EQ(s.at("exit_code").as_int64(), 3);
}

TEST(Supervisor, GroupIgnoringSigtermIsKilledAfterFiveSeconds) {
    quvela::testing::TempDir dir;
    // An ignored signal stays ignored in the programs a shell starts, so the sleep disregards
    // SIGTERM as well and the whole group has to be killed.
    Running r = start_and_cancel(dir.path(), "trap '' TERM; sleep 30 & echo $! > grandchild; wait; wait");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(r.supervisor.wait(), 256 - SIGKILL);
    auto took = std::chrono::steady_clock::now() - started;
    // The bound lies a little under five seconds because the clock starts after the cancel file
    // was written, when the supervisor may already have seen it. The upper bound is far from the
    // 30 seconds at which the sleep would end by itself.
    EXPECT_GE(took, 4800ms);
    EXPECT_LT(took, 8s);
    EXPECT_FALSE(alive(r.grandchild));
    Json s = read_status(dir.path());
    EXPECT_TRUE(group_gone(static_cast<pid_t>(s.at("child_pid").as_int64())));
    EXPECT_EQ(s.at("state").as_string(), "canceled");
    EXPECT_EQ(s.at("exit_code").as_int64(), -SIGKILL);
}

// Once the supervisor can no longer watch the run it stops the run's whole
// group before it reports its own failure: nothing goes on unseen.
TEST(Supervisor, OwnFailureAfterTheStartStopsTheChildsGroup) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&, process::Child&)> fail;
        const char* kind;
    } cases[] = {
        {"signalled to stop", [](const fs::path&, process::Child& s) { s.signal(SIGTERM); }, "RuntimeError"},
        {"journal no longer writable",
         [](const fs::path& d, process::Child&) {
             // With a directory at the journal's path the next append fails. The script's steady
             // "tick" makes sure that there soon is one.
             fs::rename(d / EVENTS_FILE, d / "events.moved");
             fs::create_directory(d / EVENTS_FILE);
         },
         "FileError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quvela::testing::TempDir dir;
        write_control(dir.path(), shell("sleep 30 & echo $! > grandchild; while true; do echo tick; sleep 0.1; done"));
        process::Child supervisor = process::Child::spawn(supervisor_options(dir.path()));
        // The journal's first records may come after the child's first
        // output on a loaded machine.
        quvela::testing::eventually([&] { return fs::exists(dir / "grandchild") && fs::exists(dir / EVENTS_FILE); },
                                    10s, 10ms);
        std::this_thread::sleep_for(100ms);
        pid_t grandchild = std::stoi(files::read_file(dir / "grandchild"));
        // Read while the run is still going, before the failure status replaces this record.
        pid_t leader = static_cast<pid_t>(read_status(dir.path()).at("child_pid").as_int64());
        c.fail(dir.path(), supervisor);
        EXPECT_EQ(supervisor.wait(), 125);
        EXPECT_FALSE(alive(grandchild));
        EXPECT_TRUE(group_gone(leader));
        // Only the status is checked for the failure: in the second case the journal's path is a
        // directory and cannot take a record.
        Json s = read_status(dir.path());
        EXPECT_EQ(s.at("provider_state").as_string(), "SUPERVISOR_FAILED");
        EXPECT_EQ(s.at("message").as_string(), std::string("Local supervisor failed (") + c.kind + ").");
    }
}

}  // namespace
}  // namespace quvela::compute::local
