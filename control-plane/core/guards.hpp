// Checks at the edges of the control plane: URIs that are stored, credential
// references, user-facing text that is stored, text that reaches a process
// or a rendered script, local file URIs and portable relative paths. Each
// fails closed with a ValueError and never repairs its input.
#pragma once

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "portable/json.hpp"

namespace quvela {

// Refuses user information in the authority ("<field> must not contain user
// information") and a non-empty query or fragment ("<field> must not contain
// query or fragment data"). Returns the URI unchanged.
std::string validate_persistable_uri(std::string_view uri, std::string_view field_name = "URI");

// Only an opaque locator: "provider:value" or a scoped name.
std::string validate_credential_reference(std::string_view reference);

// Refuses text that redaction would change ("<field> must not contain
// credential material").
std::string validate_nonsecret_text(std::string_view text, std::string_view field_name);

// The first NUL, format (Cf), surrogate, line or paragraph separator
// character, scanning from the start.
std::optional<char32_t> unsafe_process_character(std::string_view text);

// Text that becomes a process argument, an environment value or part of a
// rendered script: "<label> is missing or invalid" for a non-text (or, when
// empty is not allowed, an empty) value, "<label> contains unsupported control
// character U+XXXX" for an unsafe character.
std::string validate_process_text(std::string_view value, std::string_view label, bool allow_empty = true);
std::string validate_process_json(const Json& value, std::string_view label, bool allow_empty);
// A JSON value (only a JSON string is text).
template <class J>
    requires std::same_as<J, Json>
std::string validate_process_text(const J& value, std::string_view label, bool allow_empty = true) {
    return validate_process_json(value, label, allow_empty);
}

// 1 to 32 components of [A-Za-z0-9][A-Za-z0-9._-]{0,127} joined by "/"
// ("<label> must be a normalized portable relative path" otherwise).
std::string validate_portable_relative_path(std::string_view value, std::string_view label);

}  // namespace quvela
