#include "support/cloud/gcp_stand_in.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "compute/cloud/gcp/clients.hpp"
#include "files.hpp"
#include "process.hpp"
#include "support/temp_dir.hpp"

namespace quvela::cloud::testing {

namespace fs = std::filesystem;
namespace gcp = compute::cloud::gcp;

namespace {

std::vector<std::string> production_names() {
    std::vector<std::string> names{"oauth2.googleapis.com", "www.googleapis.com", std::string(gcp::STORAGE_HOST),
                                   std::string(gcp::LOGGING_HOST)};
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

SharedGcp& shared_gcp() {
    static SharedGcp gcp = [] {
        SharedGcp made;
        const fs::path root = gcp_dir().path();
        made.ca = make_test_ca(root / "ca");
        std::string names = "IP:127.0.0.1";
        for (const auto& name : production_names()) names += ",DNS:" + name;
        const ServerCertificate certificate = make_server_certificate(made.ca, root / "ca", "gcp", names);
        made.dir = root / "token";
        made.server = std::make_unique<StandIn>("gcp_token_service.py", made.dir, certificate);
        return made;
    }();
    return gcp;
}

Json run_google_auth(const fs::path& key_file) {
    const SharedGcp& gcp = shared_gcp();
    quvela::testing::TempDir home;
    const Json spec = Json::object({{"host", Json(gcp.server->host())},
                                    {"port", Json(static_cast<std::int64_t>(gcp.server->port()))},
                                    {"ca", Json(gcp.ca.cert.string())},
                                    {"key_file", Json(key_file.string())}});
    process::Options options;
    options.executable = QUVELA_NODE;
    options.arguments = {std::string(QUVELA_TEST_SUPPORT_CLOUD_DIR) + "/gcp_auth_client.js",
                         write_json(spec, JsonFormat::compact_utf8())};
    options.working_directory = QUVELA_TEST_SUPPORT_CLOUD_DIR;
    // No configuration of this machine's user reaches the library.
    options.environment = process::Environment{{"PATH", "/usr/bin:/bin"},
                                               {"HOME", home.path().string()},
                                               {"CLOUDSDK_CONFIG", (home.path() / "gcloud").string()}};
    return run_json_client(std::move(options), "the auth library");
}

}  // namespace quvela::cloud::testing
