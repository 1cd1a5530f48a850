/*
 * Tests the worker mostly from outside: it is started as a process, and its exit status, its error
 * text and the objects it leaves in a directory store are compared. In the fixture, stage() writes
 * a bundle with its index, command_line() builds arguments that fit it, launch() runs the program
 * on that store and output() reads what was uploaded. Two tests stand apart: one compares the
 * worker's judgement of environment names with the control plane's, and the last runs the
 * production binary in an empty root.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "codec.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/redaction.hpp"
#include "portable/base64.hpp"
#include "stage.hpp"
#include "support/cloud/directory_store.hpp"
#include "support/temp_dir.hpp"

namespace quvela::worker {
namespace {


namespace fs = std::filesystem;

// The stage's path within the bucket, without scheme or bucket name. The object names below and
// the stage URIs are both built from it, so they stay in step.
constexpr const char* PREFIX = "quvela/stages/22222222-2222-4222-8222-222222222222";

// What a finished process left: its exit status and the full text of both output streams.
struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
};

// A stage in a directory store: `files` as the bundle, indexed.
class WorkerOnADirectoryStore : public ::testing::Test {
protected:
    // The order of these members matters: root is made from dir, and store from root.
    quvela::testing::TempDir dir;
    fs::path root = dir / "store";
    testing::DirectoryStore store{root, "bucket"};
    // Set by stage() and read by command_line(), so a test must stage first. Before that the
    // digest is empty.
    std::string manifest_sha;

    // Writes three things the worker compares: the object, its digest as metadata, and its entry
    // in stage.json. Paths go into the JSON without escaping, so a test must not use names with
    // quotes or backslashes. A file "a" holding "1" gets an entry with path "a", its digest and
    // size 1.
    void stage(std::initializer_list<std::pair<std::string, std::string>> files, bool index_manifest = true) {
        std::string entries;
        for (const auto& [path, content] : files) {
            const std::string name = std::string(PREFIX) + "/bundle/" + path;
            testing::write_whole(store.object(name), content);
            // The content goes through a scratch file because sha256_of_file reads from a path.
            testing::write_whole(dir / "sha-input", content);
            const std::string sha = sha256_of_file(dir / "sha-input");
            testing::write_whole(store.metadata(name), sha);
            if (path == "manifest.json") manifest_sha = sha;
            // Without index_manifest the object, its metadata and manifest_sha256 are still
            // written. Just the entry in "files" is left out, so that this is the single thing
            // wrong with the stage.
            if (path == "manifest.json" && !index_manifest) continue;
            entries += std::string(entries.empty() ? "" : ",") + R"({"path":")" + path + R"(","sha256":")" + sha +
                       R"(","size":)" + std::to_string(content.size()) + "}";
        }
        // Comes after the loop, which fills in the entries and manifest_sha.
        testing::write_whole(store.object(std::string(PREFIX) + "/stage.json"),
                             R"({"bundle_id":"x","files":[)" + entries + R"(],"manifest_sha256":")" + manifest_sha +
                                 R"(","schema_version":"1.0","stage_id":"y"})");
    }

    // TMPDIR points into the test's own directory, so that a test can look there for working
    // directories left behind. QUVELA_API_TOKEN is given to the worker on purpose, for the tests
    // to check that the command does not see it.
    Outcome launch(const std::vector<std::string>& arguments, const char* program = QUVELA_CLOUD_ENTRYPOINT_TESTING,
                   const process::Environment& extra = {}) {
        process::Options options;
        options.executable = program;
        options.arguments = arguments;
        options.standard_output = process::Stream::pipe();
        options.standard_error = process::Stream::pipe();
        options.environment = {{"PATH", "/usr/bin:/bin"},
                               {"QUVELA_TEST_STORE_ROOT", root.string()},
                               {"TMPDIR", dir.path().string()},
                               {"QUVELA_API_TOKEN", "must-not-reach-the-command"}};
        for (const auto& entry : extra) options.environment->push_back(entry);
        process::Limits limits;
        // A program that hangs is given up after a minute and does not hold up the tests.
        limits.time_limit = std::chrono::seconds(60);
        const process::Completed done = process::run(options, limits);
        return {done.exit_status, done.output, done.error};
    }
    // Takes manifest_sha as it is at the time of the call. The script runs under "sh -c" in the
    // bundle's working directory.
    std::vector<std::string> command_line(const std::string& script) {
        return {"--stage-uri", std::string("s3://bucket/") + PREFIX, "--manifest-sha256", manifest_sha, "--", "sh",
                "-c", script};
    }
    // Looks into the store itself, past the worker. No value means that nothing was uploaded under
    // that name.
    std::optional<std::string> output(const std::string& name) {
        return testing::read_whole(store.object(std::string(PREFIX) + "/outputs/" + name));
    }
};

// A shell script for the least successful run: one artifact and its manifest. printf adds no
// newline, so out.txt has exactly the 4 bytes "data", which the fixed size and digest describe.
// Changing the text means changing both.
const std::string WRITES_RESULT =
    "printf 'data' > out.txt && "
    "printf '{\"schema_version\":\"1.0\",\"status\":\"succeeded\",\"artifacts\":[{\"path\":\"out.txt\","
    "\"size_bytes\":4,\"sha256\":\"3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7\"}]}' "
    "> result-manifest.json";

// Follows one good run from the staged bundle to the uploaded files and their digest metadata,
// then repeats it through --encoded-argv.
TEST_F(WorkerOnADirectoryStore, ARunUploadsItsVerifiedOutputs) {
    stage({{"manifest.json", "{}"}, {"workflow/entrypoint.py", "print(1)"}});
    // The command sees the bundle in its working directory and no
    // credential-like variable.
    const Outcome done = launch(command_line("test -f workflow/entrypoint.py && test -z \"$QUVELA_API_TOKEN\" && " +
                                      WRITES_RESULT));
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(output("out.txt"), "data");
    EXPECT_TRUE(output("result-manifest.json").has_value());
    EXPECT_EQ(testing::read_whole(store.metadata(std::string(PREFIX) + "/outputs/out.txt")),
              "3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7");
    // The working directory went with the run.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("quvela-cloud-")) << entry.path();

    // The same run in the encoded form.
    fs::remove_all(root / "bucket" / PREFIX / "outputs");
    // The outputs of the first run were removed just before, so the file found below can only come
    // from this one.
    const Outcome encoded = launch({"--encoded-argv", encode_argv(command_line(WRITES_RESULT))});
    EXPECT_EQ(encoded.status, 0) << encoded.err;
    EXPECT_EQ(output("out.txt"), "data");
}

// What the identity chains read (a managed identity's header secret, a
// storage account's key or connection string, a shared-access URL, a key's
// passphrase) stays with the worker; the endpoint and account names, which
// grant nothing, reach the command.
TEST_F(WorkerOnADirectoryStore, TheCommandSeesNoIdentityVariable) {
    stage({{"manifest.json", "{}"}});
    const process::Environment identity = {{"IDENTITY_HEADER", "h"},
                                           {"AZURE_STORAGE_CONNECTION_STRING", "AccountKey=k"},
                                           {"AZURE_STORAGE_KEY", "k"},
                                           {"SAS_URL", "https://a/c?sig=s"},
                                           {"PASSPHRASE", "p"},
                                           {"IDENTITY_ENDPOINT", "http://127.0.0.1:9/token"},
                                           {"AZURE_STORAGE_ACCOUNT", "acct"}};
    // Builds one test for each variable, joined by "&&" in front of the script that writes the
    // result. If one fails, no result is written and the run does not end with 0. "${NAME+set}" is
    // empty only when the variable is unset, so a variable passed on with an empty value fails the
    // test too.
    std::string checks;
    for (const auto& [name, value] : identity)
        checks += name.ends_with("ENDPOINT") || name.ends_with("ACCOUNT") ? "test -n \"$" + name + "\" && "
                                                                            : "test -z \"${" + name + "+set}\" && ";
    const Outcome done = launch(command_line(checks + WRITES_RESULT), QUVELA_CLOUD_ENTRYPOINT_TESTING, identity);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(output("out.txt"), "data");
}

// A download may use a temporary name next to or derived from its target, and a bundle may hold a
// file or directory of just that name. The command itself checks that both contents arrived.
TEST_F(WorkerOnADirectoryStore, BundleFilesNamedLikeADownloadInProgressArriveIntact) {
    // 250 characters are a legal file name on common Linux file systems, whose limit is 255 bytes.
    // With "." before it and ".partial" after it the name would have 259 and could not be created.
    const std::string long_name(250, 'n');
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string check;  // the command's test of the working directory
    };
    // In the first two cases the look-alike is listed before the file it could collide with.
    const Case cases[] = {
        {"a file named as the next file's download",
         {{"manifest.json", "{}"}, {"data/.x.partial", "the bundle's own"}, {"data/x", "x itself"}},
         "test \"$(cat data/.x.partial)\" = \"the bundle's own\" && test \"$(cat data/x)\" = \"x itself\""},
        {"a directory named so",
         {{"manifest.json", "{}"}, {".x.partial/inner", "inner"}, {"x", "x itself"}},
         "test \"$(cat .x.partial/inner)\" = inner && test \"$(cat x)\" = \"x itself\""},
        {"a name too long to take the decoration", {{"manifest.json", "{}"}, {long_name, "long"}},
         "test \"$(cat " + long_name + ")\" = long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases use the same prefix, so the bundle and outputs of the case before are cleared
        // away. Otherwise an old out.txt could satisfy the check at the end.
        fs::remove_all(root);
        // Stages by hand, since stage() takes an initializer list and the cases hold vectors. This
        // index has no bundle_id or stage_id, and the worker is expected to accept it so.
        std::string entries;
        for (const auto& [path, content] : c.files) {
            const std::string name = std::string(PREFIX) + "/bundle/" + path;
            testing::write_whole(store.object(name), content);
            testing::write_whole(dir / "sha-input", content);
            const std::string sha = sha256_of_file(dir / "sha-input");
            testing::write_whole(store.metadata(name), sha);
            if (path == "manifest.json") manifest_sha = sha;
            entries += std::string(entries.empty() ? "" : ",") + R"({"path":")" + path + R"(","sha256":")" + sha +
                       R"(","size":)" + std::to_string(content.size()) + "}";
        }
        testing::write_whole(store.object(std::string(PREFIX) + "/stage.json"),
                             R"({"files":[)" + entries + R"(],"manifest_sha256":")" + manifest_sha +
                                 R"(","schema_version":"1.0"})");
        const Outcome done = launch(command_line(c.check + " && " + WRITES_RESULT));
        EXPECT_EQ(done.status, 0) << done.err;
        EXPECT_EQ(output("out.txt"), "data");
    }
    // Neither the working directory nor the downloads' stayed behind.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("quvela-cloud-")) << entry.path();
}

// One good stage serves all the cases, and the arguments or the command's own behaviour make the
// difference. The statuses fall into three groups: the command's own, 70 for a failure of the
// worker, and 2 for wrong usage.
TEST_F(WorkerOnADirectoryStore, ExitStatusesAndTheOneErrorLine) {
    stage({{"manifest.json", "{}"}});
    const std::string line = "Quvela cloud entrypoint failed (CloudStageError).\n";
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        int status;
        std::string err;  // exact, or "usage" for a usage message
    };
    const std::vector<Case> cases = {
        {"the command's own status", command_line("exit 3"), 3, ""},
        {"a command killed by signal 9", command_line("kill -9 $$"), 247, ""},
        {"no result manifest", command_line("true"), 70, line},
        {"a result that is not a success",
         command_line("printf '{\"schema_version\":\"1.0\",\"status\":\"failed\",\"artifacts\":[]}' > "
                      "result-manifest.json"),
         70, line},
        {"an artifact declared as the manifest",
         command_line("printf '{\"schema_version\":\"1.0\",\"status\":\"succeeded\",\"artifacts\":[{\"path\":"
                      "\"result-manifest.json\",\"size_bytes\":1,\"sha256\":\"" +
                      std::string(64, 'a') + "\"}]}' > result-manifest.json"),
         70, line},
        {"a symbolic artifact",
         command_line("printf 'data' > real && ln -s real out.txt && "
                      "printf '{\"schema_version\":\"1.0\",\"status\":\"succeeded\",\"artifacts\":[{\"path\":"
                      "\"out.txt\",\"size_bytes\":4,\"sha256\":\"3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3"
                      "bb23adc8b7\"}]}' > result-manifest.json"),
         70, line},
        {"another launch digest",
         {"--stage-uri", std::string("s3://bucket/") + PREFIX, "--manifest-sha256", std::string(64, 'b'), "--", "true"},
         70, line},
        {"an owner of 11 digits",
         {"--stage-uri", std::string("s3://bucket/") + PREFIX, "--manifest-sha256", manifest_sha,
          "--expected-bucket-owner", "12345678901", "--", "true"},
         70, line},
        {"an owner on a Cloud Storage stage",
         {"--stage-uri", std::string("gs://bucket/") + PREFIX, "--manifest-sha256", manifest_sha,
          "--expected-bucket-owner", "123456789012", "--", "true"},
         70, line},
        {"a store this build has no client for",
         {"--stage-uri", std::string("gs://bucket/") + PREFIX, "--manifest-sha256", manifest_sha, "--", "true"}, 70,
         "Quvela cloud entrypoint failed (ProviderClientUnavailable).\n"},
        {"an unknown scheme",
         {"--stage-uri", std::string("ftp://bucket/") + PREFIX, "--manifest-sha256", manifest_sha, "--", "true"}, 70,
         line},
        {"a prefix with a dot component",
         {"--stage-uri", "s3://bucket/quvela/./x", "--manifest-sha256", manifest_sha, "--", "true"}, 70, line},
        {"a command that cannot start",
         {"--stage-uri", std::string("s3://bucket/") + PREFIX, "--manifest-sha256", manifest_sha, "--",
          "no-such-program-here"},
         70, "Quvela cloud entrypoint failed (OSError).\n"},
        {"an encoded payload that is an object", {"--encoded-argv", base64url_unpadded("{\"a\":1}")}, 70, line},
        {"a payload with its padding", {"--encoded-argv", encode_argv({"a"}) + "="}, 70, line},
        {"a missing option", {"--stage-uri", "s3://bucket/p", "--", "true"}, 2, "usage"},
        {"three arguments after --encoded-argv", {"--encoded-argv", "a", "b"}, 2, "usage"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Outcome done = launch(test.arguments);
        EXPECT_EQ(done.status, test.status);
        // Usage errors are compared by their beginning alone, other error texts in full. For a
        // command that fails by itself the expected text is empty: the worker adds nothing to it.
        if (test.err == "usage")
            EXPECT_TRUE(done.err.starts_with("usage: quvela-cloud-entrypoint")) << done.err;
        else
            EXPECT_EQ(done.err, test.err);
        // Checked after each case on the shared store: a failed run must not leave a result
        // manifest, which would pass for a finished one.
        EXPECT_FALSE(output("result-manifest.json").has_value());
    }
}

// Each case breaks one link between the index, the metadata and the content, and the command must
// then not have been started at all.
TEST_F(WorkerOnADirectoryStore, AStageThatBreaksItsIndexRunsNothing) {
    struct Case {
        std::string name;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases = {
        {"no manifest.json entry", [this] { stage({{"manifest.json", "{}"}, {"a", "1"}}, false); }},
        {"a metadata digest that differs",
         [this] {
             // The content still matches the index here. The metadata alone states another digest.
             stage({{"manifest.json", "{}"}, {"a", "1"}});
             testing::write_whole(store.metadata(std::string(PREFIX) + "/bundle/a"), std::string(64, 'c'));
         }},
        {"content that differs from its index",
         [this] {
             // "2" is as long as "1", so the size in the index still fits and the metadata still
             // agrees with it. Only hashing the content can show the change.
             stage({{"manifest.json", "{}"}, {"a", "1"}});
             testing::write_whole(store.object(std::string(PREFIX) + "/bundle/a"), "2");
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Clears the store of the case before, so that its damage does not carry over.
        fs::remove_all(root);
        // Must run before command_line() below, because it calls stage(), which sets the digest
        // that command_line() reads.
        test.spoil();
        // The marker file has an absolute path outside the working directory, so it would remain
        // after the run if the command had started.
        const Outcome done = launch(command_line("touch " + (dir / "ran").string()));
        EXPECT_EQ(done.status, 70);
        EXPECT_EQ(done.err, "Quvela cloud entrypoint failed (CloudStageError).\n");
        EXPECT_FALSE(fs::exists(dir / "ran"));
    }
}

// One code point as UTF-8 text, the form in which the bytes of an environment name reach the
// check.
std::string utf8(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

// The worker keeps from its child exactly the variables the control plane
// keeps from its own: around every character that case mapping or
// stripping could turn into part of a name, and a spread of others.
TEST(WorkerEnvironment, JudgesKeysAsTheControlPlaneDoes) {
    // Some of these map to plain letters: U+212A (the Kelvin sign) becomes "k" in lower case, and
    // U+017F (the long s) becomes "S" in upper case. Others, such as U+00A0 and U+3000, are spaces
    // that a strip may remove.
    std::vector<char32_t> characters = {0x0130, 0x0131, 0x017F, 0x212A, 0x212B, 0x00DF, 0x0149, 0x01F0,
                                        0xFB00, 0xFB01, 0xFB05, 0xFB06, 0x1E96, 0x00A0, 0x0085, 0x1680,
                                        0x2000, 0x200A, 0x2028, 0x202F, 0x205F, 0x3000, 0xFF34, 0x0410};
    // A step of 97 gives about two thousand more characters from U+0080 up to below U+30000,
    // without testing each one.
    for (char32_t c = 0x80; c < 0x30000; c += 97) characters.push_back(c);
    for (char32_t c : characters) {
        // Surrogates are not characters and have no valid UTF-8 form.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string x = utf8(c);
        // The character stands for a letter, between two words or at the ends of a name. With
        // U+212A, "TO" + x + "EN" reads as "token" once it is put in lower case, but not when
        // compared byte by byte.
        for (const std::string& key : {"TO" + x + "EN", "KUBECONF" + x + "G", x + "SSH_AUTH_SOCK" + x,
                                       "SSH_AUTH_SOC" + x, "PASSWD" + x, x + "credential", "MY" + x + "PATH",
                                       "api" + x + "key", "s" + x + "cret", "PASSPHRAS" + x + "E",
                                       "IDENTITY_HEADE" + x, x + "storage_key", "SAS" + x + "URL",
                                       "connection" + x + "string"}) {
            // Neither answer is held to be right by itself: the two functions must agree. ASSERT
            // stops at the first difference, where EXPECT could report thousands, and the message
            // gives the code point in decimal with the key.
            ASSERT_EQ(sensitive_environment_key(key), quvela::is_sensitive_environment_key(key))
                << static_cast<unsigned>(c) << " in " << key;
        }
    }
}

// A binary that needed a shared library or any other file would fail to start here. After that,
// the two stages show that it gets as far as looking for credentials in such a root.
TEST_F(WorkerOnADirectoryStore, TheProgramRunsAloneInAnEmptyRoot) {
    // Static: nothing but the binary itself in the root it runs in.
    fs::create_directories(dir / "root");
    // This is the production binary, not the testing one that launch() uses, so it comes with its
    // real stores.
    fs::copy_file(QUVELA_CLOUD_ENTRYPOINT, dir / "root" / "entrypoint");
    fs::permissions(dir / "root" / "entrypoint", fs::perms::owner_all);
    process::Options options;
    // Runs through the chroot program, which is looked up in PATH. Those directories belong to the
    // host and not to the new root.
    options.executable = "chroot";
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    options.environment = process::Environment{std::pair<std::string, std::string>("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")};
    process::Limits limits;
    limits.time_limit = std::chrono::seconds(60);
    // An ASSERT, since without root each later check would fail for a reason that has nothing to
    // do with the program.
    ASSERT_EQ(::geteuid(), 0u) << "chroot needs root, as the tests run here and in CI";
    // --help returns before a stage URI is looked at, so this run tests only that the program
    // starts and can write.
    options.arguments = {(dir / "root").string(), "/entrypoint", "--help"};
    process::Completed done = process::run(options, limits);
    EXPECT_EQ(done.exit_status, 0) << done.error;
    EXPECT_NE(done.output.find("Execute a verified Quvela cloud stage"), std::string::npos);
    // S3's credential chain ends here without a source (its instance
    // metadata service never asked), and Cloud Storage's metadata server
    // is a closed loopback port.
    options.environment->emplace_back("AWS_EC2_METADATA_DISABLED", "true");
    options.environment->emplace_back("GCE_METADATA_HOST", "127.0.0.1:9");
    // Neither stage exists. The expected kinds are credential errors, so the run must end before
    // the stage would be missed, and before "true", which this root does not have, would be
    // started.
    const std::pair<const char*, const char*> stages[] = {
        {"gs://bucket/quvela/stages/x", "Quvela cloud entrypoint failed (DefaultCredentialsError).\n"},
        {"s3://bucket/quvela/stages/x", "Quvela cloud entrypoint failed (NoCredentialsError).\n"},
    };
    for (const auto& [uri, line] : stages) {
        SCOPED_TRACE(uri);
        // 64 letters "a" have the form of a SHA-256 digest, so the digest's form is not what makes
        // the run fail.
        options.arguments = {(dir / "root").string(), "/entrypoint", "--stage-uri", uri, "--manifest-sha256",
                             std::string(64, 'a'), "--", "true"};
        done = process::run(options, limits);
        EXPECT_EQ(done.exit_status, 70);
        EXPECT_EQ(done.error, line);
    }
}

}  // namespace
}  // namespace quvela::worker
