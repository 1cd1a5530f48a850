#include "support/cloud/aws_stand_in.hpp"

#include "files.hpp"
#include "support/temp_dir.hpp"

namespace quvela::cloud::testing {

void SharedAws::set_settings(const Json& settings) const {
    files::write_atomic(dir / "settings.json", write_json(settings, JsonFormat::compact_utf8()), {.sync = false});
}

std::shared_ptr<TestClient> SharedAws::client() const {
    // An empty host and port match every name.
    return std::make_shared<TestClient>(ca.cert, std::vector<std::string>{"::127.0.0.1:" +
                                                                          std::to_string(server->port())});
}

SharedAws& shared_aws() {
    static quvela::testing::TempDir dir;
    static SharedAws aws = [] {
        SharedAws made;
        made.ca = make_test_ca(dir.path() / "ca");
        std::string names = "IP:127.0.0.1";
        for (const char* region : {"us-east-1", "eu-west-1"}) {
            for (const char* service : {"s3", "batch", "logs"})
                names += std::string(",DNS:") + service + "." + region + ".amazonaws.com";
            names += std::string(",DNS:*.s3.") + region + ".amazonaws.com";
        }
        const ServerCertificate certificate = make_server_certificate(made.ca, dir.path() / "ca", "aws", names);
        made.dir = dir.path() / "aws";
        made.server = std::make_unique<StandIn>("aws_service.py", made.dir, certificate);
        return made;
    }();
    return aws;
}

compute::cloud::aws::CredentialEnvironment aws_test_environment(const std::filesystem::path& home) {
    compute::cloud::aws::CredentialEnvironment environment;
    environment.variables = {{"AWS_ACCESS_KEY_ID", AWS_TEST_ACCESS_KEY},
                             {"AWS_SECRET_ACCESS_KEY", AWS_TEST_SECRET},
                             {"HOME", home.string()},
                             {"PATH", "/usr/bin:/bin"}};
    return environment;
}

}  // namespace quvela::cloud::testing
