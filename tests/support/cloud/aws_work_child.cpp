// One piece of the AWS clients' work in a process of its own, against the
// AWS stand-in, so that a test can kill it (SIGKILL, mid-request) and carry
// the work on in a fresh process with nothing but what the killed one left
// behind: a bundle staging of the S3 workspace, or a submission of the Batch
// gateway.
//
//   quvela-aws-work-testing SPEC_JSON
//   {"host", "port", "ca", "home", "profile": AwsBatchProfileConfig,
//    "stage": {"stage_id", "bundle_id", "root", "manifest_path", "manifest_sha256"}
//    | "submit": {"request", "key"}}
//
// Prints the stage's URI or the job id on success; a failure's text on
// standard error, with exit status 1.
#include <cstdio>
#include <exception>
#include <memory>

#include "compute/cloud/aws/gateway.hpp"
#include "compute/cloud/aws/workspace.hpp"
#include "support/cloud/aws_stand_in.hpp"
#include "support/run_loop.hpp"

using namespace quvela;
using namespace quvela::compute;
using namespace quvela::compute::cloud;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: quvela-aws-work-testing SPEC_JSON\n", stderr);
        return 2;
    }
    try {
        const Json spec = parse_json(argv[1]);
        auto client = std::make_shared<quvela::cloud::testing::TestClient>(
            spec.at("ca").as_string(), std::vector<std::string>{"::" + spec.at("host").as_string() + ":" +
                                                                std::to_string(spec.at("port").as_int64())});
        auto factory = std::make_shared<aws::AwsSdkClientFactory>(
            client, quvela::cloud::testing::aws_test_environment(spec.at("home").as_string()));
        const auto profile = domain::read<AwsBatchProfileConfig>(spec.at("profile"));
        if (spec.contains("stage")) {
            const Json& stage = spec.at("stage");
            JobBundle bundle;
            bundle.id = Uuid::parse_or_throw(stage.at("bundle_id").as_string());
            bundle.root = stage.at("root").as_string();
            bundle.manifest_path = stage.at("manifest_path").as_string();
            bundle.manifest_sha256 = stage.at("manifest_sha256").as_string();
            aws::AwsS3Workspace workspace(factory);
            const CloudStage staged = quvela::testing::run(
                workspace.stage_bundle(bundle, profile, Uuid::parse_or_throw(stage.at("stage_id").as_string())));
            std::printf("%s\n", staged.uri.c_str());
        } else {
            const Json& submit = spec.at("submit");
            aws::AwsBatchSdkGateway gateway(factory);
            const std::string id =
                quvela::testing::run(gateway.submit(profile, submit.at("request"), submit.at("key").as_string()));
            std::printf("%s\n", id.c_str());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
