// How a refused Google reply's code is read and how a failure is classed.
#include "compute/cloud/gcp/errors.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quvela::compute::cloud::gcp {
namespace {

// Raises each failure for real, since failure_status finds the type by dynamic_cast and the kind's
// name from the thrown object. The second half feeds reply bodies straight to google_service_code,
// with no exception involved.
TEST(GcpErrors, FailuresAreClassedByTheirStatusText) {
    using https::FailureKind;
    using https::ProviderHttpError;
    // The precondition flag stands for ProviderFailure::exists; a row with both flags false
    // expects other.
    struct Case {
        std::function<void()> raise;
        std::string status;
        bool precondition;
        bool not_found;
    };
    // The rows pair a bare number with a named code to show that the name wins.
    // FAILED_PRECONDITION at 400 is a different name from PRECONDITION_FAILED and stays other;
    // status 0 without a code falls through to the kind's name.
    const Case cases[] = {
        {[] { throw ProviderHttpError(FailureKind::refused, 412, std::nullopt); }, "412", true, false},
        {[] { throw ProviderHttpError(FailureKind::refused, 409, "ALREADY_EXISTS"); }, "ALREADY_EXISTS", true, false},
        {[] { throw ProviderHttpError(FailureKind::refused, 409, std::nullopt); }, "409", true, false},
        {[] { throw ProviderHttpError(FailureKind::refused, 412, "precondition_failed"); }, "PRECONDITION_FAILED", true,
         false},
        {[] { throw ProviderHttpError(FailureKind::refused, 400, "FAILED_PRECONDITION"); }, "FAILED_PRECONDITION",
         false, false},
        {[] { throw ProviderHttpError(FailureKind::refused, 404, std::nullopt); }, "404", false, true},
        {[] { throw ProviderHttpError(FailureKind::refused, 404, "NOT_FOUND"); }, "NOT_FOUND", false, true},
        {[] { throw ProviderHttpError(FailureKind::unreachable, 0, std::nullopt); }, "PROVIDERHTTPERROR", false, false},
        {[] { throw ValueError("x"); }, "VALUEERROR", false, false},
    };
    for (const Case& c : cases) {
        try {
            c.raise();
        } catch (const std::exception& error) {
            EXPECT_EQ(failure_status(error), c.status);
            EXPECT_EQ(provider_failure(error) == ProviderFailure::exists, c.precondition) << c.status;
            EXPECT_EQ(provider_failure(error) == ProviderFailure::not_found, c.not_found) << c.status;
        }
    }
    // The second body has only a numeric code and a message, neither of which is read. The fourth
    // is a string with slashes, which code_word refuses.
    const std::pair<std::string, std::optional<std::string>> bodies[] = {
        {R"({"error": {"code": 404, "message": "No such object", "status": "NOT_FOUND"}})", "NOT_FOUND"},
        {R"({"error": {"code": 412, "message": "conditionNotMet"}})", std::nullopt},
        {R"({"error": "invalid_grant", "error_description": "Bad Request"})", "invalid_grant"},
        {R"({"error": "1//0quvela-refresh-token-secret"})", std::nullopt},
        {"<html>not json</html>", std::nullopt},
        {"", std::nullopt},
    };
    // Status and headers are unnamed parameters there, so 400 and the empty headers have no effect
    // on the result.
    for (const auto& [body, code] : bodies) EXPECT_EQ(google_service_code(400, {}, body), code) << body;
}

}  // namespace
}  // namespace quvela::compute::cloud::gcp
