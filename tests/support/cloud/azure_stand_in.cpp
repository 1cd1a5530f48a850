#include "support/cloud/azure_stand_in.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "compute/cloud/endpoints.hpp"
#include "core/files.hpp"
#include "support/ports.hpp"
#include "core/uuid.hpp"
#include "support/temp_dir.hpp"

namespace quvela::cloud::testing {

namespace fs = std::filesystem;

namespace {

const std::string LOGIN_HOST(compute::cloud::AZURE_AUTHORITY_HOST);
constexpr const char* IMDS_ADDRESS = "169.254.169.254";

// First used inside the initialization of shared_azure()'s static, so it is complete before that
// one and destroyed after it: the directory outlasts the objects that use it.
quvela::testing::TempDir& azure_dir() {
    static quvela::testing::TempDir dir;
    return dir;
}

// A key of this run only, so that none is written down anywhere: 64 hex
// digits, which are Base64 as the emulator reads a key.
std::string random_account_key() {
    std::string key;
    // Each UUID has 32 hex digits once its hyphens are dropped, so two give 64. That is a multiple
    // of four, so the text needs no Base64 padding.
    for (char c : Uuid::random_v4().str() + Uuid::random_v4().str())
        if (c != '-') key += c;
    return key;
}

}  // namespace

// Starts from the defaults at each call, so what an earlier call added is gone unless it is given
// again.
void SharedAzure::set_settings(Json extra) const {
    JsonObject settings{
        {"tenant", Json(AZURE_TEST_TENANT)},
        {"applications", Json::array({Json::object({{"client_id", Json(AZURE_TEST_CLIENT_ID)},
                                                    {"client_secret", Json(AZURE_TEST_SECRET)}})})},
        {"identity_header", Json(AZURE_TEST_IDENTITY_HEADER)},
    };
    // A key that is already there gets the new value in place, and a new key is appended. With
    // {"tenant": X} the default tenant becomes X and no second "tenant" entry is written.
    for (const auto& [key, value] : extra.as_object()) {
        bool replaced = false;
        for (auto& [name, old] : settings)
            if (name == key) {
                old = value;
                replaced = true;
            }
        if (!replaced) settings.emplace_back(key, value);
    }
    files::write_atomic(dir / "token" / "settings.json", write_json(Json(settings), JsonFormat::compact_utf8()),
                        {.sync = false});
}

// No file yet means that no token was issued, which gives an empty list and not an error.
std::vector<Json> SharedAzure::issued() const {
    std::vector<Json> out;
    const auto text = files::read_file_if_exists(dir / "token" / "tokens.jsonl");
    if (!text) return out;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(parse_json(line));
    return out;
}

std::string SharedAzure::blob_connect_to() const {
    // Where the emulator has port 443 of its own address, both ports in the entry are 443 and only
    // the address changes.
    return std::string(AZURE_TEST_BLOB_HOST) + ":443:" + blob_address + ":" + std::to_string(blob_port);
}

// This host map is given the Blob and token endpoint names only; the one in SharedAzureBatch has
// the Batch name too.
process::Options SharedAzure::by_production_names(const std::string& program,
                                                  const std::vector<std::string>& arguments) const {
    EXPECT_TRUE(host_map) << "the emulator is not on port 443";
    return in_host_map(*host_map, program, arguments, {{ca.cert, "/etc/ssl/certs/ca-certificates.crt"}});
}

std::string SharedAzure::identity_endpoint() const { return tokens->url("/msi/token"); }

Json SharedAzure::identity_library_token(process::Environment variables, const std::string& scope) const {
    process::Options options =
        by_production_names(QUVELA_NODE, {std::string(QUVELA_TEST_SUPPORT_CLOUD_DIR) + "/azure_identity_client.js", scope});
    // Node trusts its own built-in roots by default and not the system's bundle, so putting the
    // test CA in the bundle's place is not enough here.
    variables.emplace_back("NODE_EXTRA_CA_CERTS", ca.cert.string());
    // Takes the place of the whole environment, so that no variable of the test process can steer
    // the credential chain.
    options.environment = std::move(variables);
    return run_json_client(std::move(options), "the identity library");
}

std::string SharedAzure::metadata_host() const {
    return tokens->host() + ":" + files::read_file_if_exists(dir / "token" / "imds-port").value_or("0");
}

std::vector<Json> SharedAzure::metadata_requests() const {
    std::vector<Json> out;
    const auto text = files::read_file_if_exists(dir / "token" / "imds" / "requests.jsonl");
    if (!text) return out;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(parse_json(line));
    return out;
}

// After the removal metadata_requests() returns an empty list until another request is recorded.
// Calling this when there was none is fine.
void SharedAzure::clear_metadata_requests() const {
    std::error_code ignored;
    fs::remove(dir / "token" / "imds" / "requests.jsonl", ignored);
}

std::shared_ptr<TestClient> SharedAzure::client(bool metadata_service) const {
    // Never the link-local address itself: the stand-in, or a loopback port
    // where nothing listens, as on a machine outside Azure.
    const std::string metadata = std::string(IMDS_ADDRESS) + ":80:" +
                                 (metadata_service ? metadata_host() : std::string("127.0.0.1:9"));
    return std::make_shared<TestClient>(
        ca.cert, std::vector<std::string>{blob_connect_to(), tokens->connect_to(LOGIN_HOST), metadata});
}

// Makes one RSA key and certificate with openssl and packs that same pair in three ways, so a test
// can expect each form to stand for the same application. The steps depend on each other: the
// first writes the key and certificate that the later ones read.
AzureAppCertificate make_app_certificate(const fs::path& dir, const std::string& common_name) {
    fs::create_directories(dir);
    AzureAppCertificate out;
    out.certificate = dir / "certificate.pem";
    out.pem = dir / "application.pem";
    out.pkcs12 = dir / "application.p12";
    out.encrypted_pem = dir / "application-encrypted.pem";
    out.password = "quvela-test-key-" + Uuid::random_v4().str().substr(0, 8);
    const fs::path key = dir / "key.pem";
    // Standard error is piped so that a failed step shows openssl's own message. A failure is
    // recorded without ending the function.
    const auto openssl = [](std::vector<std::string> arguments) {
        process::Options options;
        options.executable = "openssl";
        options.arguments = std::move(arguments);
        options.standard_error = process::Stream::pipe();
        process::Limits limits;
        limits.time_limit = std::chrono::seconds(60);
        const process::Completed done = process::run(options, limits);
        EXPECT_EQ(done.exit_status, 0) << done.error;
    };
    // The key is left unencrypted because the steps below read it without a password.
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
             out.certificate.string(), "-days", "2", "-subj", "/CN=" + common_name});
    files::write_atomic(out.pem, files::read_file(key) + files::read_file(out.certificate), {.sync = false});
    const fs::path encrypted_key = dir / "key-encrypted.pem";
    openssl({"pkcs8", "-topk8", "-in", key.string(), "-v2", "aes-256-cbc", "-passout", "pass:" + out.password, "-out",
             encrypted_key.string()});
    // Here the certificate comes before the key, while the plain file has the key first, so both
    // orders occur.
    files::write_atomic(out.encrypted_pem, files::read_file(out.certificate) + files::read_file(encrypted_key),
                        {.sync = false});
    openssl({"pkcs12", "-export", "-in", out.certificate.string(), "-inkey", key.string(), "-out",
             out.pkcs12.string(), "-passout", "pass:" + out.password});
    return out;
}

