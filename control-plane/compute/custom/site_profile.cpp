/*
 * Turns a profile's JSON config into a checked record, and a wrapper's output into an envelope
 * that agrees with that record. The schemas in the header attach the functions in checks to single
 * fields, while the two whole-record checks compare fields with each other. A check refuses by
 * throwing ValueError and may also rewrite its value, as lower_sha256 does. The config has to be
 * read first, because read_envelope compares each response with its adapter ID, version and
 * digest.
 */
#include "compute/custom/site_profile.hpp"

#include <algorithm>
#include <array>

#include "compute/scheduler/polling_backend.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "portable/base64.hpp"

namespace quvela::compute::custom {

namespace {

// The patterns carry no anchors, so the rules hold because the whole value has to match: a search
// would accept "Site-A" for its part "ite-".
bool matches(std::string_view pattern, std::string_view value) {
    const Regex regex(pattern);
    return regex.matches(value);
}

constexpr std::string_view ADAPTER_ID_PATTERN = "[a-z0-9][a-z0-9._-]{0,127}";
constexpr std::string_view WRAPPER_VERSION_PATTERN = "[0-9]+(?:\\.[0-9]+){2}(?:[-+][A-Za-z0-9.-]+)?";
constexpr std::string_view KEY_ID_PATTERN = "[A-Za-z0-9][A-Za-z0-9._:@+-]{0,127}";
constexpr std::string_view JOB_ID_PATTERN = "[A-Za-z0-9][A-Za-z0-9_.:/+-]{0,255}";
constexpr std::string_view SHA256_PATTERN = "[0-9A-Fa-f]{64}";

constexpr std::string_view INVALID_CONTRACT = "custom-site wrapper returned an invalid JSON contract";

// Works for an envelope type that has adapter_id, wrapper_version and wrapper_sha256. Reading
// comes first, so a malformed field gives the general contract text, and the identity texts are
// left for well-formed documents. The first difference found is the one reported.
template <class Envelope>
Envelope read_envelope(std::string_view output, const CustomSiteProfileConfig& config) {
    Envelope envelope;
    try {
        envelope = domain::read_text<Envelope>(output);
    } catch (const Error&) {
        // Nothing of the document itself: it is the site's output.
        throw ValueError(std::string(INVALID_CONTRACT));
    }
    if (envelope.adapter_id != config.adapter_id)
        throw ValueError("custom-site wrapper response belongs to another adapter");
    if (envelope.wrapper_version != config.wrapper_version)
        throw ValueError("custom-site wrapper version differs from the reviewed profile");
    // envelope_sha256 accepts either case and leaves the text as it came, so both sides are
    // lowered here; otherwise a wrapper printing its digest in upper case would be refused.
    if (text::ascii_lower(envelope.wrapper_sha256) != text::ascii_lower(config.wrapper_sha256))
        throw ValueError("custom-site wrapper digest differs from the reviewed profile");
    return envelope;
}

}  // namespace

namespace checks {
void adapter_id(std::string& value) {
    if (!matches(ADAPTER_ID_PATTERN, value))
        throw ValueError("adapter_id must use lowercase letters, numbers, '.', '_', or '-'");
}
void wrapper_version(std::string& value) {
    if (!matches(WRAPPER_VERSION_PATTERN, value))
        throw ValueError("wrapper_version must be a semantic version such as 1.0.0");
}
void lower_sha256(std::string& value) {
    if (!matches(SHA256_PATTERN, value)) throw ValueError("value must be a SHA-256 digest of 64 hexadecimal digits");
    value = text::ascii_lower(value);
}
void must_be_true(bool& value) {
    if (!value) throw ValueError("wrapper_reviewed must be true after the wrapper package was reviewed");
}
void attestation_key_id(std::string& value) {
    if (!matches(KEY_ID_PATTERN, value)) throw ValueError("attestation_key_id contains unsupported characters");
}
// Checks form and length but verifies nothing against a key. The value stays in Base64: 64 bytes
// take 88 characters, the last two of them "=".
void attestation_signature(std::string& value) {
    std::optional<std::string> bytes = decode_strict_base64(value);
    if (!bytes) throw ValueError("attestation_signature must be strict base64");
    if (bytes->size() != 64) throw ValueError("attestation_signature must decode to 64 bytes");
}
void envelope_schema_version(std::string& value) {
    if (value != ENVELOPE_SCHEMA_VERSION) throw ValueError("schema_version must be 1.0");
}
void envelope_sha256(std::string& value) {
    if (!matches(SHA256_PATTERN, value)) throw ValueError("wrapper_sha256 must be a SHA-256 digest");
}
void provider_job_id(std::string& value) {
    if (!matches(JOB_ID_PATTERN, value)) throw ValueError("provider_job_id contains unsupported characters");
}
void text_values(Json& value) {
    for (const auto& [key, item] : value.as_object())
        if (!item.is_string()) throw ValueError("engines must map names to texts");
}
}  // namespace checks

bool is_role_command(std::string_view command, std::string_view role) {
    const std::string prefix = "quvela-site-" + std::string(role);
    // substr clamps its length, so a command shorter than the prefix compares unequal instead of
    // throwing. For role "submit", "quvela-site-submit-slurm2" leaves "-slurm2", which matches,
    // while "quvela-site-submit-" leaves "-", which does not.
    if (command.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = command.substr(prefix.size());
    if (rest.empty()) return true;
    return matches("-[a-z0-9][a-z0-9._-]{0,63}", rest);
}

void check_role_commands(const CustomSiteProfileConfig& c) {
    // Index i picks both the command and its role, so this order must stay that of WRAPPER_ROLES.
    // Pointers avoid copying the strings.
    const std::array<const std::string*, 4> commands = {&c.probe_command, &c.submit_command, &c.status_command,
                                                        &c.cancel_command};
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string role(WRAPPER_ROLES[i]);
        if (!is_role_command(*commands[i], role))
            throw ValueError(role + "_command must be a bare quvela-site-" + role + " wrapper name");
    }
}

void check_attestation_complete(const CustomSiteProfileConfig& c) {
    // Each has_value() counts as 0 or 1. None means unsigned and four means complete; a key ID
    // alone gives 1 and is refused.
    const int present = c.attestation_key_id.has_value() + c.attestation_public_key_file.has_value() +
                        c.attestation_public_key_sha256.has_value() + c.attestation_signature.has_value();
    if (present != 0 && present != 4)
        throw ValueError("wrapper attestation requires key ID, public-key file, key SHA-256, and signature");
}

std::vector<std::string> CustomSiteProfileConfig::wrapper_commands() const {
    return {probe_command, submit_command, status_command, cancel_command};
}

CustomSiteProfileConfig read_site_config(const Json& config) { return domain::read<CustomSiteProfileConfig>(config); }

std::string wrapper_attestation_message(std::string_view adapter_id, std::string_view wrapper_version,
                                        std::string_view wrapper_sha256) {
    // These bytes are what gets signed, so a changed label, order or line feed would invalidate
    // existing signatures. Lowering the digest makes both spellings of it give one message.
    std::string message(ATTESTATION_TAG);
    message += "\nadapter_id=";
    message += adapter_id;
    message += "\nwrapper_version=";
    message += wrapper_version;
    message += "\nwrapper_sha256=";
    message += text::ascii_lower(wrapper_sha256);
    message += "\n";
    return message;
}

std::optional<std::string> decode_strict_base64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return base64_decode(text);
}

CustomSiteDiscovery read_discovery(std::string_view output, const CustomSiteProfileConfig& config) {
    return read_envelope<CustomSiteDiscovery>(output, config);
}

CustomSiteSubmission read_submission(std::string_view output, const CustomSiteProfileConfig& config) {
    return read_envelope<CustomSiteSubmission>(output, config);
}

CustomSiteStatus read_status_document(std::string_view output, const CustomSiteProfileConfig& config) {
    return read_envelope<CustomSiteStatus>(output, config);
}

}  // namespace quvela::compute::custom

#include "domain/record_impl.hpp"

// The header declares these instantiations extern, so the definitions have to be emitted here,
// after record_impl.hpp, or users of the records would not link.
template struct quvela::domain::RecordIo<quvela::compute::custom::CustomSiteProfileConfig>;
template struct quvela::domain::RecordIo<quvela::compute::custom::CustomSiteDiscovery>;
template struct quvela::domain::RecordIo<quvela::compute::custom::CustomSiteSubmission>;
template struct quvela::domain::RecordIo<quvela::compute::custom::CustomSiteStatus>;
