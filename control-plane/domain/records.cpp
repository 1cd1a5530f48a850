/*
 * Bodies of the checks that the header's field tables name, each throwing on a value it refuses,
 * and a forwarding call for the credential-key search.
 */
#include "domain/records.hpp"

namespace quvela::domain {

std::optional<std::string> find_secret_key(const Json& value, std::string_view path) {
    return find_sensitive_key(value, path);
}

namespace checks {

void schema_version(std::string& value) {
    if (value != SCHEMA_VERSION) throw ValueError("Input should be '1.0'");
}

void timezone_aware(const Time& value, std::string_view field) {
    if (!value.is_aware()) throw ValueError(std::string(field) + " must be timezone-aware");
}

void text_values(Json& value) {
    std::vector<FieldError> errors;
    // Gathers every offender before throwing: {"a": 1, "b": "x", "c": null} reports a and c
    // together.
    for (const JsonMember& member : value.as_object())
        if (!member.second.is_string())
            errors.push_back(FieldError{{member.first}, "Input should be a valid string", "string_type"});
    if (!errors.empty()) throw ValidationError(std::move(errors));
}

}  // namespace checks
}  // namespace quvela::domain
