// Keeping credentials out of what the control plane stores, shows and hands
// to child processes: credential-like key names, the redaction of text and
// JSON values, and the environment given to children. The bundle-side copy
// resources/quvela/security.py gives the same results on the same input.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/sensitive_names.hpp"
#include "portable/json.hpp"

namespace quvela {

inline constexpr std::string_view REDACTED = "[REDACTED]";


// Trimmed, lower-cased, "-" replaced by "_".
std::string normalized_key(std::string_view key);
// The normalized key holds a sensitive fragment ("X-Api-Key", "max_tokens").
bool is_sensitive_key(std::string_view key);
// Also the exact environment names (any case) and the environment fragments
// ("credential", "passphrase", "storage_key", ...).
bool is_sensitive_environment_key(std::string_view key);

// The path of the first credential-like key, depth first in document order:
// `start` + ".key" per object level, "[i]" per array level; the key as
// written, not normalised.
std::optional<std::string> find_sensitive_key(const Json& value, std::string_view start = "value");

// Replaces private-key blocks, authorization values, bearer credentials,
// secret assignments (a quoted value whole) and command-line flags with
// their values, signatures of signed URLs, database clients' "-p"
// passwords, URL user information, well-known token forms and bare AWS
// secret keys by "[REDACTED]", keeping the rest of the text. Never fails;
// redacting a redacted text changes nothing. Invalid UTF-8 is first made
// valid (each bad byte becomes U+FFFD), and a text too costly to scan is
// replaced whole.
std::string redact_sensitive_text(std::string_view text);

// How a failure reads where users see it: PREFIX, ": " and the error's text
// redacted when that text was written for users (shown_text), otherwise
// PREFIX, " (", the error's kind name and ").".
std::string failure_sentence(std::string_view prefix, const std::exception_ptr& error);

// A copy with every value under a sensitive key replaced whole by
// "[REDACTED]" and every text redacted.
Json redact_sensitive_value(const Json& value);

using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

// This process's environment, in its order.
EnvironmentEntries current_environment();

// The base (this process's environment when absent) without its sensitive
// entries, then each override laid over it in order. An override with a
// sensitive key throws ValueError ("credential-like subprocess environment
// key is forbidden").
EnvironmentEntries sanitized_subprocess_environment(
    const std::optional<EnvironmentEntries>& base = std::nullopt,
    const EnvironmentEntries& overrides = {});

namespace detail {
// Redaction with a given regex match limit, so that tests can reach it.
std::string redact_sensitive_text_with_limit(std::string_view text, std::uint32_t match_limit);
}  // namespace detail

}  // namespace quvela
