// Request signing for AWS services (Signature Version 4). It links the
// portable layer alone, so that the static cloud worker can carry it as well
// as the control plane; bad input raises std::invalid_argument and nothing else of ours.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quvela::signing {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The payload hash S3 accepts in place of the body's digest.
inline constexpr std::string_view UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view ALGORITHM = "AWS4-HMAC-SHA256";

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    // A temporary identity's token, sent as X-Amz-Security-Token and signed.
    std::optional<std::string> session_token;
};

// A request as it will be sent. `path` is the resource path before any
// encoding (an S3 key as it stands, "/" between its parts) and `query` the
// parameters before encoding, in any order.
struct Request {
    std::string method = "GET";
    std::string host;  // with ":port" when the URL carries one
    std::string path = "/";
    Pairs query;
    Pairs headers;  // any names and order; Host is added when missing
    // The lower-case hex SHA-256 of the body, or UNSIGNED_PAYLOAD.
    std::string payload_hash;
};

struct Scope {
    std::string region;
    std::string service;
};

// Lower-case hexadecimal of bytes.
std::string hex(std::string_view raw);

// RFC 3986 percent-encoding of every byte but A-Z a-z 0-9 - . _ ~ (and "/"
// when `keep_slash`), with upper-case hex digits.
std::string uri_encode(std::string_view text, bool keep_slash);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point when);
// "Thu, 17 Dec 2026 08:00:00 GMT", as x-ms-date and Date carry it.
std::string http_date(std::chrono::system_clock::time_point when);

// The path as it goes on the wire: encoded once.
std::string wire_path(std::string_view path);
// The encoded query string as it goes on the wire, in canonical order.
std::string wire_query(const Pairs& query);

// S3 signs the path encoded once; every other service signs the wire path
// encoded a second time.
std::string canonical_path(std::string_view path, std::string_view service);

struct Signed {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signature;
    std::string signed_headers;
    std::string authorization;
    // Every header to send: the request's own, Host, X-Amz-Date, the
    // session token when there is one, X-Amz-Content-Sha256 for S3, and
    // Authorization.
    Pairs headers;
};

// Signs `request` at `date` ("YYYYMMDDTHHMMSSZ"). X-Amz-Date, the session
// token and (for S3) X-Amz-Content-Sha256 are added before signing unless
// the request carries them already.
Signed sign(const Request& request, const Credentials& credentials, const Scope& scope, std::string_view date);

// The derived key of one day, region and service.
std::string signing_key(std::string_view secret, std::string_view day, const Scope& scope);

}  // namespace quvela::signing
