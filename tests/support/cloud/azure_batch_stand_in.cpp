/*
 * Starts one fake Batch service per test program beside the peers of shared_azure(), and gives
 * tests two ways to it: a client whose connections are redirected, or a program run under a host
 * map. The first call of shared_azure_batch() settles the address, then makes the certificate that
 * names it, starts the server, writes the host map and last registers the worker through
 * control(). That last step works on the half-built object because control() and client() read
 * only its server and shared_azure().
 */
#include "support/cloud/azure_batch_stand_in.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "portable/endpoints.hpp"

namespace quvela::cloud::testing {

// Needs `server` to be set. Each call makes its own client, so no connection state passes from one
// call to the next through this object.
Json SharedAzureBatch::control(const std::string& path, const Json& body) const {
    https::Request request;
    request.method = "POST";
    request.url = server->url(path);
    request.body = write_json(body, JsonFormat::compact_utf8());
    return parse_json(client()->perform(request).body);
}

std::shared_ptr<TestClient> SharedAzureBatch::client() const {
    const SharedAzure& azure = shared_azure();
    return std::make_shared<TestClient>(
        azure.ca.cert, std::vector<std::string>{azure.blob_connect_to(), server->connect_to(AZURE_TEST_BATCH_HOST),
                                                azure.tokens->connect_to(std::string(endpoints::AZURE_AUTHORITY_HOST))});
}

process::Options SharedAzureBatch::by_production_names(const std::string& program,
                                                       const std::vector<std::string>& arguments) const {
    EXPECT_TRUE(host_map) << "the Azure peers are not on port 443";
    return in_host_map(*host_map, program, arguments, {{shared_azure().ca.cert, "/etc/ssl/certs/ca-certificates.crt"}});
}

SharedAzureBatch& shared_azure_batch() {
    // Runs once, at the first call, also when several threads make it. The code inside must use
    // `made` and not call shared_azure_batch(), which would enter an initialization still under
    // way.
    static SharedAzureBatch batch = [] {
        const SharedAzure& azure = shared_azure();
        SharedAzureBatch made;
        // Port 443 of an address of its own beside the emulator's, so that a
        // program that knows only the production names reaches all three.
        const std::string address = azure.host_map ? free_loopback_for_443() : "";
        // The certificate lists each address and name the server is reached by, so the address has
        // to be chosen first; without one of its own, only the common loopback address and the DNS
        // name remain.
        const ServerCertificate certificate =
            make_server_certificate(azure.ca, azure.dir / "ca", "batch",
                                    "IP:127.0.0.1," + (address.empty() ? "" : "IP:" + address + ",") + "DNS:" +
                                        AZURE_TEST_BATCH_HOST);
        made.server = address.empty()
                          ? std::make_unique<StandIn>("azure_batch_service.py", azure.dir / "batch", certificate)
                          : std::make_unique<StandIn>("azure_batch_service.py", azure.dir / "batch", certificate,
                                                      address, 443);
        // A host map leads names to addresses and carries no port, so it is of use only with all
        // three peers on port 443.
        if (!address.empty() && azure.tokens->port() == 443)
            made.host_map = std::make_unique<HostMap>(write_host_map(
                azure.dir / "etc-all", {{azure.blob_address, {std::string(AZURE_TEST_BLOB_HOST)}},
                                        {azure.tokens->host(), {std::string(endpoints::AZURE_AUTHORITY_HOST)}},
                                        {address, {std::string(AZURE_TEST_BATCH_HOST)}}}));
        // The fake runs the worker this build made, by the production names,
        // where the emulator is on port 443.
        if (azure.host_map) {
            const process::Options worker = azure.by_production_names(QUVELA_CLOUD_ENTRYPOINT, {});
            // The fake takes the command as one array, program first, then its arguments in order.
            JsonArray command = {Json(worker.executable)};
            for (const std::string& word : worker.arguments) command.emplace_back(word);
            made.control("/_batch/worker", Json::object({{"command", Json(std::move(command))},
                                                         {"identity_endpoint", Json(azure.identity_endpoint())},
                                                         {"identity_header", Json(AZURE_TEST_IDENTITY_HEADER)}}));
        }
        return made;
    }();
    return batch;
}

Json run_azure_batch_node_client(const Json& spec) {
    const SharedAzureBatch& batch = shared_azure_batch();
    quvela::testing::TempDir home;
    // The script gets its whole request as one JSON argument. `home` is a local here so that it
    // outlives the run that has it as HOME.
    const Json full = spec.with("host", Json(batch.server->host()))
                          .with("port", Json(static_cast<std::int64_t>(batch.server->port())))
                          .with("ca", Json(shared_azure().ca.cert.string()));
    process::Options options;
    options.executable = QUVELA_NODE;
    options.arguments = {std::string(QUVELA_TEST_SUPPORT_CLOUD_DIR) + "/azure_batch_client.js",
                         write_json(full, JsonFormat::compact_utf8())};
    options.working_directory = QUVELA_TEST_SUPPORT_CLOUD_DIR;
    // No configuration of this machine's user reaches the library.
    options.environment = process::Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}};
    return run_json_client(std::move(options), "azure_batch_client.js");
}

}  // namespace quvela::cloud::testing
