/*
 * Reduces a failed Azure call to two independent results: a short code word for messages, and a
 * coarse class for control flow. The word comes from the reply's headers or JSON body and the
 * class from the HTTP status alone, so an unreadable body leaves the class unchanged. Whatever
 * cannot be recognised becomes an empty optional or `other` instead of an error.
 */
#include "compute/cloud/azure/errors.hpp"

#include "portable/json.hpp"

namespace quvela::compute::cloud::azure {
namespace {

// A code is a short word; anything else in its place is not shown, since
// an error text may end up stored.
std::optional<std::string> code_word(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return std::nullopt;
    return std::string(text);
}

// Malformed JSON and JSON that is not an object both give nullopt, so callers need no error
// handling of their own.
std::optional<Json> json_body(std::string_view body) {
    if (body.empty()) return std::nullopt;
    try {
        Json parsed = parse_json(body);
        if (parsed.is_object()) return parsed;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> azure_service_code(long, const https::Headers& headers, std::string_view body) {
    for (const auto& [name, value] : headers)
        if (name == "x-ms-error-code") return code_word(value);
    const auto parsed = json_body(body);
    if (!parsed) return std::nullopt;
    for (const char* member : {"odata.error", "error"}) {
        const Json* error = parsed->find(member);
        if (!error || !error->is_object()) continue;
        if (const Json* code = error->find("code"); code && code->is_string()) return code_word(code->as_string());
    }
    // Batch puts its code at the top: {"odata.metadata", "code", "message"}.
    if (const Json* code = parsed->find("code"); code && code->is_string()) return code_word(code->as_string());
    return std::nullopt;
}

std::optional<std::string> oauth_error_code(long, const https::Headers&, std::string_view body) {
    const auto parsed = json_body(body);
    if (!parsed) return std::nullopt;
    const Json* error = parsed->find("error");
    if (!error || !error->is_string()) return std::nullopt;
    return code_word(error->as_string());
}

std::optional<long> failure_status(const std::exception& error) {
    // Status 0 stands for a failure without a reply, so it is reported as no status.
    if (const auto* http = dynamic_cast<const https::ProviderHttpError*>(&error); http && http->status() != 0)
        return http->status();
    return std::nullopt;
}

ProviderFailure provider_failure(const std::exception& error) {
    // An empty optional equals none of the numbers below, so a failure without a status falls
    // through to `other`.
    const auto status = failure_status(error);
    if (status == 404) return ProviderFailure::not_found;
    if (status == 409 || status == 412) return ProviderFailure::exists;
    if (status == 416) return ProviderFailure::beyond_end;
    return ProviderFailure::other;
}

}  // namespace quvela::compute::cloud::azure
