// How the Blob workspace and the Batch gateway class an Azure failure: by
// the HTTP status it carries.
#include "compute/cloud/azure/errors.hpp"

#include <gtest/gtest.h>

namespace quvela::compute::cloud::azure {
namespace {

TEST(AzureErrors, FailuresAreClassedByTheirStatus) {
    using https::FailureKind;
    using https::ProviderHttpError;
    const std::pair<long, ProviderFailure> cases[] = {
        {404, ProviderFailure::not_found},  {409, ProviderFailure::exists}, {412, ProviderFailure::exists},
        {416, ProviderFailure::beyond_end}, {403, ProviderFailure::other},  {500, ProviderFailure::other},
        {0, ProviderFailure::other},
    };
    for (const auto& [status, expected] : cases) {
        SCOPED_TRACE(status);
        // The service's code does not change the class.
        EXPECT_EQ(provider_failure(ProviderHttpError(FailureKind::refused, status, "BlobNotFound")), expected);
        EXPECT_EQ(provider_failure(ProviderHttpError(FailureKind::refused, status, std::nullopt)), expected);
    }
    EXPECT_EQ(provider_failure(std::runtime_error("404")), ProviderFailure::other);
}

}  // namespace
}  // namespace quvela::compute::cloud::azure
