// How the AWS clients read a refusal's error code and how the S3 workspace
// and the Batch gateway class it. The XML services (S3, STS) name the code
// in an Error element, the JSON ones (Batch, CloudWatch Logs, the IAM
// Identity Center portal) in the x-amzn-errortype header or the body; an
// answer without one (a HEAD's) has its HTTP status as its code.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "compute/cloud/failures.hpp"
#include "https/client.hpp"

namespace quvela::compute::cloud::aws {

// The Code of an Error document (S3's Error, STS's ErrorResponse/Error),
// when the body is one: S3 may also report a failure in a 200 answer.
std::optional<std::string> xml_error_code(std::string_view body);
// "ResourceNotFoundException": the x-amzn-errortype header ("Name:uri"),
// else the body's "__type" ("prefix#Name" in some answers), "code" or "Code".
std::optional<std::string> json_error_code(const https::Headers& headers, std::string_view body);
// The service codes of https::Request for either kind of service: the
// reply's code, else its status number.
std::optional<std::string> xml_service_code(long status, const https::Headers& headers, std::string_view body);
std::optional<std::string> json_service_code(long status, const https::Headers& headers, std::string_view body);

// The service's error code of a failure, when it carries one.
std::optional<std::string> error_code(const std::exception& error);
// "404", "NotFound", "NoSuchKey" and "ResourceNotFoundException" are
// not_found; "409", "412", "PreconditionFailed" and
// "ConditionalRequestConflict" exists; "NoSuchUpload" upload_gone.
ProviderFailure provider_failure(const std::exception& error);

}  // namespace quvela::compute::cloud::aws
