/*
 * Turns a thrown failure into one upper-case status text, then sorts that text into not_found,
 * exists or other. google_service_code takes the code out of a reply body; failure_status prefers
 * the code an exception carries over its HTTP number, and provider_failure compares only the
 * resulting text.
 */
#include "compute/cloud/gcp/errors.hpp"

#include "core/text.hpp"
#include "portable/json.hpp"

namespace quvela::compute::cloud::gcp {
namespace {

// A status name or OAuth error code is a short word; anything else in that
// place is not shown, since an error text may end up stored.
std::optional<std::string> code_word(const std::string& text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> google_service_code(long, const https::Headers&, std::string_view body) {
    if (body.empty()) return std::nullopt;
    Json answer;
    try {
        answer = parse_json(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const Json* error = answer.find("error");
    if (!error) return std::nullopt;
    // A string error ends here: if code_word refuses it, there is no status field to fall back on.
    if (error->is_string()) return code_word(error->as_string());
    if (const Json* status = error->find("status"); status && status->is_string())
        return code_word(status->as_string());
    return std::nullopt;
}

std::string failure_status(const std::exception& error) {
    if (const auto* http = dynamic_cast<const https::ProviderHttpError*>(&error)) {
        // Upper-casing lets "precondition_failed" match the names compared in provider_failure.
        if (http->service_code()) return text::upper(*http->service_code());
        // Status 0 means no HTTP status was had, so the kind's name is used below.
        if (http->status() != 0) return std::to_string(http->status());
    }
    return text::upper(exception_kind_name(error));
}

ProviderFailure provider_failure(const std::exception& error) {
    const std::string status = failure_status(error);
    if (status == "404" || status == "NOT_FOUND") return ProviderFailure::not_found;
    // A service code hides the number: 409 with "ABORTED" gives other, while a bare 409 gives
    // exists.
    if (status == "409" || status == "412" || status == "ALREADY_EXISTS" || status == "PRECONDITION_FAILED")
        return ProviderFailure::exists;
    return ProviderFailure::other;
}

}  // namespace quvela::compute::cloud::gcp