compute::cloud::CredentialEnvironment SharedAzure::secret_environment() const {
    compute::cloud::CredentialEnvironment environment;
    environment.variables = {{"AZURE_TENANT_ID", AZURE_TEST_TENANT},
                             {"AZURE_CLIENT_ID", AZURE_TEST_CLIENT_ID},
                             {"AZURE_CLIENT_SECRET", AZURE_TEST_SECRET},
                             {"PATH", "/usr/bin:/bin"}};
    return environment;
}

SharedAzure& shared_azure() {
    static SharedAzure azure = [] {
        SharedAzure made;
        made.dir = azure_dir().path();
        made.ca = make_test_ca(made.dir / "ca");
        // The token endpoint on port 443 of an address of its own too, where
        // it may, for programs that know only the production name.
        const std::string token_address = free_loopback_for_443();
        const ServerCertificate token_certificate =
            make_server_certificate(made.ca, made.dir / "ca", "entra",
                                    "IP:127.0.0.1," + (token_address.empty() ? "" : "IP:" + token_address + ",") +
                                        "DNS:" + LOGIN_HOST);
        made.tokens = token_address.empty()
                          ? std::make_unique<StandIn>("entra_token_service.py", made.dir / "token", token_certificate)
                          : std::make_unique<StandIn>("entra_token_service.py", made.dir / "token", token_certificate,
                                                      token_address, 443);
        made.set_settings();

        if (const std::string address = token_address.empty() ? "" : free_loopback_for_443(); !address.empty()) {
            made.blob_address = address;
            made.blob_port = 443;
            made.host_map = std::make_unique<HostMap>(write_host_map(
                made.dir / "etc", {{address, {std::string(AZURE_TEST_BLOB_HOST)}}, {token_address, {LOGIN_HOST}}}));
        } else {
            made.blob_port = quvela::testing::free_server_port();
        }
        // Made only now because it has to name the address chosen above.
        const ServerCertificate blob_certificate =
            make_server_certificate(made.ca, made.dir / "ca", "blob",
                                    "IP:" + made.blob_address + ",DNS:" + std::string(AZURE_TEST_BLOB_HOST));
        const fs::path location = made.dir / "azurite";
        fs::create_directories(location);
        process::Options options;
        // The emulator ends with the test program, even one that aborts.
        options.executable = "setpriv";
        // setpriv sets the signal on itself and then becomes Node in the same process, so the
        // signal reaches the emulator. Azurite accepts OAuth only over HTTPS, hence the
        // certificate and key.
        options.arguments = {"--pdeathsig=SIGTERM",
                             QUVELA_NODE,
                             std::string(QUVELA_TEST_SUPPORT_CLOUD_DIR) + "/node_modules/azurite/dist/src/blob/main.js",
                             "--blobHost", made.blob_address, "--blobPort", std::to_string(made.blob_port),
                             "--location", location.string(), "--disableTelemetry", "--oauth", "basic",
                             "--cert", blob_certificate.cert.string(), "--key", blob_certificate.key.string()};
        process::Environment environment = process::inherited_environment();
        // The key is not kept in SharedAzure, so tests cannot sign requests with it and have to
        // use tokens.
        environment.emplace_back("AZURITE_ACCOUNTS", std::string(AZURE_TEST_ACCOUNT) + ":" + random_account_key());
        options.environment = environment;
        options.standard_output = process::Stream::file(made.dir / "azurite.log");
        options.standard_error = process::Stream::file(made.dir / "azurite.err");
        options.grouping = process::Grouping::process_group;
        made.azurite = process::Child::spawn(options);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool up = false;
        // The emulator's log is the sign that it is ready: it is read every 50 milliseconds for up
        // to 60 seconds. The steady clock keeps the limit right if the system time is changed.
        while (!up && std::chrono::steady_clock::now() < until) {
            up = files::read_file_if_exists(made.dir / "azurite.log").value_or("").find("successfully listens") !=
                 std::string::npos;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Records a failure with the emulator's standard error but still returns the object, so
        // the start is not tried again by later tests.
        if (!up)
            ADD_FAILURE() << "Azurite did not start: "
                          << files::read_file_if_exists(made.dir / "azurite.err").value_or("");
        return made;
    }();
    return azure;
}

}  // namespace quvela::cloud::testing
