/*
 * Checks the text fields of the managed-batch configurations, reads a JSON config into the record
 * that fits its backend type, and gives uniform access to settings the three records share. A read
 * goes from read_managed_config through domain::read, and the records' schemas name the functions
 * in rules as checks for their fields. A check reports failure by throwing ValueError. Each takes
 * its value by mutable reference, but only the two Azure URL checks change it, by dropping a final
 * slash. The accessors at the end use std::visit, so a member they name must exist in every
 * record.
 */
#include "compute/cloud/profiles.hpp"

#include <boost/url/parse.hpp>

#include "compute/cloud/endpoints.hpp"
#include "core/lazy_regex.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace quvela::compute::cloud {

namespace {

// Whole-text matches: a trailing "\n" never passes.
void require(const Regex& pattern, std::string_view value, const char* message) {
    if (!pattern.matches(value)) throw ValueError(message);
}

// Kept as text because it is compiled alone for PROJECT and also built into the service account
// pattern. One letter, 4 to 28 middle characters and a final letter or digit make 6 to 30, the
// same bounds the GCP schema gives project_id.
constexpr const char* PROJECT_ID = "[a-z][a-z0-9-]{4,28}[a-z0-9]";
// Two to 63 characters. The schemas set no length for a region, so this pattern is its only limit.
const LazyRegex REGION("[a-z0-9][a-z0-9-]{1,62}");
const LazyRegex BUCKET("[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]");
const LazyRegex IDENTIFIER("[A-Za-z0-9][A-Za-z0-9._:/@+-]{0,1023}");
const LazyRegex SAFE_NAME("[A-Za-z0-9][A-Za-z0-9._-]{0,127}");
const LazyRegex IMAGE("[A-Za-z0-9][A-Za-z0-9._:/-]{0,1900}@sha256:[A-Fa-f0-9]{64}");
const LazyRegex PROJECT(PROJECT_ID);
const LazyRegex SDK_PROFILE("[A-Za-z0-9][A-Za-z0-9_.-]{0,127}");
// Admits dots and slashes freely after the first character, so "team/../quvela" passes here;
// object_prefix rejects it by looking at the components.
const LazyRegex OBJECT_PREFIX("[A-Za-z0-9][A-Za-z0-9._/-]{0,1023}");
const LazyRegex ACCOUNT_ID("[0-9]{12}");
const LazyRegex LOG_GROUP("[A-Za-z0-9._/#-]+");
const LazyRegex POOL_ID("[A-Za-z0-9][A-Za-z0-9_-]{0,63}");
const LazyRegex CONTAINER("[a-z0-9][a-z0-9-]{1,61}[a-z0-9]");

// Splits at each slash and keeps empty pieces, which the callers rely on: "/opt//entry" gives "",
// "opt", "" and "entry", and "team/" gives "team" and "". The views point into the caller's text
// and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

// Makes each dot of a domain literal for use in a pattern; unescaped, it would match other
// characters too. Other special characters pass through unchanged, so this suits plain domain
// names only.
std::string escaped(std::string_view domain) {
    std::string out;
    for (char c : domain) {
        if (c == '.') out += "\\";
        out += c;
    }
    return out;
}

// An https URL whose lower-cased host matches `host_pattern`, without user
// information, query or fragment and with an empty path or "/"; the value
// keeps its letter case and loses one trailing "/".
void public_endpoint(std::string& value, const Regex& host_pattern, const char* message) {
    auto parsed = boost::urls::parse_uri(value);
    if (!parsed) throw ValueError(message);
    const boost::urls::url_view& url = *parsed;
    if (text::ascii_lower(url.scheme()) != "https" || !url.has_authority() || url.has_userinfo() ||
        url.has_query() || url.has_fragment())
        throw ValueError(message);
    const std::string path(url.encoded_path());
    if (!path.empty() && path != "/") throw ValueError(message);
    // Matched as written, so that no percent-encoded host can pass.
    if (!host_pattern.matches(text::ascii_lower(url.encoded_host()))) throw ValueError(message);
    // Done last, because the parsed view points into `value`.
    if (value.ends_with('/')) value.pop_back();
}

}  // namespace

bool is_identifier(std::string_view value) { return IDENTIFIER.matches(value); }

