#include "support/cloud/aws_stand_in.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace quvela::cloud::testing {

namespace {
constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
}  // namespace

void SharedAws::set_settings(const Json& settings) const {
    // The file is replaced whole, so a reader never meets half of it. The flush to disk is skipped
    // because the settings need not outlive the test.
    files::write_atomic(dir / "settings.json", write_json(settings, JsonFormat::compact_utf8()), {.sync = false});
}

std::shared_ptr<TestClient> SharedAws::client() const {
    // An empty host and port match every name.
    return std::make_shared<TestClient>(
        ca.cert, std::vector<std::string>{"::" + server->host() + ":" + std::to_string(server->port())});
}

process::Options SharedAws::by_production_names(const std::string& program,
                                                const std::vector<std::string>& arguments) const {
    return in_host_map(*host_map, program, arguments, {{ca.cert, SYSTEM_CA_BUNDLE}});
}

void SharedAws::write_launcher(const std::filesystem::path& path, const std::filesystem::path& program) const {
    // The qualifier is needed: inside this member the plain name finds the member itself and not
    // the free function. The argument list is empty because the launcher adds its own.
    testing::write_launcher(path, by_production_names(program.string(), {}));
}

SharedAws& shared_aws() {
    // Declared before `aws` so that it is destroyed after it: the server's files live in here.
    static quvela::testing::TempDir dir;
    static SharedAws aws = [] {
        SharedAws made;
        made.ca = make_test_ca(dir.path() / "ca");
        // Port 443, where programs that know only the production names
        // connect (root, as the tests that use the mount namespace are).
        const std::string address = free_loopback_for_443();
        EXPECT_FALSE(address.empty()) << "no 127.0.0.N has port 443 free";
        std::string names = "IP:127.0.0.1,IP:" + address;
        std::vector<std::string> hosts;
        for (const char* region : {"us-east-1", "eu-west-1"}) {
            for (const char* service : {"s3", "batch", "logs"}) {
                const std::string host = std::string(service) + "." + region + ".amazonaws.com";
                names += ",DNS:" + host;
                hosts.push_back(host);
            }
            // The certificate can cover every one-label bucket with a wildcard, but the host map
            // gets whole names, so there only the worker's bucket is listed for each region.
            names += std::string(",DNS:*.s3.") + region + ".amazonaws.com";
            hosts.push_back(std::string(AWS_WORKER_BUCKET) + ".s3." + region + ".amazonaws.com");
        }
        // Where credentials are taken: STS (global and regional) and the
        // IAM Identity Center portal, and a region of the China partition.
        for (const char* host : {"sts.amazonaws.com", "sts.us-east-1.amazonaws.com", "sts.eu-west-1.amazonaws.com",
                                 "portal.sso.us-east-1.amazonaws.com", "portal.sso.eu-west-1.amazonaws.com",
                                 "sts.cn-north-1.amazonaws.com.cn", "batch.cn-north-1.amazonaws.com.cn",
                                 "portal.sso.cn-north-1.amazonaws.com.cn"}) {
            names += std::string(",DNS:") + host;
            hosts.push_back(host);
        }
        // Made only now, as the certificate must hold the finished list of names.
        const ServerCertificate certificate = make_server_certificate(made.ca, dir.path() / "ca", "aws", names);
        made.dir = dir.path() / "aws";
        made.server = std::make_unique<StandIn>("aws_service.py", made.dir, certificate, address, 443);
        made.host_map = std::make_unique<HostMap>(write_host_map(dir.path() / "etc", {{address, hosts}}));

        // The fake Batch runs the worker this build made, by the production names.
        const process::Options worker = made.by_production_names(QUVELA_CLOUD_ENTRYPOINT, {});
        JsonArray command = {Json(worker.executable)};
        for (const std::string& word : worker.arguments) command.emplace_back(word);
        https::Request request;
        request.method = "POST";
        request.url = made.server->url("/_batch/worker");
        request.body = write_json(Json::object({{"command", Json(std::move(command))},
                                                {"credentials_url", Json(made.server->url("/_batch/credentials/"))}}),
                                  JsonFormat::compact_utf8());
        // Goes through `made`, not shared_aws(): calling that here would re-enter the
        // initialisation of its own static, which is undefined. client() needs just the CA and the
        // server, both set above.
        made.client()->perform(request);
        return made;
    }();
    return aws;
}

Json run_s3_sdk(const Json& calls, const std::string& secret) {
    return run_s3_sdk_with(calls, AWS_TEST_ACCESS_KEY, secret, "");
}

