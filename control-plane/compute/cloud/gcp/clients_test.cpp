// The Google Cloud client factory: clients made on first use and kept, one
// token for all of them, and a refusal classed by its status name.
#include "compute/cloud/gcp/clients.hpp"

#include <gtest/gtest.h>

#include "compute/cloud/gcp/errors.hpp"
#include "support/cloud/gcp_sign_in.hpp"
#include "support/cloud/gcp_stand_in.hpp"

namespace quvela::compute::cloud::gcp {
namespace {

namespace fs = std::filesystem;
using quvela::cloud::testing::shared_gcp;
using namespace quvela::cloud::testing::gcp_sign_in;

TEST(GcpClientFactory, BuildsAndCachesClientsWithoutTouchingAnything) {
    register_identities();
    Fixture fixture;
    const fs::path file = fixture.home.path() / "later.json";
    GoogleCloudClientFactory factory(shared_gcp().client(),
                                     fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", file}}));
    GcpBatchProfileConfig first;
    first.project_id = "quvela-test";
    first.region = "us-central1";
    GcpBatchProfileConfig same_region = first;
    same_region.project_id = "quvela-other";
    GcpBatchProfileConfig other_region = first;
    other_region.region = "europe-west4";

    // The key file does not exist yet: nothing was read or asked for.
    auto batch = factory.batch(first);
    auto storage = factory.storage(first);
    auto logging = factory.logging(first);
    EXPECT_EQ(factory.batch(same_region), batch);
    EXPECT_NE(factory.batch(other_region), batch);
    EXPECT_NE(factory.storage(same_region), storage);
    EXPECT_EQ(factory.storage(other_region), storage);
    EXPECT_EQ(factory.logging(other_region), logging);
    EXPECT_EQ(factory.cached(), 5u);
    EXPECT_EQ(batch->base_url(), "https://us-central1-batch.googleapis.com");
    EXPECT_EQ(storage->base_url(), "https://storage.googleapis.com");
    EXPECT_EQ(logging->base_url(), "https://logging.googleapis.com");
    EXPECT_TRUE(shared_gcp().server->requests().empty());

    // The first call reads the file and buys the token every client shares.
    fixture.write("later.json", user_file());
    for (const auto& client : {std::static_pointer_cast<GoogleServiceClient>(storage),
                               std::static_pointer_cast<GoogleServiceClient>(factory.batch(other_region))}) {
        https::Request request;
        request.url = client->base_url() + "/whoami";
        const https::Response response = client->transport().send(request);
        EXPECT_EQ(parse_json(response.body).at("subject").as_string(), CLIENT_ID);
    }
    EXPECT_EQ(token_requests(), 1);

    // A refusal by the service carries its status name.
    auto fresh_storage = factory.storage(same_region);
    shared_gcp().server->set_faults(Json::array(
        {Json::object({{"path", "/whoami"},
                       {"status", 404},
                       {"body", R"({"error": {"code": 404, "message": "gone", "status": "NOT_FOUND"}})"}})}));
    https::Request request;
    request.url = fresh_storage->base_url() + "/whoami";
    try {
        fresh_storage->transport().send(request);
        FAIL() << "no error";
    } catch (const https::ProviderHttpError& error) {
        EXPECT_EQ(provider_failure(error), ProviderFailure::not_found);
    }
    shared_gcp().server->clear_faults();
}

}  // namespace
}  // namespace quvela::compute::cloud::gcp
