// The AWS stand-in of one test program (aws_service.py), started at first
// use on port 443 of a 127.0.0.N with a certificate for that address,
// 127.0.0.1 and the public S3, Batch and Logs names of two regions (with
// STS, the IAM Identity Center portal and a China region), and the
// ways to reach it: our clients with every host sent to it, trusting the
// test CA, with the stand-in's access key; programs (the worker its fake
// Batch runs, the control plane) by the production names, in a mount
// namespace whose host map sends those names to it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "compute/cloud/aws/credentials.hpp"
#include "compute/cloud/profiles.hpp"
#include "support/cloud/host_map.hpp"
#include "support/cloud/stand_in.hpp"

namespace quvela::cloud::testing {

inline constexpr const char* AWS_TEST_ACCESS_KEY = "AKIDQUVELATESTKEY";
inline constexpr const char* AWS_TEST_SECRET = "quvela/test/secret+key";
// The bucket whose virtual host the host map holds: the stages of jobs that
// the real worker runs live there.
inline constexpr const char* AWS_WORKER_BUCKET = "quvela-worker-stages";

struct SharedAws {
    TestCa ca;
    std::filesystem::path dir;  // the stand-in's directory (settings.json, the request log)
    std::unique_ptr<StandIn> server;
    // The production names of both regions (and the worker bucket's
    // virtual hosts) to the stand-in's address.
    std::unique_ptr<HostMap> host_map;
    // Replaces DIR/settings.json (see aws_service.py).
    void set_settings(const Json& settings) const;
    // The HTTPS client that sends every name to the stand-in.
    std::shared_ptr<TestClient> client() const;
    // Runs `program` by the production names: the host map and the test CA
    // over the system's bundle (see in_host_map).
    process::Options by_production_names(const std::string& program, const std::vector<std::string>& arguments) const;
    // A script at `path` that runs `program` so, with its own arguments
    // after: for a program started by a launcher that takes one executable.
    void write_launcher(const std::filesystem::path& path, const std::filesystem::path& program) const;
};
SharedAws& shared_aws();

// The AWS SDK for JavaScript (s3_sdk_client.js, run by node with the pinned
// packages) sending `calls` to the stand-in with its access key, `secret`
// unless given; its answers, one per call. Fails the test when node fails.
Json run_s3_sdk(const Json& calls, const std::string& secret = AWS_TEST_SECRET);
// The same with temporary credentials: a key, its secret and its session token.
Json run_s3_sdk_with(const Json& calls, const std::string& access_key, const std::string& secret,
                     const std::string& session_token);

// botocore (botocore_sign_ins.py, Debian's python3-botocore) resolving the
// sign-ins of `resolve` ([{"profile", "region"}]) with `variables` (HOME
// and the shared files' names among them), by the production names in the
// host map with the test CA; its answers, one per entry.
Json run_botocore_sign_ins(const Json& resolve, process::Environment variables);

// A piece of the AWS clients' work in a process of its own
// (aws_work_child.cpp): `work` is {"stage": ...} or {"submit": ...}, done
// for `profile` against the shared stand-in with the stand-in's access key.
// Its output goes to `dir`/work.log. The test kills it when it likes.
process::Child start_aws_work(const compute::cloud::AwsBatchProfileConfig& profile, const Json& work,
                              const std::filesystem::path& dir);

// Variables with the stand-in's access key (and HOME where nothing is).
compute::cloud::CredentialEnvironment aws_test_environment(const std::filesystem::path& home);

}  // namespace quvela::cloud::testing
