#include "support/cloud/kube_stand_in.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "https/client.hpp"
#include "core/process.hpp"
#include "support/temp_dir.hpp"

namespace quvela::cloud::testing {

namespace fs = std::filesystem;

namespace {

// First reached while shared_kube() builds its object, so this directory is complete earlier and
// destroyed later than that object, whose server logs below it.
quvela::testing::TempDir& kube_dir() {
    static quvela::testing::TempDir dir;
    return dir;
}

// A YAML double-quoted scalar of a path or PEM-free text.
std::string quoted(const std::string& text) { return write_json(Json(text), JsonFormat::compact_utf8()); }

}  // namespace

Json SharedKube::hook(const std::string& name, const Json& body) const {
    // Built once, with the CA of the object that makes the first call; an object with another CA
    // would still get this client.
    static TestClient client(ca.cert, {});
    https::Request request;
    request.method = name == "calls" ? "GET" : "POST";
    request.url = server->url("/_state/" + name);
    request.body = write_json(body, JsonFormat::compact_utf8());
    request.repeat = https::Repeat::never;
    request.response_cap = 256 * 1024 * 1024;
    return parse_json(client.perform(request).body);
}

std::vector<Json> SharedKube::calls() const {
    const Json all = hook("calls");
    return std::vector<Json>(all.as_array().begin(), all.as_array().end());
}

void SharedKube::write_kubeconfig(const fs::path& path, KubeAuth auth) const {
    // Both forms are indented by four spaces to nest under the user key and end with a newline,
    // because the contexts key follows directly.
    std::string user = auth == KubeAuth::token
                           ? std::string("    token: ") + KUBE_TEST_TOKEN + "\n"
                           : "    client-certificate: " + quoted(client_certificate.cert.string()) +
                                 "\n    client-key: " + quoted(client_certificate.key.string()) + "\n";
    const std::string text = "apiVersion: v1\nkind: Config\ncurrent-context: stand-in\nclusters:\n- name: kube\n"
                             "  cluster:\n    server: " + server->url("") +
                             "\n    certificate-authority: " + quoted(ca.cert.string()) +
                             "\nusers:\n- name: tester\n  user:\n" + user +
                             "contexts:\n- name: stand-in\n  context:\n    cluster: kube\n    user: tester\n"
                             "    namespace: quvela\n";
    fs::create_directories(path.parent_path());
    files::write_atomic(path, text, {.sync = false});
}

SharedKube& shared_kube() {
    static SharedKube kube = [] {
        SharedKube made;
        const fs::path root = kube_dir().path();
        made.ca = make_test_ca(root / "ca");
        const ServerCertificate certificate = make_server_certificate(made.ca, root / "ca", "kube",
                                                                         std::string("IP:127.0.0.1,DNS:") + KUBE_PROXIED_NAME);
        made.client_certificate = make_client_certificate(made.ca, root / "ca", KUBE_CERTIFICATE_USER);
        made.dir = root / "api";
        made.server = std::make_unique<StandIn>("kube_api_service.py", made.dir, certificate, "127.0.0.1", 0,
                                                made.ca.cert);
        return made;
    }();
    return kube;
}

Json run_python_kubernetes(const fs::path& kubeconfig, const Json& request) {
    // Outlives the client, since run_json_client() returns only after the run has ended.
    quvela::testing::TempDir home;
    process::Options options;
    options.executable = QUVELA_TEST_PYTHON;
    options.arguments = {std::string(QUVELA_TEST_SUPPORT_CLOUD_DIR) + "/kube_python_client.py", kubeconfig.string(),
                         write_json(request, JsonFormat::compact_utf8())};
    // No configuration of this machine's user reaches the library.
    options.environment = process::Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}};
    return run_json_client(std::move(options), "python3-kubernetes");
}

}  // namespace quvela::cloud::testing
