// How the Azure adapters class a failure, for the Blob workspace and the
// Batch gateway alike: by the HTTP status the failure carries (none for a
// failure without a reply), with the service's own error code kept for the
// message.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "compute/cloud/failures.hpp"
#include "https/client.hpp"

namespace quvela::compute::cloud::azure {

// The code of a refused Storage or Batch reply: its x-ms-error-code header
// (BlobAlreadyExists, ConditionNotMet, ...), else the "code" of a JSON
// error body ({"odata.error": {"code": ...}}, {"error": {"code": ...}}, or
// Batch's {"code": ...}).
std::optional<std::string> azure_service_code(long status, const https::Headers& headers, std::string_view body);
// The "error" word of a refused OAuth reply ({"error": "invalid_client"}).
std::optional<std::string> oauth_error_code(long status, const https::Headers& headers, std::string_view body);

std::optional<long> failure_status(const std::exception& error);
// 404 is not_found; 409 and 412 exists; 416 (a range past a file's end)
// beyond_end.
ProviderFailure provider_failure(const std::exception& error);

}  // namespace quvela::compute::cloud::azure
