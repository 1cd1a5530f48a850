// How the Azure adapters class a failure, for the Blob workspace and the
// Batch gateway alike: by the HTTP status the failure carries (none for a
// failure without a reply), with the service's own error code kept for the
// message. "exists" is 409 or 412; "not found" is 404.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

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
bool is_exists(const std::exception& error);
bool is_not_found(const std::exception& error);

}  // namespace quvela::compute::cloud::azure
