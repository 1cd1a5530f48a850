/*
 * Reads the error code out of a provider's XML or JSON reply and sorts a caught exception into a
 * ProviderFailure. The readers give nullopt when they find no code, and the two service code
 * functions then put the status number in its place. provider_failure compares that text once an
 * exception carries it, so its lists mix names with numbers such as "404".
 */
#include "compute/cloud/aws/errors.hpp"

#include <pugixml.hpp>

#include "portable/json.hpp"

namespace quvela::compute::cloud::aws {

std::optional<std::string> xml_error_code(std::string_view body) {
    if (body.empty()) return std::nullopt;
    // Without DTDs or entity expansion beyond XML's own five.
    pugi::xml_document document;
    if (!document.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype))
        return std::nullopt;
    // A missing node gives a null node whose child is null too, so the chain needs no check
    // between its steps.
    pugi::xml_node error = document.child("ErrorResponse").child("Error");
    if (!error) error = document.child("Error");
    if (!error) return std::nullopt;
    std::string code = error.child_value("Code");
    if (code.empty()) return std::nullopt;
    return code;
}

std::optional<std::string> json_error_code(const https::Headers& headers, std::string_view body) {
    // Without a colon, find gives npos and substr keeps the whole value.
    for (const auto& [name, value] : headers)
        if (name == "x-amzn-errortype" && !value.empty()) return value.substr(0, value.find(':'));
    try {
        Json answer = parse_json(body);
        for (const char* name : {"__type", "code", "Code"}) {
            const Json* value = answer.is_object() ? answer.find(name) : nullptr;
            if (value && value->is_string() && !value->as_string().empty()) {
                std::string code = value->as_string();
                if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
                return code;
            }
        }
    } catch (const Error&) {}
    // A body that parse_json refuses ends here like one without a code, so the caller falls back
    // to the status.
    return std::nullopt;
}

std::optional<std::string> xml_service_code(long status, const https::Headers&, std::string_view body) {
    if (auto code = xml_error_code(body)) return code;
    return std::to_string(status);
}

std::optional<std::string> json_service_code(long status, const https::Headers& headers, std::string_view body) {
    if (auto code = json_error_code(headers, body)) return code;
    return std::to_string(status);
}

std::optional<std::string> error_code(const std::exception& error) {
    // The cast takes the address, so another kind of exception gives null here instead of throwing
    // std::bad_cast.
    if (auto* http = dynamic_cast<const https::ProviderHttpError*>(&error)) return http->service_code();
    return std::nullopt;
}

ProviderFailure provider_failure(const std::exception& error) {
    const auto code = error_code(error);
    if (!code) return ProviderFailure::other;
    if (*code == "404" || *code == "NotFound" || *code == "NoSuchKey" || *code == "ResourceNotFoundException")
        return ProviderFailure::not_found;
    if (*code == "409" || *code == "412" || *code == "PreconditionFailed" || *code == "ConditionalRequestConflict")
        return ProviderFailure::exists;
    if (*code == "NoSuchUpload") return ProviderFailure::upload_gone;
    return ProviderFailure::other;
}

}  // namespace quvela::compute::cloud::aws
