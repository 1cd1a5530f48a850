/*
 * Pins down what the SSH connection layer accepts, produces and reports, mostly as exact strings.
 * Connection rules are tried by reading small JSON records, while path, quoting and classification
 * functions are called directly. The last two tests go on to the runner, checking the local ssh
 * arguments made from a built record and the environment handed to the child process. No test
 * opens a connection or starts ssh, so the suite needs neither network nor keys.
 */
#include <gtest/gtest.h>

#include "compute/ssh/connection.hpp"
#include "compute/ssh/runner.hpp"
#include "support/error_text.hpp"
#include "support/read_outcome.hpp"

namespace quvela::compute::ssh {
namespace {

using testing::error_text;

// Gives "ok" when the record reads, else the failure's text, so accepted and refused input fit in
// one table.
std::string outcome(const std::string& json) { return testing::read_outcome<SshConnectionConfig>(json); }

// Both arguments are pasted in without JSON escaping: extra must be empty or start with a comma,
// and host must need no escapes. The fixed remote_root is valid, so a failing case fails for the
// field it sets.
std::string config_json(const std::string& extra, const std::string& host = "h1") {
    return R"({"host":")" + host + R"(","remote_root":"/scratch/runs")" + extra + "}";
}

// A complete Globus route to append to a record, hence the leading comma. The destination root
// "/data//x/" is deliberately not in normal form, so that a later test can show it is kept that
// way.
const std::string GLOBUS_ALL =
    R"(,"artifact_fetch_mode":"globus","globus_source_collection":"00000000-0000-4000-8000-000000000001",)"
    R"("globus_source_path_root":"/","globus_destination_collection":"00000000-0000-4000-8000-000000000002",)"
    R"("globus_destination_path_root":"/data//x/","globus_destination_filesystem_root":"/srv/artifacts")";

TEST(SshConnectionConfig, FieldAndRecordRules) {
    struct Case {
        std::string json;
        std::string expected;  // "ok" or a fragment of the failure
    };
    // Many rows sit in pairs on either side of a limit: 253 and 254 characters of host, "$HOME"
    // and "${HOME}", a complete Globus route and an incomplete one. Backslashes in the raw strings
    // belong to JSON, so a\"b reads as a"b and a\nb holds a real line break. A remote_root of "/"
    // stops at the field's minimum length of 2, while "//" is long enough and gets as far as the
    // root rule.
    const std::vector<Case> cases = {
        {config_json(""), "ok"},
        {config_json("", "-oProxyCommand=x"), "host must be an OpenSSH host alias, DNS name, or IPv4 address"},
        {config_json("", "u@h"), "host must be an OpenSSH host alias"},
        {config_json("", "::1"), "host must be an OpenSSH host alias"},
        {config_json("", std::string(253, 'a')), "ok"},
        {config_json("", std::string(254, 'a')), "at most 253"},
        {config_json(R"(,"user":"u1")"), "ok"},
        {config_json(R"(,"user":"u 1")"), "SSH user contains unsupported characters"},
        {config_json(R"(,"port":0)"), "greater than or equal to 1"},
        {config_json(R"(,"port":65536)"), "less than or equal to 65535"},
        {config_json(R"(,"proxy_jump":"bastion.example")"), "ok"},
        {config_json(R"(,"proxy_jump":"a b")"), "ProxyJump must be a configured OpenSSH host alias"},
        {config_json(R"(,"known_hosts_file":"~/.ssh/known_hosts")"), "ok"},
        {config_json(R"(,"known_hosts_file":"relative/known_hosts")"), "known_hosts_file must be absolute"},
        {config_json(R"(,"known_hosts_file":"/keys dir/known%hosts")"), "ok"},
        {config_json(R"(,"known_hosts_file":"/keys/a\"b")"),
         "known_hosts_file must not contain quotes, backslashes, line breaks or '${'"},
        {config_json(R"(,"known_hosts_file":"/keys/it's")"),
         "known_hosts_file must not contain quotes, backslashes, line breaks or '${'"},
        {config_json(R"(,"known_hosts_file":"/keys/a\\b")"),
         "known_hosts_file must not contain quotes, backslashes, line breaks or '${'"},
        {config_json(R"(,"known_hosts_file":"/keys/a\nb")"),
         "known_hosts_file must not contain quotes, backslashes, line breaks or '${'"},
        {config_json(R"(,"known_hosts_file":"/keys/${HOME}")"),
         "known_hosts_file must not contain quotes, backslashes, line breaks or '${'"},
        {config_json(R"(,"known_hosts_file":"/keys/$HOME")"), "ok"},
        {config_json(GLOBUS_ALL), "ok"},
        {config_json(R"(,"artifact_fetch_mode":"globus")"),
         "Globus artifact fetch requires source/destination collections, collection path roots, and a local "
         "filesystem root"},
        {config_json(R"(,"globus_source_path_root":"/x")"),
         "Globus mapping fields require artifact_fetch_mode='globus'"},
        {config_json(R"(,"artifact_fetch_mode":"globus","globus_source_collection":"00000000-0000-4000-8000-000000000001",)"
                     R"("globus_source_path_root":"/","globus_destination_collection":"00000000-0000-4000-8000-000000000001",)"
                     R"("globus_destination_path_root":"/d","globus_destination_filesystem_root":"/srv")"),
         "Globus source and destination collections must differ"},
        {config_json(R"(,"artifact_fetch_mode":"globus","globus_source_collection":"00000000-0000-4000-8000-000000000001",)"
                     R"("globus_source_path_root":"/a/../b","globus_destination_collection":"00000000-0000-4000-8000-000000000002",)"
                     R"("globus_destination_path_root":"/d","globus_destination_filesystem_root":"/srv")"),
         "remote path must be normalized and cannot contain traversal"},
        {config_json(R"(,"artifact_fetch_mode":"globus","globus_source_collection":"00000000-0000-4000-8000-000000000001",)"
                     R"("globus_source_path_root":"/","globus_destination_collection":"00000000-0000-4000-8000-000000000002",)"
                     R"("globus_destination_path_root":"/d","globus_destination_filesystem_root":"srv")"),
         "Globus destination filesystem root must be absolute"},
        {R"({"host":"h1","remote_root":"/"})", "at least 2"},
        {R"({"host":"h1","remote_root":"//"})", "remote root cannot be filesystem root"},
        {R"({"host":"h1","remote_root":"/scratch/../etc"})", "cannot contain traversal"},
        {R"({"host":"h1","remote_root":"/scratch/runs","surprise":1})", "Extra inputs are not permitted"},
    };
    for (const auto& c : cases) {
        std::string got = outcome(c.json);
        // Success must equal "ok" exactly; a search for the fragment could also find those two
        // letters inside a failure's text. Failures are matched by fragment, which leaves the
        // surrounding wording free to change.
        if (c.expected == "ok")
            EXPECT_EQ(got, "ok") << c.json;
        else
            EXPECT_NE(got.find(c.expected), std::string::npos) << c.json << " gave: " << got;
    }
}

// Separates the two treatments of paths: remote_root is rewritten when read, but the collection
// roots are only checked.
TEST(SshConnectionConfig, KeepsNormalisedRootAndGlobusRootsAsWritten) {
    auto config = domain::read_text<SshConnectionConfig>(
        R"({"host":"h1","remote_root":"/scratch/./runs//")" + GLOBUS_ALL + "}");
    // "." and the empty parts are dropped, leaving "scratch" and "runs".
    EXPECT_EQ(config.remote_root, "/scratch/runs");
    // Validation would return "/data/x" for this value, so equality with the original shows that
    // its result was not stored.
    EXPECT_EQ(config.globus_destination_path_root, "/data//x/");
    EXPECT_EQ(config.globus_source_path_root, "/");
    // Neither field is in the JSON, so these are the record's defaults after reading.
    EXPECT_EQ(config.port, 22);
    EXPECT_EQ(config.connect_timeout_seconds, 15);
    // A default block, with no route set, still lists all seven names: unset fields are written as
    // null and not left out. The keys are expected in alphabetical order, not in the order the
    // fields are declared.
    SshTransferProfileFields fields;
    EXPECT_EQ(write_json(fields.transfer_connection_values()),
              R"({"artifact_fetch_mode":"ssh","globus_destination_collection":null,"globus_destination_filesystem_root":null,)"
              R"("globus_destination_path_root":null,"globus_source_collection":null,"globus_source_path_root":null,"transfer_mode":"sftp"})");
}

TEST(RemotePaths, ValidationNormalisationAndChildren) {
    // Split at "/", this gives "scratch", "", "runs", ".", "a" and ""; three parts remain.
    EXPECT_EQ(validate_remote_path("/scratch//runs/./a/"), "/scratch/runs/a");
    EXPECT_EQ(validate_remote_path("/", true), "/");
    // Nothing remains after the split, so the result is the root, which is valid only because the
    // second argument allows it. The next case leaves that argument at its default and is refused.
    EXPECT_EQ(validate_remote_path("//./", true), "/");
    EXPECT_EQ(error_text([] { validate_remote_path("/./"); }),
              "UnsafeRemotePathError: remote root cannot be filesystem root");
    EXPECT_EQ(error_text([] { validate_remote_path("scratch"); }),
              "UnsafeRemotePathError: remote paths must be absolute and contain only letters, numbers, '.', '_', "
              "'-', and '/'");
    // The first 40 characters end just after "must", enough to tell this refusal from the
    // traversal and root ones.
    EXPECT_EQ(error_text([] { validate_remote_path("/a b"); }).substr(0, 40),
              "UnsafeRemotePathError: remote paths must");
    EXPECT_EQ(error_text([] { validate_remote_path("/a/../b"); }),
              "UnsafeRemotePathError: remote path must be normalized and cannot contain traversal");
    // The root is normalised before the names are added, so its extra slashes don't reach the
    // result.
    EXPECT_EQ(remote_child("/r//", {"a", "b.txt"}), "/r/a/b.txt");
    // The last entry is one accented letter as two UTF-8 bytes, neither of them in the ASCII set.
    // "a/b" would be valid as a path but not as a single component.
    for (std::string bad : {"", ".", "..", "a/b", "a b", "\xc3\xa9"})
        EXPECT_EQ(error_text([&] { remote_child("/r", {bad}); }),
                  "UnsafeRemotePathError: unsafe remote path component: '" + bad + "'");
    // A handler for ValueError therefore catches path errors too, whereas one for SshError does
    // not.
    EXPECT_TRUE(dynamic_cast<const ValueError*>(std::make_unique<UnsafeRemotePathError>("x").get()));
}

TEST(QuoteRemoteArgv, QuotesEachWordForAPosixShell) {
    // The trailing slash of the directory goes in normalisation, and no word here needs quotes.
    EXPECT_EQ(quote_remote_argv({"find", ".", "-type", "f", "-print"}, std::string("/scratch/runs/a/")),
              "cd /scratch/runs/a && exec find . -type f -print");
    // Covers each branch of the quoting: an empty word, an embedded single quote, a line break
    // kept as it is, and expansions made literal by quotes. The last word holds every punctuation
    // mark that may stay bare, so dropping one from the set fails this line.
    EXPECT_EQ(quote_remote_argv({"echo", "", "it's", "a\nb", "$(id)", "*", "%+,-./:=@_"}),
              "exec echo '' 'it'\"'\"'s' 'a\nb' '$(id)' '*' %+,-./:=@_");
    EXPECT_EQ(error_text([] { quote_remote_argv({}); }), "ValueError: remote command cannot be empty");
    // The explicit length of 3 keeps the NUL inside the string; built from the literal alone it
    // would end at "c" and pass. It is the third word, reported as argument 2.
    EXPECT_EQ(error_text([] { quote_remote_argv({"a", "b", std::string("c\0d", 3)}); }),
              "ValueError: remote command argument 2 contains unsupported control character U+0000");
    // The working directory obeys the same path rules, so it fails with the path error kind and
    // not a plain ValueError.
    EXPECT_EQ(error_text([] { quote_remote_argv({"a"}, std::string("/tmp/../etc")); }),
              "UnsafeRemotePathError: remote path must be normalized and cannot contain traversal");
}

TEST(HostKeys, ClassificationAndAuditEvents) {
    struct Case {
        std::string stderr_text;
        std::optional<HostKeyState> expected;
    };
    // The "Offending" and "has changed" rows also contain text that alone means unknown, so they
    // fail if the two tests in the classifier change places. The last two rows are ordinary login
    // and network failures, which must not be reported as key trouble.
    const std::vector<Case> cases = {
        {"No ED25519 host key is known for [127.0.0.1]:2222 and you have requested strict checking.\r\nHost key "
         "verification failed.\r\n",
         HostKeyState::unknown},
        {"Host key verification failed.", HostKeyState::unknown},
        {"No ECDSA host key is known for x", HostKeyState::unknown},
        {"@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @", HostKeyState::changed},
        {"Offending ED25519 key in /k:1\r\nHost key verification failed.", HostKeyState::changed},
        {"Host key for [127.0.0.1]:2 has changed and you have requested strict checking.", HostKeyState::changed},
        {"quvtest@127.0.0.1: Permission denied (publickey).", std::nullopt},
        {"ssh: connect to host 127.0.0.1 port 1: Connection refused", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_ssh_host_key_failure(c.stderr_text), c.expected) << c.stderr_text;
    // ssh uses 255 for its own errors and otherwise passes on the remote command's status. With
    // status 1 the same words came from the remote command, so they are not taken as a refusal.
    EXPECT_EQ(host_key_refusal(255, "Host key verification failed."), HostKeyState::unknown);
    EXPECT_EQ(host_key_refusal(1, "Host key verification failed."), std::nullopt);

    // In this format the keys are expected in the order the event lists them, unlike the
    // alphabetical order expected of the default format above. Of the three states, verified alone
    // is not blocking.
    EXPECT_EQ(write_json(ssh_host_key_audit_event(HostKeyState::verified), JsonFormat::compact_utf8()),
              R"({"event":"ssh_host_key_verification","outcome":"verified","blocking":false,)"
              R"("message":"OpenSSH verified the destination host key using strict checking."})");
    // The error's text tells the user what to do, while its audit event is a shorter record of
    // what happened; both depend on the state alone.
    SshHostKeyError changed(HostKeyState::changed);
    EXPECT_STREQ(changed.what(),
                 "SSH host key changed. Connection is blocked. Verify the new fingerprint with the site "
                 "administrator before updating known_hosts.");
    EXPECT_EQ(write_json(changed.audit_event(), JsonFormat::compact_utf8()),
              R"({"event":"ssh_host_key_verification","outcome":"changed","blocking":true,)"
              R"("message":"OpenSSH blocked a changed host key."})");
    EXPECT_EQ(write_json(SshHostKeyError(HostKeyState::unknown).audit_event(), JsonFormat::compact_utf8()),
              R"({"event":"ssh_host_key_verification","outcome":"unknown","blocking":true,)"
              R"("message":"OpenSSH blocked an untrusted first-use host key."})");
}

// The message is for display and is bounded; the error object keeps the complete output for
// callers that need it.
TEST(SshCommandError, DiagnosticIsTrimmedAndCut) {
    // Blanks and a newline strip down to nothing, which selects the fallback sentence.
    SshCommandError empty({"false"}, 1, "  \n");
    EXPECT_STREQ(empty.what(), "SSH command failed with exit code 1: remote command failed without diagnostic output");
    std::string long_text(5000, 'x');
    // Of 5000 characters, 1000 reach the message and all 5000 stay in stderr_text().
    SshCommandError cut({"x"}, 3, long_text);
    EXPECT_EQ(std::string(cut.what()), "SSH command failed with exit code 3: " + std::string(1000, 'x'));
    EXPECT_EQ(cut.stderr_text().size(), 5000u);
    EXPECT_EQ(cut.kind_name(), "SshCommandError");
}

TEST(OpenSshRunner, ConnectionArguments) {
    // Fields set by hand go through no checks, so each use below passes the record to
    // domain::build first, as a profile's connection would.
    SshConnectionConfig config;
    config.host = "h1";
    config.remote_root = "/r";
    OpenSshRunner runner;
    // The port and time-out are passed even at their defaults, and the target comes last, after
    // all options. With no known-hosts file or jump host set, their options are absent.
    EXPECT_EQ(runner.connection_arguments(domain::build(config)),
              (std::vector<std::string>{"-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o",
                                        "ConnectTimeout=15", "-p", "22", "h1"}));
    // The file name has a blank and a "%" to exercise both quoting layers: one "%" becomes two in
    // the direct option and four inside ProxyCommand. The "%h" and "%p" after -W stay single,
    // because ssh must replace them with the final host and port. User u1 and port 2200 belong to
    // the target and do not appear in the jump hop's command.
    config.user = "u1";
    config.known_hosts_file = "/k h/known%h";
    config.proxy_jump = "jump";
    config.port = 2200;
    // The file name quoted and its "%" doubled, as OpenSSH reads an option;
    // the jump hop a command of its own with the same checks, each "%" of
    // its words doubled once more for ProxyCommand's own expansion.
    EXPECT_EQ(runner.connection_arguments(domain::build(config)),
              (std::vector<std::string>{"-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o",
                                        "ConnectTimeout=15", "-o", "UserKnownHostsFile=\"/k h/known%%h\"", "-o",
                                        "ProxyCommand='ssh' '-o' 'StrictHostKeyChecking=yes' '-o' 'BatchMode=yes' "
                                        "'-o' 'ConnectTimeout=15' '-o' 'UserKnownHostsFile=\"/k h/known%%%%h\"' "
                                        "-W '[%h]:%p' 'jump'",
                                        "-p", "2200", "u1@h1"}));
}

TEST(SshChildEnvironment, KeepsOnlyWhatOpenSshNeeds) {
    // The base mixes variables ssh uses with the service's own settings and credentials.
    process::Environment base = {{"HOME", "/root"},
                                 {"PATH", "/usr/bin"},
                                 {"SSH_AUTH_SOCK", "/run/agent"},
                                 {"QUVELA_LAUNCH_TOKEN", "secret-token"},
                                 {"QUVELA_DATA_DIR", "/data"},
                                 {"AWS_SECRET_ACCESS_KEY", "x"},
                                 {"LANG", "C.UTF-8"}};
    // Only the first three names and LANG come through. The launch token, the data directory and
    // the access key must not reach the child process, so a variable added to the service's
    // environment should not be expected there.
    EXPECT_EQ(ssh_child_environment(base), (process::Environment{{"HOME", "/root"},
                                                                 {"PATH", "/usr/bin"},
                                                                 {"SSH_AUTH_SOCK", "/run/agent"},
                                                                 {"LANG", "C.UTF-8"}}));
}

}  // namespace
}  // namespace quvela::compute::ssh
