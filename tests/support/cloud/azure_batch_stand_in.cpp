#include "support/cloud/azure_batch_stand_in.hpp"

#include "compute/cloud/endpoints.hpp"
#include "support/temp_dir.hpp"

namespace quvela::cloud::testing {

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
                                                azure.tokens->connect_to(std::string(compute::cloud::AZURE_AUTHORITY_HOST))});
}

SharedAzureBatch& shared_azure_batch() {
    static SharedAzureBatch batch = [] {
        const SharedAzure& azure = shared_azure();
        SharedAzureBatch made;
        const ServerCertificate certificate = make_server_certificate(
            azure.ca, azure.dir / "ca", "batch", std::string("IP:127.0.0.1,DNS:") + AZURE_TEST_BATCH_HOST);
        made.server = std::make_unique<StandIn>("azure_batch_service.py", azure.dir / "batch", certificate);
        // The fake runs the worker this build made, by the production names,
        // where the emulator is on port 443.
        if (azure.host_map) {
            const process::Options worker = azure.by_production_names(QUVELA_CLOUD_ENTRYPOINT, {});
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
