#include "support/cloud/gcp_stand_in.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "compute/cloud/gcp/clients.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/temp_dir.hpp"

namespace quvela::cloud::testing {

namespace fs = std::filesystem;
namespace gcp = compute::cloud::gcp;

namespace {

std::vector<std::string> production_names() {
    std::vector<std::string> names{"oauth2.googleapis.com",        "www.googleapis.com",
                                   "sts.googleapis.com",           "iamcredentials.googleapis.com",
                                   std::string(gcp::STORAGE_HOST), std::string(gcp::LOGGING_HOST)};
    for (const char* region : GCP_TEST_REGIONS) names.push_back(gcp::batch_host(region));
    return names;
}

std::string openssl_output(std::vector<std::string> arguments) {
    process::Options options;
    options.executable = "openssl";
    options.arguments = std::move(arguments);
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    process::Limits limits;
    limits.time_limit = std::chrono::seconds(60);
    const process::Completed done = process::run(options, limits);
    EXPECT_EQ(done.exit_status, 0) << done.error;
    return done.output;
}

RsaKeyPair make_key_pair(const fs::path& dir, const std::string& name) {
    const fs::path key = dir / (name + ".key");
    openssl_output({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key.string()});
    RsaKeyPair pair;
    pair.private_pem = files::read_file_if_exists(key).value_or("");
    pair.public_pem = openssl_output({"pkey", "-in", key.string(), "-pubout"});
    return pair;
}

quvela::testing::TempDir& gcp_dir() {
    static quvela::testing::TempDir dir;
    return dir;
}

}  // namespace

const RsaKeyPair& gcp_test_key(int which) {
    static const std::vector<RsaKeyPair> keys = [] {
        fs::create_directories(gcp_dir().path() / "keys");
        return std::vector<RsaKeyPair>{make_key_pair(gcp_dir().path() / "keys", "first"),
                                       make_key_pair(gcp_dir().path() / "keys", "second")};
    }();
    return keys.at(static_cast<std::size_t>(which));
}

void SharedGcp::set_settings(const Json& settings) const {
    files::write_atomic(dir / "settings.json", write_json(settings, JsonFormat::compact_utf8()), {.sync = false});
}

std::vector<Json> SharedGcp::tokens() const {
    std::vector<Json> out;
    const auto text = files::read_file_if_exists(dir / "tokens.jsonl");
    if (!text) return out;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(parse_json(line));
    return out;
}

void SharedGcp::clear_tokens() const {
    const fs::path log = dir / "tokens.jsonl";
    if (fs::exists(log)) fs::resize_file(log, 0);
}

std::shared_ptr<TestClient> SharedGcp::client() const {
    std::vector<std::string> connect_to;
    for (const auto& name : production_names()) connect_to.push_back(server->connect_to(name));
    return std::make_shared<TestClient>(ca.cert, connect_to);
}

Json SharedGcp::control(const std::string& path, const Json& body) const {
    https::Request request;
    request.method = "POST";
    request.url = server->url(path);
    request.body = write_json(body, JsonFormat::compact_utf8());
    return parse_json(client()->perform(request).body);
}

std::vector<Json> SharedGcp::exchanges() const {
    std::vector<Json> out;
    const auto text = files::read_file_if_exists(dir / "exchanges.jsonl");
    if (!text) return out;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(parse_json(line));
    return out;
}

void SharedGcp::clear_exchanges() const {
    const fs::path log = dir / "exchanges.jsonl";
    if (fs::exists(log)) fs::resize_file(log, 0);
}

std::string SharedGcp::subject_token_url(const std::string& format) const {
    return "http://" + metadata_host() + "/_idp/subject-token?format=" + format;
}

void SharedGcp::set_storage_settings(const Json& settings) const {
    files::write_atomic(dir / "gcs-settings.json", write_json(settings, JsonFormat::compact_utf8()), {.sync = false});
}

std::vector<Json> SharedGcp::storage_log() const {
    std::vector<Json> out;
    const auto text = files::read_file_if_exists(dir / "gcs.jsonl");
    if (!text) return out;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(parse_json(line));
    return out;
}

void SharedGcp::clear_storage_log() const {
    const fs::path log = dir / "gcs.jsonl";
    if (fs::exists(log)) fs::resize_file(log, 0);
}

process::Options SharedGcp::by_production_names(const std::string& program,
                                                const std::vector<std::string>& arguments) const {
    EXPECT_TRUE(host_map != nullptr) << "the Google stand-in has no port 443, so no program reaches it by its names";
    if (host_map) return in_host_map(*host_map, program, arguments, {{ca.cert, "/etc/ssl/certs/ca-certificates.crt"}});
    process::Options nothing;
    nothing.executable = "false";
    return nothing;
}

void SharedGcp::write_launcher(const fs::path& path, const fs::path& program) const {
    testing::write_launcher(path, by_production_names(program.string(), {}));
}

std::string SharedGcp::metadata_host() const {
    return server->host() + ":" + files::read_file_if_exists(dir / "metadata-port").value_or("0");
}

namespace {

fs::path gcs_key_file(const fs::path& home) { return home / "gcs-service-account.json"; }

// `argument` is the script's one argument: JSON text, or a string as itself.
Json run_node(const std::string& script, const Json& argument, const fs::path& home) {
    process::Options options;
    options.executable = QUVELA_NODE;
    options.arguments = {std::string(QUVELA_TEST_SUPPORT_CLOUD_DIR) + "/" + script,
                         argument.is_string() ? argument.as_string() : write_json(argument, JsonFormat::compact_utf8())};
    options.working_directory = QUVELA_TEST_SUPPORT_CLOUD_DIR;
    // No configuration of this machine's user reaches the library.
    options.environment = process::Environment{{"PATH", "/usr/bin:/bin"},
                                               {"HOME", home.string()},
                                               {"CLOUDSDK_CONFIG", (home / "gcloud").string()}};
    return run_json_client(std::move(options), script);
}

}  // namespace

compute::cloud::CredentialEnvironment gcs_test_environment(const fs::path& home) {
    const SharedGcp& gcp = shared_gcp();
    gcp.set_settings(Json::object({{"service_accounts", Json::array({Json::object(
                                                            {{"client_email", GCS_TEST_SERVICE_ACCOUNT},
                                                             {"public_key", gcp_test_key(0).public_pem}})})}}));
    const Json key = Json::object({{"type", "service_account"},
                                   {"project_id", "quvela-test"},
                                   {"private_key_id", "0123456789abcdef"},
                                   {"private_key", gcp_test_key(0).private_pem},
                                   {"client_email", GCS_TEST_SERVICE_ACCOUNT},
                                   {"token_uri", std::string(gcp::GOOGLE_TOKEN_URL)}});
    fs::create_directories(home);
    files::write_atomic(gcs_key_file(home), write_json(key, JsonFormat::indent2()), {.sync = false});
    compute::cloud::CredentialEnvironment environment;
    environment.variables = {{"HOME", home.string()},
                             {"GOOGLE_APPLICATION_CREDENTIALS", gcs_key_file(home).string()}};
    return environment;
}

Json run_gcs_sdk(const fs::path& home, const std::string& bucket, const Json& calls) {
    const SharedGcp& gcp = shared_gcp();
    const Json spec = Json::object({{"host", Json(gcp.server->host())},
                                    {"port", Json(static_cast<std::int64_t>(gcp.server->port()))},
                                    {"ca", Json(gcp.ca.cert.string())},
                                    {"key_file", Json(gcs_key_file(home).string())},
                                    {"bucket", Json(bucket)},
                                    {"calls", calls}});
    // The spec goes in a file: a long list of calls is more than one
    // argument may hold.
    const fs::path spec_file = home / "gcs-sdk-calls.json";
    files::write_atomic(spec_file, write_json(spec, JsonFormat::compact_utf8()), {.sync = false});
    return run_node("gcs_sdk_client.js", Json(spec_file.string()), home);
}

SharedGcp& shared_gcp() {
    static SharedGcp gcp = [] {
        SharedGcp made;
        const fs::path root = gcp_dir().path();
        made.ca = make_test_ca(root / "ca");
        // Port 443, where programs that know only the production names
        // connect (root, as the tests that use the mount namespace are).
        const std::string address = free_loopback_for_443();
        std::string names = "IP:127.0.0.1";
        if (!address.empty()) names += ",IP:" + address;
        for (const auto& name : production_names()) names += ",DNS:" + name;
        const ServerCertificate certificate = make_server_certificate(made.ca, root / "ca", "gcp", names);
        made.dir = root / "token";
        made.server = address.empty()
                          ? std::make_unique<StandIn>("gcp_token_service.py", made.dir, certificate)
                          : std::make_unique<StandIn>("gcp_token_service.py", made.dir, certificate, address, 443);
        if (address.empty()) return made;
        made.host_map = std::make_unique<HostMap>(write_host_map(root / "etc", {{address, production_names()}}));

        // The fake Batch runs the worker this build made, by the production
        // names, with its token from the metadata server.
        const process::Options worker = made.by_production_names(QUVELA_CLOUD_ENTRYPOINT, {});
        JsonArray command = {Json(worker.executable)};
        for (const std::string& word : worker.arguments) command.emplace_back(word);
        made.control("/_gcp_batch/worker", Json::object({{"command", Json(std::move(command))},
                                                         {"metadata_host", Json(made.metadata_host())}}));
        return made;
    }();
    return gcp;
}

Json run_google_node_client(const std::string& script, const Json& spec) {
    const SharedGcp& gcp = shared_gcp();
    quvela::testing::TempDir home;
    const Json full = spec.with("host", Json(gcp.server->host()))
                          .with("port", Json(static_cast<std::int64_t>(gcp.server->port())))
                          .with("ca", Json(gcp.ca.cert.string()));
    return run_node(script, full, home.path());
}

Json run_google_auth(const fs::path& key_file) {
    return run_google_node_client("gcp_auth_client.js", Json::object({{"key_file", Json(key_file.string())}}));
}

}  // namespace quvela::cloud::testing
