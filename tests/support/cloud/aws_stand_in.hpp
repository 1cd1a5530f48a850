// The AWS stand-in of one test program (aws_service.py), started at first
// use with a certificate for 127.0.0.1 and the public S3, Batch and Logs
// names of two regions, and the way our clients reach it: every host sent
// to its port, trusting the test CA, with the stand-in's access key.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "compute/cloud/aws/credentials.hpp"
#include "support/cloud/stand_in.hpp"

namespace quvela::cloud::testing {

inline constexpr const char* AWS_TEST_ACCESS_KEY = "AKIDQUVELATESTKEY";
inline constexpr const char* AWS_TEST_SECRET = "quvela/test/secret+key";

struct SharedAws {
    TestCa ca;
    std::filesystem::path dir;  // the stand-in's directory (settings.json, the request log)
    std::unique_ptr<StandIn> server;
    // Replaces DIR/settings.json (see aws_service.py).
    void set_settings(const Json& settings) const;
    // The HTTPS client that sends every name to the stand-in.
    std::shared_ptr<TestClient> client() const;
};
SharedAws& shared_aws();

// Variables with the stand-in's access key (and HOME where nothing is).
compute::cloud::aws::CredentialEnvironment aws_test_environment(const std::filesystem::path& home);

}  // namespace quvela::cloud::testing
