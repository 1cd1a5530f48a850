// How the Google Cloud adapters class a failure: by its status as upper-case
// text (the service's status name when the reply carries one, else the HTTP
// status number, else the name of the failure's kind), which the Cloud
// Storage workspace and the Batch gateway ask as its class.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "compute/cloud/failures.hpp"
#include "https/client.hpp"

namespace quvela::compute::cloud::gcp {

// The code a refused Google reply names, when it is a short word: the
// status of a JSON error ({"error": {"status": "NOT_FOUND"}}) or an OAuth
// error ({"error": "invalid_grant"}). The body is read for nothing else.
std::optional<std::string> google_service_code(long status, const https::Headers& headers, std::string_view body);

std::string failure_status(const std::exception& error);
// "404" and "NOT_FOUND" are not_found; "409", "412", "ALREADY_EXISTS" and
// "PRECONDITION_FAILED" exists.
ProviderFailure provider_failure(const std::exception& error);

}  // namespace quvela::compute::cloud::gcp
