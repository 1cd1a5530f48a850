// How a refused AWS reply's code is read, for the XML and the JSON services
// alike, and how the S3 workspace and the Batch gateway class a failure.
#include "compute/cloud/aws/errors.hpp"

#include <gtest/gtest.h>

namespace quvela::compute::cloud::aws {
namespace {

// Each row goes through the service code function of its kind with status 403, so an expected
// "403" means that no code was read from the reply.
TEST(AwsErrors, CodesAreReadFromEitherKindOfReply) {
    struct Case {
        bool json;
        https::Headers headers;
        std::string body;
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {false, {}, "<Error><Code>NoSuchKey</Code><Message>m</Message></Error>", "NoSuchKey"},
        {false, {}, "<ErrorResponse><Error><Code>ExpiredToken</Code></Error></ErrorResponse>", "ExpiredToken"},
        {false, {}, "<Error><Message>no code</Message></Error>", "403"},
        {false, {}, "<CompleteMultipartUploadResult/>", "403"},
        {false, {}, "", "403"},
        {true,
         {},
         R"({"__type": "com.amazonaws#ResourceNotFoundException", "message": "m"})",
         "ResourceNotFoundException"},
        {true, {}, R"({"code": "ClientException"})", "ClientException"},
        {true, {}, R"({"Code": "ThrottlingException"})", "ThrottlingException"},
        // The header names the code before the body does.
        {true,
         {{"x-amzn-errortype", "UnauthorizedException:http://internal.amazon.com/"}},
         R"({"__type": "Other"})",
         "UnauthorizedException"},
        {true, {}, "not json", "403"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(c.json ? json_service_code(403, c.headers, c.body) : xml_service_code(403, c.headers, c.body),
                  c.code);
    }
    // Called directly, the reader gives nullopt where the service code function above gave "403"
    // for the same body. A caller holding a 200 answer can so tell a result from a reported
    // failure.
    EXPECT_EQ(xml_error_code("<CompleteMultipartUploadResult/>"), std::nullopt);
    EXPECT_EQ(xml_error_code("<Error><Code>InternalError</Code></Error>"), "InternalError");
}

// Puts each code into a ProviderHttpError of the same kind and status 400, so only the code can
// decide the class.
TEST(AwsErrors, FailuresAreClassedByTheirCode) {
    using https::FailureKind;
    using https::ProviderHttpError;
    // NoSuchBucket and AccessDenied stand for codes outside the lists, and nullopt for a failure
    // without a code. These must end in other, so that a refusal is not taken for a missing
    // object.
    const std::pair<std::optional<std::string>, ProviderFailure> cases[] = {
        {"404", ProviderFailure::not_found},
        {"NotFound", ProviderFailure::not_found},
        {"NoSuchKey", ProviderFailure::not_found},
        {"ResourceNotFoundException", ProviderFailure::not_found},
        {"409", ProviderFailure::exists},
        {"412", ProviderFailure::exists},
        {"PreconditionFailed", ProviderFailure::exists},
        {"ConditionalRequestConflict", ProviderFailure::exists},
        {"NoSuchUpload", ProviderFailure::upload_gone},
        {"NoSuchBucket", ProviderFailure::other},
        {"AccessDenied", ProviderFailure::other},
        {std::nullopt, ProviderFailure::other},
    };
    for (const auto& [code, expected] : cases) {
        SCOPED_TRACE(code.value_or("no code"));
        EXPECT_EQ(provider_failure(ProviderHttpError(FailureKind::refused, 400, code)), expected);
    }
    // A runtime_error is no ProviderHttpError, so its text is not read as a code, although "404"
    // as a service code is not_found.
    EXPECT_EQ(provider_failure(std::runtime_error("404")), ProviderFailure::other);
}

}  // namespace
}  // namespace quvela::compute::cloud::aws
