// The Globus CLI client against our fake of the CLI: finding the program,
// the sanitised environment it runs in, every failure a user can meet with
// the text they see, and the command lines of the five operations.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <iostream>

#include "compute/globus/client.hpp"
#include "support/error_text.hpp"
#include "support/globus/fake_globus.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::globus {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;
using qt::error_text;

// The text a user sees of what `f` throws.
template <class F>
std::string message_of(F&& f) {
    // Every exception is turned into its plain text, and a call that does not throw gives "no
    // error". A case that unexpectedly succeeds therefore fails the later text comparison instead
    // of passing unnoticed.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// A well-formed UUID, because get_task answers a malformed ID with ValueError. The failure cases
// need an ID that gets as far as the CLI.
const std::string TASK = "9b7c2a64-3d3c-4c59-9a51-0d7f5b0f3e21";
// Upper case on purpose: the expected command line further down carries 64 lower-case letters,
// which shows that the client lowers the checksum before passing it on.
const std::string SUM = std::string(64, 'A');

// Builds a document the client accepts, so that each refusal case can spoil one part of it through
// with(). The submission ID is fixed, which makes two submissions of this document repeats of the
// same one.
Json document(const Json& item, bool encrypt = true) {
    return Json::object({{"submission_id", Json("6c0d2b8e-2f39-4b35-8ac6-2f7df1f7c7a1")},
                         {"source_endpoint", Json("11111111-1111-4111-8111-111111111111")},
                         {"destination_endpoint", Json("22222222-2222-4222-8222-222222222222")},
                         {"verify_checksum", Json(true)},
                         {"sync_level", Json(3)},
                         {"encrypt_data", Json(encrypt)},
                         {"DATA", Json::array({item})}});
}

// The destination holds a doubled slash and a "." component on purpose. It must reach the command
// line as /incoming/a/out.csv, so the accepted case also covers path normalisation.
Json item(const std::string& source = "/hpc/run/out.csv", Json recursive = Json(false)) {
    Json out = Json::object({{"DATA_TYPE", Json("transfer_item")},
                             {"source_path", Json(source)},
                             {"destination_path", Json("/incoming//a/./out.csv")},
                             {"external_checksum", Json(SUM)},
                             {"checksum_algorithm", Json("SHA256")}});
    // A null argument leaves the key out altogether, which is a different case from an explicit
    // false. The refusal table uses this to show that a missing "recursive" is not read as false.
    return recursive.is_null() ? out : out.with("recursive", recursive);
}

// Gives each test its own temporary folder, fake CLI and call log. The folder is declared before
// the fake because members are initialised in declaration order and the fake lives inside it.
class GlobusClient : public ::testing::Test {
protected:
    qt::TempDir dir;
    qt::FakeGlobus fake{dir.path() / "fake"};

    // Each call builds a fresh client, so a test can pick its own timeout. The fake may gain
    // faults or collections after the client exists, since it is a separate program that the
    // client starts for each command.
    GlobusCliClient client(double timeout = 30) const {
        GlobusCliClient::Settings settings;
        settings.executable = fake.executable().string();
        settings.timeout_seconds = timeout;
        return GlobusCliClient(settings);
    }
};

// Runs one operation per row against one injected fault and compares the whole text. Operations
// report failure by throwing, while readiness reports it in its result, so the two are collected
// differently but checked against the same column.
TEST_F(GlobusClient, EveryFailureModeShowsItsText) {
    // `mode` labels the row in failures and in the printed table, `fault` is handed to the fake,
    // `operation` picks the client call and `shown` is the exact text expected.
    struct Case {
        std::string mode;
        Json fault;
        std::string operation;
        std::string shown;
    };
    // Longer than the 1000 characters of diagnostic that the client keeps, so the row using it
    // fails if the cut is dropped or moved.
    const std::string long_diagnostic(5000, 'd');
    // The first row puts text on both output streams and expects neither in the message: exit code
    // 4 alone decides it. Other nonzero codes quote the trimmed, redacted and shortened error
    // text, or "no diagnostic" when there is none. The later rows exit with 0 or hang, so there
    // the client has to judge the output or the clock.
    const std::vector<Case> cases = {
        {"login required (exit 4)",
         Json::object({{"command", "*"}, {"exit", 4}, {"stdout", "anything"}, {"stderr", "MissingLoginError"}}),
         "submission", "Globus login or collection consent is required"},
        {"login required, readiness", Json::object({{"command", "whoami"}, {"exit", 4}}), "readiness",
         "Globus login or collection consent is required"},
        {"exit 1 with a diagnostic",
         Json::object({{"command", "*"}, {"exit", 1}, {"stderr", "  Network unreachable\n"}}), "submission",
         "Globus CLI command failed with exit code 1: Network unreachable"},
        {"exit 1 with a secret in the diagnostic",
         Json::object({{"command", "*"}, {"exit", 1}, {"stderr", "refused: password=hunter2hunter2"}}),
         "submission", "Globus CLI command failed with exit code 1: refused: password=[REDACTED]"},
        {"exit 2 without a diagnostic", Json::object({{"command", "*"}, {"exit", 2}}), "submission",
         "Globus CLI command failed with exit code 2: no diagnostic"},
        {"exit 3 with 5000 characters", Json::object({{"command", "*"}, {"exit", 3}, {"stderr", long_diagnostic}}),
         "submission", "Globus CLI command failed with exit code 3: " + long_diagnostic.substr(0, 1000)},
        {"exit 1 on --version, readiness", Json::object({{"command", "--version"}, {"exit", 1}, {"stderr", "old"}}),
         "readiness", "Globus CLI command failed with exit code 1: old"},
        {"malformed JSON", Json::object({{"command", "task-show"}, {"malformed", true}}), "task",
         "Globus CLI returned invalid JSON"},
        {"oversized output (5 MiB, exit 0)", Json::object({{"command", "*"}, {"output_bytes", 5 * 1048576}}),
         "submission", "Globus CLI output exceeded the safety limit"},
        {"invalid UTF-8", Json::object({{"command", "*"}, {"invalid_utf8", true}}), "submission",
         "Globus CLI returned invalid UTF-8"},
        {"submission id that is no UUID",
         Json::object({{"command", "generate-submission-id"}, {"exit", 0}, {"stdout", "not-a-uuid\n"}}),
         "submission", "Globus CLI returned an invalid submission ID"},
        {"transfer answer that is no object", Json::object({{"command", "transfer"}, {"exit", 0}, {"stdout", "[1]"}}),
         "transfer", "Globus submission response is not an object"},
        {"task answer that is no object", Json::object({{"command", "task-show"}, {"exit", 0}, {"stdout", "[]"}}),
         "task", "Globus task response is not an object"},
        {"successful transfers not a list",
         Json::object({{"command", "successful-transfers"}, {"exit", 0}, {"stdout", R"({"DATA": 5})"}}),
         "successes", "Globus successful-transfer response is invalid"},
        {"successful transfer that is no object",
         Json::object({{"command", "successful-transfers"}, {"exit", 0}, {"stdout", "[1]"}}), "successes",
         "Globus successful-transfer item is invalid"},
        {"a command that hangs", Json::object({{"command", "*"}, {"sleep", 30}}), "submission",
         "Globus CLI command timed out"},
    };
    std::cout << "| failure mode | text the user sees |\n|---|---|\n";
    for (const Case& c : cases) {
        // The fault of the row before must go first. Many rows use the "*" command, and one left
        // in place could answer for the command the next row means to test.
        fake.clear_faults();
        fake.add_fault(c.fault);
        // Only the hanging row gets a one-second limit, far below the 30 seconds the fake sleeps,
        // so the timeout is certain and the test stays quick. The row is recognised by its label,
        // so renaming it there means renaming it here.
        const GlobusCliClient cli = client(c.mode == "a command that hangs" ? 1.0 : 30.0);
        std::string shown;
        if (c.operation == "readiness") {
            const GlobusCliReadiness report = cli.readiness();
            // A program that was found counts as available even when its --version or whoami call
            // fails. Only `authenticated` turns false, and the path stays filled in.
            EXPECT_TRUE(report.available) << c.mode;
            EXPECT_FALSE(report.authenticated) << c.mode;
            EXPECT_EQ(report.executable, fs::canonical(fake.executable()).string()) << c.mode;
            shown = report.message;
        } else {
            // Exactly one of these conditions holds for each row that is not a readiness row. An
            // operation name that matches none would call nothing and show up as "no error".
            shown = message_of([&] {
                if (c.operation == "submission") cli.get_submission_id();
                if (c.operation == "transfer") cli.submit_transfer(document(item()));
                if (c.operation == "task") cli.get_task(TASK);
                if (c.operation == "successes") cli.successful_transfers(TASK);
            });
        }
        EXPECT_EQ(shown, c.shown) << c.mode;
        // The table cuts texts at 120 characters to stay readable. The comparison above uses the
        // full text, so the cut hides no mismatch.
        std::cout << "| " << c.mode << " | " << shown.substr(0, 120) << (shown.size() > 120 ? "…" : "") << " |\n";
    }
}

// Puts secrets and settings into this process's own environment, runs readiness, and then reads
// from the fake's call log what the child process really received.
TEST_F(GlobusClient, TheCliSeesTheSanitisedEnvironmentAndNeverPrompts) {
    ::setenv("GLOBUS_CLI_ACCESS_TOKEN", "AgSecretToken", 1);
    ::setenv("QUVELA_LAUNCH_TOKEN", "launch-token-of-this-run", 1);
    ::setenv("MY_CLIENT_SECRET", "s3cr3t", 1);
    ::setenv("SSH_AUTH_SOCK", "/tmp/agent.sock", 1);
    ::setenv("GLOBUS_CLI_INTERACTIVE", "1", 1);
    ::setenv("QUVELA_GLOBUS_PLAIN", "kept", 1);
    const GlobusCliReadiness report = client().readiness();
    // Removed before the first assertion, because a failing ASSERT leaves the test at once and
    // would otherwise leave these variables set for the tests that follow in the same process.
    for (const char* name : {"GLOBUS_CLI_ACCESS_TOKEN", "QUVELA_LAUNCH_TOKEN", "MY_CLIENT_SECRET", "SSH_AUTH_SOCK",
                             "GLOBUS_CLI_INTERACTIVE", "QUVELA_GLOBUS_PLAIN"})
        ::unsetenv(name);
    ASSERT_TRUE(report.authenticated) << report.message;
    EXPECT_EQ(report.version, "Installed version:  3.33.0 (fake)");
    EXPECT_EQ(report.identity, "researcher@example.org");
    EXPECT_EQ(report.message, "Existing Globus CLI session is ready.");
    const std::vector<Json> calls = fake.calls();
    // Readiness takes two commands, the version first and then the login. This is an ASSERT
    // because both entries are indexed below.
    ASSERT_EQ(calls.size(), 2u);
    for (const Json& call : calls) {
        const Json& env = call.at("env");
        EXPECT_FALSE(env.contains("GLOBUS_CLI_ACCESS_TOKEN"));
        EXPECT_FALSE(env.contains("QUVELA_LAUNCH_TOKEN"));
        EXPECT_FALSE(env.contains("MY_CLIENT_SECRET"));
        EXPECT_FALSE(env.contains("SSH_AUTH_SOCK"));
        // This variable is overwritten, not just dropped: the parent's "1" must arrive as "0", or
        // the CLI could stop and wait for an answer.
        EXPECT_EQ(env.at("GLOBUS_CLI_INTERACTIVE"), Json("0"));
        // Shows that the filter does not go by the QUVELA_ prefix alone: the launch token with the
        // same prefix is gone, while this harmless value passes through.
        EXPECT_EQ(env.at("QUVELA_GLOBUS_PLAIN"), Json("kept"));
        // Searches the whole logged call as text, so the token would also be noticed in the
        // arguments or under another variable's name.
        EXPECT_EQ(write_json(call).find("AgSecretToken"), std::string::npos);
    }
    EXPECT_EQ(calls[0].at("argv"), Json::array({"--version"}));
    EXPECT_EQ(calls[1].at("argv"), Json::array({"whoami"}));
}

// Lays out a program on the search path, a fallback, a link to that fallback and a file without
// execute permission, then asks for names and paths in turn. Results are compared as canonical
// paths.
TEST_F(GlobusClient, FindingTheExecutable) {
    // An existing but empty folder serves as the search path, so a Globus CLI installed on the
    // test machine cannot be picked up by accident.
    const fs::path empty_path = dir.path() / "empty-bin";
    fs::create_directories(empty_path);
    const fs::path on_path = dir.path() / "path-bin";
    fake.install(on_path / "globus");
    fake.install(on_path / "other-globus");
    const fs::path fallback = dir.path() / "fallback" / "globus";
    fake.install(fallback);
    const fs::path link = dir.path() / "link" / "globus";
    fs::create_directories(link.parent_path());
    fs::create_symlink(fallback, link);
    const fs::path not_executable = dir.path() / "plain" / "globus";
    fs::create_directories(not_executable.parent_path());
    // Mode 0644 has no execute bit. The file exists and looks like a script, so only a check of
    // its permission can rule it out.
    files::write_atomic(not_executable, "#!/bin/sh\n", {.mode = 0644, .sync = false});

    auto found = [&](std::string name, std::string path, std::vector<fs::path> fallbacks) {
        GlobusCliClient::Settings settings;
        settings.executable = std::move(name);
        settings.search_path = std::move(path);
        settings.fallback_executables = std::move(fallbacks);
        return GlobusCliClient(settings).find_executable();
    };
    // The search path wins over a fallback that would also have worked.
    EXPECT_EQ(found("globus", on_path.string(), {fallback}), fs::canonical(on_path / "globus"));
    // Fallbacks are tried in order: the first lacks execute permission, the second does not exist,
    // and the third is a link, which is reported as the file it points to.
    EXPECT_EQ(found("globus", empty_path.string(), {not_executable, dir.path() / "none", link}), fallback);
    // Fallbacks stand in for the name "globus" only. Another name that is not on the search path
    // gives nothing, even though a working fallback is listed.
    EXPECT_EQ(found("other-globus", empty_path.string(), {fallback}), std::nullopt);
    EXPECT_EQ(found("other-globus", on_path.string(), {}), fs::canonical(on_path / "other-globus"));
    EXPECT_EQ(found(link.string(), empty_path.string(), {}), fallback);
    // An explicit path is taken at its word: when that file cannot be executed, neither the search
    // path nor the fallback replaces it.
    EXPECT_EQ(found(not_executable.string(), on_path.string(), {fallback}), std::nullopt);

    // Nothing anywhere: readiness says so, and every operation refuses.
    GlobusCliClient::Settings settings;
    // Both places have to be overridden. With just one of them set, a real installation could
    // still be found through the other.
    settings.search_path = empty_path.string();
    settings.fallback_executables = std::vector<fs::path>{dir.path() / "none"};
    const GlobusCliClient absent(settings);
    const GlobusCliReadiness report = absent.readiness();
    EXPECT_FALSE(report.available);
    EXPECT_FALSE(report.authenticated);
    EXPECT_EQ(report.executable, std::nullopt);
    EXPECT_EQ(report.message, "Install the optional Globus CLI to enable this transport.");
    // All four texts are gathered before the loop starts. The transfer document is a valid one, so
    // its refusal can only come from the absent program.
    for (const std::string& text :
         {message_of([&] { absent.get_submission_id(); }), message_of([&] { absent.get_task(TASK); }),
          message_of([&] { absent.successful_transfers(TASK); }),
          message_of([&] { absent.submit_transfer(document(item())); })})
        EXPECT_EQ(text, "Globus CLI is not installed");

    // The defaults, in order: the home's .local/bin first.
    const std::vector<fs::path> defaults = default_globus_fallbacks();
    ASSERT_GE(defaults.size(), 3u);
    EXPECT_EQ(defaults[0], fs::path(::getenv("HOME")) / ".local/bin/globus");
    EXPECT_EQ(defaults[1], "/opt/homebrew/bin/globus");
    EXPECT_EQ(defaults[2], "/usr/local/bin/globus");
}

// Checks first the documents that are turned away without starting the CLI, then the exact
// arguments of accepted transfers, and last the task queries. The order matters, since the empty
// call log is asserted before the first accepted submission.
TEST_F(GlobusClient, TransferCommandLinesAndRefusedDocuments) {
    const GlobusCliClient cli = client();
    // Each collection ties a UUID and a path prefix to a local folder. This test writes no file
    // into the source folder, which is what makes the task fail further down.
    fake.add_collection(Uuid::parse_or_throw("11111111-1111-4111-8111-111111111111"), dir.path() / "hpc", "/hpc");
    fake.add_collection(Uuid::parse_or_throw("22222222-2222-4222-8222-222222222222"), dir.path() / "local",
                        "/incoming");
    // Each row spoils one aspect of the valid document. "recursive" has to be the boolean false,
    // so true, a missing key and the number 0 are refused alike. A ".." component is refused
    // outright, not resolved.
    const std::vector<std::pair<Json, std::string>> refused = {
        {document(item()).with("DATA", Json::array({item(), item()})), "Globus CLI adapter requires one transfer item"},
        {document(item()).with("DATA", Json::array()), "Globus CLI adapter requires one transfer item"},
        {document(item("/hpc/x", Json(true))), "Globus CLI adapter only accepts one file"},
        {document(item("/hpc/x", Json())), "Globus CLI adapter only accepts one file"},
        {document(item("/hpc/x", Json(0))), "Globus CLI adapter only accepts one file"},
        {document(item("relative/out.csv")), "Globus transfer document is invalid"},
        {document(item("/hpc/../etc/passwd")), "Globus transfer document is invalid"},
        {document(item()).with("submission_id", Json("nope")), "Globus transfer document is invalid"},
        {document(item().with("external_checksum", Json("abc"))), "Globus external checksum is invalid"},
    };
    for (const auto& [doc, message] : refused) EXPECT_EQ(message_of([&] { cli.submit_transfer(doc); }), message);
    EXPECT_TRUE(fake.calls().empty()) << "refused before the CLI was started";

    const Json answer = cli.submit_transfer(document(item()));
    EXPECT_EQ(answer.at("code"), Json("Accepted"));
    // The same submission ID again, this time without encryption. The CLI is started a second
    // time, giving two transfer calls, but the service still holds one task.
    cli.submit_transfer(document(item(), false));
    const std::vector<Json> calls = fake.calls_of("transfer");
    ASSERT_EQ(calls.size(), 2u);
    // Compared with the document, the destination path is normalised, sync level 3 has become
    // "checksum" and the checksum is in lower case. The order is fixed too, since the whole array
    // is compared.
    const Json expected = Json::array({"transfer", "11111111-1111-4111-8111-111111111111:/hpc/run/out.csv",
                                       "22222222-2222-4222-8222-222222222222:/incoming/a/out.csv", "--no-recursive",
                                       "--submission-id", "6c0d2b8e-2f39-4b35-8ac6-2f7df1f7c7a1", "--sync-level",
                                       "checksum", "--verify-checksum", "--external-checksum", std::string(64, 'a'),
                                       "--checksum-algorithm", "SHA256", "--notify", "off", "--encrypt-data",
                                       "--format", "json"});
    EXPECT_EQ(calls[0].at("argv"), expected);
    JsonArray plain = expected.as_array();
    // Index 15 is "--encrypt-data", counting "transfer" as 0. Turning encryption off just drops
    // the flag and leaves every other argument in place.
    plain.erase(plain.begin() + 15);
    EXPECT_EQ(calls[1].at("argv"), Json(plain));

    // A repeated submission id is the same task at the service.
    EXPECT_EQ(fake.task_count(), 1u);
    const std::string task = answer.at("task_id").as_string();
    // No file at the source: the service fails the task.
    EXPECT_EQ(cli.get_task(task).at("status"), Json("FAILED"));
    // Calls pile up in the log, so back() picks the one made by the query just before.
    EXPECT_EQ(fake.calls_of("task", "show").back().at("argv"), Json::array({"task", "show", task, "--format", "json"}));
    EXPECT_EQ(cli.successful_transfers(task).size(), 0u);
    EXPECT_EQ(fake.calls_of("task", "show").back().at("argv"),
              Json::array({"task", "show", task, "--successful-transfers", "--format", "json"}));
    // A UUID in text form has 36 characters: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(cli.get_submission_id().size(), 36u);

    // A task the service does not know, and an id that is no UUID.
    EXPECT_THROW(cli.get_task("00000000-0000-4000-8000-000000000000"), GlobusTaskNotFoundError);
    // A malformed ID is the caller's mistake and gives ValueError, while a well-formed ID the
    // service does not know has its own error type, so callers can tell the two apart.
    EXPECT_THROW(cli.get_task("not-a-task"), ValueError);
}

TEST(GlobusClientLimits, MustBePositive) {
    // Zero and a negative timeout are tried with a valid output limit, then a zero output limit
    // with a valid timeout, so each limit is shown to be checked by itself.
    for (auto [timeout, output] : {std::pair{0.0, 1L}, std::pair{-1.0, 1L}, std::pair{1.0, 0L}}) {
        GlobusCliClient::Settings settings;
        settings.timeout_seconds = timeout;
        settings.output_limit_bytes = output;
        // The constructor itself throws, so a client with unusable limits never exists and no
        // operation has to check them again.
        EXPECT_EQ(error_text([&] { GlobusCliClient{settings}; }), "ValueError: Globus CLI limits must be positive");
    }
}

}  // namespace
}  // namespace quvela::compute::globus