Json run_s3_sdk_with(const Json& calls, const std::string& access_key, const std::string& secret,
                     const std::string& session_token) {
    const SharedAws& aws = shared_aws();
    // Stays empty: the two AWS files named below are never written, so the SDK finds no keys
    // there. It must live until node has ended.
    quvela::testing::TempDir home;
    const Json spec = Json::object({{"host", Json(aws.server->host())},
                                    {"port", Json(static_cast<std::int64_t>(aws.server->port()))},
                                    {"ca", Json(aws.ca.cert.string())},
                                    {"region", Json("us-east-1")},
                                    {"access_key", Json(access_key)},
                                    {"secret", Json(secret)},
                                    {"session_token", Json(session_token)},
                                    {"calls", calls}});
    process::Options options;
    options.executable = QUVELA_NODE;
    // The whole spec travels as one argument, which Linux normally limits to 128 KiB, so `calls`
    // cannot carry large bodies.
    options.arguments = {std::string(QUVELA_TEST_SUPPORT_CLOUD_DIR) + "/s3_sdk_client.js",
                         write_json(spec, JsonFormat::compact_utf8())};
    options.working_directory = QUVELA_TEST_SUPPORT_CLOUD_DIR;
    // No configuration of this machine's user reaches the SDK.
    options.environment = process::Environment{{"PATH", "/usr/bin:/bin"},
                                               {"HOME", home.path().string()},
                                               {"AWS_CONFIG_FILE", (home.path() / "config").string()},
                                               {"AWS_SHARED_CREDENTIALS_FILE", (home.path() / "credentials").string()},
                                               {"AWS_EC2_METADATA_DISABLED", "true"}};
    return run_json_client(std::move(options), "the SDK client", Json::array());
}

Json run_botocore_sign_ins(const Json& resolve, process::Environment variables) {
    const SharedAws& aws = shared_aws();
    process::Options options = aws.by_production_names(
        "/usr/bin/python3", {std::string(QUVELA_TEST_SUPPORT_CLOUD_DIR) + "/botocore_sign_ins.py",
                             write_json(Json::object({{"resolve", resolve}}), JsonFormat::compact_utf8())});
    // Names the test CA to botocore directly, whichever bundle it would choose by itself.
    variables.emplace_back("AWS_CA_BUNDLE", aws.ca.cert.string());
    // The end of botocore's chain asks the instance's metadata service.
    variables.emplace_back("AWS_EC2_METADATA_DISABLED", "true");
    // Replaces the environment as a whole, so HOME and whatever else botocore should see has to
    // come from the caller.
    options.environment = std::move(variables);
    return run_json_client(std::move(options), "botocore", Json::array());
}

process::Child start_aws_work(const compute::cloud::AwsBatchProfileConfig& profile, const Json& work,
                              const std::filesystem::path& dir) {
    const SharedAws& aws = shared_aws();
    // Also creates `dir` itself, which work.log needs.
    std::filesystem::create_directories(dir / "home");
    JsonObject spec{{"host", Json(aws.server->host())},
                    {"port", Json(static_cast<std::int64_t>(aws.server->port()))},
                    {"ca", Json(aws.ca.cert.string())},
                    {"home", Json((dir / "home").string())},
                    {"profile", domain::RecordIo<compute::cloud::AwsBatchProfileConfig>::to_json(profile)}};
    // Appended without a look for equal names, so `work` must not bring a host, port, ca, home or
    // profile of its own.
    for (const auto& member : work.as_object()) spec.push_back(member);
    process::Options options;
    options.executable = QUVELA_AWS_WORK_CHILD;
    options.arguments = {write_json(Json(spec), JsonFormat::compact_utf8())};
    options.environment = process::Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", (dir / "home").string()}};
    // A file, unlike a pipe, cannot fill up and block the child while the test is not reading, and
    // it remains after the child is killed.
    options.standard_output = process::Stream::file(dir / "work.log");
    options.standard_error = process::Stream::merged();
    // With a group of its own, the child can be killed together with any processes it started,
    // without touching the test.
    options.grouping = process::Grouping::process_group;
    return process::Child::spawn(options);
}

// Returned as data and not set in this process, so tests do not disturb each other, and no
// variable of the real environment is copied in.
compute::cloud::CredentialEnvironment aws_test_environment(const std::filesystem::path& home) {
    compute::cloud::CredentialEnvironment environment;
    environment.variables = {{"AWS_ACCESS_KEY_ID", AWS_TEST_ACCESS_KEY},
                             {"AWS_SECRET_ACCESS_KEY", AWS_TEST_SECRET},
                             {"HOME", home.string()},
                             {"PATH", "/usr/bin:/bin"}};
    return environment;
}

}  // namespace quvela::cloud::testing