namespace rules {

void aws_region(std::string& value) { require(REGION, value, "invalid AWS region"); }
void gcp_region(std::string& value) { require(REGION, value, "invalid GCP region"); }

void sdk_profile(std::string& value) {
    require(SDK_PROFILE, value, "invalid AWS SDK profile name");
}

void aws_identifier(std::string& value) { require(IDENTIFIER, value, "AWS identifier contains unsupported characters"); }
void s3_bucket(std::string& value) { require(BUCKET, value, "invalid S3 bucket name"); }
void gcs_bucket(std::string& value) { require(BUCKET, value, "invalid GCS bucket name"); }

void object_prefix(std::string& value) {
    constexpr const char* message = "object prefix must be a normalized relative path";
    require(OBJECT_PREFIX, value, message);
    for (std::string_view part : components(value))
        if (part.empty() || part == "." || part == "..") throw ValueError(message);
}

void bootstrap_command(std::string& value) {
    const auto parts = components(value);
    // Tested before the two forms part, so a ".." component or a NUL byte gets this message in a
    // bare name and an absolute path alike.
    if (value.find('\0') != std::string::npos ||
        std::find(parts.begin(), parts.end(), std::string_view("..")) != parts.end())
        throw ValueError("bootstrap_command contains an unsafe path");
    if (value.starts_with('/')) {
        // Component 0 is the empty text before the leading slash, so checking starts at 1. A lone
        // "/" still fails, since its component 1 is empty and SAFE_NAME needs a character.
        for (std::size_t i = 1; i < parts.size(); ++i)
            if (!SAFE_NAME.matches(parts[i]))
                throw ValueError("bootstrap_command absolute path contains unsafe characters");
        return;
    }
    if (parts.size() != 1 || !SAFE_NAME.matches(value))
        throw ValueError("bootstrap_command must be an absolute path or safe executable name");
}

void expected_bucket_owner(std::string& value) {
    require(ACCOUNT_ID, value, "expected_bucket_owner must be a 12-digit AWS account ID");
}

void cloudwatch_log_group(std::string& value) {
    require(LOG_GROUP, value, "invalid CloudWatch Logs group name");
}

void gcp_project_id(std::string& value) { require(PROJECT, value, "invalid GCP project ID"); }

void default_image(std::string& value) {
    require(IMAGE, value, "default_image must use an immutable sha256 digest");
}

void gcp_service_account_email(std::string& value) {
    // Built once, at the first call. The part before "@" takes 3 to 63 characters, so a two-letter
    // name fails.
    static const Regex pattern(std::string("[a-z][a-z0-9-]{2,62}@") + PROJECT_ID + "\\." +
                               escaped(GCP_SERVICE_ACCOUNT_DOMAIN));
    require(pattern, value, "invalid GCP service account email");
}

void gcp_compute_value(std::string& value) {
    require(IDENTIFIER, value, "GCP compute value contains unsupported characters");
}

void azure_batch_account_url(std::string& value) {
    // Two labels must stand before the domain, so "acct.eastus" fits and a lone "acct" does not.
    // Lower-case classes suffice because public_endpoint lowers the host before matching.
    static const Regex host("[a-z0-9][a-z0-9-]{1,62}\\.[a-z0-9][a-z0-9-]{1,62}\\." +
                            escaped(AZURE_BATCH_ENDPOINT_DOMAIN));
    public_endpoint(value, host, "account_url must be a public Azure Batch HTTPS endpoint");
}

void azure_blob_account_url(std::string& value) {
    // One label of 3 to 24 characters: 1, then 1 to 22, then 1.
    static const Regex host("[a-z0-9][a-z0-9-]{1,22}[a-z0-9]\\." + escaped(AZURE_BLOB_ENDPOINT_DOMAIN));
    public_endpoint(value, host, "blob_account_url must be a public Azure HTTPS Blob account endpoint");
}

void azure_pool_id(std::string& value) { require(POOL_ID, value, "invalid Azure Batch pool ID"); }

void azure_blob_container(std::string& value) {
    require(CONTAINER, value, "invalid Azure Blob container name");
}

}  // namespace rules

bool is_managed_batch_type(ComputeBackendType type) {
    return type == ComputeBackendType::aws_batch || type == ComputeBackendType::gcp_batch ||
           type == ComputeBackendType::azure_batch;
}

ManagedProfileConfig read_managed_config(ComputeBackendType type, const Json& config) {
    switch (type) {
        case ComputeBackendType::aws_batch:
            return domain::read<AwsBatchProfileConfig>(config);
        case ComputeBackendType::gcp_batch:
            return domain::read<GcpBatchProfileConfig>(config);
        case ComputeBackendType::azure_batch:
            return domain::read<AzureBatchProfileConfig>(config);
        default:
            throw ArgumentError("unsupported managed batch backend type");
    }
}

Json managed_config_json(const ManagedProfileConfig& config) {
    return std::visit([](const auto& c) { return domain::to_json(c); }, config);
}

const std::string& object_prefix_of(const ManagedProfileConfig& config) {
    return std::visit([](const auto& c) -> const std::string& { return c.object_prefix; }, config);
}
const std::string& bootstrap_command_of(const ManagedProfileConfig& config) {
    return std::visit([](const auto& c) -> const std::string& { return c.bootstrap_command; }, config);
}
double poll_interval_of(const ManagedProfileConfig& config) {
    return std::visit([](const auto& c) { return c.poll_interval_seconds; }, config);
}
double cancel_timeout_of(const ManagedProfileConfig& config) {
    return std::visit([](const auto& c) { return c.cancel_timeout_seconds; }, config);
}

}  // namespace quvela::compute::cloud
